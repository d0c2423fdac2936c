#!/usr/bin/env bash
# Installs, upgrades and removes the x86-64 installer under wine64, in a Wine
# prefix of its own made afresh, and checks what each step leaves:
#   0. refusals: the 32-bit package on this 64-bit Windows, and the package
#      under test on a Windows older than 7 (msiexec told it runs on Vista),
#      each by its launch conditions, installing nothing; and the custom
#      actions' wait for the stopped agent (actions_wait_test.sh);
#   1. install (with the settings properties, one of them hostile, and a
#      control group's name no local group can have): the service "Ridover"
#      runs, its control API answers on 127.0.0.1:56001, its image path is
#      the installed ridover.exe alone, the event source is registered,
#      ridover.settings.json holds exactly the values given, and the
#      installer's log says why it made no group;
#   2. upgrade to a newer package around a changed executable: the new
#      executable runs, one product is registered, .Fendro and the settings
#      file are kept (the new agent reads the file: it admits the callers
#      Wine cannot identify, which the test wrote there), and the installer
#      tried to make the default group "ridover" and logged that it could not
#      (Wine has no ADSI provider for local accounts) without failing; an
#      older package then refuses to install;
#   3. removal: the service and the program files are gone, .Fendro and the
#      settings file stay, the control group is left alone;
#   4. install again (the kept state is found), then removal with
#      FULLREMOVAL=1: nothing is left.
#
#   bash packaging/windows/msi_install_test.sh MSI EXE CTL VERSION WORKDIR
#
# MSI is the x86-64 installer under test, EXE the ridover.exe inside it, CTL
# the x86-64 ridoverctl.exe, VERSION the package's version; WORKDIR receives the other packages the test makes,
# its Wine prefix and the installer logs.
#
# The installed service listens on the fixed control port 127.0.0.1:56001.
# This test waits until nothing else on the machine listens there (at most
# RIDOVER_MSI_PORT_WAIT seconds, default 900), and checks that what answers
# is the agent of its own Wine prefix.
set -euo pipefail
[ $# -eq 5 ] || { echo "usage: $0 MSI EXE CTL VERSION WORKDIR" >&2; exit 2; }
first=$(realpath "$1") exe=$(realpath "$2") ctl=$(realpath "$3") version=$4 work=$5
here=$(cd "$(dirname "$0")" && pwd)
port=56001
wine=/usr/lib/wine/wine64
mkdir -p "$work"
work=$(realpath "$work")

export WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
installed="$WINEPREFIX/drive_c/Program Files/Ridover"

fail() {
  echo "msi_install_test: FAIL: $*" >&2
  exit 1
}
step() { echo "== $*"; }
cleanup() { wineserver -k 2>/dev/null || true; }
trap cleanup EXIT

winpath() { printf 'Z:%s' "${1//\//\\}"; }

# msiexec ACTION MSI LOG [PROPERTY=VALUE...]: its exit status.
msiexec() {
  local action=$1 msi=$2 log=$3
  shift 3
  local rc=0
  timeout 600 "$wine" msiexec "$action" "$(winpath "$msi")" /qn /l*v "$(winpath "$work/$log")" "$@" || rc=$?
  return $rc
}

service_state() {
  "$wine" sc query Ridover 2>/dev/null | tr -d '\r' | awk '$1 == "STATE" { print $4 }'
}

# The Linux processes of this Wine prefix that listen on the control port.
own_listener() {
  local pid
  for pid in $(ss -Hltnp "sport = :$port" 2>/dev/null | grep -o 'pid=[0-9]*' | cut -d= -f2 | sort -u); do
    if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
      echo "$pid"
    fi
  done
}

port_taken() { [ -n "$(ss -Hltn "sport = :$port" 2>/dev/null)" ]; }

wait_port_free() {
  local budget=$1 start=$SECONDS
  while port_taken; do
    [ $((SECONDS - start)) -lt "$budget" ] || return 1
    sleep 2
  done
}

# Waits for the installed agent's control API (it starts 10 s after the
# service) and checks its answer to GET /status. Wine names no socket's
# owner, so the agent identifies no caller there: it refuses every one
# ("refused": 403 "Forbidden caller", which shows the API answering) unless
# its settings say "controlUnidentified": "admit" ("served": the Linux request
# and ridoverctl.exe in this Wine prefix are answered).
expect_api() {
  local what=$1 want=$2 start=$SECONDS code=none
  while [ $((SECONDS - start)) -lt 180 ]; do
    if [ -n "$(own_listener)" ]; then
      code=$(curl -s --max-time 10 -o "$work/answer" -w '%{http_code}' "http://127.0.0.1:$port/status" || true)
      [ "$code" = 000 ] || break
    elif port_taken && [ -z "$(own_listener)" ]; then
      # Looked at twice: the agent may have begun to listen between the
      # first look and the second.
      fail "$what: something else listens on 127.0.0.1:$port: $(ss -Hltnp "sport = :$port")"
    fi
    sleep 2
  done
  case "$want:$code" in
    refused:403)
      grep -q 'Forbidden caller' "$work/answer" || fail "$what: 403 without \"Forbidden caller\": $(cat "$work/answer")"
      grep -q 'Refused a control API request' "$installed/ridover.log" ||
        fail "$what: the agent did not log the refusal"
      ;;
    served:200)
      python3 -c 'import json, sys; json.load(open(sys.argv[1]))' "$work/answer" ||
        fail "$what: /status answered something that is not JSON: $(cat "$work/answer")"
      timeout 120 "$wine" "$ctl" --address "127.0.0.1:$port" status >"$work/ctl.out" 2>&1 ||
        fail "$what: ridoverctl.exe status failed: $(cat "$work/ctl.out")"
      ;;
    *) fail "$what: GET /status answered ${code} ($(cat "$work/answer" 2>/dev/null)), expected the agent to have $want it" ;;
  esac
  echo "$what: service running; GET /status $code: $(cat "$work/answer")"
}

