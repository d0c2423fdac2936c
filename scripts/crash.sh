#!/usr/bin/env bash
# A kill campaign: N cycles of SIGKILL against a real agent backing up to the
# reference server, each checked by a restore. Not part of CI.
#
#   bash scripts/crash.sh N [--build DIR] [--seed S] [--phases "P..."] [--keep]
#
# Starts the reference peers and an agent (in crash/, on free ports), logs it
# in, adds a repository over a generated folder, selects it and waits for the
# first clean scan. Then, for each cycle:
#   1. the agent is stopped, and modifications, additions, deletions and
#      renames (of files and now and then of a folder) are made while it is
#      down (where lost deletions show); it is started again and asked for a
#      scan (the same selection sent again: after a start the agent scans on
#      its own only when its first-scan timer, an hour, runs out);
#   2. it is killed (SIGKILL) at a moment chosen by the cycle's phase: at a
#      random moment over the start and the whole backup of those changes
#      ("scan"), as soon as a state file is being replaced ("state"), during a
#      login ("login"), during a selection ("select"), or during the adding of
#      the repository (the first cycle, "add");
#   3. another round of changes is made while it is down, it is started again,
#      logged in and given its repository back if the kill lost them (each
#      counted as a failure), asked for a scan, and the script waits for the
#      clean scan;
#   4. the repository is restored through the admin API into crash/restore/
#      and compared with the folder byte for byte, and every file the server
#      still holds as live must exist in the folder (a deleted or renamed-away
#      file left live is a lost deletion).
# At the end it prints the figures: kills, phases hit (what the agent was
# doing when it died, read from its log), failures by kind, recovery time
# (start to the next clean scan, 10 s of start delay included), and bytes of
# blocks the server received
# more than once. Exit status 1 when any cycle failed.
#
# --build DIR  use the agent, peers and ridoverctl already built in DIR
#              (default: build them in build-run/, as scripts/run.sh does)
# --seed S     the random seed (default: the time); the same seed gives the
#              same folder, changes and phases, not the same kill moments
# --phases P   the phases the cycles after the first pick from (default:
#              "scan scan scan state login select")
# --keep       leave the peers, the agent's folder and the logs in crash/
#              (the figures are in crash/report.txt)
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

cycles=""
build=""
seed=$(date +%s)
keep=0
phase_list="scan scan scan state login select"
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --phases) phase_list=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,/^set /p' "$0" | grep '^#' | sed 's/^# \{0,1\}//'; exit 0 ;;
    [0-9]*) cycles=$1; shift ;;
    *) echo "crash.sh: unknown argument $1 (try --help)" >&2; exit 2 ;;
  esac
done
[ -n "$cycles" ] && [ "$cycles" -ge 1 ] 2>/dev/null || { echo "usage: crash.sh N [--build DIR] [--seed S] [--keep]" >&2; exit 2; }

if [ -z "$build" ]; then
  build=$root/build-run
  bash scripts/install-deps.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRIDOVER_BUILD_TESTS=OFF \
    -DRIDOVER_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" --target ridover ridover_refserver ridoverctl -j "$(nproc)" || exit 1
fi
agent_bin=$build/src/standalone/filesd/ridover
peers_bin=$build/tools/refserver/ridover-refserver
ctl_bin=$build/src/standalone/ridoverctl/ridoverctl
for b in "$agent_bin" "$peers_bin" "$ctl_bin"; do [ -x "$b" ] || { echo "crash.sh: $b is missing" >&2; exit 1; }; done

work=$root/crash
peers=$work/peers
agent=$work/agent
src=$work/source
restore=$work/restore
report=$work/report.txt
RANDOM=$seed

say() { printf '%s  %s\n' "$(date -u +%H:%M:%S)" "$*"; }
now() { date +%s.%N; }
free_port() { perl -MIO::Socket::INET -e 'print IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1", LocalPort => 0, ReuseAddr => 1)->sockport'; }

peers_pid=""
agent_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill -9 "$agent_pid" 2>/dev/null
  [ -n "$peers_pid" ] && { kill "$peers_pid" 2>/dev/null; wait "$peers_pid" 2>/dev/null; }
  if [ "$keep" = 0 ]; then rm -rf "$work"; else echo "kept: $work"; fi
}
trap cleanup EXIT

