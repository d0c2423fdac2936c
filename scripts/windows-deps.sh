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
# (default /var/cache/ridover-windows-deps), in a folder keyed by the
# toolchain alone: the compiler and C runtime packages and this script's
# shared steps (fetching, the compilers and flags per target). Each library
# carries its own stamp (its source version and its build step in this
# script), so a bumped library is rebuilt alone; its old files are removed
# from the prefix before the new ones are put in. A second run with nothing
# changed takes seconds. Each library's progress line gives its wall time and
# the CPU time (user + system) of its build's processes. The last lines
# printed are
#   prefix <target> <folder>
# one per target, which scripts/test-windows.sh reads.
#
# RIDOVER_WINDOWS_DEPS_JOBS (else RIDOVER_WINDOWS_JOBS, else the processor
# count) sets the compilers each library's build runs at once.
#
# Sources come only from the Debian archive, through this script's own apt
# configuration (deb-src lists kept in the cache, not in the system's apt
# setup). Header-only libraries are taken from their installed Debian
# packages; GoogleTest from Debian's /usr/src/googletest.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
self="$here/$(basename "$0")"
cache=${RIDOVER_WINDOWS_DEPS_CACHE:-/var/cache/ridover-windows-deps}
jobs=${RIDOVER_WINDOWS_DEPS_JOBS:-${RIDOVER_WINDOWS_JOBS:-$(nproc)}}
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
# The compilers, and the flags every library of a target is built with.
# MinGW's 32-bit C runtime headers make time_t 32 bits unless asked for the
# 64-bit one. The agent is built with the 64-bit one
# (cmake/i686-w64-mingw32.cmake), and so is every i686 library: their own
# date handling (certificate validity, for one) then goes past 2038, and both
# sides agree on every structure that holds a time_t.
toolchain_env() {
  local t=$1
  case "$t" in
    i386-linux-gnu)
      CC=gcc; CXX=g++; AR=ar; RANLIB=ranlib; NM=nm; RC=
      TARGET_CFLAGS="-m32 -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64" ;;
    i686-w64-mingw32|x86_64-w64-mingw32)
      CC="$t-gcc-posix"; CXX="$t-g++-posix"; AR="$t-ar"; RANLIB="$t-ranlib"; NM="$t-nm"; RC="$t-windres"
      TARGET_CFLAGS=
      if [ "$t" = i686-w64-mingw32 ]; then TARGET_CFLAGS=-D__MINGW_USE_VC2005_COMPAT; fi ;;
  esac
  export CC CXX AR RANLIB NM RC TARGET_CFLAGS
}

# Writes a CMake toolchain file for target $1 into folder $3; prints its path.
cmake_toolchain() {
  local t=$1 prefix=$2 f="$3/toolchain.cmake"
  if [ "$t" = i386-linux-gnu ]; then
    cat >"$f" <<EOT
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_FLAGS_INIT "$TARGET_CFLAGS")
set(CMAKE_CXX_FLAGS_INIT "$TARGET_CFLAGS")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32 -static")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
EOT
    echo "$f"; return
  fi
  cat >"$f" <<EOT
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${t%%-*})
set(CMAKE_C_COMPILER $t-gcc-posix)
set(CMAKE_CXX_COMPILER $t-g++-posix)
set(CMAKE_RC_COMPILER $t-windres)
set(CMAKE_C_FLAGS_INIT "$TARGET_CFLAGS")
set(CMAKE_CXX_FLAGS_INIT "$TARGET_CFLAGS")
set(CMAKE_FIND_ROOT_PATH /usr/$t $prefix)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOT
  echo "$f"
}

# Each build_<library> TARGET PREFIX WORK DEST builds in WORK and installs
# under DEST (DEST/PREFIX/include, DEST/PREFIX/lib, ...), as for PREFIX; the
# lane moves the files into PREFIX once the build and its checks passed.

