// The Windows path texts kept as portable logic: the long-path mapping never
// fails and always gives a prefixed path of backslashes, and both cleaning
// rules are idempotent.
#include "fuzz/fuzz_target.hpp"
#include "utils/fs/names.hpp"

namespace ridover::fuzz {

// Starting inputs: each sample path, its Windows clean form and its long-path form, so that
// cleaned and mapped outputs are fuzzed as inputs too.
std::vector<std::string> Seeds() {
  std::vector<std::string> seeds;
  for (const char* p : {"C:/Data//x/../y/", "\\\\srv\\share\\dir", "//srv/share", "\\\\?\\C:\\long", "a/../C:/x",
                        "/srv//x/../y/", "C:", "..\\..", ""}) {
    seeds.emplace_back(p);
    seeds.push_back(fs::CleanWindowsPath(p));
    seeds.push_back(fs::getMappedName(p));
  }
  return seeds;
}

}  // namespace ridover::fuzz

// Checks properties that must hold on any byte input. The long-path mapping keeps the input with
// slashes turned and adds only the four-character prefix. The volume is a prefix of the input.
// Both cleaning rules reach a fixed point.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ridover;
  const std::string_view in = fuzz::AsText(data, size);

  const std::string mapped = fs::getMappedName(in);
  fuzz::Check(mapped.find('/') == std::string::npos, "a mapped name has no slash", mapped);
  fuzz::Check(mapped.starts_with("\\\\"), "a mapped name is prefixed or UNC", mapped);
  std::string converted(in);
  for (char& ch : converted) {
    if (ch == '/') ch = '\\';
  }
  fuzz::Check(mapped.ends_with(converted), "mapping only converts slashes and prefixes", mapped);
  // The size equals the input's for an input that starts with two backslashes, and is four more
  // otherwise.
  fuzz::Check(mapped.size() == converted.size() || mapped.size() == converted.size() + 4,
              "mapping adds at most the prefix", mapped);

  // This also holds when the volume is empty, since every text starts with the empty text.
  const std::string_view volume = fs::VolumeName(in);
  fuzz::Check(in.starts_with(volume), "a volume name is the front of the path");

  const std::string win = fs::CleanWindowsPath(in);
  fuzz::Check(win.find('/') == std::string::npos, "a clean Windows path has no slash", win);
  fuzz::Check(fs::CleanWindowsPath(win) == win, "Windows cleaning is idempotent", win);

  const std::string posix = fs::CleanPosixPath(in);
  fuzz::Check(fs::CleanPosixPath(posix) == posix, "POSIX cleaning is idempotent", posix);
  return 0;
}
