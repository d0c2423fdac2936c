#!/usr/bin/env bash
# The demo: a real backup from start to end.
#
#   bash scripts/run.sh [--source DIR] [--exit] [--windows]
#   bash scripts/run.sh --stop
#
# Builds the agent, its reference peers and ridoverctl; starts the reference
# backup server and management service on 127.0.0.1 (data in demo/peers/) and
# the agent in console mode in demo/agent/; then, through ridoverctl, logs the
# agent in, adds a repository over a sample folder (a generated one in
# demo/sample/, or DIR), resumes it, selects the whole folder and shows the
# upload progress until the scan is complete. It then restores the repository
# through the reference server's admin API into demo/restore/, compares it
# with the source and prints a summary. Exits non-zero when anything fails or
# the restore differs.
#
# --windows runs the same demo with the agent built for 64-bit Windows
# (build-win64/, through scripts/windows-deps.sh) as `ridover.exe debug`
# under wine64, in its own folder C:\ridover-demo\agent of the Wine prefix
# build-win64/wineprefix; the peers and ridoverctl stay the Linux ones. The
# sample (C:\ridover-demo\source) also holds non-ASCII names and a file whose
# path is longer than 260 characters. After the first restore, a change round
# (a file modified, files added, a file deleted, the selection sent again)
# is backed up and restored into demo/restore-2/ and compared again. Wine
# names no owner of a loopback socket, so the agent is told to admit callers
# it cannot identify ("controlUnidentified": "admit").
#
# Every run starts afresh: a demo left running by an earlier run is stopped
# and its state removed. The agent and the peers keep running afterwards
# (`ridoverctl stop` ends the agent, `bash scripts/run.sh --stop` both);
# with --exit they are stopped before the script ends.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

source_dir=""
exit_after=0
stop_only=0
windows=0
while [ $# -gt 0 ]; do
  case "$1" in
    --source) [ $# -ge 2 ] || { echo "run.sh: --source needs a folder" >&2; exit 2; }; source_dir=$2; shift 2 ;;
    --source=*) source_dir=${1#--source=}; shift ;;
    --exit) exit_after=1; shift ;;
    --stop) stop_only=1; shift ;;
    --windows) windows=1; shift ;;
    -h|--help) sed -n '2,31p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown argument $1 (try --help)" >&2; exit 2 ;;
  esac
done
if [ -n "$source_dir" ]; then
  [ -d "$source_dir" ] || { echo "run.sh: $source_dir is not a folder" >&2; exit 2; }
  source_dir=$(cd "$source_dir" && pwd -P)
fi

build=$root/build-run
ctl=$build/src/standalone/ridoverctl/ridoverctl
demo=$root/demo
peers=$demo/peers
agent=$demo/agent
restore=$demo/restore
backup_port=${RIDOVER_DEMO_BACKUP_PORT:-56100}
mgmt_port=${RIDOVER_DEMO_MGMT_PORT:-56443}
admin_port=${RIDOVER_DEMO_ADMIN_PORT:-56180}
agent_name="ridover debug"
if [ "$windows" = 1 ]; then
  win64=$root/build-win64
  export WINEPREFIX=$win64/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY
  wine=/usr/lib/wine/wine64
  # The agent's folder and the sample inside the prefix's drive C:.
  win_demo='C:\ridover-demo'
  agent=$WINEPREFIX/drive_c/ridover-demo/agent
  agent_name="ridover.exe"
  [ -z "$source_dir" ] || { echo "run.sh: --windows makes its own sample; --source is for the Linux demo" >&2; exit 2; }
fi

say() { printf '\n== %s\n' "$*"; }

# A process started by an earlier run, if it is still that process.
demo_pid() {
  local file=$1 name=$2 pid
  [ -f "$file" ] || return 1
  pid=$(cat "$file")
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 1
  tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null | grep -q -- "$name" || return 1
  echo "$pid"
}

stop_process() {
  local file=$1 name=$2 pid
  if pid=$(demo_pid "$file" "$name"); then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$file"
}