build_openssl() {
  local t=$1 prefix=$2 work=$3 dest=$4 src
  src=$(fetch openssl)
  cp -a "$src" "$work/openssl"
  local cfg=mingw openssldir="C:/Program Files/Common Files/SSL"
  [ "$t" = x86_64-w64-mingw32 ] && cfg=mingw64
  # The library's built-in folder would otherwise be the build machine's
  # prefix, which on Windows names a folder on the current drive that any
  # local user may create: it names one only administrators may write (the
  # same for both: WOW64 does not redirect Program Files; given to make, as
  # Configure takes "C:/..." for a path relative to the prefix), no
  # configuration file is read by itself, and no code is loaded at run time.
  # (The agent also starts OpenSSL without its configuration and never looks
  # at the built-in certificate folder.)
  # $TARGET_CFLAGS: -D options, which Configure adds to its own defines.
  # shellcheck disable=SC2086
  (cd "$work/openssl" &&
    ./Configure "$cfg" no-shared no-tests no-module no-engine no-legacy no-comp no-dtls no-ssl3 no-srp no-ct \
      no-autoload-config no-dso \
      no-cms no-ts no-ocsp no-gost no-idea no-seed no-camellia no-aria no-sm2 no-sm3 no-sm4 no-whirlpool \
      no-rc2 no-rc4 no-rc5 no-mdc2 no-bf no-cast no-md4 no-siphash no-scrypt \
      --prefix="$prefix" --libdir=lib $TARGET_CFLAGS \
      CC="$CC" AR="$AR" RANLIB="$RANLIB" RC="$RC" &&
    make -j"$jobs" OPENSSLDIR="$openssldir" build_libs &&
    make install_dev DESTDIR="$dest")
}

# protobuf: the full runtime (the agent prints messages through reflection;
# the lite one cannot), but of its 82 files only those below: the objects that
# the links of ridover.exe and of every Windows test program pull in from the
# whole library. Left out: the .proto parser and importer, JSON, the
# well-known types, the message differencer, the table-driven parser. Checked
# as ICU's list is (see build_icu).
protobuf_sources=(
  any.cc any_lite.cc arena.cc arenastring.cc descriptor.cc descriptor.pb.cc descriptor_database.cc
  dynamic_message.cc extension_set.cc extension_set_heavy.cc generated_message_reflection.cc
  generated_message_util.cc implicit_weak_message.cc map.cc map_field.cc message.cc message_lite.cc
  parse_context.cc reflection_ops.cc repeated_field.cc repeated_ptr_field.cc text_format.cc
  unknown_field_set.cc wire_format.cc wire_format_lite.cc
  io/coded_stream.cc io/io_win32.cc io/strtod.cc io/tokenizer.cc io/zero_copy_stream.cc
  io/zero_copy_stream_impl.cc io/zero_copy_stream_impl_lite.cc
  stubs/common.cc stubs/int128.cc stubs/status.cc stubs/stringpiece.cc stubs/stringprintf.cc
  stubs/structurally_valid.cc stubs/strutil.cc stubs/substitute.cc
)
build_protobuf() {
  local t=$1 prefix=$2 work=$3 dest=$4 src tc
  src=$(fetch protobuf); tc=$(cmake_toolchain "$t" "$prefix" "$work")
  cmake -S "$src/cmake" -B "$work/protobuf" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$tc" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF -Dprotobuf_BUILD_SHARED_LIBS=OFF \
    -Dprotobuf_WITH_ZLIB=OFF -Dprotobuf_BUILD_EXAMPLES=OFF -Dprotobuf_INSTALL=ON
  # The listed files' objects as protobuf's own build compiles them (its
  # flags and defines), archived as its libprotobuf.a would be.
  local f obj objs=() ninja_targets
  ninja_targets=$(ninja -C "$work/protobuf" -t targets all | cut -d: -f1)
  for f in "${protobuf_sources[@]}"; do
    obj=$(grep -F "/src/google/protobuf/$f.obj" <<<"$ninja_targets" | grep '/libprotobuf\.dir/' || true)
    [ "$(grep -c . <<<"$obj")" -eq 1 ] || { echo "protobuf's build has no single object for $f" >&2; return 1; }
    objs+=("$obj")
  done
  ninja -C "$work/protobuf" -j "$jobs" -v "${objs[@]}"
  check_closed protobuf '6google8protobuf' "${objs[@]/#/$work/protobuf/}"
  mkdir -p "$dest$prefix/lib" "$dest$prefix/include"
  "$AR" rcs "$dest$prefix/lib/libprotobuf.a" "${objs[@]/#/$work/protobuf/}"
  (cd "$src/src" && find google -name '*.h' -o -name '*.inc' -o -name '*.proto' | grep -v '/testing/\|unittest' |
     cpio -pdm --quiet "$dest$prefix/include")
}

