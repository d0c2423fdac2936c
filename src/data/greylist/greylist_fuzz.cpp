// The selection file (".glist") and the selection JSON: whatever decodes
// encodes back to the same tree, copies compare equal, and a selection that
// passes validation names only safe path elements below its root.
#include "data/greylist/greylist.hpp"
#include "fuzz/fuzz_target.hpp"

namespace ridover::fuzz {

std::vector<std::string> Seeds() {
  using greylist::GreyList;
  std::vector<std::string> seeds;
  auto root = std::make_unique<GreyList>("/data/repo", false);
  root->SubTreesRoot = std::make_unique<GreyList>("docs", true);
  root->SubTreesRoot->Next = std::make_unique<GreyList>("photos", false);
  root->SubTreesRoot->Next->SubTreesRoot = std::make_unique<GreyList>("2023", true);
  root->SubTreesRoot->Next->SubTreesRoot->Next = std::make_unique<GreyList>("caf\xc3\xa9 \"q\"", true);
  seeds.push_back(greylist::Encode(*root));
  seeds.push_back(greylist::Encode(GreyList("/data/repo", true)));
  seeds.push_back(greylist::Encode(GreyList("C:\\Data", false)));
  greylist::RepositoryGreyList record{"repo-1", std::shared_ptr<const GreyList>(root->Clone()), 42, greylist::kZeroTime};
  seeds.push_back(greylist::Encode(record));
  return seeds;
}

}  // namespace ridover::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ridover;
  const std::string_view text = fuzz::AsText(data, size);
  auto tree = greylist::Decode(text);
  if (tree) {
    const std::string encoded = greylist::Encode(**tree);
    auto back = greylist::Decode(encoded);
    fuzz::Check(back.has_value(), "an encoded selection decodes", encoded);
    // Names that are not UTF-8 are written as U+FFFD, so only a valid
    // selection is expected to come back unchanged.
    const bool valid = !greylist::Validate(**tree);
    if (valid) fuzz::Check(greylist::Equal(back->get(), tree->get()), "a valid selection round-trips", encoded);
    fuzz::Check(greylist::Encode(**back) == encoded, "encoding is stable", encoded);
    auto copy = (*tree)->Clone();
    fuzz::Check(greylist::Equal(copy.get(), tree->get()), "a copy is equal");
    (void)(*tree)->String();
  }
  // Both entry points that take a selection from outside.
  for (const std::optional<std::string_view> root : {std::optional<std::string_view>(),
                                                     std::optional<std::string_view>("/data/repo")}) {
    auto parsed = greylist::ParseSelection(text, root);
    fuzz::Check(!parsed || tree, "a selection that parses also decodes");
    if (!parsed) continue;
    fuzz::Check(!greylist::Validate(**parsed), "a parsed selection is valid");
    if (root) fuzz::Check((*parsed)->Name == *root, "a parsed selection names its root");
    fuzz::Check(!(*parsed)->Next, "a root has no sibling");
  }
  return 0;
}