stop_demo() {
  if demo_pid "$demo/agent.pid" "$agent_name" >/dev/null && [ -x "$ctl" ] && [ -f "$demo/agent.address" ]; then
    "$ctl" --address "$(cat "$demo/agent.address")" stop --wait 15 >/dev/null 2>&1 || true
  fi
  stop_process "$demo/agent.pid" "$agent_name"
  stop_process "$demo/peers.pid" "ridover-refserver"
  rm -f "$demo/agent.address"
  # Whatever the agent left running in the Wine prefix.
  if [ "$windows" = 1 ] && [ -d "$WINEPREFIX" ]; then wineserver -k 2>/dev/null || true; fi
}

if [ "$stop_only" = 1 ]; then
  stop_demo
  echo "The demo agent and peers are stopped."
  exit 0
fi

say "Building (RelWithDebInfo, in build-run/)"
bash scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRIDOVER_BUILD_TESTS=OFF \
  -DRIDOVER_BUILD_BENCH=OFF >/dev/null
if [ "$windows" = 1 ]; then
  cmake --build "$build" --target ridover_refserver ridoverctl -j "$(nproc)"
  say "Building ridover.exe for x86-64 Windows (in build-win64/)"
  deps_out=$(bash scripts/windows-deps.sh x86_64-w64-mingw32)
  win64_deps=$(awk '$1 == "prefix" && $2 == "x86_64-w64-mingw32" { print $3 }' <<<"$deps_out")
  [ -n "$win64_deps" ] || { echo "run.sh: windows-deps.sh printed no prefix" >&2; exit 1; }
  # Configured as scripts/test-windows.sh does, so that both share the build.
  cmake -S . -B "$win64" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/x86_64-w64-mingw32.cmake" -DRIDOVER_WINDOWS_DEPS="$win64_deps" \
    -DRIDOVER_CORE_ONLY=OFF >/dev/null
  # RIDOVER_WINDOWS_AGENT names a ridover.exe built elsewhere instead.
  if [ -z "${RIDOVER_WINDOWS_AGENT:-}" ]; then
    cmake --build "$win64" --target ridover -j "$(nproc)"
  fi
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    "$wine" wineboot -i >/dev/null 2>&1
    wineserver -w
  fi
else
  cmake --build "$build" --target ridover ridover_refserver ridoverctl -j "$(nproc)"
fi

stop_demo
rm -rf "$peers" "$agent" "$restore" "$demo/restore-2"
mkdir -p "$demo" "$peers" "$agent"
chmod 700 "$peers" "$agent"

# Until the backup is verified, a failure stops what this run started; the
# logs stay in demo/.
started=0
finish() {
  local status=$?
  if [ "$started" = 1 ] && { [ "$status" != 0 ] || [ "$exit_after" = 1 ]; }; then
    stop_demo
    [ "$status" != 0 ] && echo "run.sh: failed; logs: $agent/ridover.log, $peers/refserver.log" >&2
  fi
  return "$status"
}
trap finish EXIT
started=1

say "Starting the reference backup server and management service"
# The usual ports, or any free ones when something else holds them.
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for v in backup_port mgmt_port admin_port; do
  if listening "${!v}"; then
    echo "Port ${!v} is taken; the system picks another."
    printf -v "$v" 0
  fi
done
"$build/tools/refserver/ridover-refserver" run --data "$peers" --port "$backup_port" \
  --mgmt-port "$mgmt_port" --admin-port "$admin_port" > "$peers/addresses.txt" 2>&1 < /dev/null &
echo $! > "$demo/peers.pid"
for _ in $(seq 1 300); do
  grep -qx ready "$peers/addresses.txt" 2>/dev/null && break
  demo_pid "$demo/peers.pid" ridover-refserver >/dev/null || { cat "$peers/addresses.txt" >&2; echo "the peers did not start" >&2; exit 1; }
  sleep 0.1
