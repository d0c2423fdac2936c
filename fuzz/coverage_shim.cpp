// GCC instruments for coverage with -fsanitize-coverage=trace-pc (a call to
// __sanitizer_cov_trace_pc in every basic block) and trace-cmp, but not with
// the inline 8-bit counters libFuzzer reads, and libFuzzer itself no longer
// accepts trace-pc (its copy of the hook, weakened at build time, exits). The
// hook here counts each block's return address, hashed, into one table that
// libFuzzer learns of through __sanitizer_cov_8bit_counters_init, so that new
// blocks and new hit counts show up as new features. Two blocks may share a
// slot; with a table this size that costs a little guidance, not soundness.
//
// Nothing here may be instrumented itself: the hook would call itself.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);

namespace {
constexpr unsigned kCounterBits = 18;
alignas(64) uint8_t counters[size_t{1} << kCounterBits];
}  // namespace

#define RIDOVER_UNINSTRUMENTED \
  __attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize_undefined, noinline))

extern "C" {

RIDOVER_UNINSTRUMENTED void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  ++counters[(static_cast<uint64_t>(pc) * 0x9E3779B97F4A7C15ull) >> (64 - kCounterBits)];
}

// GCC's trace-cmp also reports floating-point comparisons, which libFuzzer
// has no hook for; they carry nothing its mutators use.
RIDOVER_UNINSTRUMENTED void __sanitizer_cov_trace_cmpf(float, float) {}
RIDOVER_UNINSTRUMENTED void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"

namespace {
RIDOVER_UNINSTRUMENTED __attribute__((constructor)) void registerCounters() {
  __sanitizer_cov_8bit_counters_init(counters, counters + sizeof counters);
}
}  // namespace
