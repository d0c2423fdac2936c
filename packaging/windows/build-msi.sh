#!/usr/bin/env bash
# Builds the Ridover installer around one ridover.exe with wixl (msitools).
#
#   bash packaging/windows/build-msi.sh EXE VERSION ARCH OUT.msi
#
# ARCH is x86 (the product: 32-bit Program Files) or x64 (the x86-64 test
# build). The "msi" target of a Windows build folder calls this with the
# project's version; scripts/msi.sh builds both.
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: $0 EXE VERSION ARCH OUT.msi" >&2; exit 2; }
exe=$1 version=$2 arch=$3 out=$4
here=$(cd "$(dirname "$0")" && pwd)
case "$arch" in x86 | x64) ;; *) echo "build-msi: ARCH is x86 or x64, not $arch" >&2; exit 2 ;; esac
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "build-msi: version $version is not a.b.c" >&2; exit 2; }
[ -f "$exe" ] || { echo "build-msi: no $exe" >&2; exit 1; }
for tool in wixl msibuild; do
  command -v "$tool" >/dev/null || { echo "build-msi: $tool missing (scripts/msi.sh installs wixl and msitools)" >&2; exit 1; }
done

# wixl finds the sources by name in the folder it runs in.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp "$exe" "$stage/ridover.exe"
cp "$here/actions.js" "$stage/actions.js"
tmp=$stage/out.msi
(cd "$stage" && wixl -a "$arch" -D Version="$version" -D Arch="$arch" -o "$tmp" "$here/ridover.wxs")

# What this wixl cannot say in the source:
# - properties given on the command line reach the elevated part of the
#   installation only when listed as secure;
# - the older products' row includes the maximum, so that a rebuild of the
#   same version replaces the installed one instead of joining it.
upgrade_code='{C0DBF9BE-6D6C-4D41-9BED-EB2F4136BD6F}'
msibuild "$tmp" \
  -q "UPDATE \`Property\` SET \`Value\` = 'BOOTSTRAPCERTFILE;BOOTSTRAPKEYFILE;MANAGEMENTHOST;FULLREMOVAL;OLDERRIDOVERFOUND;NEWERRIDOVERFOUND' WHERE \`Property\` = 'SecureCustomProperties'" \
  -q "DELETE FROM \`Upgrade\` WHERE \`ActionProperty\` = 'OLDERRIDOVERFOUND'" \
  -q "INSERT INTO \`Upgrade\` (\`UpgradeCode\`, \`VersionMin\`, \`VersionMax\`, \`Attributes\`, \`ActionProperty\`) VALUES ('$upgrade_code', '0.0.0', '$version', 768, 'OLDERRIDOVERFOUND')"
mv "$tmp" "$out"
echo "$out"