done
grep -qx ready "$peers/addresses.txt" || { echo "the peers did not start in time" >&2; exit 1; }
cat "$peers/addresses.txt"
address_of() { sed -n "s|^$1=||p" "$peers/addresses.txt"; }
backup_port=$(address_of backup); backup_port=${backup_port##*:}
mgmt_port=$(address_of management); mgmt_port=${mgmt_port##*:}
admin=$(address_of admin)

admin_call() {  # METHOD PATH [BODY]: prints the answer, fails on an HTTP error
  curl -sS --fail-with-body -X "$1" -H "Authorization: Bearer $(cat "$peers/admin.token")" \
    ${3:+-H 'Content-Type: application/json' --data-binary "$3"} "$admin$2"
}
# The demo account: login "demo", password "demo".
admin_call POST /admin/accounts '{"login":"demo","password":"demo"}' >/dev/null

say "Starting the agent in $agent"
if [ "$windows" = 1 ]; then
  install -m 0755 "${RIDOVER_WINDOWS_AGENT:-$win64/src/standalone/filesd/ridover.exe}" "$agent/ridover.exe"
  # The bootstrap pair under its default names in the settings folder.
  mkdir -p "$agent/.Fendro"
  install -m 0600 "$peers/pki/bootstrap-cert.pem" "$peers/pki/bootstrap-key.pem" "$agent/.Fendro/"
  (umask 077 && cat > "$agent/ridover.settings.json" <<JSON
{"managementHost": "127.0.0.1:$mgmt_port",
 "controlUnidentified": "admit"}
JSON
  )
else
  install -m 0755 "$build/src/standalone/filesd/ridover" "$agent/ridover"
  (umask 077 && cat > "$agent/ridover.settings.json" <<JSON
{"bootstrapCertFile": "$peers/pki/bootstrap-cert.pem",
 "bootstrapKeyFile": "$peers/pki/bootstrap-key.pem",
 "managementHost": "127.0.0.1:$mgmt_port"}
JSON
  )
fi
# The control API's own port, unless something else listens there
# (RIDOVER_DEMO_CONTROL_PORT picks another: the tests never use 56001).
control_port=${RIDOVER_DEMO_CONTROL_PORT:-56001}
if listening "$control_port"; then
  for p in $(seq 56011 56099); do listening "$p" || { control_port=$p; break; }; done
  echo "Port 56001 is taken; the agent's control API goes to $control_port."
fi
export RIDOVER_ADDRESS=127.0.0.1:$control_port
echo "$RIDOVER_ADDRESS" > "$demo/agent.address"
# The agent verifies its peers against the system's trusted roots; the demo CA
# is added for this process only.
if [ "$windows" = 1 ]; then
  # The Linux root is drive Z: of the Wine prefix.
  (cd "$agent" && SSL_CERT_FILE="Z:$peers/pki/ca.pem" RIDOVER_TEST_CONTROL_PORT=$control_port \
    exec "$wine" ridover.exe debug > "$agent/console.txt" 2>&1 < /dev/null) &
  # Wine's loader may run the program as a process of its own: the agent is
  # the "ridover.exe debug" of this Wine prefix.
  launcher=$!
  echo "$launcher" > "$demo/agent.pid"
  for _ in $(seq 1 300); do
    for p in $(pgrep -f '^ridover\.exe debug' 2>/dev/null || true); do
      if tr '\0' '\n' < "/proc/$p/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
        echo "$p" > "$demo/agent.pid"; break 2
      fi
    done
    kill -0 "$launcher" 2>/dev/null || break
    sleep 0.1
  done
else
  (cd "$agent" && SSL_CERT_FILE="$peers/pki/ca.pem" RIDOVER_TEST_CONTROL_PORT=$control_port \
    exec ./ridover debug > "$agent/console.txt" 2>&1 < /dev/null) &
  echo $! > "$demo/agent.pid"
fi
# The agent opens its control API about 10 s after it starts.
for _ in $(seq 1 600); do
  "$ctl" status >/dev/null 2>&1 && break
  demo_pid "$demo/agent.pid" "$agent_name" >/dev/null || { cat "$agent/console.txt" >&2; echo "the agent did not start" >&2; exit 1; }
  sleep 0.1
done
"$ctl" status >/dev/null || { echo "the agent's control API did not open" >&2; exit 1; }
echo "Control API on $RIDOVER_ADDRESS (log: demo/agent/ridover.log)"

repo_path=""
if [ "$windows" = 1 ]; then
  source_dir=$WINEPREFIX/drive_c/ridover-demo/source
  repo_path="$win_demo\\source"
fi
if [ -z "$source_dir" ] || [ "$windows" = 1 ]; then
  [ -n "$source_dir" ] || source_dir=$demo/sample
  say "Generating the sample folder $source_dir"
  rm -rf "$source_dir"
  # Deterministic: the same names, sizes and bytes on every run. Text and
  # binary files from empty to a few MiB, nested folders, names with spaces
  # and accents, and copies of a few files, whose blocks the server keeps once.
  perl -e '
    use strict; use warnings;
    my $root = shift; srand(20261216);
    my @dirs = ("docs", "docs/reports 2025", "docs/letters", "photos/2024", "photos/2025/summer",
                "music", "code/src", "code/include", "archive/old/deep", "empty folder");
    mkdir $root; for my $d (@dirs) { my $p = $root; for (split m{/}, $d) { $p .= "/$_"; mkdir $p } }
    my @words = qw(backup block server agent folder file scan tree restore journal version
                   selection client token upload hash snapshot keep alive config);
    sub put { my ($p, $bytes) = @_; open(my $f, ">:raw", $p) or die "$p: $!"; print $f $bytes; close $f }
    sub binary { my $n = shift; my $s = pack("N*", map { int(rand(4294967296)) } 1 .. int(($n + 3) / 4)); substr($s, 0, $n) }
    sub text { my $n = shift; my $s = ""; $s .= $words[int(rand(@words))] . (rand() < 0.1 ? "\n" : " ") while length($s) < $n; substr($s, 0, $n) }
    my @made;
    for my $i (1 .. 220) {   # small text files, 0 to 16 KiB
      my $d = $dirs[int(rand(@dirs - 1))];
      my $p = sprintf("%s/%s/note-%03d.txt", $root, $d, $i); put($p, text(int(rand(16384)))); push @made, $p;
    }
    for my $i (1 .. 70) {    # binary files, 16 KiB to 256 KiB
      my $d = $dirs[int(rand(@dirs - 1))];
      my $p = sprintf("%s/%s/data-%03d.bin", $root, $d, $i); put($p, binary(16384 + int(rand(245760)))); push @made, $p;
    }
    for my $i (1 .. 6) {     # large files over several 1 MiB blocks
      my $p = sprintf("%s/photos/2025/summer/IMG_%04d.raw", $root, $i); put($p, binary(1048576 + int(rand(2 * 1048576)))); push @made, $p;
    }
    put("$root/docs/empty.txt", "");
    put("$root/docs/r\x{c3}\x{a9}sum\x{c3}\x{a9} final.txt", text(3000));
    for my $i (0 .. 3) {     # copies: the same content under other names
      my $from = $made[-1 - $i]; open(my $f, "<:raw", $from) or die; local $/; my $b = <$f>; close $f;
      put(sprintf("%s/archive/old/copy-%d.raw", $root, $i), $b);
    }
  ' "$source_dir"
  if [ "$windows" = 1 ]; then
    # Beyond what the Linux sample holds: names in other scripts, and a file
    # whose Windows path passes 260 characters (the agent reaches it in
    # long-path form).
    perl -e '
      use strict; use warnings;
      my $root = shift;
      sub put { my ($p, $bytes) = @_; open(my $f, ">:raw", $p) or die "$p: $!"; print $f $bytes; close $f }
      my $p = "$root/\x{d0}\x{b4}\x{d0}\x{be}\x{d0}\x{ba}\x{d1}\x{83}\x{d0}\x{bc}\x{d0}\x{b5}\x{d0}\x{bd}\x{d1}\x{82}\x{d1}\x{8b}";
      mkdir $p; put("$p/\x{e6}\x{97}\x{a5}\x{e8}\x{a8}\x{98}.txt", "journal\n" x 100);
      put("$root/docs/na\x{c3}\x{af}ve caf\x{c3}\x{a9} \x{e2}\x{82}\x{ac}.txt", "price list\n");
      my $deep = "$root/deep";
      mkdir $deep;
      for my $i (1 .. 5) { $deep .= sprintf("/level %d %s", $i, "x" x 50); mkdir $deep or die "$deep: $!" }
      put("$deep/beyond the 260 character limit.bin", pack("N*", map { $_ * 2654435761 % 4294967296 } 1 .. 50000));
    ' "$source_dir"
    long=$(find "$source_dir" -name 'beyond the 260 character limit.bin')
    echo "Longest path: $(( ${#long} - ${#source_dir} + ${#repo_path} )) characters as Windows names it"
  fi
fi
[ -n "$repo_path" ] || repo_path=$source_dir
src_files=$(find "$source_dir" -type f | wc -l)
src_bytes=$(find "$source_dir" -type f -printf '%s\n' | awk '{s+=$1} END {print s+0}')
echo "Source: $source_dir ($src_files files, $src_bytes bytes)"

say "ridoverctl login, add, resume, select"
echo "\$ ridoverctl login --user demo --password-file - --server 127.0.0.1 --port $backup_port"
"$ctl" login --user demo --password-file - --server 127.0.0.1 --port "$backup_port" <<< demo
echo "\$ ridoverctl add --name Sample $repo_path"
repo=$("$ctl" add --name Sample "$repo_path")
echo "$repo"
# A repository starts paused; the selection that follows asks for a scan.
echo "\$ ridoverctl resume $repo"
"$ctl" resume "$repo"
echo "\$ ridoverctl select $repo $repo_path"
began=$(date +%s)
"$ctl" select "$repo" "$repo_path"
echo "\$ ridoverctl status"
"$ctl" status

say "Backing up (ridoverctl watch $repo)"
"$ctl" watch --interval 0.5 "$repo" &
watch_pid=$!
# The scan is complete when the agent has told the management service so.
log=$agent/ridover.log
marked=0
for _ in $(seq 1 3600); do
  if grep -q "Full scan was marked" "$log" 2>/dev/null; then marked=1; break; fi
  # Under Wine a scan begun while the new repository was still paused may
  # quit first ("Not marking CleanScan"); the scan that follows is the one.
  if [ "$windows" = 0 ] && grep -q "Not marking CleanScan" "$log" 2>/dev/null; then break; fi
  demo_pid "$demo/agent.pid" "$agent_name" >/dev/null || break
  sleep 0.5
done
ended=$(date +%s)
# The agent's peak resident memory so far, from the kernel's own record (Linux
# only: Wine's processes are not the agent's own figure).
peak=""
if [ "$windows" = 0 ] && agent_pid=$(demo_pid "$demo/agent.pid" "$agent_name"); then
  peak=$(awk '$1 == "VmHWM:" { printf "%.1f MiB", $2 / 1024 }' "/proc/$agent_pid/status" 2>/dev/null || true)
fi
for _ in $(seq 1 30); do kill -0 "$watch_pid" 2>/dev/null || break; sleep 0.5; done
kill "$watch_pid" 2>/dev/null || true
wait "$watch_pid" 2>/dev/null || true
if [ "$marked" != 1 ]; then
  grep -E "^(7|9);" "$log" | tail -n 20 >&2 || true
  echo "run.sh: the scan did not complete cleanly" >&2
  exit 1
fi
echo "The agent logged \"Full scan was marked\"."

say "Restoring through the reference server into $restore"
report=$(admin_call POST "/admin/repositories/$repo/restore" "{\"target\":\"$restore\"}") || {
  echo "$report" >&2; echo "run.sh: the restore failed" >&2; exit 1; }
echo "$report"
files_json=$(admin_call GET "/admin/repositories/$repo/files")

if diff -r "$source_dir" "$restore" > "$demo/restore.diff" 2>&1; then
  verdict="restore verified (identical to the source)"
  same=1
else
  verdict="RESTORE DIFFERS from the source (see demo/restore.diff)"
  same=0
  head -n 20 "$demo/restore.diff" >&2
fi

# Figures: files and bytes from the restore's report, blocks from the
# server's record of each file's newest version.
read -r r_files r_folders r_bytes < <(perl -MJSON::PP -e 'my $r = decode_json($ARGV[0]); print "$r->{files} $r->{folders} $r->{bytes}\n"' "$report")
# The list goes through standard input: for a large folder it is longer than
# an argument may be.
read -r refs unique < <(perl -MJSON::PP -e '
  my $list = decode_json(do { local $/; <STDIN> }); my ($refs, %seen) = (0);
  for my $v (@$list) { for my $b (@{$v->{blocks} || []}) { $refs++; $seen{$b} = 1 } }
  print $refs, " ", scalar(keys %seen), "\n"' <<<"$files_json")
stored=$(find "$peers/blocks" -type f 2>/dev/null | wc -l)

say "Summary"
printf '  Source:     %s (%s files, %s bytes)\n' "$source_dir" "$src_files" "$src_bytes"
printf '  Backed up:  %s files, %s folders, %s bytes in %s s\n' "$r_files" "$r_folders" "$r_bytes" "$((ended - began))"
printf '  Blocks:     %s in the files, %s distinct (%s deduplicated); %s stored by the server\n' \
  "$refs" "$unique" "$((refs - unique))" "$stored"
[ -z "$peak" ] || printf '  Memory:     %s peak resident (the agent, after the backup)\n' "$peak"
printf '  Restore:    %s: %s\n' "$restore" "$verdict"
[ "$same" = 1 ] || exit 1

if [ "$windows" = 1 ]; then
  say "Change round: a file modified, two added, one deleted"
  printf 'changed after the first backup\n' > "$source_dir/docs/empty.txt"
  printf 'new\n' > "$source_dir/docs/added after the first backup.txt"
  head -c 3000000 /dev/urandom > "$source_dir/photos/2025/summer/nouvelle "$'\xc3\xa9t\xc3\xa9'".raw"
  victim=$(find "$source_dir" -type f -name 'note-*' | sort | sed -n 1p)
  rm -f "$victim"
  echo "deleted ${victim#"$source_dir"/}"
  marks=$(grep -c "Full scan was marked" "$log" || true)
  # The selection sent again asks for a scan.
  "$ctl" select "$repo" "$repo_path"
  for _ in $(seq 1 3600); do
    [ "$(grep -c "Full scan was marked" "$log" || true)" -gt "$marks" ] && break
    demo_pid "$demo/agent.pid" "$agent_name" >/dev/null || { echo "run.sh: the agent ended" >&2; exit 1; }
    sleep 0.5
  done
  [ "$(grep -c "Full scan was marked" "$log" || true)" -gt "$marks" ] || {
    echo "run.sh: the scan after the changes did not complete" >&2; exit 1; }
  report=$(admin_call POST "/admin/repositories/$repo/restore" "{\"target\":\"$demo/restore-2\"}") || {
    echo "$report" >&2; echo "run.sh: the second restore failed" >&2; exit 1; }
  echo "$report"
  if diff -r "$source_dir" "$demo/restore-2" > "$demo/restore-2.diff" 2>&1; then
    printf '  Restore 2:  %s: restore verified (identical to the changed source)\n' "$demo/restore-2"
  else
    head -n 20 "$demo/restore-2.diff" >&2
    echo "run.sh: the second restore differs from the source (see demo/restore-2.diff)" >&2
    exit 1
  fi
fi

if [ "$exit_after" = 1 ]; then
  echo
  echo "Stopping the agent and the peers (--exit)."
  exit 0
fi
cat <<EOF

The agent is still running (control API $RIDOVER_ADDRESS, log demo/agent/ridover.log),
and so are the reference peers ($(grep '^admin=' "$peers/addresses.txt")).
  Look at it:   $ctl --address $RIDOVER_ADDRESS status
  Stop it:      $ctl --address $RIDOVER_ADDRESS stop
  Stop it and the peers:  bash scripts/run.sh --stop
EOF
