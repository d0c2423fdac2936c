#!/usr/bin/env bash
# A file that another process holds with share mode 0, and rewrites over and
# over, backed up by the whole x86-64 agent under wine64 (`ridover.exe debug`)
# to the Linux reference server:
#   A. with Wine's own vssapi.dll, which takes no snapshot (its creator answers
#      E_NOTIMPL): the other files are backed up, the held file is not
#      recorded at the server, and the next scan tries it again;
#   B. with the stand-in vssapi.dll (src/utils/vss/standin/) beside
#      ridover.exe, whose snapshot device holds a frozen copy of the file: the
#      holder rewrites the file from before the scan starts until after it
#      ends, the scan completes cleanly, and the reference server's restore
#      gives the frozen content byte for byte (neither what the holder wrote
#      nor a mix of both) and every other file as it is.
# The stand-in names its snapshot device as Windows does
# (\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy1); Wine looks such names up
# below the prefix's dosdevices folder, where this script links the device to
# the folder with the frozen copy. So the agent reads the copy through the
# very path a real snapshot gives it.
# A real snapshot also keeps every file's index, and the agent refuses a copy
# that is not the file it listed. So the backed-up folder is an overlay
# (mounted as root) whose lower layer is the snapshot's view: the holder's
# writes go to the upper layer, the lower one keeps the content of the moment
# the folder was made, and a file keeps its lower inode number, which Wine
# reports as its index, through the writes.
#
#   bash scripts/windows-locked-file.sh
#
# Needs build-win64/ configured (scripts/test-windows.sh does it); builds the
# x86-64 ridover.exe, the stand-in and the holder there, the reference server
# and ridoverctl in build-run/ (as scripts/run.sh does). Runs in the Wine
# prefix build-win64/wineprefix, in C:\ridover-locked; logs, peers and
# restores go to build-win64/locked-file/. Ports are chosen free (never the
# agent's fixed control port). Every wait is bounded.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${RIDOVER_WINDOWS_JOBS:-$(nproc)}
build=$root/build-run
win64=$root/build-win64

fail() {
  echo "windows-locked-file: FAIL: $*" >&2
  exit 1
}
say() { printf '== %s\n' "$*"; }

[ -f "$win64/CMakeCache.txt" ] || fail "build-win64 is not configured (bash scripts/test-windows.sh configures it)"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRIDOVER_BUILD_TESTS=OFF -DRIDOVER_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j "$jobs" --target ridover_refserver ridoverctl
cmake --build "$win64" -j "$jobs" --target ridover ridover_vssapi_standin ridover_share_holder

ctl=$build/src/standalone/ridoverctl/ridoverctl
refserver=$build/tools/refserver/ridover-refserver
exe=$win64/src/standalone/filesd/ridover.exe
standin=$win64/src/utils/vss/standin/vssapi.dll
holder_exe=$win64/src/utils/vss/standin/ridover_share_holder.exe

export WINEPREFIX=$win64/wineprefix WINEDEBUG=-all
unset DISPLAY
wine=/usr/lib/wine/wine64
work=$win64/locked-file
peers=$work/peers
base=$WINEPREFIX/drive_c/ridover-locked
agent=$base/agent
source_dir=$base/source
repo_path='C:\ridover-locked\source'
locked=mailbox.pst
win_locked="$repo_path\\$locked"
shadow=$work/shadow
globalroot=$WINEPREFIX/dosdevices/globalroot
log=$agent/ridover.log

winpath() { printf 'Z:%s' "${1//\//\\}"; }

peers_pid=
agent_launcher=
holder_launcher=
cleanup() {
  local status=$?
  if [ -n "$holder_launcher" ]; then
    touch "$work/stop"
    for _ in $(seq 1 60); do kill -0 "$holder_launcher" 2>/dev/null || break; sleep 0.5; done
  fi
  stop_agent || true
  [ -z "$peers_pid" ] || kill "$peers_pid" 2>/dev/null || true
  rm -rf "$globalroot"
  wineserver -k 2>/dev/null || true
  ! mountpoint -q "$source_dir" || umount "$source_dir" || true
  [ "$status" -eq 0 ] || echo "windows-locked-file: logs in $work/ and $log" >&2
}
trap cleanup EXIT