build_re2() {
  local t=$1 prefix=$2 work=$3 dest=$4 src tc
  src=$(fetch re2); tc=$(cmake_toolchain "$t" "$prefix" "$work")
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
  cmake --build "$work/re2-build" -j "$jobs" -v --target re2
  DESTDIR="$dest" cmake --install "$work/re2-build"
  mkdir -p "$dest$prefix/lib/pkgconfig"
  cat >"$dest$prefix/lib/pkgconfig/re2.pc" <<EOT
prefix=$prefix
Name: re2
Description: RE2 regular expressions (static)
Version: ${src_version[re2]}
Cflags: -I\${prefix}/include
Libs: -L\${prefix}/lib -lre2
EOT
}

# ICU: part of the common library and the stub data. Normalisation,
# character properties and case mapping are compiled into common, which is
# all the agent uses; no data file is needed. Of common's 195 files, only
# those below reach the agent: the objects that the links of ridover.exe and
# of every Windows test program pull in from the whole library (exclusion.cpp
# is the only user: NFD, NFC, u_charType, lower-casing for the root locale).
# The build fails, naming them, on ICU symbols that a listed object needs and
# none defines; a function the agent starts to use from an object left out
# fails the agent's link (undefined reference to icu_NN::...).
icu_common_objects=(
  appendable bmpset bytesinkutil bytestream bytestrie charstr cmemory cstring edits localebuilder
  locid loclikely locmap normalizer2 normalizer2impl patternprops propname putil resource stringpiece
  uarrsort ucase uchar ucln_cmn ucmndata ucol_swp ucptrie udata udatamem udataswp uenum uhash
  uinvchar uloc uloc_keytype uloc_tag umapfile umath umutablecptrie umutex unifilt unifunct uniset
  unisetspan unistr unistr_case unistr_case_locale uobject uresbund uresdata uscript_props ustrcase
  ustrcase_locale ustrenum ustring ustrtrns utf_impl util utrace utrie2 utrie_swap utypes uvector
  wintz
)
build_icu() {
  local t=$1 prefix=$2 work=$3 dest=$4 src
  src=$(fetch icu)
  local s="$src/source" o="$work/icu"
  mkdir -p "$o/obj" "$dest$prefix/include/unicode" "$dest$prefix/lib/pkgconfig"
  local flags="-O2 $TARGET_CFLAGS -DU_COMMON_IMPLEMENTATION -DU_STATIC_IMPLEMENTATION -I$s/common"
  local f b
  {
    printf 'rule cc\n  command = %s -std=c11 %s -c $in -o $out\n' "$CC" "$flags"
    printf 'rule cxx\n  command = %s -std=c++17 %s -c $in -o $out\n' "$CXX" "$flags"
    for b in "${icu_common_objects[@]}"; do
      if [ -f "$s/common/$b.cpp" ]; then echo "build obj/$b.o: cxx $s/common/$b.cpp"
      elif [ -f "$s/common/$b.c" ]; then echo "build obj/$b.o: cc $s/common/$b.c"
      else echo "ICU ${src_version[icu]} has no common/$b.cpp or .c" >&2; return 1
      fi
    done
    echo "build obj/stub_stubdata.o: cxx $s/stubdata/stubdata.cpp"
  } >"$o/build.ninja"
  ninja -C "$o" -j "$jobs" -v
  local major
  major=$(sed -n 's/^#define U_ICU_VERSION_MAJOR_NUM \([0-9]*\).*/\1/p' "$s/common/unicode/uvernum.h")
  [ -n "$major" ] || { echo "no U_ICU_VERSION_MAJOR_NUM in ICU's uvernum.h" >&2; return 1; }
  # ICU renames every symbol with its major version: icu_72::..., u_..._72.
  check_closed ICU "icu_$major|_$major\$|icudt$major" "$o"/obj/*.o
  "$AR" rcs "$dest$prefix/lib/libicuuc.a" "$o"/obj/*.o
  cp "$s"/common/unicode/*.h "$dest$prefix/include/unicode/"
  cat >"$dest$prefix/lib/pkgconfig/icu-uc.pc" <<EOT
prefix=$prefix
Name: icu-uc
Description: ICU common library with stub data (static)
Version: ${src_version[icu]}
Cflags: -I\${prefix}/include -DU_STATIC_IMPLEMENTATION
Libs: -L\${prefix}/lib -licuuc
EOT
}

build_libxcrypt() {
  local t=$1 prefix=$2 work=$3 dest=$4 src
  src=$(fetch libxcrypt)
  cp -a "$src" "$work/libxcrypt"
  (cd "$work/libxcrypt" &&
    { [ -x configure ] || ./autogen.sh; } &&
    ./configure --host="$t" --prefix="$prefix" --disable-shared --enable-static --disable-werror \
      --enable-hashes=strong --enable-obsolete-api=no --disable-failure-tokens \
      CC="$CC" AR="$AR" RANLIB="$RANLIB" CPPFLAGS="$TARGET_CFLAGS" &&
    make -j"$jobs" V=1 libcrypt.la &&
    make install-libLTLIBRARIES install-nodist_includeHEADERS install-pkgconfigDATA DESTDIR="$dest")
}

build_libcbor() {
  local t=$1 prefix=$2 work=$3 dest=$4 src tc
  src=$(fetch libcbor); tc=$(cmake_toolchain "$t" "$prefix" "$work")
  cmake -S "$src" -B "$work/libcbor" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$tc" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF -DWITH_TESTS=OFF -DWITH_EXAMPLES=OFF -DSANITIZE=OFF
  cmake --build "$work/libcbor" -j "$jobs" -v
  DESTDIR="$dest" cmake --install "$work/libcbor"
}

build_http_parser() {
  local t=$1 prefix=$2 work=$3 dest=$4 src
  src=$(fetch http-parser)
  mkdir -p "$work/http-parser" "$dest$prefix/include" "$dest$prefix/lib/pkgconfig"
  # shellcheck disable=SC2086
  "$CC" -O2 $TARGET_CFLAGS -c "$src/http_parser.c" -o "$work/http-parser/http_parser.o"
  "$AR" rcs "$dest$prefix/lib/libhttp_parser.a" "$work/http-parser/http_parser.o"
  cp "$src/http_parser.h" "$dest$prefix/include/"
}

# Header-only, taken as installed by its Debian package.
build_headers() {
  local t=$1 prefix=$2 work=$3 dest=$4
  mkdir -p "$dest$prefix/include" "$dest$prefix/share/cmake"
  cp -a /usr/include/nlohmann "$dest$prefix/include/"
  cp -a /usr/share/cmake/nlohmann_json "$dest$prefix/share/cmake/"
}

# Debian builds cpp-httplib split: its httplib.h declares, the library holds
# the code. The same split is made from the source package here, for plain
# HTTP (the agent's control API and ridoverctl speak it on the loopback only).
# Its classes hold and take time_t, one more reason for the agent's time_t.
build_cpp_httplib() {
  local t=$1 prefix=$2 work=$3 dest=$4 src
  src=$(fetch cpp-httplib)
  mkdir -p "$work/split" "$dest$prefix/include" "$dest$prefix/lib/pkgconfig"
  python3 "$src/split.py" -o "$work/split"
  # shellcheck disable=SC2086
  "$CXX" -std=c++17 -O2 $TARGET_CFLAGS -I"$work/split" -c "$work/split/httplib.cc" -o "$work/httplib.o"
  "$AR" rcs "$dest$prefix/lib/libcpp-httplib.a" "$work/httplib.o"
  cp "$work/split/httplib.h" "$dest$prefix/include/"
  cat >"$dest$prefix/lib/pkgconfig/cpp-httplib.pc" <<EOT
prefix=$prefix
Name: cpp-httplib
Description: cpp-httplib for Windows (static)
Version: ${src_version[cpp-httplib]}
Cflags: -I\${prefix}/include
Libs: -L\${prefix}/lib -lcpp-httplib -lws2_32 -lcrypt32
EOT
}

build_googletest() {
  local t=$1 prefix=$2 work=$3 dest=$4 tc
  tc=$(cmake_toolchain "$t" "$prefix" "$work")
  cmake -S /usr/src/googletest -B "$work/googletest" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$tc" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF -Dgtest_disable_pthreads=OFF
  cmake --build "$work/googletest" -j "$jobs" -v
  DESTDIR="$dest" cmake --install "$work/googletest"
}

# --- Checks on each built library --------------------------------------------
# The headers a library installs, compiled with its target's flags, must see
# the 64-bit time_t the agent sees.
declare -A probe_headers=(
  [openssl]="openssl/ssl.h openssl/x509.h" [protobuf]="google/protobuf/message.h google/protobuf/text_format.h"
  [re2]=re2/re2.h [icu]="unicode/unistr.h unicode/normalizer2.h" [libxcrypt]=crypt.h [libcbor]=cbor.h
  [http-parser]=http_parser.h [cpp-httplib]=httplib.h [googletest]="gtest/gtest.h gmock/gmock.h"
  [headers]=nlohmann/json.hpp
)
check_time_t() {
  local d=$1 include=$2 work=$3 h
  {
    for h in ${probe_headers[$d]}; do echo "#include <$h>"; done
    echo '#include <ctime>'
    echo "static_assert(sizeof(time_t) == 8, \"time_t is 32 bits with the headers of $d and the flags they were built with\");"
  } >"$work/time_t_probe.cpp"
  # shellcheck disable=SC2086
  "$CXX" -std=c++17 $TARGET_CFLAGS -I"$include" -fsyntax-only "$work/time_t_probe.cpp"
}

# The C runtime functions of 32-bit MinGW that take or give a 32-bit time_t
# (as _time32, or stat's _stat32): an i686 library that imports one was built
# with the 32-bit default, whatever its headers say.
check_no_time32() {
  local lib=$1 a bad
  for a in "$lib"/*.a; do
    [ -e "$a" ] || continue
    bad=$("$NM" -u "$a" | awk '$1 == "U" { print $2 }' |
      grep -E '^(__imp_)?_+w?(time|gmtime|localtime|mktime|mkgmtime|ctime|difftime|futime|utime|stat|fstat|findfirst|findnext)32(i64)?(_s)?$' |
      sort -u | tr '\n' ' ') || true
    if [ -n "$bad" ]; then
      echo "$(basename "$a") imports the 32-bit time_t functions $bad" >&2
      return 1
    fi
  done
}

# Fails, naming them, when the objects $3... need symbols matching the
# extended regular expression $2 (library $1's own) that none of them defines.
check_closed() {
  local lib=$1 pattern=$2 missing; shift 2
  missing=$("$NM" "$@" | awk 'NF == 3 && $2 != "U" { d[$3] = 1 } NF == 2 && $1 == "U" { u[$2] = 1 }
                              END { for (s in u) if (!(s in d)) print s }' | grep -E "$pattern" | sort || true)
  if [ -n "$missing" ]; then
    echo "the $lib objects built need symbols that none of them defines (an object is missing from the list):" >&2
    echo "$missing" | head -n 20 >&2
    return 1
  fi
}

# Builds library $1 for target $2 into the staging folder, then checks it.
build_checked() {
  local d=$1 t=$2 prefix=$3 work=$4
  "build_${d//-/_}" "$t" "$prefix" "$work" "$work/dest"
  [ -d "$work/dest$prefix" ] || { echo "the build of $d installed nothing" >&2; return 1; }
  check_time_t "$d" "$work/dest$prefix/include" "$work"
  if [ "$t" = i686-w64-mingw32 ]; then check_no_time32 "$work/dest$prefix/lib"; fi
}

# Moves a built library's files from its staging folder into the prefix, in
# place of the files its previous build put there (listed in .done/$d.files).
# The list always covers every file of the library in the prefix, so an
# interrupted move is cleaned up by the next build.
install_staged() {
  local d=$1 prefix=$2 from=$3 list="$2/.done/$1.files" f
  (cd "$from" && find . ! -type d -printf '%P\n' | sort) >"$list.new"
  if [ -f "$list" ]; then
    sort -u "$list" "$list.new" >"$list.all"
    mv "$list.all" "$list"
    while IFS= read -r f; do rm -f "$prefix/$f"; done < <(comm -23 "$list" "$list.new")
  else
    cp "$list.new" "$list"
  fi
  cp -a "$from/." "$prefix/"
  mv "$list.new" "$list"
}

# Sums `times` output (the shell's and its children's user and system time).
cpu_seconds() {
  awk '{ for (i = 1; i <= 2; i++) { split($i, a, "m"); sub(/s$/, "", a[2]); v = a[1] * 60 + a[2]
         if (i == 1) u += v; else s += v } }
       END { printf "%.1f %.1f %.1f\n", u + s, u, s }' "$1"
}

# --- Keys and stamps ---------------------------------------------------------
pkgver() { dpkg-query -W -f='${Version}' "$1"; }
# The key folder depends only on what every library's build shares: the
# compilers, binutils and C runtimes, and the script's steps that fetch
# sources and set up the compilers and flags.
key_input=$(
  declare -f apt_opts setup_apt fetch toolchain_env cmake_toolchain | sha256sum | cut -d' ' -f1
  for p in g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-i686 binutils-mingw-w64-x86-64 \
           mingw-w64-common mingw-w64-i686-dev mingw-w64-x86-64-dev gcc g++ libc6-dev-i386; do
    echo "pkg $p $(pkgver "$p")"
  done
)
key=$(echo "$key_input" | sha256sum | cut -c1-16)
root="$cache/$key"
mkdir -p "$root"
echo "$key_input" >"$root/key.txt"

# Besides OpenSSL, which has a lane of its own. Both Windows targets build
# their test programs (the i686 ones are compiled and linked, not run), so
# both take GoogleTest.
win_deps=(headers googletest cpp-httplib http-parser libcbor libxcrypt re2 icu protobuf)
i386_deps=(headers googletest libcbor)
# The Debian package each library comes from, for messages.
declare -A dep_package=(
  [headers]=nlohmann-json3-dev [http-parser]=http-parser [googletest]=googletest [cpp-httplib]=cpp-httplib
  [libcbor]=libcbor [libxcrypt]=libxcrypt [re2]=re2 [icu]=icu [protobuf]=protobuf [openssl]=openssl
)
# Installed packages a library's build takes besides the toolchain. The
# runtime built from protobuf's source serves code that the installed protoc
# generates: a new protoc rebuilds it too.
declare -A stamp_packages=(
  [headers]=nlohmann-json3-dev [googletest]=googletest [protobuf]=protobuf-compiler
)

# A library's stamp: its source version, the installed packages it takes, its
# build step and the steps every library's build shares.
lib_stamp() {
  local d=$1 p
  {
    declare -f "build_${d//-/_}" build_checked check_time_t check_no_time32 install_staged
    case "$d" in
      icu) declare -f check_closed; declare -p icu_common_objects ;;
      protobuf) declare -f check_closed; declare -p protobuf_sources ;;
    esac
    echo "probe ${probe_headers[$d]:-}"
    if [ -n "${src_version[$d]:-}" ]; then echo "src $d ${src_version[$d]}"; fi
    for p in ${stamp_packages[$d]:-}; do echo "pkg $p $(pkgver "$p")"; done
  } | sha256sum | cut -c1-16
}

# Builds the libraries `$2...` for target `$1`, one after the other.
build_lane() {
  local t=$1; shift
  local prefix="$root/$t" d stamp work ver start wall cpu load0 lock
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
    stamp=$(lib_stamp "$d")
    if [ "$(cat "$prefix/.done/$d" 2>/dev/null)" = "$stamp" ]; then
      say "$t: $d: cached"
      exec {lock}>&-
      continue
    fi
    work="$root/work/$t/$d"
    rm -rf "$work"; mkdir -p "$work"
    ver=${src_version[$d]:-}
    [ -n "$ver" ] || ver=$(pkgver "${dep_package[$d]}")
    say "$t: $d $ver: building (log: $work.log)"
    start=$(date +%s); load0=$(cut -d' ' -f1 /proc/loadavg)
    # In the background so that errexit holds inside the build; `times` at
    # its end gives the CPU time of every process the build ran.
    ( set -x; build_checked "$d" "$t" "$prefix" "$work"; times >"$work/cpu" ) >"$work.log" 2>&1 &
    if ! wait $!; then
      tail -n 40 "$work.log" >&2
      die "$t: building ${dep_package[$d]} $ver failed (whole log: $work.log)"
    fi
    wall=$(( $(date +%s) - start ))
    read -r -a cpu < <(cpu_seconds "$work/cpu")
    rm -f "$prefix/.done/$d"
    install_staged "$d" "$prefix" "$work/dest$prefix"
    echo "$stamp" >"$prefix/.done/$d"
    rm -rf "$work"
    exec {lock}>&-
    echo "$(date -u +%FT%TZ) $t $d $ver wall=$wall cpu=${cpu[0]} user=${cpu[1]} sys=${cpu[2]} load=$load0..$(cut -d' ' -f1 /proc/loadavg) jobs=$jobs" \
      >>"$root/timings.log"
    say "$t: $d: done in $wall s wall, ${cpu[0]} s CPU (user ${cpu[1]} + sys ${cpu[2]}), load $load0..$(cut -d' ' -f1 /proc/loadavg), $jobs jobs"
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
    build_lane "$t" "${win_deps[@]}" & lanes+=($!)
  fi
done
failed=0
for pid in "${lanes[@]}"; do wait "$pid" || failed=1; done
[ "$failed" -eq 0 ] || die "some libraries could not be built (see above)"

for t in "${targets[@]}"; do echo "prefix $t $root/$t"; done
