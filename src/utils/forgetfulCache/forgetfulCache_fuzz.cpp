// The blocks cache file (".bcache"): the count, then one key per line. A
// load keeps at most its capacity, finds every key it took, and what it holds
// stores and loads again the same.
#include "fuzz/fuzz_target.hpp"
#include "utils/forgetfulCache/forgetfulCache.hpp"
#include "utils/fs/filesystem.hpp"

namespace ridover::fuzz {
namespace {

// Small enough that the count limit is met now and then.
constexpr uint64_t kCapacity = 8;

std::string cacheFile(const std::vector<std::string>& keys, uint64_t capacity) {
  forgetfulCache::BasicFCache cache(capacity);
  for (const auto& k : keys) cache.Add(k);
  const std::string path = ScratchDir() + "/seed.bcache";
  if (Error err = cache.Store(path)) Broken("seed cache does not store", err.Message());
  auto bytes = fs::Default().ReadFile(path, 1 << 20);
  if (!bytes) Broken("seed cache does not read", bytes.error().Message());
  return *bytes;
}

}  // namespace

std::vector<std::string> Seeds() {
  return {cacheFile({"k3", "k1", "k2"}, kCapacity), cacheFile({}, kCapacity),
          cacheFile({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}, 100),
          cacheFile({"0123456789abcdef0123456789abcdef", "\xff\x01 with space"}, kCapacity),
          // Found by a campaign: a last line that nothing ends keeps its
          // carriage return, which a key ended by "\r\n" loses.
          std::string("100\n\nq\xd0\x00" "0\r", 10)};
}

}  // namespace ridover::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ridover;
  static const std::string in = fuzz::ScratchDir() + "/in.bcache";
  static const std::string out = fuzz::ScratchDir() + "/out.bcache";
  const std::string_view text = fuzz::AsText(data, size);
  fuzz::WriteScratchFile("in.bcache", text);
  forgetfulCache::BasicFCache cache(fuzz::kCapacity);
  const Error err = cache.Load(in);
  fuzz::Check(cache.Len() <= cache.Capacity(), "a loaded cache stays within its capacity");
  // The keys taken are the lines after the count, in order; a load that
  // failed keeps those before the failure.
  // A line may end in "\r\n"; the last line, when nothing ends it, is taken
  // as it stands.
  std::vector<std::string_view> lines;
  for (size_t start = text.find('\n'); start != std::string_view::npos && start + 1 <= text.size();) {
    const size_t end = text.find('\n', start + 1);
    if (end == std::string_view::npos) {
      if (start + 1 < text.size()) lines.push_back(text.substr(start + 1));
      break;
    }
    std::string_view line = text.substr(start + 1, end - start - 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end;
  }
  // Keys are looked up by bisection: only a sorted file, as Store writes it,
  // promises to find them all (a missed key costs a question to the server).
  bool sorted = true;
  for (size_t i = 1; i < cache.Len() && i < lines.size(); ++i) sorted = sorted && lines[i - 1] <= lines[i];
  if (!err && sorted) {
    for (size_t i = 0; i < cache.Len() && i < lines.size(); ++i) {
      const std::string_view key = lines[i];
      fuzz::Check(cache.Get(key), "a loaded key is found", key);
    }
  }
  cache.Add("fresh key");
  if (Error e = cache.Store(out)) fuzz::Broken("a loaded cache stores", e.Message());
  forgetfulCache::BasicFCache again(fuzz::kCapacity);
  if (Error e = again.Load(out)) fuzz::Broken("a stored cache loads", e.Message());
  fuzz::Check(again.Len() == std::min(cache.Len(), cache.Capacity()), "a stored cache loads with its count");
  return 0;
}
