#!/usr/bin/env bash
# Builds the benchmarks in an optimised build without sanitizers and runs them
# all (or those named: hash, fs, protocol, data, tree). Each compares the
# project's code with a bare baseline in the same run (memcpy; readdir+fstatat;
# a plain socket copy; nlohmann's own parse and dump of a selection; a plain
# write and read of the tree file's bytes). Extra Google
# Benchmark flags can go in BENCH_FLAGS.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DRIDOVER_SANITIZE=OFF -DRIDOVER_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench --target benchmarks -j "$(nproc)"
flags=${BENCH_FLAGS:---benchmark_repetitions=3 --benchmark_report_aggregates_only=true}
groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(hash fs protocol data tree)
for g in "${groups[@]}"; do
  case $g in
    hash) build-bench/bench/hash/hash_bench $flags ;;
    fs) build-bench/bench/fs/fs_bench $flags ;;
    protocol) build-bench/bench/protocol/bench_protocol $flags ;;
    data) build-bench/bench/data/data_bench $flags ;;
    tree) build-bench/bench/tree/tree_bench $flags ;;
    *) echo "unknown benchmark group: $g" >&2; exit 2 ;;
  esac
done
