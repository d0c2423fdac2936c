#pragma once
// What every fuzz target (a *_fuzz.cpp beside its package) provides, and the
// small helpers they share. A target is built twice: against libFuzzer's
// driver for a campaign (RIDOVER_FUZZ=ON), and in the ordinary test build
// against a replay driver that runs its seeds and their simple mutations as a
// test.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace ridover::fuzz {

// Valid inputs made with the package's own encoders: the seed corpus.
std::vector<std::string> Seeds();

// A broken invariant is a finding: say which and abort, so that the driver
// keeps the input as a crash.
[[noreturn]] inline void Broken(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz invariant broken: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}
inline void Check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) Broken(what, detail);
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A folder of this process's own for targets whose parser reads a file by
// name; made on first use, on a memory file system where there is one.
const std::string& ScratchDir();

// Writes `bytes` to `name` in ScratchDir() and returns the full path.
std::string WriteScratchFile(const std::string& name, std::string_view bytes);

}  // namespace ridover::fuzz
