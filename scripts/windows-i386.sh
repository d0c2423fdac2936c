#!/usr/bin/env bash
# The 32-bit Windows product itself (the i686 ridover.exe and ridoverctl.exe),
# run end to end under 32-bit Wine on a machine whose kernel cannot run
# 32-bit programs: every i386 Linux program (Wine's 32-bit loader and the
# libraries it loads) runs under qemu's user-mode emulation.
#
#   bash scripts/windows-i386.sh [--no-build] [WIN32_BUILD]
#
# WIN32_BUILD is the i686 build folder (default build-win32) holding
# src/standalone/filesd/ridover.exe and src/standalone/ridoverctl/ridoverctl.exe;
# it is only read. The Linux reference server and ridoverctl come from
# build-run/ (RIDOVER_LINUX_BUILD names another folder), built there as
# scripts/run.sh does unless --no-build says to take them as they are.
# Everything this run makes (the 32-bit Wine prefix, logs, the reference
# server's data, the restore) goes to RIDOVER_I386_WORK (default
# build-i386-wine/ in the clone), emptied first.
#
# Steps, each with its time:
#   1. set-up, cached: through its own apt configuration (its own source
#      lists, lists and package cache below the cache folder; the system's
#      apt sources and dpkg database are not touched) it downloads the
#      static qemu-i386 of bookworm-backports' qemu-user (bookworm's 7.2
#      ignores the address-space reservation Wine asks for and crawls through
#      tiny mappings) and Debian's wine32:i386 of the very version of the
#      installed wine64 with its i386 dependencies, and unpacks them with
#      dpkg-deb into a sysroot of its own with its own ld.so.cache: no i386
#      architecture is added to the system. Kept in
#      $RIDOVER_WINDOWS_DEPS_CACHE/i386-wine/<key>/ (default cache
#      /var/cache/ridover-windows-deps), the key covering the versions of
#      every package taken and this script's set-up steps: a second run sets
#      up in seconds.
#   2. binfmt_misc (mounted when it is not) gets an entry of its own,
#      "ridover-i386", that hands i386 ELF programs to that qemu-i386 with
#      the sysroot as its prefix for paths (QEMU_LD_PREFIX); the entry is
#      removed when the script ends, however it ends (and binfmt_misc
#      unmounted if this script mounted it).
#   3. a 32-bit Wine prefix (WINEARCH=win32) run by the 32-bit loader with
#      the native 64-bit wineserver of the same Wine version.
#   4. the Linux reference server; the i686 `ridover.exe debug` in the
#      prefix on a free control port (never the fixed 56001); the Linux
#      ridoverctl logs it in, adds a repository over a sample of 15 files
#      (non-ASCII names, a path over 260 characters), resumes and selects it;
#      the scan must be marked complete within a bounded time;
#   5. the i686 ridoverctl.exe asks the agent for its status, which must name
#      the repository and be the table the Linux ridoverctl shows (the speed
#      of the moment aside);
#   6. the reference server restores the repository and the restore is
#      compared byte for byte with the sample.
#
# Exit status: 0 passed; 1 failed; 2 usage; 77 skipped: this machine does
# not let the script use binfmt_misc (not root, or it cannot be mounted or
# written), so the 32-bit programs cannot run here. The caller reports 77 as
# skipped, never as passed. Every wait is bounded.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build_linux=1
win32=
while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) build_linux=0; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "usage: $0 [--no-build] [WIN32_BUILD]" >&2; exit 2 ;;
    *) [ -z "$win32" ] || { echo "usage: $0 [--no-build] [WIN32_BUILD]" >&2; exit 2; }; win32=$1; shift ;;
  esac
done
win32=$(cd "${win32:-build-win32}" 2>/dev/null && pwd) || { echo "windows-i386: no i686 build folder ${win32:-build-win32}" >&2; exit 1; }
build=${RIDOVER_LINUX_BUILD:-$root/build-run}
work=${RIDOVER_I386_WORK:-$root/build-i386-wine}
cache=${RIDOVER_WINDOWS_DEPS_CACHE:-/var/cache/ridover-windows-deps}/i386-wine
jobs=${RIDOVER_WINDOWS_JOBS:-$(nproc)}
exe=$win32/src/standalone/filesd/ridover.exe
ctl_exe=$win32/src/standalone/ridoverctl/ridoverctl.exe
ctl=$build/src/standalone/ridoverctl/ridoverctl
refserver=$build/tools/refserver/ridover-refserver
binfmt=/proc/sys/fs/binfmt_misc
entry=ridover-i386

