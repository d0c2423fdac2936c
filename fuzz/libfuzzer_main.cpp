// The campaign driver: libFuzzer's own, plus "--write-seeds DIR", which
// writes the target's seed corpus so that scripts/fuzz.sh can start from it.
#include <filesystem>
#include <fstream>
#include <string_view>

#include "fuzz/fuzz_target.hpp"

namespace fuzzer {
using UserCallback = int (*)(const uint8_t* data, size_t size);
int FuzzerDriver(int* argc, char*** argv, UserCallback callback);
}  // namespace fuzzer

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--write-seeds") {
    namespace stdfs = std::filesystem;
    stdfs::create_directories(argv[2]);
    const auto seeds = ridover::fuzz::Seeds();
    for (size_t i = 0; i < seeds.size(); ++i) {
      std::ofstream out(stdfs::path(argv[2]) / ("seed-" + std::to_string(i)), std::ios::binary | std::ios::trunc);
      out.write(seeds[i].data(), static_cast<std::streamsize>(seeds[i].size()));
      if (!out) return 1;
    }
    std::fprintf(stderr, "%zu seeds written to %s\n", seeds.size(), argv[2]);
    return 0;
  }
  return fuzzer::FuzzerDriver(&argc, &argv, LLVMFuzzerTestOneInput);
}
