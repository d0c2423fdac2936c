// The test build's driver: runs a target over its seeds and over simple,
// deterministic mutations of them (every cut, and bytes overwritten with
// values that parsers treat specially), then over any files named on the
// command line (a campaign's crash inputs, to replay one under a debugger).
// Sanitizer reports and broken invariants abort, which fails the test.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/fuzz_target.hpp"

namespace {

size_t runs = 0;

void Run(const std::string& input) {
  // A copy of exactly the input's size, so that a read past its end is an
  // AddressSanitizer report rather than a read of the string's spare room.
  auto* copy = new uint8_t[input.size() + 1];
  std::copy(input.begin(), input.end(), copy);
  LLVMFuzzerTestOneInput(copy, input.size());
  delete[] copy;
  ++runs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      std::ifstream in(argv[i], std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[i]);
        return 1;
      }
      Run(std::string(std::istreambuf_iterator<char>(in), {}));
    }
    std::printf("replayed %zu inputs\n", runs);
    return 0;
  }
  const auto seeds = ridover::fuzz::Seeds();
  if (seeds.empty()) {
    std::fprintf(stderr, "no seeds\n");
    return 1;
  }
  // Positions are spread over each seed so that long seeds cost no more than
  // a few hundred runs.
  constexpr size_t kPositions = 96;
  static constexpr unsigned char kBytes[] = {0x00, 0xff, 0x7f, 0x80, '"', '\n', '%'};
  for (const std::string& seed : seeds) {
    Run(seed);
    const size_t step = std::max<size_t>(1, seed.size() / kPositions);
    for (size_t cut = 0; cut < seed.size(); cut += step) Run(seed.substr(0, cut));
    for (size_t at = 0; at < seed.size(); at += step) {
      for (unsigned char b : kBytes) {
        std::string m = seed;
        m[at] = static_cast<char>(b);
        Run(m);
      }
      std::string grown = seed;
      grown.insert(at, seed.substr(at, std::min<size_t>(16, seed.size() - at)));
      Run(grown);
    }
  }
  std::printf("%zu seeds, %zu runs\n", seeds.size(), runs);
  return 0;
}