# wait_for WHAT SECONDS COMMAND...: polls COMMAND until it succeeds.
wait_for() {
  local what=$1 budget=$2 start=$SECONDS
  shift 2
  until "$@"; do
    [ $((SECONDS - start)) -lt "$budget" ] || fail "$what: not within $budget s"
    sleep 0.5
  done
}

api_up() { "$ctl" status >/dev/null 2>&1; }

# start_agent PHASE OVERRIDES: ridover.exe debug in its folder, with
# WINEDLLOVERRIDES=OVERRIDES; returns once its control API answers (the agent
# opens it about 10 s after it starts).
start_agent() {
  (cd "$agent" && SSL_CERT_FILE="Z:$peers/pki/ca.pem" RIDOVER_TEST_CONTROL_PORT=$control_port \
    WINEDLLOVERRIDES="$2" exec "$wine" ridover.exe debug >"$work/console-$1.txt" 2>&1 </dev/null) &
  agent_launcher=$!
  wait_for "the agent's control API ($1)" 180 api_up
}

# Asks the agent to stop and waits until its process has ended: the next one
# opens the same log file, which a running agent holds.
stop_agent() {
  [ -n "$agent_launcher" ] || return 0
  "$ctl" stop --wait 30 >/dev/null 2>&1 || true
  for _ in $(seq 1 60); do kill -0 "$agent_launcher" 2>/dev/null || break; sleep 0.5; done
  if kill -0 "$agent_launcher" 2>/dev/null; then
    kill "$agent_launcher" 2>/dev/null || true
    echo "windows-locked-file: the agent did not end when asked" >&2
    agent_launcher=
    return 1
  fi
  agent_launcher=
}

# The number of the last line of the agent's log that matches the extended
# regular expression $1; 0 when none does.
last_line() {
  local n
  n=$(grep -nE -- "$1" "$log" 2>/dev/null | tail -n 1 | cut -d: -f1) || true
  echo "${n:-0}"
}
count() { grep -cE -- "$1" "$log" 2>/dev/null || true; }
# A scan has ended after line $1 of the log.
scan_ended_after() { [ "$(last_line 'Not marking CleanScan|Full scan was marked')" -gt "$1" ]; }
more_than() { [ "$(count "$1")" -gt "$2" ]; }

admin_call() {  # METHOD PATH [BODY]: prints the answer, fails on an HTTP error
  curl -sS --fail-with-body -X "$1" -H "Authorization: Bearer $(cat "$peers/admin.token")" \
    ${3:+-H 'Content-Type: application/json' --data-binary "$3"} "$admin$2"
}

# The files the server holds for the repository (their newest versions), one
# relative path a line, sorted.
server_files() {
  admin_call GET "/admin/repositories/$repo/files" | python3 -c '
import json, sys
for v in json.load(sys.stdin):
    if v["kind"] == "file":
        print(v["path"].replace("\\", "/"))' | LC_ALL=C sort
}

command -v curl >/dev/null && command -v python3 >/dev/null || fail "needs curl and python3"
[ -x "$wine" ] || fail "no $wine"

say "a fresh folder C:\\ridover-locked in $WINEPREFIX"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$wine" wineboot -i >/dev/null 2>&1
  wineserver -w
fi
! mountpoint -q "$source_dir" || umount "$source_dir"
rm -rf "$base" "$work" "$globalroot"
mkdir -p "$agent/.Fendro" "$peers" "$shadow"
chmod 700 "$peers" "$agent"

