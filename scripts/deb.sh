#!/usr/bin/env bash
# Builds the Debian package of the Linux agent and its command-line client:
#
#   bash scripts/deb.sh [BUILD_DIR [OUT_DIR]]     (default: build-deb build-deb/package)
#
# Configures BUILD_DIR as a Release build without tests when it is not
# configured yet (a configured one must be Release or RelWithDebInfo, without
# sanitizers), builds ridover and ridoverctl there, stages the package's tree
# and writes OUT_DIR/ridover_<version>_<arch>.deb with dpkg-deb; the version
# is the project's version in CMake. Prints the package's path.
#
# Where things go:
#   /var/lib/ridover/            0700 root: the agent's folder
#   /var/lib/ridover/ridover     the agent
#   /usr/sbin/ridover            a link to it
#   /usr/bin/ridoverctl          the command-line client
#   /lib/systemd/system/ridover.service
#
# The agent keeps its settings folder .Fendro, its log ridover.log, its
# installation settings and update.sh in the folder that holds its executable
# (it resolves /proc/self/exe and moves there at start). So the executable
# itself lives in /var/lib/ridover, and all the agent writes lands there
# without any change to it. The alternative, the executable under /usr/lib
# with .Fendro and ridover.log as links into /var/lib/ridover, breaks: the
# log is removed and made afresh when it grows too big, which would replace
# the link with a plain file under /usr/lib, and a settings file or update.sh
# would have to be written under /usr. update.sh runs as root, so its folder
# must be writable by root alone: /var/lib/ridover is 0700 root.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-deb}
out=${2:-$build/package}

if [ -f "$build/CMakeCache.txt" ]; then
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
  case "$type" in Release | RelWithDebInfo) ;; *)
    echo "deb: $build is a $type build; the package wants Release or RelWithDebInfo" >&2; exit 1 ;;
  esac
  if grep -Eq '^RIDOVER_(SANITIZE|TSAN):BOOL=ON' "$build/CMakeCache.txt"; then
    echo "deb: $build is built with sanitizers; the package wants a plain build" >&2; exit 1
  fi
else
  # Debian's hardening flags, as a package build gets them (fortified
  # functions, stack protector, read-only relocations bound at start); the
  # debug information and optimisation level are Release's own.
  flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1" | tr ' ' '\n' | grep -Evx -- '-g|-O2' | paste -sd ' '; }
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="$(flags CPPFLAGS) $(flags CFLAGS)" -DCMAKE_CXX_FLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" \
    -DRIDOVER_BUILD_TESTS=OFF -DRIDOVER_BUILD_BENCH=OFF >&2
fi
cmake --build "$build" -j "$(nproc)" --target ridover ridoverctl >&2

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "deb: no project version in $build/CMakeCache.txt" >&2; exit 1; }
arch=$(dpkg --print-architecture)

mkdir -p "$out"
work=$(mktemp -d "${TMPDIR:-/tmp}/ridover-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
src=packaging/debian

install -d -m 0755 "$root/DEBIAN" "$root/usr/bin" "$root/usr/sbin" "$root/lib/systemd/system" \
  "$root/usr/share/doc/ridover" "$root/usr/share/lintian/overrides"
install -d -m 0700 "$root/var/lib/ridover"
install -m 0755 "$build/src/standalone/filesd/ridover" "$root/var/lib/ridover/ridover"
install -m 0755 "$build/src/standalone/ridoverctl/ridoverctl" "$root/usr/bin/ridoverctl"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$root/var/lib/ridover/ridover" "$root/usr/bin/ridoverctl"
# Absolute: the link crosses top-level folders.
ln -s /var/lib/ridover/ridover "$root/usr/sbin/ridover"
install -m 0644 "$src/ridover.service" "$root/lib/systemd/system/ridover.service"
install -m 0644 "$src/copyright" "$root/usr/share/doc/ridover/copyright"
install -m 0644 "$src/lintian-overrides" "$root/usr/share/lintian/overrides/ridover"
date=$(git log -1 --format=%cD 2>/dev/null || date -R)
printf 'ridover (%s) unstable; urgency=medium\n\n  * Release %s of the agent and ridoverctl.\n\n -- %s  %s\n' \
  "$version" "$version" "$(sed -n 's/^Maintainer: //p' "$src/control.in")" "$date" |
  gzip -n9 >"$root/usr/share/doc/ridover/changelog.gz"
chmod 0644 "$root/usr/share/doc/ridover/changelog.gz"
install -m 0755 "$src/postinst" "$src/prerm" "$src/postrm" "$root/DEBIAN/"

# The libraries' packages, as dpkg-shlibdeps reads them off the executables
# (it wants a debian/control beside it, unused here).
mkdir -p "$work/debian"
printf 'Source: ridover\n\nPackage: ridover\nArchitecture: any\n' >"$work/debian/control"
shlibs=$(cd "$work" && dpkg-shlibdeps -O root/var/lib/ridover/ridover root/usr/bin/ridoverctl 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || { echo "deb: dpkg-shlibdeps found no libraries" >&2; exit 1; }
# groupadd comes from passwd.
depends="$shlibs, passwd"
size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" -e "s/@DEPENDS@/$depends/" \
  "$src/control.in" >"$root/DEBIAN/control"
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"

deb=$out/ridover_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >&2
echo "$deb"