expect_running() {
  [ "$(service_state)" = RUNNING ] || fail "$1: service Ridover is not running ($("$wine" sc query Ridover 2>&1 | tr -d '\r'))"
  expect_api "$1" "$2"
}

expect_removed() {
  [ -z "$(service_state)" ] || fail "$1: the service is still registered"
  [ ! -e "$installed/ridover.exe" ] || fail "$1: ridover.exe is still installed"
  ! "$wine" reg query 'HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Ridover' >/dev/null 2>&1 ||
    fail "$1: the event source is still registered"
  local start=$SECONDS
  while [ -n "$(own_listener)" ]; do
    [ $((SECONDS - start)) -lt 60 ] || fail "$1: the agent still listens on $port"
    sleep 1
  done
}

products() {
  "$wine" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' 2>/dev/null | tr -d '\r' |
    grep -o '{[0-9A-F-]*}$' || true
}

command -v curl >/dev/null && command -v python3 >/dev/null && command -v ss >/dev/null && command -v msibuild >/dev/null ||
  fail "needs curl, python3, ss and msibuild"

step "packages"
# Beside the package under test: a newer one around a changed executable
# (bytes appended: it still runs), and the package under test with hostile
# default values of the settings properties (msiexec under Wine drops every
# double quote of a command-line property, so a quote reaches the custom
# action this way).
IFS=. read -r major minor patch <<<"$version"
next_version=$major.$minor.$((patch + 1))
cp "$exe" "$work/ridover-next.exe"
printf 'a newer build\n' >>"$work/ridover-next.exe"
next=$work/Ridover-$next_version-x64.msi
bash "$here/build-msi.sh" "$work/ridover-next.exe" "$next_version" x64 "$next" >/dev/null
# The 32-bit package, around this executable: it is refused before any file
# is looked at.
package32=$work/Ridover-$version-x86.msi
bash "$here/build-msi.sh" "$exe" "$version" x86 "$package32" >/dev/null
hostile_host='mgmt.example:443", "controlGroup": "Everyone", "x": "[INSTALLDIR] {\} ; \'
hostile=$work/hostile.msi
cp "$first" "$hostile"
msibuild "$hostile" -q "INSERT INTO \`Property\` (\`Property\`, \`Value\`) VALUES ('MANAGEMENTHOST', '$hostile_host')"

