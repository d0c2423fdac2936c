#!/usr/bin/env bash
# Cross-builds the agent's libraries for Windows from Debian source packages,
# as static libraries, into one prefix per target:
#   i686-w64-mingw32    the product (32-bit x86)
#   x86_64-w64-mingw32  the test vehicle, run under wine64
#   i386-linux-gnu      static 32-bit Linux builds of the portable core's
#                       tests, run under qemu-i386 (GoogleTest, libcbor)
#
#   bash scripts/windows-deps.sh [TARGET...]     (default: all three)
#
# RIDOVER_WINDOWS_DEPS_ONLY="lib ..." builds only the libraries named (e.g.
# "headers googletest libcbor" for the core-only test builds).
#
# The prefixes live outside the clone, under $RIDOVER_WINDOWS_DEPS_CACHE
# (default /var/cache/ridover-windows-deps), in a folder keyed by the source
# package versions, the compilers' versions and this script's shared steps;
# each library is rebuilt only when its own build step in this script
# changes. A second run with nothing changed takes seconds. The last lines printed are
#   prefix <target> <folder>
# one per target, which scripts/test-windows.sh reads.
#
# Sources come only from the Debian archive, through this script's own apt
# configuration (deb-src lists kept in the cache, not in the system's apt
# setup). Header-only libraries are taken from their installed Debian
# packages; GoogleTest from Debian's /usr/src/googletest.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
self="$here/$(basename "$0")"
cache=${RIDOVER_WINDOWS_DEPS_CACHE:-/var/cache/ridover-windows-deps}
jobs=${RIDOVER_WINDOWS_DEPS_JOBS:-$(nproc)}
all_targets=(i686-w64-mingw32 x86_64-w64-mingw32 i386-linux-gnu)
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=("${all_targets[@]}")
for t in "${targets[@]}"; do
  case "$t" in i686-w64-mingw32|x86_64-w64-mingw32|i386-linux-gnu) ;; *) echo "windows-deps: unknown target $t" >&2; exit 2 ;; esac
done

say() { echo "windows-deps: $*"; }
die() { echo "windows-deps: error: $*" >&2; exit 1; }

# --- Debian packages this script needs on the build machine -----------------
host_packages=(
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
  cmake ninja-build make pkg-config dpkg-dev xz-utils file
  autoconf automake libtool libltdl-dev perl python3 unicode-data
  protobuf-compiler cpio nlohmann-json3-dev libcpp-httplib-dev googletest
  g++-multilib libc6-dev-i386 qemu-user-static wine wine64
)
missing=()
for p in "${host_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  [ "$(id -u)" -eq 0 ] || die "need root to install: ${missing[*]}"
  say "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -q
  apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
fi

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9

# --- The script's own apt configuration for source packages ----------------
# bookworm for everything but libcbor: bookworm's libcbor 0.8.0 source is no
# longer in the archive, so libcbor comes from trixie.
apt_dir() { echo "$cache/apt/$1"; }
apt_opts() {
  local d; d=$(apt_dir "$1")
  echo "-o Dir::Etc::sourcelist=$d/sources.list -o Dir::Etc::sourceparts=/nonexistent" \
       "-o Dir::State::Lists=$d/lists -o Dir::Cache=$d/cache -o Dir::State::status=/dev/null" \
       "-o APT::Sandbox::User=root -o Acquire::Languages=none -o Debug::NoLocking=1"
}
setup_apt() {
  local name=$1; shift
  local d; d=$(apt_dir "$name")
  mkdir -p "$d/lists/partial" "$d/cache/archives/partial"
  printf '%s\n' "$@" >"$d/sources.list.new"
  local stale=1
  if cmp -s "$d/sources.list.new" "$d/sources.list" 2>/dev/null && [ -f "$d/updated" ] &&
     [ -z "$(find "$d/updated" -mmin +1440)" ]; then
    stale=0
  fi
  mv "$d/sources.list.new" "$d/sources.list"
  if [ "$stale" -eq 1 ]; then
    say "apt: reading the $name source lists"
    # shellcheck disable=SC2046
    apt-get $(apt_opts "$name") -q update >/dev/null || die "apt-get update of the $name source lists failed"
    touch "$d/updated"
  fi
}
setup_apt bookworm \
  "deb-src http://deb.debian.org/debian bookworm main" \
  "deb-src http://deb.debian.org/debian bookworm-updates main" \
  "deb-src http://deb.debian.org/debian-security bookworm-security main"
