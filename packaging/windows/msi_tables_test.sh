#!/usr/bin/env bash
# Checks an installer's tables against the rows the agent's installation
# needs, through msiinfo; fails with the difference.
#
#   bash packaging/windows/msi_tables_test.sh MSI EXE ARCH VERSION
#
# EXE is the ridover.exe the installer was built around, ARCH x86 or x64.
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: $0 MSI EXE ARCH VERSION" >&2; exit 2; }
msi=$1 exe=$2 arch=$3 version=$4
here=$(cd "$(dirname "$0")" && pwd)
upgrade='{C0DBF9BE-6D6C-4D41-9BED-EB2F4136BD6F}'
if [ "$arch" = x64 ]; then
  program_files=ProgramFiles64Folder component_attributes=256 template='x64;1033'
  component_id='{1027EF1E-24AB-463C-97CF-3113CAB47232}' settings_id='{5E0846DC-24C9-409A-9363-C9A2B6240983}'
else
  program_files=ProgramFilesFolder component_attributes=0 template='Intel;1033'
  component_id='{F65477B1-FDFC-4252-91C9-FCC724305EA6}' settings_id='{98F35834-5568-4EE1-A959-0E56F6F16BD0}'
fi
T=$'\t'
failures=0

# The rows of TABLE (no header), sorted; with a pattern, only the rows whose
# first column matches it.
rows() {
  msiinfo export "$msi" "$1" | tail -n +4 | tr -d '\r' |
    awk -F '\t' -v p="${2:-}" 'p == "" || $1 ~ ("^(" p ")$")' | LC_ALL=C sort
}

check() {
  local table=$1 expected=$2 actual=$3
  if ! diff -u <(printf '%s\n' "$expected" | LC_ALL=C sort) <(printf '%s\n' "$actual") \
       --label "$table (expected)" --label "$table (in $msi)"; then
    failures=$((failures + 1))
  fi
}

check File "ridover.exe${T}Agent${T}ridover.exe${T}$(stat -c %s "$exe")${T}${T}${T}512${T}1" "$(rows File)"

check Component "Agent${T}${component_id}${T}INSTALLDIR${T}${component_attributes}${T}${T}ridover.exe
Settings${T}${settings_id}${T}SETTINGSDIR${T}${component_attributes}${T}${T}" "$(rows Component)"

# The settings folder .Fendro beside the executable, where the agent keeps
# its state; both folders made by the installation with their access rights:
# SYSTEM and Administrators full control (FA), Users read and run
# (0x1200a9) the installation folder only.
check Directory "INSTALLDIR${T}${program_files}${T}Ridover
SETTINGSDIR${T}INSTALLDIR${T}FENDRO|.Fendro
${program_files}${T}TARGETDIR${T}.
TARGETDIR${T}${T}SourceDir" "$(rows Directory)"

check CreateFolder "INSTALLDIR${T}Agent
SETTINGSDIR${T}Settings" "$(rows CreateFolder)"
check MsiLockPermissionsEx "InstallFolderRights${T}INSTALLDIR${T}CreateFolder${T}D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)${T}
SettingsFolderRights${T}SETTINGSDIR${T}CreateFolder${T}D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)${T}" "$(rows MsiLockPermissionsEx)"

# Own process (16), automatic start (2), normal error control (1), as
# LocalSystem, no arguments: the agent runs as a service when it has none.
# The service's image path is its component's key file, ridover.exe under
# Program Files (Component, File and Directory above), which Windows
# Installer writes quoted; no Registry row or custom action (both checked
# whole below) writes another. msi_install_test.sh reads it back under Wine.
check ServiceInstall "RidoverService${T}Ridover${T}Ridover${T}16${T}2${T}1${T}${T}${T}LocalSystem${T}${T}${T}Agent${T}Ridover backup agent: keeps the selected folders backed up on the backup server" "$(rows ServiceInstall)"

# A crashed agent is started again (1) after 60 s, twice, then every 10
# minutes; the count starts afresh after a day; set at installation (1).
check MsiServiceConfigFailureActions "RidoverRestart${T}Ridover${T}1${T}86400${T}${T}${T}1[~]1[~]1${T}60000[~]60000[~]600000${T}Agent" \
  "$(rows MsiServiceConfigFailureActions)"

# 163 = start at install (1), stop at install (2) and at removal (32),
# delete at removal (128); waits for each.
check ServiceControl "RidoverService${T}Ridover${T}163${T}${T}1${T}Agent" "$(rows ServiceControl)"

# The event source "Ridover" (HKLM = 2).
eventlog='SYSTEM\CurrentControlSet\Services\EventLog\Application\Ridover\'
check Registry "$(printf '%s\n' \
  "reg9AAE3C8E1510D8DE3FD4D3D9FCFCEC92${T}2${T}${eventlog}${T}EventMessageFile${T}[#ridover.exe]${T}Agent" \
  "reg84FC04FACBCABC2DF029244EAC7FD843${T}2${T}${eventlog}${T}TypesSupported${T}#7${T}Agent")" "$(rows Registry)"

