#!/usr/bin/env bash
# Builds the fuzz targets (GCC coverage hooks + libFuzzer's driver, with
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs every target for
# SECONDS each (default 60), starting from its seed corpus.
#
#   scripts/fuzz.sh [SECONDS]
#
# Environment:
#   RIDOVER_FUZZ_BUILD_DIR  build folder (default build-fuzz)
#   RIDOVER_FUZZ_CORPUS     corpus folder, one subfolder per target, kept
#                           between runs (default <build>/corpus)
#   RIDOVER_FUZZ_TARGETS    names of the targets to run (default: all)
#   RIDOVER_FUZZ_JOBS       targets run at the same time (default 1)
#   RIDOVER_FUZZ_SEED       libFuzzer's random seed (default: a new one per
#                           run); the CI smoke run fixes it so that it repeats
#
# Crash inputs land in <build>/artifacts/<target>/, logs in <build>/logs/.
# Replay one with `<build>/src/.../<target> <file>`. Ends non-zero when any
# target found something.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=${RIDOVER_FUZZ_BUILD_DIR:-build-fuzz}
corpus_root=${RIDOVER_FUZZ_CORPUS:-$build/corpus}
jobs=${RIDOVER_FUZZ_JOBS:-1}

bash scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRIDOVER_FUZZ=ON >/dev/null
cmake --build "$build" --target fuzz -j "$(nproc)"

mapfile -t binaries < <(find "$build/src" -type f -name '*_fuzz' -perm -u+x | sort)
if [ -n "${RIDOVER_FUZZ_TARGETS:-}" ]; then
  wanted=" ${RIDOVER_FUZZ_TARGETS} "
  selected=()
  for b in "${binaries[@]}"; do
    if [[ "$wanted" == *" $(basename "$b") "* ]]; then selected+=("$b"); fi
  done
  binaries=("${selected[@]}")
fi
if [ "${#binaries[@]}" -eq 0 ]; then
  echo "fuzz: no targets" >&2
  exit 1
fi

mkdir -p "$build/logs" "$build/results"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {
  local bin=$1 name corpus artifacts log rc
  name=$(basename "$bin")
  corpus=$corpus_root/$name
  artifacts=$build/artifacts/$name
  log=$build/logs/$name.log
  mkdir -p "$corpus" "$artifacts"
  "$bin" --write-seeds "$corpus" >/dev/null 2>&1
  rc=0
  local seed_flag=()
  [ -z "${RIDOVER_FUZZ_SEED:-}" ] || seed_flag=(-seed="$RIDOVER_FUZZ_SEED")
  "$bin" "${seed_flag[@]}" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1 || rc=$?
  local execs added
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  added=$(sed -n 's/^stat::new_units_added: *//p' "$log" | tail -1)
  if [ "$rc" -eq 0 ]; then
    echo "$name: ${execs:-?} executions, ${added:-?} new inputs, nothing found" >"$build/results/$name"
  else
    echo "$name: FOUND something after ${execs:-?} executions (exit $rc); see $log and $artifacts/" \
      >"$build/results/$name"
    grep -m1 -E "ERROR: |fuzz invariant broken|runtime error" "$log" >>"$build/results/$name" || true
  fi
}

rm -f "$build"/results/*
for bin in "${binaries[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  echo "fuzz: $(basename "$bin") for ${seconds}s"
  run_one "$bin" &
done
wait

passed=0
failed=0
for bin in "${binaries[@]}"; do
  result=$build/results/$(basename "$bin")
  cat "$result"
  if grep -q "FOUND" "$result"; then failed=$((failed + 1)); else passed=$((passed + 1)); fi
done
if [ "$failed" -eq 0 ]; then
  echo "fuzz: $passed targets ran for ${seconds}s each; none found anything"
else
  echo "fuzz: $failed of $((passed + failed)) targets found something"
  exit 1
fi