say "the sample: ordinary files and $locked ($repo_path)"
mkdir -p "$shadow/ridover-locked"
# Deterministic content; the held file spans several 1 MiB blocks.
perl -e '
  use strict; use warnings;
  my $root = shift; srand(20261217);
  sub put { my ($p, $bytes) = @_; open(my $f, ">:raw", $p) or die "$p: $!"; print $f $bytes; close $f }
  sub binary { my $n = shift; my $s = pack("N*", map { int(rand(4294967296)) } 1 .. int(($n + 3) / 4)); substr($s, 0, $n) }
  mkdir $root; mkdir "$root/docs"; mkdir "$root/data"; mkdir "$root/data/more";
  put("$root/docs/empty.txt", "");
  put("$root/docs/notes.txt", "line of notes\n" x 700);
  put("$root/docs/caf\x{c3}\x{a9}.txt", "menu\n");
  put("$root/data/blob.bin", binary(2621440 + 17));
  put(sprintf("$root/data/more/part-%02d.bin", $_), binary(1 + int(rand(204800)))) for 1 .. 8;
  put("$root/mailbox.pst", binary(5 * 1048576 + 123));
' "$shadow/ridover-locked/source"
# The snapshot's view of the volume C:, frozen now, at its place below the
# volume's root; the folder the agent backs up is the overlay above it.
mkdir -p "$source_dir" "$work/upper" "$work/overlay-work"
mount -t overlay ridover-locked -o "lowerdir=$shadow/ridover-locked/source,upperdir=$work/upper,workdir=$work/overlay-work" \
  "$source_dir" || fail "could not mount the overlay that stands for the snapshot (needs root and overlayfs)"