# Older versions and a rebuild of this one (768: minimum and maximum
# included) are removed; a newer one is only detected (2) and stops the
# installation.
check Upgrade "${upgrade}${T}0.0.0${T}${version}${T}${T}768${T}${T}OLDERRIDOVERFOUND
${upgrade}${T}${version}${T}${T}${T}2${T}${T}NEWERRIDOVERFOUND" "$(rows Upgrade)"
# Windows 7 / Server 2008 R2 at least; the 32-bit package refuses 64-bit
# Windows and names the package for it. The installed product can be removed
# anywhere.
conditions="NOT NEWERRIDOVERFOUND${T}A newer version of Ridover is already installed.
Installed OR VersionNT >= 601${T}Ridover needs Windows 7 or Windows Server 2008 R2, or later."
if [ "$arch" = x86 ]; then
  conditions+="
Installed OR NOT VersionNT64${T}This is the 32-bit Ridover package for 32-bit Windows. On 64-bit Windows install Ridover-${version}-x64.msi."
fi
check LaunchCondition "$conditions" "$(rows LaunchCondition)"

# The control group's name defaults to the agent's own default.
check Property "ProductName${T}Ridover
ProductVersion${T}${version}
UpgradeCode${T}${upgrade}
ALLUSERS${T}1
CONTROLGROUP${T}ridover
SecureCustomProperties${T}BOOTSTRAPCERTFILE;BOOTSTRAPKEYFILE;MANAGEMENTHOST;CONTROLGROUP;FULLREMOVAL;OLDERRIDOVERFOUND;NEWERRIDOVERFOUND" \
  "$(rows Property 'ProductName|ProductVersion|UpgradeCode|ALLUSERS|CONTROLGROUP|SecureCustomProperties')"

# JScript from the Binary table (5); the deferred ones (1024) run as
# LocalSystem (2048); none ignores its failure (64) but the control group's
# creation, which the agent does not need to run.
check CustomAction "PrepareSettings${T}2053${T}Actions${T}prepareSettings${T}
WriteSettings${T}3077${T}Actions${T}writeSettings${T}
PrepareGroup${T}2053${T}Actions${T}prepareGroup${T}
CreateControlGroup${T}3141${T}Actions${T}createControlGroup${T}
PrepareWait${T}2053${T}Actions${T}prepareWait${T}
WaitForAgent${T}3077${T}Actions${T}waitForAgent${T}
PreparePurge${T}2053${T}Actions${T}preparePurge${T}
Purge${T}3077${T}Actions${T}purge${T}" "$(rows CustomAction)"

# The order that matters: the launch conditions are checked first; the
# immediate halves run once the folders are known; the old product goes
# inside the installation's script (after InstallInitialize), before anything
# else is done there, so that a failed upgrade puts it back; the wait follows the
# service's stop; the full removal follows the program files' removal and
# only at a removal that is not an upgrade's; the settings file is written
# after the files and before the service starts, and so is the control group
# made, at every installation but never at a removal; the failure actions are
# set after the service's installation and before its start.
settings_cond='NOT REMOVE~="ALL" AND (BOOTSTRAPCERTFILE OR BOOTSTRAPKEYFILE OR MANAGEMENTHOST OR CONTROLGROUP<>"ridover")'
purge_cond='REMOVE~="ALL" AND FULLREMOVAL="1" AND NOT UPGRADINGPRODUCTCODE'
check InstallExecuteSequence "LaunchConditions${T}${T}100
CostFinalize${T}${T}1000
InstallValidate${T}${T}1400
PrepareSettings${T}${settings_cond}${T}1420
PrepareWait${T}${T}1421
PreparePurge${T}${purge_cond}${T}1422
PrepareGroup${T}NOT REMOVE~=\"ALL\"${T}1423
InstallInitialize${T}${T}1500
RemoveExistingProducts${T}${T}1501
StopServices${T}VersionNT${T}1900
WaitForAgent${T}${T}1910
DeleteServices${T}VersionNT${T}2000
RemoveFiles${T}${T}3500
Purge${T}${purge_cond}${T}3510
InstallFiles${T}${T}4000
WriteSettings${T}${settings_cond}${T}4010
CreateControlGroup${T}NOT REMOVE~=\"ALL\"${T}4020
InstallServices${T}VersionNT${T}5800
MsiConfigureServices${T}VersionNT${T}5850
StartServices${T}VersionNT${T}5900
InstallFinalize${T}${T}6600" \
  "$(rows InstallExecuteSequence 'LaunchConditions|CostFinalize|InstallValidate|RemoveExistingProducts|Prepare.*|InstallInitialize|StopServices|WaitForAgent|DeleteServices|RemoveFiles|Purge|InstallFiles|WriteSettings|CreateControlGroup|InstallServices|MsiConfigureServices|StartServices|InstallFinalize')"

# The custom actions' script is the one in the repository, and the package
# is per machine for the right processor.
if ! msiinfo extract "$msi" Binary.Actions | cmp -s - "$here/actions.js"; then
  echo "Binary.Actions differs from $here/actions.js"
  failures=$((failures + 1))
fi
if ! msiinfo suminfo "$msi" | grep -qx "Template: $template"; then
  echo "summary: template is not $template: $(msiinfo suminfo "$msi" | grep Template)"
  failures=$((failures + 1))
fi

if [ "$failures" -ne 0 ]; then
  echo "msi_tables_test: $failures difference(s) in $msi" >&2
  exit 1
fi
echo "msi_tables_test: $msi has the expected rows"