say() { echo "windows-i386: $*"; }
fail() { echo "windows-i386: FAIL: $*" >&2; exit 1; }
skip() { echo "windows-i386: SKIPPED: $*" >&2; exit 77; }

timings=()
step_name=
step_start=0
step() {
  step_end
  step_name=$1
  step_start=$(date +%s)
  echo "== $step_name"
}
step_end() {
  if [ -n "$step_name" ]; then
    timings+=("$(printf '%-58s %4d s' "$step_name" $(( $(date +%s) - step_start )))")
    echo "   ($(( $(date +%s) - step_start )) s)"
  fi
  step_name=
}
report_times() {
  step_end
  [ "${#timings[@]}" -gt 0 ] || return 0
  echo "== windows-i386 step times"
  printf '  %s\n' "${timings[@]}"
}

# --- What must be there before anything starts ---------------------------
for f in "$exe" "$ctl_exe"; do
  [ -f "$f" ] || fail "no $f (the i686 build: bash scripts/test-windows.sh builds it)"
  case "$(file -b "$f")" in
    "PE32 executable (console) Intel 80386"*) ;;
    *) fail "$f is not a 32-bit x86 console program: $(file -b "$f")" ;;
  esac
done
command -v curl >/dev/null && command -v python3 >/dev/null && command -v perl >/dev/null ||
  fail "needs curl, python3 and perl"
wine64_version=$(dpkg-query -W -f='${Version}' wine64 2>/dev/null || true)
[ -n "$wine64_version" ] && [ -x /usr/lib/wine/wineserver64 ] ||
  fail "wine64 is not installed (scripts/windows-deps.sh installs it)"

# binfmt_misc first: without it nothing below can run, and the caller must
# hear "skipped", not "passed".
[ "$(id -u)" -eq 0 ] || skip "not root: binfmt_misc cannot be set up, so 32-bit programs cannot run here"
mounted_binfmt=0
if [ ! -e "$binfmt/register" ]; then
  mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null ||
    skip "binfmt_misc is not mounted and cannot be mounted here (no privilege), so 32-bit programs cannot run here"
  mounted_binfmt=1
fi
[ -w "$binfmt/register" ] || skip "$binfmt/register cannot be written here, so 32-bit programs cannot run here"

mkdir -p "$cache"
# One run at a time on a machine: the binfmt entry has one name.
exec 8>"$cache/run.lock"
flock -w 900 8 || fail "another windows-i386.sh run held $cache/run.lock for 900 s"