mkdir -p "$globalroot/Device"
ln -s "$shadow" "$globalroot/Device/HarddiskVolumeShadowCopy1"
expected_all=$(cd "$source_dir" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
expected_others=$(grep -vx "$locked" <<<"$expected_all")

say "the reference backup server and management service"
"$refserver" run --data "$peers" --port 0 --mgmt-port 0 --admin-port 0 >"$peers/addresses.txt" 2>&1 </dev/null &
peers_pid=$!
wait_for "the reference peers" 60 grep -qsx ready "$peers/addresses.txt"
address_of() { sed -n "s|^$1=||p" "$peers/addresses.txt"; }
backup_port=$(address_of backup)
backup_port=${backup_port##*:}
mgmt_port=$(address_of management)
mgmt_port=${mgmt_port##*:}
admin=$(address_of admin)
admin_call POST /admin/accounts '{"login":"demo","password":"demo"}' >/dev/null

install -m 0755 "$exe" "$agent/ridover.exe"
install -m 0600 "$peers/pki/bootstrap-cert.pem" "$peers/pki/bootstrap-key.pem" "$agent/.Fendro/"
# Wine names no owner of a loopback socket: the agent admits the callers it
# cannot identify.
printf '{"managementHost": "127.0.0.1:%s", "controlUnidentified": "admit"}\n' "$mgmt_port" >"$agent/ridover.settings.json"
control_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export RIDOVER_ADDRESS=127.0.0.1:$control_port

say "the holder opens $win_locked with share mode 0"
("$wine" "$holder_exe" "$win_locked" "$(winpath "$work/go")" "$(winpath "$work/stop")" \
  >"$work/holder.txt" 2>&1 </dev/null) &
holder_launcher=$!
wait_for "the holder holding the file" 60 grep -qs '^held' "$work/holder.txt"

say "A. Wine's own vssapi.dll (no snapshot)"
start_agent wine-vssapi "mscoree,mshtml="
"$ctl" login --user demo --password-file - --server 127.0.0.1 --port "$backup_port" <<<demo >/dev/null
repo=$("$ctl" add --name Locked "$repo_path")
"$ctl" resume "$repo" >/dev/null
failed_send="Error sending file .*$locked : "
no_snapshot='Could not initializeCould not create backup components: Unknown error code 0x80004001'
"$ctl" select "$repo" "$repo_path" >/dev/null
wait_for "a scan that tries $locked" 300 more_than "$failed_send" 0
wait_for "the end of that scan" 300 scan_ended_after "$(last_line "$failed_send")"
[ "$(count "$no_snapshot")" -ge 1 ] || fail "A: no \"$no_snapshot\" in the log"
got=$(server_files)
[ "$got" = "$expected_others" ] ||
  fail "A: the server holds $(tr '\n' ' ' <<<"$got"), expected every file but $locked: $(tr '\n' ' ' <<<"$expected_others")"
echo "A: scan 1: $locked not recorded ($(count "$no_snapshot") snapshot refusal), the $(wc -l <<<"$got") other files recorded"
# The next scan (the selection sent again asks for one) tries it again.
tries=$(count "$failed_send")
"$ctl" select "$repo" "$repo_path" >/dev/null
wait_for "a second scan that tries $locked" 300 more_than "$failed_send" "$tries"
wait_for "the end of that scan" 300 scan_ended_after "$(last_line "$failed_send")"
[ "$(server_files)" = "$expected_others" ] || fail "A: after the second scan the server holds $(server_files | tr '\n' ' ')"
echo "A: scan 2: tried again, still not recorded ($(count "$no_snapshot") snapshot refusals in all)"
stop_agent || fail "A: the agent did not stop"

say "B. the stand-in vssapi.dll; the holder rewrites $locked throughout"
install -m 0755 "$standin" "$agent/vssapi.dll"
touch "$work/go"
wait_for "the holder rewriting the file" 60 grep -q '^rewriting' "$work/holder.txt"
start_agent standin "mscoree,mshtml=;vssapi=n"
# A restarted agent finds its repository paused (as stored); the selection
# sent again asks for a scan.
"$ctl" resume "$repo" >/dev/null
from=$(wc -l <"$log")
marks=$(count 'Full scan was marked')
"$ctl" select "$repo" "$repo_path" >/dev/null
wait_for "a clean scan with the stand-in" 300 more_than 'Full scan was marked' "$marks"
touch "$work/stop"
wait_for "the holder letting go" 60 grep -q '^rewrites' "$work/holder.txt"
rewrites=$(sed -n 's/^rewrites \([0-9]*\).*/\1/p' "$work/holder.txt")
[ "${rewrites:-0}" -ge 2 ] || fail "B: the holder rewrote the file ${rewrites:-0} times"
holder_launcher=
stop_agent || fail "B: the agent did not stop"
# What this scan logged: the snapshot route, and nothing going wrong on it.
scan_log=$(tail -n +"$((from + 1))" "$log")
grep -q "Using VSS for file .*$locked" <<<"$scan_log" || fail "B: the scan did not read $locked through a snapshot"
grep -q "Closing VSS" <<<"$scan_log" || fail "B: the snapshot was not closed"
for bad in 'VSS had some issues' 'changed while it was read from the snapshot' "$failed_send"; do
  ! grep -qE -- "$bad" <<<"$scan_log" || fail "B: the scan logged: $(grep -E -- "$bad" <<<"$scan_log" | head -n 3)"
done
[ "$(server_files)" = "$expected_all" ] || fail "B: the server holds $(server_files | tr '\n' ' ')"
echo "B: $locked recorded by a clean scan while the holder rewrote it ($rewrites rewrites)"

say "restore through the reference server"
admin_call POST "/admin/repositories/$repo/restore" "{\"target\":\"$work/restore\"}"
echo
cmp "$shadow/ridover-locked/source/$locked" "$work/restore/$locked" ||
  fail "the restored $locked is not the snapshot's frozen content"
! cmp -s "$source_dir/$locked" "$work/restore/$locked" || fail "the holder's last content equals the frozen one"
diff -r -x "$locked" "$source_dir" "$work/restore" >"$work/restore.diff" 2>&1 ||
  fail "the other files differ from the source: $(head -n 5 "$work/restore.diff")"
echo "windows-locked-file: passed: $locked restored with its frozen content ($(stat -c %s "$work/restore/$locked") bytes), the $(wc -l <<<"$expected_others") other files identical"
