#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test, then a short run of every fuzz
# target, then the Debian package and its install test, then the Windows
# builds and their tests.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${RIDOVER_TEST_BUILD_DIR:-build-test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRIDOVER_SANITIZE=ON
cmake --build "$build" -j "$(nproc)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
rc=0
(cd "$build" && ctest --output-on-failure -j "$(nproc)") || rc=$?
if [ "$rc" -ne 0 ]; then
  # The failed checks once more, at the end, where a log cut short still
  # shows them.
  echo "== failed checks"
  grep -hE -A8 ': Failure$|^\[  FAILED  \]|ERROR: AddressSanitizer|runtime error:' \
    "$build/Testing/Temporary/LastTest.log" | tail -n 80 || true
  exit "$rc"
fi

# A few seconds of every fuzz target in their own instrumented build: proves
# that they build, start from their seeds and find nothing at once. The test
# build above already replays each target's seeds and their simple mutations.
RIDOVER_FUZZ_SEED=${RIDOVER_FUZZ_SEED:-1} RIDOVER_FUZZ_BUILD_DIR=${RIDOVER_FUZZ_BUILD_DIR:-build-fuzz-smoke} bash scripts/fuzz.sh "${RIDOVER_FUZZ_SMOKE_SECONDS:-4}"

# The Debian package, built from a Release build of its own (scripts/deb.sh),
# and its install test: install, the agent answering ridoverctl, removal and
# purge. RIDOVER_TEST_DEB=none leaves it out.
case "${RIDOVER_TEST_DEB:-full}" in
  full)
    deb=$(bash scripts/deb.sh build-deb build-deb/package | tail -n 1)
    bash packaging/debian/deb_install_test.sh "$deb" ;;
  none) ;;
  *) echo "test.sh: RIDOVER_TEST_DEB must be full or none" >&2; exit 2 ;;
esac

# The Windows builds and their tests under Wine and qemu-i386
# (scripts/test-windows.sh): the i686 product, every test program under Wine,
# the backup, the locked file and the installer under Wine, the portable core
# under qemu-i386. RIDOVER_TEST_WINDOWS=core runs only the portable core's
# tests (no i686 product, few libraries), =none leaves the Windows builds out.
case "${RIDOVER_TEST_WINDOWS:-full}" in
  core) bash scripts/test-windows.sh --core ;;
  full) bash scripts/test-windows.sh ;;
  none) ;;
  *) echo "test.sh: RIDOVER_TEST_WINDOWS must be core, full or none" >&2; exit 2 ;;
esac
