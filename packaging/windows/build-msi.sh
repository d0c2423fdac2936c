#!/usr/bin/env bash
# Builds the Ridover installer around one ridover.exe with wixl (msitools).
#
#   bash packaging/windows/build-msi.sh EXE VERSION ARCH OUT.msi
#
# ARCH is x86 (the package for 32-bit Windows, around the i686 build) or x64
# (the package for 64-bit Windows, around the x86-64 build). The "msi" target
# of a Windows build folder calls this with the project's version;
# scripts/msi.sh builds both.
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
#   same version replaces the installed one instead of joining it;
# - the settings folder's 8.3 name (".Fendro" is not one);
# - access rights, as SDDL (locale-independent account names): the
#   installation folder is for SYSTEM and Administrators to change and for
#   Users to read and run (the agent runs update_win.bat from it as
#   LocalSystem, wherever the folder is); the settings folder, which holds the
#   users' keys and credentials, is for SYSTEM and Administrators alone. The
#   agent's own files take these rights from their folders;
# - the service's failure actions (Windows Installer 5.0, whose
#   MsiConfigureServices applies them between the service's installation
#   and its start): a crashed agent is started again after 60 s, twice, then
#   every 10 minutes (the last action repeats), the count starting afresh
#   after a day without failures.
upgrade_code='{C0DBF9BE-6D6C-4D41-9BED-EB2F4136BD6F}'
install_sddl='D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)'
settings_sddl='D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)'
# Actions: 1 = restart the service; delays in milliseconds; reset period in
# seconds; event 1 = at installation.
failure_actions='1[~]1[~]1' failure_delays='60000[~]60000[~]600000' failure_reset=86400
q='`'
msibuild "$tmp" \
  -q "UPDATE ${q}Property${q} SET ${q}Value${q} = 'BOOTSTRAPCERTFILE;BOOTSTRAPKEYFILE;MANAGEMENTHOST;CONTROLGROUP;FULLREMOVAL;OLDERRIDOVERFOUND;NEWERRIDOVERFOUND' WHERE ${q}Property${q} = 'SecureCustomProperties'" \
  -q "DELETE FROM ${q}Upgrade${q} WHERE ${q}ActionProperty${q} = 'OLDERRIDOVERFOUND'" \
  -q "INSERT INTO ${q}Upgrade${q} (${q}UpgradeCode${q}, ${q}VersionMin${q}, ${q}VersionMax${q}, ${q}Attributes${q}, ${q}ActionProperty${q}) VALUES ('$upgrade_code', '0.0.0', '$version', 768, 'OLDERRIDOVERFOUND')" \
  -q "UPDATE ${q}Directory${q} SET ${q}DefaultDir${q} = 'FENDRO|.Fendro' WHERE ${q}Directory${q} = 'SETTINGSDIR'" \
  -q "CREATE TABLE ${q}MsiLockPermissionsEx${q} (${q}MsiLockPermissionsEx${q} CHAR(72) NOT NULL, ${q}LockObject${q} CHAR(72) NOT NULL, ${q}Table${q} CHAR(32) NOT NULL, ${q}SDDL${q} LONGCHAR NOT NULL, ${q}Condition${q} CHAR(255) PRIMARY KEY ${q}MsiLockPermissionsEx${q})" \
  -q "INSERT INTO ${q}MsiLockPermissionsEx${q} (${q}MsiLockPermissionsEx${q}, ${q}LockObject${q}, ${q}Table${q}, ${q}SDDL${q}) VALUES ('InstallFolderRights', 'INSTALLDIR', 'CreateFolder', '$install_sddl')" \
  -q "INSERT INTO ${q}MsiLockPermissionsEx${q} (${q}MsiLockPermissionsEx${q}, ${q}LockObject${q}, ${q}Table${q}, ${q}SDDL${q}) VALUES ('SettingsFolderRights', 'SETTINGSDIR', 'CreateFolder', '$settings_sddl')" \
  -q "CREATE TABLE ${q}MsiServiceConfigFailureActions${q} (${q}MsiServiceConfigFailureActions${q} CHAR(72) NOT NULL, ${q}Name${q} CHAR(255) NOT NULL, ${q}Event${q} SHORT NOT NULL, ${q}ResetPeriod${q} LONG, ${q}RebootMessage${q} CHAR(255) LOCALIZABLE, ${q}Command${q} CHAR(255), ${q}Actions${q} CHAR(255), ${q}DelayActions${q} CHAR(255), ${q}Component_${q} CHAR(72) NOT NULL PRIMARY KEY ${q}MsiServiceConfigFailureActions${q})" \
  -q "INSERT INTO ${q}MsiServiceConfigFailureActions${q} (${q}MsiServiceConfigFailureActions${q}, ${q}Name${q}, ${q}Event${q}, ${q}ResetPeriod${q}, ${q}Actions${q}, ${q}DelayActions${q}, ${q}Component_${q}) VALUES ('RidoverRestart', 'Ridover', 1, $failure_reset, '$failure_actions', '$failure_delays', 'Agent')" \
  -q "INSERT INTO ${q}InstallExecuteSequence${q} (${q}Action${q}, ${q}Condition${q}, ${q}Sequence${q}) VALUES ('MsiConfigureServices', 'VersionNT', 5850)"
mv "$tmp" "$out"
echo "$out"
