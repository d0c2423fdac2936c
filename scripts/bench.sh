#!/usr/bin/env bash
# Builds the benchmarks in an optimised build without sanitizers and runs them
# all (or those named: hash, fs, protocol, data, tree, control, client,
# memory). Each compares the project's code with a bare baseline in the same
# run (memcpy; readdir+fstatat; a plain socket copy; nlohmann's own parse and dump of a
# selection; a plain write and read of the tree file's bytes; for the control
# API, wrk on "/status" with ten repositories beside a trivial route of the same
# server; for the repository client against the reference server on loopback,
# an unchanged re-scan of 100,000 files beside find -printf, and sendBlocks
# over a 1 GiB file whose blocks are known beside cat, plus the initial backup
# of 1,000 and 10,000 small files with the share spent saving the tree; the
# first backup of 10,000 small files with the server's store on tmpfs and the
# agent's state on tmpfs or on disk, beside restic backing the same folder up;
# the paced upload of one large file beside the pacing's ceiling; for memory,
# the real agent's peak resident memory over the first backup of 100,000
# files, through the demo).
# Extra Google Benchmark flags can go in BENCH_FLAGS; CONTROL_SECONDS sets how
# long wrk loads each route (10 by default); RIDOVER_BENCH_BIG=1 adds the
# initial backup of 100,000 files to the client group; RIDOVER_BENCH_PACED_MB
# sets the size of the paced upload (64 MiB by default, 1024 for the full
# measure). The client group installs Debian's restic for its side-by-side
# figure (and goes on without it when it cannot be installed).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DRIDOVER_SANITIZE=OFF -DRIDOVER_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench --target benchmarks -j "$(nproc)"
flags=${BENCH_FLAGS:---benchmark_repetitions=3 --benchmark_report_aggregates_only=true}
groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(hash fs protocol data tree control client memory)

# wrk against a control server with ten repositories: "/status", then the
# trivial route of the same server, each for CONTROL_SECONDS.
control_bench() {
  local seconds=${CONTROL_SECONDS:-10} fifo port_file pid port
  fifo=$(mktemp -u) && mkfifo "$fifo"
  port_file=$(mktemp)
  build-bench/bench/control/control_bench_server < "$fifo" > "$port_file" &
  pid=$!
  exec 3> "$fifo"
  for _ in $(seq 1 100); do grep -q '^port=' "$port_file" && break; sleep 0.1; done
  port=$(sed -n 's/^port=//p' "$port_file")
  if [ -z "$port" ]; then echo "the control bench server did not start" >&2; exec 3>&-; return 1; fi
  local route
  for route in /status /trivial; do
    echo "== GET $route (wrk, 2 threads, 16 connections, ${seconds}s)"
    wrk -t2 -c16 -d"${seconds}s" --latency "http://127.0.0.1:$port$route" | grep -E 'Requests/sec|Latency  |99%'
  done
  exec 3>&-
  wait "$pid"
  rm -f "$fifo" "$port_file"
}
# The real agent (scripts/run.sh, its own build) backs up 100,000 files of
# 4 KiB in 1,000 folders on tmpfs to the reference server, and the demo's
# summary gives the agent's peak resident memory and the time, beside a
# verified restore.
memory_bench() {
  local dir=${RIDOVER_BENCH_TMPFS:-/dev/shm/ridover-client-bench}/memory-source
  if [ ! -f "$dir.complete" ]; then
    rm -rf "$dir"
    python3 - "$dir" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(1000):
    folder = os.path.join(root, "folder-%04d" % d)
    os.makedirs(folder)
    for f in range(100):
        with open(os.path.join(folder, "file-%07d.bin" % (d * 100 + f)), "wb") as out:
            out.write(os.urandom(4096))
PY
    touch "$dir.complete"
  fi
  echo "== the real agent, first backup of 100,000 files of 4 KiB (scripts/run.sh)"
  bash scripts/run.sh --source "$dir" --exit | sed -n '/== Summary/,$p'
}
for g in "${groups[@]}"; do
  case $g in
    hash) build-bench/bench/hash/hash_bench $flags ;;
    fs) build-bench/bench/fs/fs_bench $flags ;;
    protocol) build-bench/bench/protocol/bench_protocol $flags ;;
    data) build-bench/bench/data/data_bench $flags ;;
    tree) build-bench/bench/tree/tree_bench $flags ;;
    control) control_bench ;;
    client)
      if ! command -v restic > /dev/null 2>&1; then
        apt-get -o DPkg::Lock::Timeout=600 install -y restic > /dev/null ||
          echo "restic could not be installed: the first backup runs without it" >&2
      fi
      build-bench/bench/client/client_bench $flags ;;
    memory) memory_bench ;;
    *) echo "unknown benchmark group: $g" >&2; exit 2 ;;
  esac
done
