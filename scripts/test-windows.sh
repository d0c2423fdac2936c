#!/usr/bin/env bash
# The Windows stage of the tests:
#   1. the libraries for both Windows targets and the 32-bit Linux core build
#      (scripts/windows-deps.sh; cached outside the clone);
#   2. the product for 32-bit Windows, ridover.exe and ridoverctl.exe
#      (build-win32/, release), checked to be large-address-aware PE32
#      console programs for Intel 80386 with their manifest, and its test
#      programs compiled and linked (they run on the x86-64 build); then the
#      product for 64-bit Windows (build-win64-release/), checked the same way
#      as PE32+ x86-64 programs;
#   3. the portable test programs for 64-bit Windows (build-win64/), run
#      under wine64 through CTest;
#   4. end to end (not with --core): `bash scripts/run.sh --windows --exit`,
#      the x86-64 agent under wine64 backing up a folder of the Wine prefix's
#      drive C: to the Linux reference server, driven by the Linux ridoverctl,
#      two restores compared byte for byte (ports chosen free, never the
#      agent's fixed control port);
#   5. a locked file end to end (not with --core;
#      scripts/windows-locked-file.sh): a file held with share mode 0 and
#      rewritten by another process while the x86-64 agent under wine64 backs
#      it up; with Wine's vssapi.dll it is left out and tried again, with the
#      stand-in vssapi.dll it is recorded from the snapshot, and the restore
#      gives its frozen content byte for byte;
#   6. the portable core's test programs as static 32-bit Linux programs
#      (build-i386/), run under qemu-i386 through CTest;
#   7. the i686 product end to end under 32-bit Wine through qemu-i386 (not
#      with --core; scripts/windows-i386.sh): a backup restored identical;
#      reported as skipped, never passed, where binfmt_misc cannot be used;
#   8. the installers (not with --core; scripts/msi.sh): both built around
#      the release programs and their tables checked, the x64 one installed,
#      upgraded and removed under wine64
#      (packaging/windows/msi_install_test.sh; it uses 127.0.0.1:56001).
#
#   bash scripts/test-windows.sh [--core]
#
# --core leaves out the i686 product and builds the Windows tests as the
# portable core alone (-DRIDOVER_CORE_ONLY=ON: base, log, files, snapshot
# wrapper, hashing, path rules, greylist, tree and journal codecs), which
# needs only GoogleTest, libcbor and the header-only libraries (CI runs the
# whole stage).
#
# Prints the time each stage took. RIDOVER_WINDOWS_JOBS sets the parallel
# jobs (default: the processor count).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${RIDOVER_WINDOWS_JOBS:-$(nproc)}
core=0
case "${1:-}" in
  --core) core=1 ;;
  "") ;;
  *) echo "usage: $0 [--core]" >&2; exit 2 ;;
esac

# Every function the executables EXE... import (as OBJDUMP reads them) must
# exist on Windows 7 / Server 2008 R2, the lowest supported system: the list
# in packaging/windows/imports-windows7.txt holds those checked against it.
# The headers already hide later calls (_WIN32_WINNT); this catches what a
# library brings in. A new import fails here until it is checked and listed.
check_imports() {
  local objdump=$1 missing
  shift
  missing=$(for exe in "$@"; do
      "$objdump" -p "$exe" | awk '/^\tDLL Name: /{dll=toupper($3); next} dll && /^\t[0-9a-f]+\t +[0-9]+  [^ ]/{print dll, $3}'
    done | LC_ALL=C sort -u | LC_ALL=C comm -23 - <(grep -v '^#' packaging/windows/imports-windows7.txt | LC_ALL=C sort -u))
  if [ -n "$missing" ]; then
    echo "test-windows: imports not checked against Windows 7 (packaging/windows/imports-windows7.txt):" >&2
    echo "$missing" >&2
    exit 1
  fi
}

timings=()
stage_start=0
stage_name=
stage() {
  stage_end
  stage_name=$1
  stage_start=$(date +%s)
  echo "== $stage_name"
}
stage_end() {
  if [ -n "$stage_name" ]; then
    timings+=("$(printf '%-44s %5d s' "$stage_name" $(( $(date +%s) - stage_start )))")
  fi
  stage_name=
}
report() {
  stage_end
  echo "== Windows stage timings"
  printf '  %s\n' "${timings[@]}"
}

