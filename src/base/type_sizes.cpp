// The agent keeps every time and file size in 64 bits. On the 32-bit targets
// (the i686 Windows product, the i386 Linux test build) long and size_t are
// 4 bytes; the types below must not follow them, or dates after 2038 and
// files above 2 GiB break. A build that gets one wrong stops here.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <ios>
#include <limits>

#include "base/clock.hpp"

namespace ridover {
namespace {

static_assert(sizeof(std::time_t) == 8, "time_t must be 64-bit (calendar times after 2038)");
static_assert(std::numeric_limits<TimePoint::rep>::digits >= 63, "TimePoint must count in 64 bits");
static_assert(std::numeric_limits<Duration::rep>::digits >= 63, "Duration must count in 64 bits");
static_assert(sizeof(std::streamoff) == 8, "stream offsets must reach beyond 2 GiB");
static_assert(sizeof(std::uintmax_t) == 8, "std::filesystem sizes must be 64-bit");
static_assert(std::numeric_limits<std::filesystem::file_time_type::rep>::digits >= 63,
              "file times must count in 64 bits");
static_assert(sizeof(int64_t) == 8 && sizeof(uint64_t) == 8);
#if defined(__i386__)
// The 32-bit builds really are 32-bit: the checks above are not vacuous there.
static_assert(sizeof(size_t) == 4 && sizeof(long) == 4 && sizeof(void*) == 4);
#endif

}  // namespace
}  // namespace ridover