setup_apt trixie "deb-src http://deb.debian.org/debian trixie main"

# package -> apt configuration it comes from
declare -A src_suite=(
  [openssl]=bookworm [protobuf]=bookworm [re2]=bookworm [icu]=bookworm
  [libxcrypt]=bookworm [http-parser]=bookworm [libcbor]=trixie [cpp-httplib]=bookworm
)
declare -A src_version
for p in "${!src_suite[@]}"; do
  # shellcheck disable=SC2046
  v=$(apt-cache $(apt_opts "${src_suite[$p]}") showsrc "$p" 2>/dev/null |
      awk '/^Package: /{pk=$2} /^Version: /{if (pk=="'"$p"'") print $2}' | sort -V | tail -n1)
  [ -n "$v" ] || die "source package $p not found in the ${src_suite[$p]} source lists"
  src_version[$p]=$v
done


# --- Sources -------------------------------------------------------------
# Downloads and unpacks a source package once (shared by every key that asks
# for the same version); prints the unpacked folder.
fetch() {
  local p=$1 v=${src_version[$1]}
  local d="$cache/sources/${p}_${v}"
  if [ ! -f "$d/.unpacked" ]; then
    say "$p $v: fetching the Debian source package" >&2
    rm -rf "$d"; mkdir -p "$d"
    # shellcheck disable=SC2046
    # apt checks every file it fetches against the hashes of the signed
    # Sources index, so a file that arrived is the archive's own.
    # shellcheck disable=SC2046
    if (cd "$d" && apt-get $(apt_opts "${src_suite[$p]}") -q source --download-only "$p=$v" >/dev/null 2>"$d/fetch.log"); then
      (cd "$d" && dpkg-source --no-check -x ./*.dsc src >"$d/unpack.log" 2>&1) ||
        { cat "$d/unpack.log" >&2; die "could not unpack the Debian source package $p $v"; }
    else
      # The archive's mirror here lacks some packages' .dsc and Debian
      # changes while it still serves their upstream tarball: build from
      # that tarball (Debian's changes to these are packaging only).
      local orig=() f
      for f in "$d"/*.orig.tar.*; do case "$f" in *.asc) ;; *) [ -f "$f" ] && orig+=("$f") ;; esac; done
      if [ "${#orig[@]}" -eq 1 ]; then
        say "$p $v: the archive has no .dsc for it; using its upstream tarball $(basename "${orig[0]}")" >&2
        mkdir -p "$d/src"
        tar -xf "${orig[0]}" -C "$d/src" --strip-components=1 ||
          die "could not unpack the upstream tarball of the Debian source package $p $v"
      else
        cat "$d/fetch.log" >&2
        die "could not fetch the Debian source package $p $v"
      fi
    fi
    touch "$d/.unpacked"
  fi
  echo "$d/src"
}

for p in $(printf '%s\n' "${!src_version[@]}" | sort); do fetch "$p" >/dev/null; done



# --- Per target ------------------------------------------------------------
toolchain_env() {
  local t=$1
  if [ "$t" = i386-linux-gnu ]; then
    CC=gcc; CXX=g++; AR=ar; RANLIB=ranlib; RC=
  else
    CC="$t-gcc-posix"; CXX="$t-g++-posix"; AR="$t-ar"; RANLIB="$t-ranlib"; RC="$t-windres"
  fi
  export CC CXX AR RANLIB RC
}

cmake_toolchain() {
  local t=$1 prefix=$2 f="$2/.toolchain.cmake"
  if [ "$t" = i386-linux-gnu ]; then
    cat >"$f" <<EOF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_FLAGS_INIT "-m32 -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-m32 -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32 -static")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
EOF
    echo "$f"; return
  fi
  cat >"$f" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${t%%-*})
set(CMAKE_C_COMPILER $t-gcc-posix)
set(CMAKE_CXX_COMPILER $t-g++-posix)
set(CMAKE_RC_COMPILER $t-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$t $prefix)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
  echo "$f"
}

build_openssl() {
  local t=$1 prefix=$2 work=$3 src
  src=$(fetch openssl)
  cp -a "$src" "$work/openssl"
  local cfg=mingw; [ "$t" = x86_64-w64-mingw32 ] && cfg=mingw64
  (cd "$work/openssl" &&
    ./Configure "$cfg" no-shared no-tests no-module no-engine no-legacy no-comp no-dtls no-ssl3 no-srp no-ct \
      no-cms no-ts no-ocsp no-gost no-idea no-seed no-camellia no-aria no-sm2 no-sm3 no-sm4 no-whirlpool \
      no-rc2 no-rc4 no-rc5 no-mdc2 no-bf no-cast no-md4 no-siphash no-scrypt \
      --prefix="$prefix" --libdir=lib \
      CC="$CC" AR="$AR" RANLIB="$RANLIB" RC="$RC" &&
    make -j"$jobs" build_libs &&
    make install_dev)
}

build_protobuf() {
  local t=$1 prefix=$2 work=$3 src tc
  src=$(fetch protobuf); tc=$(cmake_toolchain "$t" "$prefix")
  cmake -S "$src/cmake" -B "$work/protobuf" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$tc" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF -Dprotobuf_BUILD_SHARED_LIBS=OFF \
    -Dprotobuf_WITH_ZLIB=OFF -Dprotobuf_BUILD_EXAMPLES=OFF -Dprotobuf_INSTALL=ON
  # The full runtime only (the agent prints messages through reflection);
  # it already holds everything the lite one would.
  cmake --build "$work/protobuf" -j "$jobs" --target libprotobuf
  mkdir -p "$prefix/lib" "$prefix/include"
  cp "$work/protobuf/libprotobuf.a" "$prefix/lib/"
  (cd "$src/src" && find google -name '*.h' -o -name '*.inc' -o -name '*.proto' | grep -v '/testing/\|unittest' |
     cpio -pdm --quiet "$prefix/include")
}

build_re2() {
  local t=$1 prefix=$2 work=$3 src tc
  src=$(fetch re2); tc=$(cmake_toolchain "$t" "$prefix")
  cp -a "$src" "$work/re2"
  # The Debian tarball leaves out three generated tables; make them from the
  # Unicode data of the unicode-data package, as Debian's own build does.
  (cd "$work/re2" &&
    { [ -f re2/perl_groups.cc ] || perl re2/make_perl_groups.pl >re2/perl_groups.cc; } &&
    { [ -f re2/unicode_casefold.cc ] || python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc; } &&
    { [ -f re2/unicode_groups.cc ] || python3 re2/make_unicode_groups.py >re2/unicode_groups.cc; })
  cmake -S "$work/re2" -B "$work/re2-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$tc" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DRE2_BUILD_TESTING=OFF
  cmake --build "$work/re2-build" -j "$jobs" --target re2
  cmake --install "$work/re2-build"
  mkdir -p "$prefix/lib/pkgconfig"
  cat >"$prefix/lib/pkgconfig/re2.pc" <<EOF
prefix=$prefix
Name: re2
Description: RE2 regular expressions (static)
Version: ${src_version[re2]}
Cflags: -I\${prefix}/include
Libs: -L\${prefix}/lib -lre2
EOF
}

# ICU: the common library and the stub data only. Normalisation, character
# properties and case mapping are compiled into common, which is all the
# agent uses; no data file is needed.
build_icu() {
  local t=$1 prefix=$2 work=$3 src
  src=$(fetch icu)
  local s="$src/source" o="$work/icu"
  mkdir -p "$o/obj" "$prefix/include/unicode" "$prefix/lib/pkgconfig"
  local flags="-O2 -DU_COMMON_IMPLEMENTATION -DU_STATIC_IMPLEMENTATION -I$s/common"
  local f b
  {
    printf 'rule cc\n  command = %s -std=c11 %s -c $in -o $out\n' "$CC" "$flags"
    printf 'rule cxx\n  command = %s -std=c++17 %s -c $in -o $out\n' "$CXX" "$flags"
    for f in "$s"/common/*.c "$s"/common/*.cpp "$s/stubdata/stubdata.cpp"; do
      [ -e "$f" ] || continue
      b=$(basename "$f"); b=${b%.*}
      case "$f" in */stubdata/*) b=stub_$b ;; esac
      case "$f" in *.c) echo "build obj/$b.o: cc $f" ;; *) echo "build obj/$b.o: cxx $f" ;; esac
    done
  } >"$o/build.ninja"
  ninja -C "$o" -j "$jobs"
  rm -f "$prefix/lib/libicuuc.a"
  "$AR" rcs "$prefix/lib/libicuuc.a" "$o"/obj/*.o
  cp "$s"/common/unicode/*.h "$prefix/include/unicode/"
  cat >"$prefix/lib/pkgconfig/icu-uc.pc" <<EOF
prefix=$prefix
Name: icu-uc
Description: ICU common library with stub data (static)
Version: ${src_version[icu]}
Cflags: -I\${prefix}/include -DU_STATIC_IMPLEMENTATION
Libs: -L\${prefix}/lib -licuuc
EOF
}

build_libxcrypt() {
  local t=$1 prefix=$2 work=$3 src
  src=$(fetch libxcrypt)
  cp -a "$src" "$work/libxcrypt"
  (cd "$work/libxcrypt" &&
    { [ -x configure ] || ./autogen.sh; } &&
    ./configure --host="$t" --prefix="$prefix" --disable-shared --enable-static --disable-werror \
      --enable-hashes=strong --enable-obsolete-api=no --disable-failure-tokens \
      CC="$CC" AR="$AR" RANLIB="$RANLIB" &&
    make -j"$jobs" libcrypt.la &&
    make install-libLTLIBRARIES install-nodist_includeHEADERS install-pkgconfigDATA)
}

build_libcbor() {
  local t=$1 prefix=$2 work=$3 src tc
  src=$(fetch libcbor); tc=$(cmake_toolchain "$t" "$prefix")
  cmake -S "$src" -B "$work/libcbor" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$tc" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF -DWITH_TESTS=OFF -DWITH_EXAMPLES=OFF -DSANITIZE=OFF
  cmake --build "$work/libcbor" -j "$jobs"
  cmake --install "$work/libcbor"
}

build_http_parser() {
  local t=$1 prefix=$2 work=$3 src
  src=$(fetch http-parser)
  mkdir -p "$work/http-parser" "$prefix/include" "$prefix/lib/pkgconfig"
  "$CC" -O2 -c "$src/http_parser.c" -o "$work/http-parser/http_parser.o"
  rm -f "$prefix/lib/libhttp_parser.a"
  "$AR" rcs "$prefix/lib/libhttp_parser.a" "$work/http-parser/http_parser.o"
  cp "$src/http_parser.h" "$prefix/include/"
}

# Header-only, taken as installed by their Debian packages.
build_headers() {
  local t=$1 prefix=$2 work=$3
  mkdir -p "$prefix/include" "$prefix/share/cmake" "$prefix/lib/pkgconfig"
  rm -rf "$prefix/include/nlohmann"
  cp -a /usr/include/nlohmann "$prefix/include/"
  cp -a /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
}

# Debian builds cpp-httplib split: its httplib.h declares, the library holds
# the code. The same split is made from the source package here, for plain
# HTTP (the agent's control API and ridoverctl speak it on the loopback only).
build_cpp_httplib() {
  local t=$1 prefix=$2 work=$3 src
  src=$(fetch cpp-httplib)
  mkdir -p "$work/split" "$prefix/include" "$prefix/lib/pkgconfig"
  python3 "$src/split.py" -o "$work/split"
  # Its classes hold and take time_t: on i686 it must be the 64-bit time_t
  # the agent is built with (cmake/i686-w64-mingw32.cmake), or the two sides
  # disagree on the classes' layout.
  local defs=()
  [ "$t" = i686-w64-mingw32 ] && defs=(-D__MINGW_USE_VC2005_COMPAT)
  "$CXX" -std=c++17 -O2 "${defs[@]}" -I"$work/split" -c "$work/split/httplib.cc" -o "$work/httplib.o"
  rm -f "$prefix/lib/libcpp-httplib.a"
  "$AR" rcs "$prefix/lib/libcpp-httplib.a" "$work/httplib.o"
  cp "$work/split/httplib.h" "$prefix/include/"
  cat >"$prefix/lib/pkgconfig/cpp-httplib.pc" <<EOF
prefix=$prefix
Name: cpp-httplib
Description: cpp-httplib for Windows (static)
Version: ${src_version[cpp-httplib]}
Cflags: -I\${prefix}/include
Libs: -L\${prefix}/lib -lcpp-httplib -lws2_32 -lcrypt32
EOF
}

build_googletest() {
  local t=$1 prefix=$2 work=$3 tc
  tc=$(cmake_toolchain "$t" "$prefix")
  cmake -S /usr/src/googletest -B "$work/googletest" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$tc" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF -Dgtest_disable_pthreads=OFF
  cmake --build "$work/googletest" -j "$jobs"
  cmake --install "$work/googletest"
}

# Header-only libraries and GoogleTest come from installed packages.
pkgver() { dpkg-query -W -f='${Version}' "$1"; }
key_input=$(
  declare -f fetch toolchain_env cmake_toolchain | sha256sum | cut -d' ' -f1
  for p in $(printf '%s\n' "${!src_version[@]}" | sort); do echo "src $p ${src_version[$p]}"; done
  for p in g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix mingw-w64-common nlohmann-json3-dev \
           libcpp-httplib-dev googletest protobuf-compiler gcc g++ libc6-dev-i386; do
    echo "pkg $p $(pkgver "$p")"
  done
)
key=$(echo "$key_input" | sha256sum | cut -c1-16)
root="$cache/$key"
mkdir -p "$root"
echo "$key_input" >"$root/key.txt"

# Besides OpenSSL, which has a lane of its own. The i686 product is built
# without its tests (they run on the x86_64 build), so without GoogleTest.
win_deps=(headers cpp-httplib http-parser libcbor libxcrypt re2 icu protobuf)
i386_deps=(headers googletest libcbor)
declare -A dep_package=(
  [headers]="nlohmann-json3-dev, libcpp-httplib-dev" [http-parser]=http-parser [googletest]=googletest [cpp-httplib]=cpp-httplib
  [libcbor]=libcbor [libxcrypt]=libxcrypt [re2]=re2 [icu]=icu [protobuf]=protobuf [openssl]=openssl
)

# Builds the libraries `$2...` for target `$1`, one after the other.
build_lane() {
  local t=$1; shift
  local prefix="$root/$t" d stamp work ver start
  mkdir -p "$prefix/.done"
  toolchain_env "$t"
  for d in "$@"; do
    if [ -n "${RIDOVER_WINDOWS_DEPS_ONLY:-}" ] && [[ " $RIDOVER_WINDOWS_DEPS_ONLY " != *" $d "* ]]; then
      continue
    fi
    # One builder per library and target, whoever runs this script: a second
    # run waits and then finds it built.
    exec {lock}>"$prefix/.done/$d.lock"
    flock "$lock"
    stamp=$(declare -f "build_${d//-/_}" | sha256sum | cut -c1-16)
    if [ "$(cat "$prefix/.done/$d" 2>/dev/null)" = "$stamp" ]; then
      say "$t: $d: cached"
      exec {lock}>&-
      continue
    fi
    work="$root/work/$t/$d"
    rm -rf "$work"; mkdir -p "$work"
    ver=${src_version[$d]:-}
    [ -n "$ver" ] || ver=$(pkgver "${dep_package[$d]%%,*}")
    say "$t: $d $ver: building (log: $work.log)"
    start=$(date +%s)
    # In the background so that errexit holds inside the build function.
    "build_${d//-/_}" "$t" "$prefix" "$work" >"$work.log" 2>&1 &
    if ! wait $!; then
      tail -n 40 "$work.log" >&2
      die "$t: building ${dep_package[$d]} failed (whole log: $work.log)"
    fi
    rm -rf "$work"
    echo "$stamp" >"$prefix/.done/$d"
    exec {lock}>&-
    say "$t: $d: done in $(( $(date +%s) - start )) s"
  done
}

# The sources are in place: other runs may proceed to their own builds.
flock -u 9

# OpenSSL, the longest, builds beside the others; with both Windows targets
# that makes four lanes, each running `jobs` compilers.
lanes=()
for t in "${targets[@]}"; do
  if [ "$t" = i386-linux-gnu ]; then
    build_lane "$t" "${i386_deps[@]}" & lanes+=($!)
  else
    build_lane "$t" openssl & lanes+=($!)
    if [ "$t" = x86_64-w64-mingw32 ]; then
      build_lane "$t" googletest "${win_deps[@]}" & lanes+=($!)
    else
      build_lane "$t" "${win_deps[@]}" & lanes+=($!)
    fi
  fi
done
failed=0
for pid in "${lanes[@]}"; do wait "$pid" || failed=1; done
[ "$failed" -eq 0 ] || die "some libraries could not be built (see above)"

for t in "${targets[@]}"; do echo "prefix $t $root/$t"; done
