#!/usr/bin/env bash
# Installs the Debian package, checks what it put where, runs the agent,
# then removes and purges the package and checks what each step leaves:
#   1. install (apt-get install ./DEB): the files and their modes, the
#      system group "ridover", /var/lib/ridover 0700 root, the unit;
#   2. the agent runs (under systemd, started by the package, where PID 1 is
#      systemd; elsewhere, as in CI containers, started as the unit would,
#      in console mode in the background), works in /var/lib/ridover (its
#      log, its settings folder, and the update.sh it runs from there), holds
#      127.0.0.1:56001 and answers `ridoverctl status` for root, for an
#      account of the group "ridover" and for no other;
#   3. removal: the agent is stopped, and nothing the package brought is
#      left but /var/lib/ridover with the agent's settings folder and log
#      (and, as for every Debian service, the unit's enabling and mask,
#      kept for a reinstallation);
#   4. purge: /var/lib/ridover and the unit's state are gone as well; the
#      group stays.
# "Left" is checked against a listing of /etc, /usr, /var and /opt taken
# before the installation.
#
#   bash packaging/debian/deb_install_test.sh DEB
#
# Needs root, and a machine where the package is not installed and
# /var/lib/ridover does not exist. The agent's control port is fixed: the
# test fails at once if something already listens on 127.0.0.1:56001.
set -euo pipefail
deb=$(realpath "$1")
[ "$(id -u)" -eq 0 ] || { echo "deb_install_test: needs root" >&2; exit 1; }

fail() { echo "deb_install_test: FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

if dpkg-query -W -f='${Status}' ridover 2>/dev/null | grep -qv 'not-installed'; then
  fail "the package ridover is already on this machine ($(dpkg-query -W -f='${Status}' ridover)); purge it first"
fi
[ ! -e /var/lib/ridover ] || fail "/var/lib/ridover exists already; it is not this test's to remove"
# 56001 is DAC1; 0A is LISTEN.
listeners_56001() { awk 'NR > 1 && $4 == "0A" && $2 ~ /:DAC1$/ {print $10}' /proc/net/tcp /proc/net/tcp6 2>/dev/null; }
# Other agents may run on the machine; ours is the one run from the package.
agents() {
  local p
  for p in /proc/[0-9]*; do
    case "$(readlink "$p/exe" 2>/dev/null)" in "/var/lib/ridover/ridover" | "/var/lib/ridover/ridover (deleted)") echo "${p#/proc/}" ;; esac
  done
}
if [ -n "$(listeners_56001)" ]; then
  fail "something already listens on port 56001, the agent's control port; stop it (e.g. bash scripts/run.sh --stop) and run again"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/ridover-deb-test.XXXXXX")