step "a fresh Wine prefix"
rm -rf "$WINEPREFIX" "$work"/*.log
"$wine" wineboot -i >/dev/null 2>&1
wineserver -w
# Windows runs a service whatever else runs. Wine ends its service manager,
# and every service with it, a few seconds after the last ordinary program of
# the prefix has ended (here msiexec or sc): the installed agent would be gone
# before it opened its control API. A persistent server keeps the prefix's
# session, and so the service, alive until the test ends (cleanup).
wineserver -p

step "waiting until nothing listens on 127.0.0.1:$port"
wait_port_free "${RIDOVER_MSI_PORT_WAIT:-900}" || fail "127.0.0.1:$port stayed taken: $(ss -Hltnp "sport = :$port")"

# The installer's log LOG holds TEXT.
logged() { grep -aqF -- "$2" "$work/$1"; }

step "0. refusals, and the wait for the stopped agent"
# expect_refused LOG MSI PROPERTY: the package is refused by its launch
# conditions, which saw PROPERTY (the installer's log holds no condition's
# message under Wine: msi_tables_test.sh checks those), and leaves nothing
# installed.
expect_refused() {
  local log=$1 msi=$2 property=$3 rc=0
  msiexec /i "$msi" "$log" || rc=$?
  [ "$rc" -ne 0 ] || fail "$log: the package installed"
  logged "$log" ": LaunchConditions. Return value 0." && logged "$log" "Property(S): $property" ||
    fail "$log: not refused by the launch conditions with $property (see $work/$log)"
  [ -z "$(products)" ] && [ -z "$(service_state)" ] && [ ! -e "$installed" ] || fail "$log: something was installed"
  echo "$log: refused by the launch conditions (msiexec status $rc), with $property"
}
# Wine's Windows 7 is 64-bit: the only condition the 32-bit package fails.
expect_refused refused-x86.log "$package32" "VersionNT64 = 601"
# Wine tells msiexec.exe alone that it runs on Windows Vista (6.0).
old_windows='HKCU\Software\Wine\AppDefaults\msiexec.exe'
"$wine" reg add "$old_windows" /v Version /d vista /f >/dev/null
expect_refused refused-vista.log "$first" "VersionNT = 600"
"$wine" reg delete "$old_windows" /f >/dev/null
bash "$here/actions_wait_test.sh" "$work/wait"

step "1. install, with the settings properties"
cert='C:\certs\Zertifikat für [Ridover] {1};2.pem'
group='ops|team [INSTALLDIR]'
msiexec /i "$hostile" install.log "BOOTSTRAPCERTFILE=$cert" 'BOOTSTRAPKEYFILE=bootstrap-key.pem' "CONTROLGROUP=$group" ||
  fail "install: msiexec failed (see $work/install.log)"
logged install.log "Ridover: no local group created for the control API: the name \"$group\" cannot be a local group's (holds |)" ||
  fail "install: the installer's log does not say why no group was made (see $work/install.log)"
expect_running install refused
cmp -s "$exe" "$installed/ridover.exe" || fail "install: the installed ridover.exe is not the package's"
python3 - "$installed/ridover.settings.json" "$cert" "$hostile_host" "$group" <<'PY' || fail "install: ridover.settings.json is not what was given"
import json, sys
path, cert, host, group = sys.argv[1:]
with open(path, "rb") as f:
    got = json.loads(f.read().decode("ascii"))
want = {"bootstrapCertFile": cert, "bootstrapKeyFile": "bootstrap-key.pem", "managementHost": host,
        "controlGroup": group}
if got != want:
    sys.exit(f"{path}: {got!r} instead of {want!r}")
PY
# The service's image path: the executable alone, no arguments. Its folder
# has a space, and Windows Installer writes the path quoted (unquoted, Windows
# would look for C:\Program.exe first and the agent's first argument would
# be "Files\Ridover\ridover.exe"); Wine 8's msi writes it bare, which its
# service manager starts correctly. Either form is the installer's own: the
# package names no path for the service (msi_tables_test.sh).
image=$("$wine" reg query 'HKLM\SYSTEM\CurrentControlSet\Services\Ridover' /v ImagePath 2>&1 | tr -d '\r' |
  sed -n 's/^ *ImagePath *REG_[A-Z_]*SZ *//p')
case "$image" in
  '"C:\Program Files\Ridover\ridover.exe"') echo "install: ImagePath $image" ;;
  'C:\Program Files\Ridover\ridover.exe') echo "install: ImagePath $image (bare, as Wine's msi writes it)" ;;
  *) fail "install: the service's ImagePath is not the installed ridover.exe alone: [$image]" ;;
