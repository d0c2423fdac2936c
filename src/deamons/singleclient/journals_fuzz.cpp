// Two of the client's journals: the modifications (".mods") and the pending
// paths (".flog"), decoded as the client reads them at start; the third, the
// blocks cache (".bcache"), has its own target beside its package. The first
// byte picks the journal. What a journal gives back is saved and read again
// unchanged.
#include "deamons/singleclient/journals.hpp"
#include "fuzz/fuzz_target.hpp"

namespace ridover::fuzz {
std::vector<std::string> Seeds() {
  std::deque<singleclient::FolderModification> mods = {
      {"/data/repo/a.txt", 1234, singleclient::ModificationDate(TimePoint(std::chrono::seconds(1'700'000'000)))},
      {"/data/repo/caf\xc3\xa9", -1, "07:05 03 Feb 2017"},
  };
  return {
      '\0' + singleclient::EncodeModifications(mods),
      '\0' + singleclient::EncodeModifications({}),
      '\1' + singleclient::EncodePaths({"/data/repo/a.txt", "/data/repo/docs/b", ""}),
      '\1' + std::string("null"),
  };
}

}  // namespace ridover::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ridover;
  if (size == 0) return 0;
  const std::string_view text = fuzz::AsText(data + 1, size - 1);
  switch (data[0] & 1) {
    case 0: {
      auto mods = singleclient::DecodeModifications(text);
      if (!mods) return 0;
      const std::deque<singleclient::FolderModification> list(mods->begin(), mods->end());
      auto back = singleclient::DecodeModifications(singleclient::EncodeModifications(list));
      fuzz::Check(back.has_value() && *back == *mods, "modifications read back unchanged");
      return 0;
    }
    case 1: {
      auto paths = singleclient::DecodePaths(text);
      if (!paths) return 0;
      auto back = singleclient::DecodePaths(singleclient::EncodePaths(*paths));
      fuzz::Check(back.has_value() && *back == *paths, "pending paths read back unchanged");
      return 0;
    }
    default:
      return 0;
  }
}