chmod 0755 "$work"
user=ridover-dt$$
group_before=no
getent group ridover >/dev/null && group_before=yes
agent_pid=
cleanup() {
  set +e
  [ -z "$agent_pid" ] || kill "$agent_pid" 2>/dev/null
  getent passwd "$user" >/dev/null && userdel "$user"
  if dpkg-query -W -f='${Status}' ridover 2>/dev/null | grep -qv 'not-installed'; then
    apt-get -o DPkg::Lock::Timeout=600 purge -y -q ridover >/dev/null 2>&1
  fi
  # The package leaves its group by design; the test removes the one it made.
  [ "$group_before" = yes ] || groupdel ridover 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

listing() {
  find /etc /usr /var /opt -xdev \
    \( -path /var/cache -o -path /var/log -o -path /var/tmp -o -path /var/lib/apt -o -path /var/lib/dpkg \
       -o -path /var/backups -o -path /var/mail -o -path /var/spool \) -prune -o -print 2>/dev/null |
    grep -Ev '^/etc/(passwd|shadow|group|gshadow|subuid|subgid)-$' | sort
}
listing >"$work/before"

step "install $(basename "$deb")"
export DEBIAN_FRONTEND=noninteractive
cp "$deb" "$work/"
apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "$work/$(basename "$deb")"
dpkg-query -W -f='${Status}\n' ridover | grep -qx 'install ok installed' || fail "not installed"

step "files, group, settings folder"
[ -f /var/lib/ridover/ridover ] && [ -x /var/lib/ridover/ridover ] || fail "no executable /var/lib/ridover/ridover"
[ "$(readlink /usr/sbin/ridover)" = /var/lib/ridover/ridover ] || fail "/usr/sbin/ridover is not a link to the agent"
[ -x /usr/bin/ridoverctl ] || fail "no /usr/bin/ridoverctl"
[ "$(stat -c '%a %U %G' /var/lib/ridover)" = "700 root root" ] ||
  fail "/var/lib/ridover is $(stat -c '%a %U %G' /var/lib/ridover), not 700 root root"
unit=/lib/systemd/system/ridover.service
grep -qx 'Type=notify' $unit && grep -qx 'UMask=0077' $unit && grep -qx 'Restart=on-failure' $unit &&
  grep -qx 'ExecStart=/var/lib/ridover/ridover start' $unit || fail "$unit lacks its service settings"
[ -L /etc/systemd/system/multi-user.target.wants/ridover.service ] || fail "the unit is not enabled"
getent group ridover >/dev/null || fail "no group ridover"
gid=$(getent group ridover | cut -d: -f3)
sys_gid_max=$(awk '$1 == "SYS_GID_MAX" {print $2}' /etc/login.defs 2>/dev/null)
[ "$gid" -le "${sys_gid_max:-999}" ] || fail "group ridover ($gid) is not a system group"
if [ "$group_before" = yes ]; then
  echo "note: the group ridover existed before the installation; its creation was not exercised"
fi
/usr/bin/ridoverctl --help >/dev/null || fail "ridoverctl does not run"

step "the agent runs and answers"
# The agent runs update.sh from its own folder 10 s after start; this one
# shows where it was found and run.
printf '#!/bin/sh\npwd >update-ran\n' >/var/lib/ridover/update.sh
if [ "$(ps -p 1 -o comm= 2>/dev/null)" = systemd ] && [ -d /run/systemd/system ]; then
  under_systemd=yes
  # deb-systemd-invoke start returns once the agent reported ready.
  systemctl is-active --quiet ridover || fail "the package did not start ridover.service: $(systemctl status ridover 2>&1 | tail -n 5)"
  # Started by the package before update.sh was there.
  systemctl restart ridover || fail "ridover.service did not restart: $(systemctl status ridover 2>&1 | tail -n 5)"
else
  under_systemd=no
  echo "no systemd (PID 1 is $(ps -p 1 -o comm= 2>/dev/null)): starting the agent as the unit would, in console mode"
  (cd / && umask 0077 && exec /usr/sbin/ridover debug </dev/null >"$work/console.txt" 2>&1) &
  agent_pid=$!
fi
# The control API opens 10 s after start.
answered=no
for _ in $(seq 60); do
  if /usr/bin/ridoverctl status >"$work/status.txt" 2>&1; then
    answered=yes
    [ ! -s /var/lib/ridover/update-ran ] || break
  fi
  [ "$under_systemd" = yes ] || kill -0 "$agent_pid" 2>/dev/null || break
  sleep 1
done
[ "$answered" = yes ] || fail "ridoverctl status got no answer: $(cat "$work/status.txt"; tail -n 5 /var/lib/ridover/ridover.log 2>/dev/null)"
cat "$work/status.txt"
[ "$(cat /var/lib/ridover/update-ran 2>/dev/null)" = /var/lib/ridover ] ||
  fail "update.sh was not run in /var/lib/ridover: $(cat /var/lib/ridover/update-ran 2>&1)"
echo "update.sh ran in /var/lib/ridover"
[ "$(stat -c '%a' /var/lib/ridover/ridover.log)" = 600 ] || fail "no private /var/lib/ridover/ridover.log"
if [ "$under_systemd" = yes ]; then pid=$(systemctl show -p MainPID --value ridover); else pid=$agent_pid; fi
[ "$(readlink "/proc/$pid/cwd")" = /var/lib/ridover ] || fail "the agent works in $(readlink "/proc/$pid/cwd"), not /var/lib/ridover"
# What answered must be this agent, not another that took the port since.
for inode in $(listeners_56001); do
  ls -l "/proc/$pid/fd" 2>/dev/null | grep -qF "socket:[$inode]" ||
    fail "something besides the packaged agent (pid $pid) listens on port 56001 (socket $inode)"
done
[ -n "$(listeners_56001)" ] || fail "the packaged agent does not listen on port 56001"
[ -d /var/lib/ridover/.Fendro ] || fail "no settings folder /var/lib/ridover/.Fendro"

useradd --system --no-create-home --shell /usr/sbin/nologin "$user"
if setpriv --reuid="$user" --regid="$user" --init-groups /usr/bin/ridoverctl status >"$work/other.txt" 2>&1; then
  fail "an account outside the group ridover was served"
fi
grep -q 'Forbidden caller' "$work/other.txt" || fail "an account outside the group: $(cat "$work/other.txt")"
usermod -aG ridover "$user"
setpriv --reuid="$user" --regid="$user" --init-groups /usr/bin/ridoverctl status >/dev/null ||
  fail "a member of the group ridover was refused"
userdel "$user"
echo "served root and a member of the group ridover, refused another account"

if [ "$under_systemd" = no ]; then
  /usr/bin/ridoverctl stop --wait 20 || fail "the console agent did not stop"
  wait "$agent_pid" || true
  agent_pid=
fi

step "remove"
apt-get -o DPkg::Lock::Timeout=600 remove -y -q ridover
dpkg-query -W -f='${Status}\n' ridover | grep -qx 'deinstall ok config-files' || fail "not removed"
if [ "$under_systemd" = yes ]; then
  ! systemctl is-active --quiet ridover || fail "ridover.service still runs"
fi
[ -z "$(agents)" ] || fail "the packaged agent still runs: pid $(agents)"
[ -d /var/lib/ridover/.Fendro ] && [ -f /var/lib/ridover/ridover.log ] || fail "the settings folder was not kept"
[ ! -e /var/lib/ridover/ridover ] || fail "the agent's executable was left"
listing >"$work/after-remove"
comm -13 "$work/before" "$work/after-remove" |
  grep -Ev '^/var/lib/ridover(/|$)|^/etc/systemd/system/(multi-user\.target\.wants(/ridover\.service)?|ridover\.service)$|^/var/lib/systemd/deb-systemd-helper-(enabled|masked)(/multi-user\.target\.wants)?(/ridover\.service(\.dsh-also)?)?$' \
    >"$work/left" || true
[ ! -s "$work/left" ] || fail "removal left: $(cat "$work/left")"
echo "kept in /var/lib/ridover: $(ls -A /var/lib/ridover | paste -sd ' ')"

step "purge"
apt-get -o DPkg::Lock::Timeout=600 purge -y -q ridover
if dpkg-query -W -f='${Status}' ridover 2>/dev/null | grep -qv 'not-installed'; then fail "not purged"; fi
[ ! -e /var/lib/ridover ] || fail "/var/lib/ridover was left"
getent group ridover >/dev/null || fail "purge removed the group ridover"
listing >"$work/after-purge"
comm -13 "$work/before" "$work/after-purge" >"$work/left" || true
[ ! -s "$work/left" ] || fail "purge left: $(cat "$work/left")"
echo "deb_install_test: passed"