peers_pid=
agent_launcher=
registered=0
wine_started=0
cleanup() {
  local status=$?
  set +e
  if [ -n "$agent_launcher" ] && kill -0 "$agent_launcher" 2>/dev/null; then
    timeout 60 "$ctl" stop --wait 20 >/dev/null 2>&1
    for _ in $(seq 1 40); do kill -0 "$agent_launcher" 2>/dev/null || break; sleep 0.5; done
    kill "$agent_launcher" 2>/dev/null
  fi
  [ -z "$peers_pid" ] || kill "$peers_pid" 2>/dev/null
  # The wineserver and whatever still runs in the prefix; then the entry
  # that sends i386 programs to qemu.
  [ "$wine_started" -eq 0 ] || WINEPREFIX=$prefix /usr/lib/wine/wineserver64 -k 2>/dev/null
  if [ "$registered" -eq 1 ] && [ -e "$binfmt/$entry" ]; then echo -1 >"$binfmt/$entry"; fi
  [ "$mounted_binfmt" -eq 0 ] || umount "$binfmt" 2>/dev/null
  report_times
  if [ "$status" -ne 0 ] && [ "$status" -ne 77 ] && [ -d "$work" ]; then
    echo "windows-i386: logs in $work/" >&2
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- 1. Set-up (cached) ---------------------------------------------------
step "set-up: qemu-i386 and 32-bit Wine $wine64_version (cache $cache)"
aptd=$cache/apt
mkdir -p "$aptd/lists/partial" "$aptd/archives/partial" "$aptd/none"
apt_opts=(
  -o "Dir::Etc::sourcelist=$aptd/sources.list" -o "Dir::Etc::sourceparts=$aptd/none"
  -o "Dir::Etc::preferences=$aptd/none/preferences" -o "Dir::Etc::preferencesparts=$aptd/none" -o "Dir::State::Lists=$aptd/lists" -o "Dir::Cache=$aptd"
  -o "Dir::Cache::archives=$aptd/archives" -o Dir::State::status=/dev/null -o APT::Sandbox::User=root
  -o Acquire::Languages=none -o Debug::NoLocking=1 -o APT::Architecture=amd64 -o APT::Architectures::=amd64
  -o APT::Architectures::=i386 -o APT::Install-Recommends=false
)
cat >"$aptd/sources.list.new" <<EOF
deb http://deb.debian.org/debian bookworm main
deb http://deb.debian.org/debian bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
deb http://deb.debian.org/debian bookworm-backports main
EOF
if ! cmp -s "$aptd/sources.list.new" "$aptd/sources.list" || [ ! -f "$aptd/updated" ] ||
   [ -n "$(find "$aptd/updated" -mmin +1440)" ]; then
  mv "$aptd/sources.list.new" "$aptd/sources.list"
  say "apt: reading the package lists (bookworm with backports, amd64 and i386)"
  apt-get "${apt_opts[@]}" -q update >"$cache/apt-update.log" 2>&1 ||
    { tail -n 20 "$cache/apt-update.log" >&2; fail "apt-get update of the private package lists failed"; }
  touch "$aptd/updated"
else
  rm -f "$aptd/sources.list.new"
fi

# The packages to take: qemu-user of bookworm-backports (whose qemu-i386 is
# static), and wine32:i386 at the installed wine64's version with all it
# needs, resolved against an empty package database. Resolved again only when
# the lists were read anew (apt takes seconds to load them).
wine_pkgs=("wine32:i386=$wine64_version" "libwine:i386=$wine64_version")
plan_file=$aptd/plan-${wine64_version//[^A-Za-z0-9.+~-]/_}.txt
if [ -f "$plan_file" ] && [ "$plan_file" -nt "$aptd/updated" ]; then
  qemu_version=$(sed -n '1s/^qemu-user //p' "$plan_file")
  plan=$(tail -n +2 "$plan_file")
else
  qemu_version=$(apt-cache "${apt_opts[@]}" madison qemu-user 2>/dev/null |
    awk -F'|' '$3 ~ /bookworm-backports/ && $3 ~ /amd64/ { gsub(/ /, "", $2); print $2; exit }')
  plan=$(apt-get "${apt_opts[@]}" -s install "${wine_pkgs[@]}" 2>"$cache/plan.err" |
    sed -n 's/^Inst \([^ ]*\) (\([^ ]*\) .*\[\([a-z0-9]\+\)\].*/\1 \2 \3/p' | LC_ALL=C sort) ||
    { cat "$cache/plan.err" >&2; fail "apt cannot resolve wine32:i386 $wine64_version"; }
fi
[ -n "$qemu_version" ] || fail "no qemu-user in bookworm-backports"
[ -z "$(awk 'NF != 3' <<<"$plan")" ] || fail "apt's plan has lines this script cannot read: $(awk 'NF != 3' <<<"$plan" | head -n 3)"
grep -q "^wine32:i386 $wine64_version i386\$" <<<"$plan" ||
  fail "apt's plan has no wine32:i386 $wine64_version: $(head -c 300 <<<"$plan") $(cat "$cache/plan.err" 2>/dev/null)"
[ -f "$plan_file" ] && [ "$plan_file" -nt "$aptd/updated" ] || printf 'qemu-user %s\n%s\n' "$qemu_version" "$plan" >"$plan_file"
# The set-up's own steps are part of the key.
setup_sysroot() {
  local dest=$1 name version arch file n=0
  mkdir -p "$dest/sysroot" "$dest/qemu"
  dpkg-deb -x "$aptd/archives/qemu-user_${qemu_version//:/%3a}_amd64.deb" "$dest/qemu/deb"
  mv "$dest/qemu/deb/usr/bin/qemu-i386" "$dest/qemu/qemu-i386"
  rm -rf "$dest/qemu/deb"
  # qemu-i386 takes argv[0] as the program's own when it is called by this
  # name (binfmt_misc's P flag passes both).
  ln -s qemu-i386 "$dest/qemu/i386-binfmt-P"
  file -b "$dest/qemu/qemu-i386" | grep -q 'statically linked\|static-pie' || { echo "qemu-i386 is not static" >&2; return 1; }
  while read -r name version arch; do
    # Only the i386 and architecture-independent packages: the amd64 ones
    # apt adds (debconf's sort) are the host's business.
    [ "$arch" = i386 ] || [ "$arch" = all ] || continue
    file="$aptd/archives/${name%%:*}_${version//:/%3a}_${arch}.deb"
    [ -f "$file" ] || { echo "not downloaded: $file" >&2; return 1; }
    dpkg-deb -x "$file" "$dest/sysroot"
    n=$((n + 1))
  done <<<"$plan"
  # What libwine's installation script would do (dpkg-deb -x runs none):
  # Wine's zlib1.dll is libz-mingw-w64's, marked as one of Wine's builtin
  # DLLs; without it user32.dll does not load.
  local zin="$dest/sysroot/usr/i686-w64-mingw32/lib/zlib1.dll"
  local zout="$dest/sysroot/usr/lib/i386-linux-gnu/wine/i386-windows/zlib1.dll"
  [ -f "$zin" ] || { echo "no $zin (libz-mingw-w64) in the sysroot" >&2; return 1; }
  { head -c 64 "$zin"; printf 'Wine builtin DLL'; head -c 16 /dev/zero; tail -c +97 "$zin"; } >"$zout"
  # The 32-bit loader reads /etc/ld.so.cache, which qemu finds below the
  # sysroot first: a cache of the sysroot's own libraries.
  mkdir -p "$dest/sysroot/etc" "$dest/sysroot/var/cache/ldconfig"
  printf '%s\n' /lib/i386-linux-gnu /usr/lib/i386-linux-gnu >"$dest/sysroot/etc/ld.so.conf"
  ldconfig -r "$dest/sysroot"
  [ -x "$dest/sysroot/usr/lib/wine/wine" ] || { echo "no usr/lib/wine/wine in the sysroot" >&2; return 1; }
  [ -e "$dest/sysroot/lib/ld-linux.so.2" ] || { echo "no lib/ld-linux.so.2 in the sysroot" >&2; return 1; }
  echo "$n i386 and architecture-independent packages unpacked"
}
key=$(
  {
    echo "qemu-user $qemu_version"
    echo "$plan"
    declare -f setup_sysroot
    printf '%s\n' "${apt_opts[@]}"
  } | sha256sum | cut -c1-16
)
keydir=$cache/$key
if [ -f "$keydir/.done" ]; then
  say "cached: $keydir (qemu $qemu_version, $(grep -c . <<<"$plan") packages)"
else
  say "downloading qemu-user $qemu_version and $(grep -c . <<<"$plan") packages for wine32:i386 $wine64_version"
  apt-get "${apt_opts[@]}" -q -y install --download-only "${wine_pkgs[@]}" >"$cache/download.log" 2>&1 ||
    { tail -n 20 "$cache/download.log" >&2; fail "downloading wine32:i386 and its dependencies failed"; }
  (cd "$aptd/archives" && apt-get "${apt_opts[@]}" -q download "qemu-user=$qemu_version") >>"$cache/download.log" 2>&1 ||
    { tail -n 20 "$cache/download.log" >&2; fail "downloading qemu-user $qemu_version failed"; }
  say "unpacking into $keydir"
  rm -rf "$keydir.new"
  setup_sysroot "$keydir.new" || fail "setting up the sysroot failed"
  echo "$plan" >"$keydir.new/packages.txt"
  rm -rf "$keydir"
  mv "$keydir.new" "$keydir"
  touch "$keydir/.done"
  # Set-ups of other keys are not used again (this run holds the lock).
  for old in "$cache"/*/.done; do
    [ -e "$old" ] && [ "${old%/.done}" != "$keydir" ] || continue
    say "removing the set-up of an older key: ${old%/.done}"
    rm -rf "${old%/.done}"
  done
fi
sysroot=$keydir/sysroot
qemu=$keydir/qemu/i386-binfmt-P
wine32=$sysroot/usr/lib/wine/wine

# --- 2. binfmt_misc ----------------------------------------------------------
step "binfmt_misc: i386 ELF programs to qemu-i386 ($entry)"
# A stale entry of an earlier run that could not remove it (the lock says
# no other run is using it).
if [ -e "$binfmt/$entry" ]; then echo -1 >"$binfmt/$entry"; fi
# The i386 ELF header (class 32-bit, little-endian, an executable or shared
# object for machine 3); F opens qemu now, so it runs from any mount
# namespace; P keeps the program's own argv[0].
printf ':%s:M::\\x7fELF\\x01\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\x03\\x00:\\xff\\xff\\xff\\xff\\xff\\xfe\\xfe\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff:%s:PF' \
  "$entry" "$qemu" >"$binfmt/register" || fail "could not register $entry in $binfmt"
registered=1
export QEMU_LD_PREFIX=$sysroot
# The sysroot's own loader runs under qemu: proof that the entry works before
# Wine is asked to.
ld_version=$(timeout 60 "$sysroot/lib/ld-linux.so.2" --version 2>&1 | head -n 1) ||
  fail "the sysroot's 32-bit loader does not run through $entry: $ld_version"
echo "$ld_version"

# --- 3. The 32-bit prefix ----------------------------------------------------
rm -rf "$work"
mkdir -p "$work"
prefix=$work/wineprefix
export WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINESERVER=/usr/lib/wine/wineserver64
unset DISPLAY
step "32-bit Wine prefix (wineboot under qemu-i386)"
wine_started=1
timeout 600 "$wine32" wineboot -i >"$work/wineboot.txt" 2>&1 </dev/null 8>&- ||
  { tail -n 20 "$work/wineboot.txt" >&2; fail "wineboot in the 32-bit prefix failed or took over 600 s"; }
timeout 120 "$WINESERVER" -w || fail "the wineserver did not end within 120 s after wineboot"
[ -f "$prefix/system.reg" ] || fail "wineboot made no $prefix/system.reg"
# A 32-bit prefix has no syswow64 folder; a 64-bit one would.
[ ! -d "$prefix/drive_c/windows/syswow64" ] || fail "the prefix is not a 32-bit one (it has syswow64)"
grep -q '^#arch=win32' "$prefix/system.reg" || fail "the prefix's system.reg does not say #arch=win32"
# One wineserver for the rest of the run, as scripts/test-windows.sh keeps.
"$WINESERVER" -p 8>&-
timeout 300 "$wine32" wineboot </dev/null >/dev/null 2>&1 8>&- || fail "the prefix's services did not start within 300 s"

# --- 4. The backup ---------------------------------------------------------
if [ "$build_linux" -eq 1 ]; then
  step "the Linux reference server and ridoverctl (build: $build)"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRIDOVER_BUILD_TESTS=OFF \
    -DRIDOVER_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" -j "$jobs" --target ridover_refserver ridoverctl
fi
[ -x "$ctl" ] && [ -x "$refserver" ] || fail "no $ctl or $refserver"

wait_for() {  # WHAT SECONDS COMMAND...: polls COMMAND until it succeeds
  local what=$1 budget=$2 start=$SECONDS
  shift 2
  until "$@"; do
    [ $((SECONDS - start)) -lt "$budget" ] || fail "$what: not within $budget s"
    sleep 0.5
  done
}

step "the sample, the reference server"
peers=$work/peers
base=$prefix/drive_c/ridover-i386
agent=$base/agent
source_dir=$base/source
repo_path='C:\ridover-i386\source'
log=$agent/ridover.log
mkdir -p "$peers" "$agent/.Fendro"
chmod 700 "$peers" "$agent"
# Fifteen files, deterministic: empty to a few MiB (over several 1 MiB
# blocks, one of them also a file of its own), names in other scripts, and one whose Windows path passes 260
# characters (the agent reaches it in long-path form).
perl -e '
  use strict; use warnings;
  my $root = shift; srand(20261217);
  sub put { my ($p, $bytes) = @_; open(my $f, ">:raw", $p) or die "$p: $!"; print $f $bytes; close $f }
  sub binary { my $n = shift; my $s = pack("N*", map { int(rand(4294967296)) } 1 .. int(($n + 3) / 4)); substr($s, 0, $n) }
  for my $d ("", "/docs", "/data", "/data/more",
             "/\x{d0}\x{b4}\x{d0}\x{be}\x{d0}\x{ba}\x{d1}\x{83}\x{d0}\x{bc}\x{d0}\x{b5}\x{d0}\x{bd}\x{d1}\x{82}\x{d1}\x{8b}") {
    mkdir "$root$d" or die "$root$d: $!";
  }
  put("$root/docs/empty.txt", "");
  put("$root/docs/notes.txt", "line of notes\n" x 700);
  put("$root/docs/r\x{c3}\x{a9}sum\x{c3}\x{a9} final.txt", "summary\n" x 40);
  put("$root/docs/na\x{c3}\x{af}ve caf\x{c3}\x{a9} \x{e2}\x{82}\x{ac}.txt", "price list\n");
  put("$root/\x{d0}\x{b4}\x{d0}\x{be}\x{d0}\x{ba}\x{d1}\x{83}\x{d0}\x{bc}\x{d0}\x{b5}\x{d0}\x{bd}\x{d1}\x{82}\x{d1}\x{8b}/\x{e6}\x{97}\x{a5}\x{e8}\x{a8}\x{98}.txt", "journal\n" x 100);
  put("$root/\x{ce}\x{b5}\x{ce}\x{bb}\x{ce}\x{bb}\x{ce}\x{b7}\x{ce}\x{bd}\x{ce}\x{b9}\x{ce}\x{ba}\x{ce}\x{ac}.bin", binary(4099));
  my $blob = binary(2621440 + 17);
  put("$root/data/blob.bin", $blob);
  put("$root/data/first block of blob.bin", substr($blob, 0, 1048576));
  put(sprintf("$root/data/more/part-%02d.bin", $_), binary(1 + int(rand(204800)))) for 1 .. 6;
  my $deep = "$root/deep";
  mkdir $deep or die "$deep: $!";
  for my $i (1 .. 5) { $deep .= sprintf("/level %d %s", $i, "x" x 50); mkdir $deep or die "$deep: $!" }
  put("$deep/beyond the 260 character limit.bin", pack("N*", map { $_ * 2654435761 % 4294967296 } 1 .. 50000));
' "$source_dir"
files=$(find "$source_dir" -type f | wc -l)
long=$(find "$source_dir" -name 'beyond the 260 character limit.bin')
long_chars=$(( ${#long} - ${#source_dir} + ${#repo_path} ))
[ "$long_chars" -gt 260 ] || fail "the long path is only $long_chars characters"
echo "sample: $files files in $repo_path, the longest path $long_chars characters as Windows names it"

"$refserver" run --data "$peers" --port 0 --mgmt-port 0 --admin-port 0 >"$peers/addresses.txt" 2>&1 </dev/null 8>&- &
peers_pid=$!
wait_for "the reference server" 60 grep -qsx ready "$peers/addresses.txt"
address_of() { sed -n "s|^$1=||p" "$peers/addresses.txt"; }
backup_port=$(address_of backup)
backup_port=${backup_port##*:}
mgmt_port=$(address_of management)
mgmt_port=${mgmt_port##*:}
admin=$(address_of admin)
admin_call() {  # METHOD PATH [BODY]: prints the answer, fails on an HTTP error
  curl -sS --max-time 120 --fail-with-body -X "$1" -H "Authorization: Bearer $(cat "$peers/admin.token")" \
    ${3:+-H 'Content-Type: application/json' --data-binary "$3"} "$admin$2"
}
admin_call POST /admin/accounts '{"login":"demo","password":"demo"}' >/dev/null

step "the i686 ridover.exe debug in the 32-bit prefix, until its control API answers"
install -m 0755 "$exe" "$agent/ridover.exe"
install -m 0600 "$peers/pki/bootstrap-cert.pem" "$peers/pki/bootstrap-key.pem" "$agent/.Fendro/"
# Wine names no owner of a loopback socket: the agent admits the callers it
# cannot identify.
printf '{"managementHost": "127.0.0.1:%s", "controlUnidentified": "admit"}\n' "$mgmt_port" >"$agent/ridover.settings.json"
control_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
[ "$control_port" != 56001 ] || fail "the free port picked is the agent's fixed one"
export RIDOVER_ADDRESS=127.0.0.1:$control_port
(cd "$agent" && SSL_CERT_FILE="Z:$peers/pki/ca.pem" RIDOVER_TEST_CONTROL_PORT=$control_port \
  exec "$wine32" ridover.exe debug >"$work/console.txt" 2>&1 </dev/null 8>&-) &
agent_launcher=$!
api_up() {
  kill -0 "$agent_launcher" 2>/dev/null || { tail -n 20 "$work/console.txt" >&2; fail "the agent ended before its control API answered"; }
  timeout 20 "$ctl" status >/dev/null 2>&1
}
wait_for "the agent's control API on $RIDOVER_ADDRESS" 240 api_up
# The process that answers is the 32-bit agent under qemu.
agent_pid=
for p in $(pgrep -f 'ridover\.exe debug' || true); do
  if tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$prefix"; then agent_pid=$p; break; fi
done
[ -n "$agent_pid" ] || fail "no ridover.exe debug process of this prefix"
agent_image=$(readlink "/proc/$agent_pid/exe")
echo "control API on $RIDOVER_ADDRESS; the agent's process $agent_pid runs $agent_image"
[ "$agent_image" = "$keydir/qemu/qemu-i386" ] || fail "the agent is not run by this script's qemu-i386 (it runs $agent_image)"

step "login, add, resume, select; the backup until its scan is marked complete"
# ridoverctl with a bound of its own on each call.
ctlb() { timeout 120 "$ctl" "$@"; }
ctlb login --user demo --password-file - --server 127.0.0.1 --port "$backup_port" <<<demo >/dev/null
repo=$(ctlb add --name I386 "$repo_path")
echo "repository $repo"
ctlb resume "$repo" >/dev/null
ctlb select "$repo" "$repo_path" >/dev/null
scan_marked() {
  kill -0 "$agent_launcher" 2>/dev/null || fail "the agent ended during the backup"
  grep -q "Full scan was marked" "$log" 2>/dev/null
}
wait_for "a complete scan (\"Full scan was marked\" in $log)" 300 scan_marked
ctlb status

step "the i686 ridoverctl.exe status against the agent"
install -m 0755 "$ctl_exe" "$base/ridoverctl.exe"
status_exe=$(cd "$base" && timeout 180 "$wine32" ridoverctl.exe --address "$RIDOVER_ADDRESS" status 2>"$work/ridoverctl-exe.err" </dev/null 8>&-) ||
  { cat "$work/ridoverctl-exe.err" >&2; fail "ridoverctl.exe status failed (or took over 180 s)"; }
echo "$status_exe"
grep -qF "$repo" <<<"$status_exe" || fail "ridoverctl.exe status does not name the repository $repo"
# The same table as the Linux ridoverctl's but for the speed, a figure of
# the moment.
speedless() { tr -d '\r' | sed -E 's/[0-9.]+ ?[KMGT]?i?B\/s/-/' | tr -s ' '; }
status_linux=$(ctlb status | speedless)
[ "$(speedless <<<"$status_exe")" = "$status_linux" ] ||
  fail "ridoverctl.exe and the Linux ridoverctl show different status: $(diff <(speedless <<<"$status_exe") <(echo "$status_linux") | head -n 10)"
echo "ridoverctl.exe shows what the Linux ridoverctl shows (the speed aside)"

step "stop the agent; restore through the reference server, compare"
ctlb stop --wait 30 >/dev/null || fail "ridoverctl stop failed"
agent_ended() { ! kill -0 "$agent_launcher" 2>/dev/null; }
wait_for "the agent's end after stop" 60 agent_ended
agent_launcher=
admin_call POST "/admin/repositories/$repo/restore" "{\"target\":\"$work/restore\"}"
echo
if ! diff -r "$source_dir" "$work/restore" >"$work/restore.diff" 2>&1; then
  head -n 20 "$work/restore.diff" >&2
  fail "the restore differs from the source ($work/restore.diff)"
fi
restored=$(find "$work/restore" -type f | wc -l)
[ "$restored" -eq "$files" ] || fail "the restore holds $restored files, the source $files"
bytes=$(find "$work/restore" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
step_end
echo "windows-i386: passed: the i686 agent under 32-bit Wine and qemu-i386 backed up $files files ($bytes bytes), restored identical"
