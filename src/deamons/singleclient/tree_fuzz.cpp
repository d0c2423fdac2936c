// The tree file (".tree.gob"): whatever decodes encodes back to the same
// bytes, in one piece or in many, and decodes again.
#include "deamons/singleclient/tree.hpp"
#include "fuzz/fuzz_target.hpp"

namespace ridover::fuzz {

// Seeds for the fuzzer: a root with two children, one of them a folder with a child of its own,
// times before the epoch and with offsets east and west of UTC, plus a bare root and a root with
// an empty name.
std::vector<std::string> Seeds() {
  using singleclient::Tree;
  using namespace std::chrono;
  // A time with a nonzero nanosecond part, so the seed's time records carry both of their numeric
  // fields.
  const TimePoint t(seconds(1'700'000'000) + nanoseconds(123'456'789));
  auto root = std::make_unique<Tree>("/data/repo", singleclient::TreeTime(t, 3600));
  root->Recurse = true;
  root->ReadFolder = true;
  auto a = std::make_unique<Tree>("a.txt", singleclient::TreeTime(t - hours(24), -25200));
  auto b = std::make_unique<Tree>("docs", singleclient::TreeTime(TimePoint(seconds(-1))));
  b->Recurse = true;
  b->SubTreesRoot = std::make_unique<Tree>("caf\xc3\xa9", singleclient::TreeTime());
  a->Next = std::move(b);
  root->SubTreesRoot = std::move(a);
  return {singleclient::EncodeTree(*root), singleclient::EncodeTree(Tree("r")),
          singleclient::EncodeTree(Tree("", singleclient::TreeTime(t, 0)))};
}

}  // namespace ridover::fuzz

// Any input is either refused with an error that wraps errBadTreeFile, or its encoding is the same
// whole and in pieces, decodes again, and encodes back to the same bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ridover;
  auto tree = singleclient::DecodeTree(fuzz::AsText(data, size));
  if (!tree) {
    fuzz::Check(Is(tree.error(), singleclient::errBadTreeFile), "a refused tree file says so",
                tree.error().Message());
    return 0;
  }
  const std::string encoded = singleclient::EncodeTree(**tree);
  std::string pieces;
  // A chunk of 7 bytes makes the encoder hand out many small pieces, so splits inside items are
  // exercised.
  const Error err = singleclient::EncodeTree(
      **tree,
      [&](std::string_view piece) {
        pieces.append(piece);
        return Error();
      },
      7);
  fuzz::Check(!err && pieces == encoded, "the encoding is the same in pieces");
  auto back = singleclient::DecodeTree(encoded);
  if (!back) fuzz::Broken("an encoded tree decodes", back.error().Message());
  fuzz::Check(singleclient::EncodeTree(**back) == encoded, "an encoded tree decodes to the same tree");
  (*tree)->invalidateTree();
  return 0;
}