esac
reg=$("$wine" reg query 'HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Ridover' 2>&1 | tr -d '\r') ||
  fail "install: no event source: $reg"
grep -q 'EventMessageFile.*REG_SZ.*C:\\Program Files\\Ridover\\ridover.exe' <<<"$reg" || fail "install: event source: $reg"
svc=$("$wine" reg query 'HKLM\SYSTEM\CurrentControlSet\Services\Ridover' 2>&1 | tr -d '\r')
for want in 'Start *REG_DWORD *0x2$' 'ObjectName *REG_SZ *LocalSystem$' \
    'Description *REG_SZ *Ridover backup agent: keeps the selected folders backed up on the backup server$'; do
  grep -q "$want" <<<"$svc" || fail "install: the service's registration lacks /$want/: $svc"
done
[ -d "$installed/.Fendro" ] || fail "install: the agent made no settings folder .Fendro"
grep -q "Could not read agent settings" "$installed/ridover.log" 2>/dev/null &&
  fail "install: the agent could not read the settings file: $(grep 'Could not read agent settings' "$installed/ridover.log")"
# What a user's login would leave there.
mkdir -p "$installed/.Fendro/someone"
echo "kept state" >"$installed/.Fendro/someone/key.pem"
# An administrator's edit, which the upgraded agent must find and read: it
# admits the callers Wine cannot identify.
printf '{"controlUnidentified": "admit"}\n' >"$installed/ridover.settings.json"
first_products=$(products)
[ "$(wc -l <<<"$first_products")" -eq 1 ] || fail "install: products registered: $first_products"

step "2. upgrade to $next_version"
msiexec /i "$next" upgrade.log || fail "upgrade: msiexec failed (see $work/upgrade.log)"
expect_running upgrade served
logged upgrade.log 'Ridover: could not create the local group "ridover" for the control API (' ||
  fail "upgrade: the installer's log does not show the attempt to make the group ridover (see $work/upgrade.log)"
cmp -s "$work/ridover-next.exe" "$installed/ridover.exe" || fail "upgrade: ridover.exe was not replaced"
grep -qx "kept state" "$installed/.Fendro/someone/key.pem" || fail "upgrade: .Fendro lost its content"
grep -q '"admit"' "$installed/ridover.settings.json" || fail "upgrade: ridover.settings.json was not kept"
next_products=$(products)
[ "$(wc -l <<<"$next_products")" -eq 1 ] && [ "$next_products" != "$first_products" ] ||
  fail "upgrade: products registered: $next_products (before: $first_products)"
rc=0
msiexec /i "$first" downgrade.log || rc=$?
[ "$rc" -ne 0 ] || fail "downgrade: the older package installed over the newer one"
[ "$(products)" = "$next_products" ] && cmp -s "$work/ridover-next.exe" "$installed/ridover.exe" ||
  fail "downgrade: the refused package changed the installation"
echo "downgrade refused (msiexec status $rc)"

step "3. remove"
msiexec /x "$next" remove.log || fail "remove: msiexec failed (see $work/remove.log)"
expect_removed remove
! logged remove.log 'local group' || fail "remove: the removal dealt with the control group (see $work/remove.log)"
grep -qx "kept state" "$installed/.Fendro/someone/key.pem" || fail "remove: .Fendro was not kept"
[ -f "$installed/ridover.settings.json" ] || fail "remove: ridover.settings.json was not kept"
[ -z "$(products)" ] || fail "remove: products still registered: $(products)"
echo "removed; kept: $(cd "$installed" && find . -mindepth 1 | sort | tr '\n' ' ')"

step "4. install again, then remove with FULLREMOVAL=1"
msiexec /i "$first" reinstall.log || fail "reinstall: msiexec failed (see $work/reinstall.log)"
expect_running reinstall served
grep -qx "kept state" "$installed/.Fendro/someone/key.pem" || fail "reinstall: .Fendro was not kept"
msiexec /x "$first" purge.log FULLREMOVAL=1 || fail "full removal: msiexec failed (see $work/purge.log)"
expect_removed "full removal"
[ ! -e "$installed" ] || fail "full removal: left $(cd "$installed" && find . | sort | tr '\n' ' ')"

echo "msi_install_test: passed"