rm -rf "$work"
mkdir -p "$peers" "$agent"
chmod 700 "$peers" "$agent"

# ---- the peers ----
"$peers_bin" run --data "$peers" --port 0 --mgmt-port 0 --admin-port 0 > "$peers/addresses.txt" 2>&1 < /dev/null &
peers_pid=$!
for _ in $(seq 1 300); do grep -qx ready "$peers/addresses.txt" 2>/dev/null && break; sleep 0.1; done
grep -qx ready "$peers/addresses.txt" || { cat "$peers/addresses.txt" >&2; echo "crash.sh: the peers did not start" >&2; exit 1; }
address_of() { sed -n "s|^$1=||p" "$peers/addresses.txt"; }
backup_port=$(address_of backup); backup_port=${backup_port##*:}
mgmt_port=$(address_of management); mgmt_port=${mgmt_port##*:}
admin=$(address_of admin)
admin_call() {
  curl -sS --fail-with-body -X "$1" -H "Authorization: Bearer $(cat "$peers/admin.token")" \
    ${3:+-H 'Content-Type: application/json' --data-binary "$3"} "$admin$2"
}
admin_call POST /admin/accounts '{"login":"crash","password":"crash"}' >/dev/null || exit 1

# ---- the agent ----
install -m 0755 "$agent_bin" "$agent/ridover"
(umask 077 && cat > "$agent/ridover.settings.json" <<JSON
{"bootstrapCertFile": "$peers/pki/bootstrap-cert.pem",
 "bootstrapKeyFile": "$peers/pki/bootstrap-key.pem",
 "managementHost": "127.0.0.1:$mgmt_port"}
JSON
)
control_port=$(free_port)
companion_port=$(free_port)
ctl() { "$ctl_bin" --address "127.0.0.1:$control_port" "$@"; }
log=$agent/ridover.log
lines() { local n; n=$(grep -c -- "$1" "$log" 2>/dev/null); echo "${n:-0}"; }

start_agent() {
  (cd "$agent" && SSL_CERT_FILE="$peers/pki/ca.pem" RIDOVER_TEST_CONTROL_PORT=$control_port \
    RIDOVER_TEST_COMPANION_PORT=$companion_port exec ./ridover debug >> "$agent/console.txt" 2>&1 < /dev/null) &
  agent_pid=$!
}
wait_api() {
  for _ in $(seq 1 600); do
    ctl status >/dev/null 2>&1 && return 0
    kill -0 "$agent_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
kill_agent() {
  kill -9 "$agent_pid" 2>/dev/null
  wait "$agent_pid" 2>/dev/null
  agent_pid=""
}
login() { ctl login --user crash --password-file - --server 127.0.0.1 --port "$backup_port" <<< crash >/dev/null; }
# After a start the agent scans on its own only when its first-scan timer (an
# hour) or its scan interval runs out; the campaign asks for the scan at once,
# as a user interface does, by sending the same selection again.
ask_scan() { ctl select "$repo" "$src" >/dev/null 2>&1; }
# Waits for the clean-scan line number $1 (counted from the log's start).
wait_marked() {
  local want=$1
  for _ in $(seq 1 1200); do
    [ "$(lines 'Full scan was marked')" -ge "$want" ] && return 0
    kill -0 "$agent_pid" 2>/dev/null || return 1
    sleep 0.25
  done
  return 1
}

# ---- the folder ----
# Deterministic for a seed. Small and medium files in nested folders and a
# few files of several 1 MiB blocks, so that a backup of a round of changes
# lasts long enough to be killed in the middle.
mutate() {  # ROUND: 0 makes the folder, later rounds change it
  perl -e '
    use strict; use warnings;
    my ($root, $seed, $round) = @ARGV; srand($seed * 1000 + $round);
    sub put { my ($p, $n) = @_; open(my $f, ">:raw", $p) or die "$p: $!"; print $f pack("N*", map { int(rand(4294967296)) } 1 .. int(($n + 3) / 4)); close $f }
    sub files { my @out; my @todo = ($root); while (my $d = shift @todo) { opendir(my $h, $d) or next;
      for (sort grep { !/^\.\.?$/ } readdir $h) { my $p = "$d/$_"; if (-d $p) { push @todo, $p } else { push @out, $p } } } @out }
    sub dirs { my @out; my @todo = ($root); while (my $d = shift @todo) { push @out, $d; opendir(my $h, $d) or next;
      push @todo, map { "$d/$_" } sort grep { !/^\.\.?$/ && -d "$d/$_" } readdir $h } @out }
    if ($round == 0) {
      for my $d ("a", "a/b", "a/b/c", "d", "d/e", "f") { mkdir "$root/$d" }
      my @d = dirs();
      put(sprintf("%s/s%03d.bin", $d[int(rand(@d))], $_), int(rand(20000))) for 1 .. 150;
      put(sprintf("%s/m%03d.bin", $d[int(rand(@d))], $_), 20000 + int(rand(300000))) for 1 .. 30;
      put(sprintf("%s/L%d.bin", $d[int(rand(@d))], $_), 1048576 + int(rand(3 * 1048576))) for 1 .. 6;
      exit 0;
    }
    my @f = files(); my @d = dirs(); my %n = (changed => 0, added => 0, deleted => 0, renamed => 0);
    # Large files rewritten whole: the round has real uploading to be killed in.
    for my $p (grep { m{/L\d+\.bin$} } @f) { if (rand() < 0.4) { put($p, 1048576 + int(rand(3 * 1048576))); $n{changed}++ } }
    for (1 .. 8) { my $p = $f[int(rand(@f))]; next unless -f $p; put($p, int(rand(200000))); $n{changed}++ }
    for (1 .. 8) { put(sprintf("%s/n%d-%d.bin", $d[int(rand(@d))], $round, $_), int(rand(100000))); $n{added}++ }
    for (1 .. 6) { my $p = $f[int(rand(@f))]; next unless -f $p && $p !~ m{/L\d+\.bin$}; unlink $p; $n{deleted}++ }
    for (1 .. 4) { my $p = $f[int(rand(@f))]; next unless -f $p; my $to = $d[int(rand(@d))] . "/r$round-$_.bin";
      next if -e $to; rename $p, $to; $n{renamed}++ }
    # Now and then a whole folder moves: every file below it is deleted at its old path.
    if (rand() < 0.3) { my @movable = grep { $_ ne $root && $_ !~ m{/g\d+$} } @d;
      if (@movable) { my $from = $movable[int(rand(@movable))]; my $to = "$root/g$round";
        if (!-e $to && index($to, "$from/") != 0) { rename $from, $to; $n{renamed}++ } } }
    print join(" ", map { "$_=$n{$_}" } sort keys %n), "\n";
  ' "$src" "$seed" "$1"
}

# ---- checks ----
failures=()
fail() { failures+=("$1"); say "FAILURE: $1"; }
verify() {  # CYCLE
  rm -rf "$restore"
  local out
  if ! out=$(admin_call POST "/admin/repositories/$repo/restore" "{\"target\":\"$restore\"}" 2>&1); then
    fail "cycle $1: restore failed: $out"
    return
  fi
  if ! diff -r "$src" "$restore" > "$work/diff-$1.txt" 2>&1; then
    fail "cycle $1: content differs ($(grep -c . "$work/diff-$1.txt") lines in crash/diff-$1.txt)"
  else
    rm -f "$work/diff-$1.txt"
  fi
  # Files the server holds as live that the folder no longer has: deletions
  # (or renames away) that were lost.
  local live lost
  live=$(admin_call GET "/admin/repositories/$repo/files" | perl -MJSON::PP -e '
    local $/; my $l = decode_json(<STDIN>); print "$_->{path}\n" for grep { $_->{kind} eq "file" } @$l')
  lost=$(while IFS= read -r p; do [ -n "$p" ] && [ ! -f "$src/$p" ] && echo "$p"; done <<< "$live")
  if [ -n "$lost" ]; then
    fail "cycle $1: $(grep -c . <<< "$lost") deleted files still live at the server: $(head -n 5 <<< "$lost" | tr '\n' ' ')"
    lost_total=$((lost_total + $(grep -c . <<< "$lost")))
  fi
}
# What the agent was doing when it died, from the end of its log.
phase_hit() {
  perl -e '
    my ($log, $from, $tmp) = @ARGV; open(my $f, "<", $log) or do { print "before-log\n"; exit };
    my @l = <$f>; @l = @l[$from .. $#l] if $from <= $#l;
    my $scan = 0; my $api = 0;
    for (@l) { $api = 1 if /Listening|CREST|control server/i; $scan = 1 if /;Starting scan$/; $scan = 0 if /;Quitting scan$/ }
    if ($tmp) { print "state-file-replacement\n" } elsif ($scan) { print "mid-scan\n" }
    elsif (grep { /;Starting scan$/ } @l) { print "after-scan\n" } else { print "start-up\n" }
  ' "$log" "$1" "$2"
}
tmp_files() { find "$agent/.Fendro" -name '*.tmp??????' 2>/dev/null | head -n 1; }

# ---- the first backup ----
say "peers on $admin, agent control API on 127.0.0.1:$control_port, seed $seed"
mkdir -p "$src"
mutate 0
say "source: $(find "$src" -type f | wc -l) files, $(du -sb "$src" | cut -f1) bytes"
start_agent
wait_api || { echo "crash.sh: the agent's control API did not open" >&2; exit 1; }
login || { echo "crash.sh: login failed" >&2; exit 1; }

declare -A hits=()
kills=0
lost_total=0
recoveries=()
repo=""

# The first cycle kills during the adding of the repository; the repository
# is then made (again, if the kill lost it) before the first backup.
add_repo() { repo=$(ctl add --name Crash "$src" 2>/dev/null) && ctl resume "$repo" >/dev/null && ctl select "$repo" "$src" >/dev/null; }
known_repo() { ctl status --json 2>/dev/null | grep -q "\"$1;"; }

say "cycle 1: kill during add"
from=$(wc -l < "$log" 2>/dev/null || echo 0)
ctl add --name Crash "$src" > "$work/add.out" 2>/dev/null &
add_pid=$!
sleep "0.$((RANDOM % 400))"
kill_agent
kills=$((kills + 1)); hits[add]=$(( ${hits[add]:-0} + 1 ))
wait "$add_pid" 2>/dev/null
marked=$(( $(lines 'Full scan was marked') + 1 ))
start_agent
wait_api || { fail "cycle 1: the agent did not come back"; exit 1; }
ctl key --json >/dev/null 2>&1 || { fail "cycle 1: the login was lost"; login; }
added=$(cat "$work/add.out" 2>/dev/null)
if [ -n "$added" ] && known_repo "$added"; then
  repo=$added; ctl resume "$repo" >/dev/null; ctl select "$repo" "$src" >/dev/null
else
  add_repo || { echo "crash.sh: could not add the repository" >&2; exit 1; }
fi
t0=$(now)
wait_marked "$marked" || { fail "cycle 1: no clean first backup"; exit 1; }
first_backup=$(perl -e "printf '%.1f', $(now) - $t0")
say "first backup: $first_backup s (repository $repo)"
verify 1

# How long the backup of one round of changes takes, for the kill moments:
# measured on the recoveries (from the request to the clean scan), a guess
# until the first one.
round_backup=3
read -r -a phases <<< "$phase_list"
for cycle in $(seq 2 "$cycles"); do
  phase=${phases[$((RANDOM % ${#phases[@]}))]}
  # 1. changes while the agent is down, then a start
  ctl stop --wait 20 >/dev/null 2>&1 || true
  kill_agent
  changes=$(mutate "$((cycle * 2))")
  say "cycle $cycle: phase $phase; changes: $changes"
  from=$(wc -l < "$log")
  start_agent
  # 2. the kill
  tmp=""
  client=""
  if [ "$phase" = scan ] && [ $((RANDOM % 5)) = 0 ]; then
    # During the start itself (the control API opens after 10 s).
    sleep "$(perl -e "printf '%.2f', rand(10)")"
  else
    wait_api || { fail "cycle $cycle: the agent did not start"; continue; }
    case "$phase" in
      scan)
        ask_scan
        # Over the backup of the round's changes (as long as the last
        # recovery's scan took).
        sleep "$(perl -e "printf '%.2f', rand($round_backup)")"
        tmp=$(tmp_files) ;;
      state)
        # A replacement lasts a few milliseconds (the flush to disk): the
        # watcher kills the agent itself the moment it sees a temporary.
        ask_scan
        tmp=$(perl -e '
          my ($dir, $pid, $limit) = @ARGV; my $end = time + $limit;
          while (time < $end) {
            my @todo = ($dir);
            while (my $d = shift @todo) { opendir(my $h, $d) or next;
              for (readdir $h) { next if /^\.\.?$/; my $p = "$d/$_";
                if (/\.tmp[A-Za-z0-9]{6}$/) { kill 9, $pid; print "$p\n"; exit 0 }
                push @todo, $p if -d $p } }
          }' "$agent/.Fendro" "$agent_pid" 60) ;;
      login|select)
        if [ "$phase" = login ]; then login & else ask_scan & fi
        client=$!
        sleep "0.$((RANDOM % 300))"
        tmp=$(tmp_files) ;;
    esac
  fi
  kill_agent
  kills=$((kills + 1))
  [ -n "$client" ] && { wait "$client" 2>/dev/null; client=""; }
  if [ "$phase" = login ] || [ "$phase" = select ]; then
    hit=$phase${tmp:+/state-file-replacement}
  else
    hit=$(phase_hit "$from" "$tmp")
  fi
  hits[$hit]=$(( ${hits[$hit]:-0} + 1 ))
  say "cycle $cycle: killed ($hit)"
  # 3. more changes while it is down, the recovery
  changes=$(mutate "$((cycle * 2 + 1))")
  say "cycle $cycle: changes while down: $changes"
  marked=$(( $(lines 'Full scan was marked') + 1 ))
  t0=$(now)
  start_agent
  wait_api || { fail "cycle $cycle: the agent did not come back"; continue; }
  if ! ctl key --json >/dev/null 2>&1; then fail "cycle $cycle: the login was lost"; login; fi
  if ! known_repo "$repo"; then fail "cycle $cycle: the repository was lost"; add_repo; fi
  asked=$(now)
  ask_scan
  if ! wait_marked "$marked"; then
    fail "cycle $cycle: no clean scan after the restart"
    grep -E '^(7|9);' "$log" | tail -n 5 >&2
    continue
  fi
  recoveries+=("$(perl -e "printf '%.1f', $(now) - $t0")")
  round_backup=$(perl -e "printf '%.1f', $(now) - $asked")
  say "cycle $cycle: recovered in ${recoveries[-1]} s"
  # 4. the checks
  verify "$cycle"
done

# ---- figures ----
resent=$(perl -e '
  my %seen; my ($all, $again) = (0, 0);
  open(my $f, "<", $ARGV[0]) or do { print "n/a\n"; exit };
  while (<$f>) { next unless /refserver: request .*SEND_BLOCK/; my ($h) = /hash:\s*"([0-9a-f]+)"/; my ($n) = /length:\s*(\d+)/;
    next unless defined $h; $n //= 0; $all += $n; $again += $n if $seen{$h}++ }
  print "$again of $all\n"' "$peers/refserver.log")
{
  echo "kills: $kills (seed $seed)"
  echo "phases hit:"
  for k in $(printf '%s\n' "${!hits[@]}" | sort); do printf '  %-32s %d\n' "$k" "${hits[$k]}"; done
  echo "failures: ${#failures[@]}"
  for f in "${failures[@]}"; do echo "  $f"; done
  echo "deleted files left live: $lost_total"
  if [ ${#recoveries[@]} -gt 0 ]; then
    echo "recovery (start to next clean scan, s): $(printf '%s\n' "${recoveries[@]}" | sort -n | perl -e '
      my @v = map { chomp; $_ } <STDIN>; my $s = 0; $s += $_ for @v;
      printf "min %.1f, median %.1f, max %.1f, mean %.1f", $v[0], $v[int($#v / 2)], $v[-1], $s / @v')"
  fi
  echo "first backup: $first_backup s"
  echo "block bytes received more than once: $resent"
} | tee "$report"
[ ${#failures[@]} -eq 0 ]