wine_started=0
cleanup() {
  # A wineserver left running would keep CI waiting for its output.
  if [ "$wine_started" -eq 1 ]; then
    wineserver -k 2>/dev/null || true
  fi
}
trap cleanup EXIT

stage "dependencies (scripts/windows-deps.sh)"
# The progress lines go to the caller's stderr as well, through the open
# descriptor: opening /dev/stderr anew would truncate a log file it points to.
if [ "$core" -eq 1 ]; then
  deps_out=$(RIDOVER_WINDOWS_DEPS_ONLY="headers googletest libcbor" \
    bash scripts/windows-deps.sh x86_64-w64-mingw32 i386-linux-gnu | tee >(cat >&2))
else
  deps_out=$(bash scripts/windows-deps.sh | tee >(cat >&2))
fi
prefix_of() { awk -v t="$1" '$1 == "prefix" && $2 == t { print $3 }' <<<"$deps_out"; }
win32_deps=$(prefix_of i686-w64-mingw32)
win64_deps=$(prefix_of x86_64-w64-mingw32)
i386_deps=$(prefix_of i386-linux-gnu)
[ -n "$win64_deps" ] && [ -n "$i386_deps" ] && { [ "$core" -eq 1 ] || [ -n "$win32_deps" ]; } || {
  echo "test-windows: windows-deps.sh printed no prefix" >&2
  exit 1
}

if [ "$core" -eq 0 ]; then
stage "ridover.exe, ridoverctl.exe and the test programs for i686 (build-win32)"
# The test programs only compile and link here: they run on the x86-64
# build, and the product runs under emulation below. Linking them is what
# proves the 32-bit calling conventions and export names of the stand-ins.
cmake -S . -B build-win32 -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i686-w64-mingw32.cmake" -DRIDOVER_WINDOWS_DEPS="$win32_deps" \
  -DRIDOVER_BUILD_TESTS=ON >/dev/null
cmake --build build-win32 -j "$jobs"
for exe in build-win32/src/standalone/filesd/ridover.exe build-win32/src/standalone/ridoverctl/ridoverctl.exe; do
  kind=$(file -b "$exe")
  echo "$exe: $kind"
  case "$kind" in
    "PE32 executable (console) Intel 80386"*) ;;
    *) echo "test-windows: $exe is not a 32-bit x86 console program" >&2; exit 1 ;;
  esac
  # Without the flag a 32-bit process has 2 GiB of address space, even on
  # 64-bit Windows.
  # (grep reads to the end: one that stopped at the first match would end
  # objdump with SIGPIPE, which pipefail counts as a failure.)
  i686-w64-mingw32-objdump -p "$exe" | grep -x $'\tlarge address aware' >/dev/null || {
    echo "test-windows: $exe is not large-address-aware" >&2
    exit 1
  }
  # The manifest goes in as it stands; without it Windows 8.1 and later
  # tell the agent they are Windows 8.
  python3 -c 'import sys; sys.exit(open(sys.argv[2], "rb").read() not in open(sys.argv[1], "rb").read())' \
    "$exe" src/standalone/windows.manifest || {
    echo "test-windows: $exe does not carry src/standalone/windows.manifest" >&2
    exit 1
  }
done
check_imports i686-w64-mingw32-objdump build-win32/src/standalone/filesd/ridover.exe \
  build-win32/src/standalone/ridoverctl/ridoverctl.exe

stage "ridover.exe, ridoverctl.exe for x86-64 (build-win64-release)"
cmake -S . -B build-win64-release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/x86_64-w64-mingw32.cmake" -DRIDOVER_WINDOWS_DEPS="$win64_deps" \
  -DRIDOVER_BUILD_TESTS=OFF >/dev/null
