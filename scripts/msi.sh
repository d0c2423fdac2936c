#!/usr/bin/env bash
# Builds the Windows installers and checks their tables:
#   build-win32/Ridover-<version>-x86.msi          for 32-bit Windows, around the
#                                                  i686 ridover.exe;
#   build-win64-release/Ridover-<version>-x64.msi  for 64-bit Windows, around the
#                                                  x86-64 release ridover.exe,
#                                                  which the install test runs
#                                                  under wine64.
#
#   bash scripts/msi.sh [BUILD_DIR...]     (default: build-win32 build-win64-release)
#
# The build folders are those scripts/test-windows.sh configures; run it
# first. Installs wixl and msitools when missing (as root). Prints the path
# of each installer built.
set -euo pipefail
cd "$(dirname "$0")/.."
dirs=("$@")
[ ${#dirs[@]} -gt 0 ] || dirs=(build-win32 build-win64-release)

if ! command -v wixl >/dev/null || ! command -v msiinfo >/dev/null || ! command -v msibuild >/dev/null; then
  [ "$(id -u)" -eq 0 ] || { echo "msi: need root to install wixl and msitools" >&2; exit 1; }
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends wixl msitools ||
    { apt-get -o DPkg::Lock::Timeout=600 update -q &&
      apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends wixl msitools; }
fi

for dir in "${dirs[@]}"; do
  [ -f "$dir/CMakeCache.txt" ] || { echo "msi: $dir is not configured (bash scripts/test-windows.sh builds it)" >&2; exit 1; }
  [ -f "$dir/packaging/windows/msi.txt" ] || { echo "msi: $dir has no installer target (no ridover.exe in that build)" >&2; exit 1; }
  cmake --build "$dir" --target msi >&2
  { read -r msi; read -r arch; read -r version; } <"$dir/packaging/windows/msi.txt"
  bash packaging/windows/msi_tables_test.sh "$msi" "$dir/src/standalone/filesd/ridover.exe" "$arch" "$version" >&2
  echo "$msi"
done