cmake --build build-win64-release -j "$jobs" --target ridover ridoverctl
for exe in build-win64-release/src/standalone/filesd/ridover.exe build-win64-release/src/standalone/ridoverctl/ridoverctl.exe; do
  kind=$(file -b "$exe")
  echo "$exe: $kind"
  case "$kind" in
    "PE32+ executable (console) x86-64"*) ;;
    *) echo "test-windows: $exe is not a 64-bit x86 console program" >&2; exit 1 ;;
  esac
  python3 -c 'import sys; sys.exit(open(sys.argv[2], "rb").read() not in open(sys.argv[1], "rb").read())' \
    "$exe" src/standalone/windows.manifest || {
    echo "test-windows: $exe does not carry src/standalone/windows.manifest" >&2
    exit 1
  }
done
check_imports x86_64-w64-mingw32-objdump build-win64-release/src/standalone/filesd/ridover.exe \
  build-win64-release/src/standalone/ridoverctl/ridoverctl.exe
fi

win64=build-win64
[ "$core" -eq 1 ] && win64=build-win64-core
stage "portable tests for x86_64 Windows ($win64)"
cmake -S . -B "$win64" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/x86_64-w64-mingw32.cmake" -DRIDOVER_WINDOWS_DEPS="$win64_deps" \
  -DRIDOVER_CORE_ONLY=$([ "$core" -eq 1 ] && echo ON || echo OFF) >/dev/null
cmake --build "$win64" -j "$jobs"

stage "portable tests under wine64"
# A prefix of the build's own, set up once; no display, no add-on installers.
export WINEPREFIX=$root/$win64/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
wine_started=1
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
  wineserver -w
fi
# One wineserver for the whole run: left to itself it exits a few seconds
# after its last client, and a test program started in that moment dies
# before its first line with "wine client error". The prefix's own services
# start here too, with no output: started by the first test program they
# would keep its output open, and CTest would wait for them to end.
wineserver -p
/usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1
ctest_log=$root/$win64/ctest-wine.log
if ! (cd "$win64" && ctest --output-on-failure -j "$jobs") 2>&1 | tee "$ctest_log"; then
  # Only a failure of Wine itself earns a second run, and only of the
  # programs that failed; a test that failed on its own merits fails CI.
  if grep -q "^wine client error" "$ctest_log"; then
    echo "test-windows: Wine's own client failed; running the failed test programs once more"
    (cd "$win64" && ctest --output-on-failure --rerun-failed)
  else
    exit 1
  fi
fi
wineserver -k 2>/dev/null || true
wine_started=0

if [ "$core" -eq 0 ]; then
stage "end to end under wine64 (run.sh --windows)"
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wine_started=1
RIDOVER_DEMO_CONTROL_PORT=$(free_port) RIDOVER_DEMO_BACKUP_PORT=0 RIDOVER_DEMO_MGMT_PORT=0 \
  RIDOVER_DEMO_ADMIN_PORT=0 bash scripts/run.sh --windows --exit
wine_started=0

stage "locked file under wine64 (windows-locked-file.sh)"
wine_started=1
bash scripts/windows-locked-file.sh
wine_started=0

stage "i686 product under qemu-i386 and 32-bit Wine (windows-i386.sh)"
i386_status=0
bash scripts/windows-i386.sh build-win32 || i386_status=$?
case $i386_status in
  0) ;;
  77) echo "test-windows: the i686 product under emulation was SKIPPED (see above)" ;;
  *) exit "$i386_status" ;;
esac
fi

stage "portable core for i386 Linux (build-i386)"
cmake -S . -B build-i386 -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i386-linux-gnu.cmake" -DRIDOVER_WINDOWS_DEPS="$i386_deps" \
  -DRIDOVER_CORE_ONLY=ON >/dev/null
cmake --build build-i386 -j "$jobs"

stage "portable core under qemu-i386"
(cd build-i386 && ctest --output-on-failure -j "$jobs")

if [ "$core" -eq 0 ]; then
stage "installers (scripts/msi.sh), install test under wine64"
bash scripts/msi.sh build-win32 build-win64-release >/dev/null
{ read -r msi; read -r _; read -r version; } <build-win64-release/packaging/windows/msi.txt
bash packaging/windows/msi_install_test.sh "$msi" build-win64-release/src/standalone/filesd/ridover.exe \
  build-win64-release/src/standalone/ridoverctl/ridoverctl.exe "$version" build-win64/msi-test
fi

report
