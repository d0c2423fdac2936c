// The lexical path rules the engine composes paths with. The input is two
// texts separated by the first NUL: a path, and a name to step into.
#include "fuzz/fuzz_target.hpp"
#include "utils/fakedir/path.hpp"

namespace ridover::fuzz {

// Each pair gives two seeds. The first is the pair itself, split by a NUL. The second is the
// cursor's value after stepping into the name, with that value's parent as the name, so the corpus
// also starts from already-cleaned paths. For "/srv/data" and "docs" the second seed is
// "/srv/data/docs", NUL, "/srv/data".
std::vector<std::string> Seeds() {
  std::vector<std::string> seeds;
  for (const auto& [path, name] : std::vector<std::pair<std::string, std::string>>{
           {"/srv/data", "docs"},
           {"C:\\Data", "sub/../x"},
           {"a//b/./c/..", ".."},
           {"../../x", "y/"},
           {"/", "../.."},
           {"", "."},
       }) {
    fakedir::Path p(path);
    p.Down(name);
    seeds.push_back(path + std::string(1, '\0') + name);
    seeds.push_back(p.Val() + std::string(1, '\0') + fakedir::Parent(p.Val()));
  }
  return seeds;
}

}  // namespace ridover::fuzz

namespace {

// What a cleaned path looks like.
void CheckClean(std::string_view in, const std::string& c) {
  using ridover::fuzz::Check;
  Check(!c.empty(), "a clean path is never empty", in);
  Check(c.find("//") == std::string::npos, "a clean path has no empty element", c);
  Check(c == "/" || c.back() != '/', "a clean path has no trailing slash", c);
  Check((c.front() == '/') == (!in.empty() && in.front() == '/'), "cleaning keeps a path rooted or relative", c);
  // Walks the elements of the clean text. A relative path may open with a run of ".." elements,
  // and `climbing` ends at the first other element, so "../../a" passes while "a/.." or any ".."
  // in a rooted path fails.
  size_t i = c.front() == '/' ? 1 : 0;
  bool climbing = c.front() != '/';
  while (i < c.size()) {
    size_t end = c.find('/', i);
    if (end == std::string::npos) end = c.size();
    const std::string_view elem = std::string_view(c).substr(i, end - i);
    // A lone "." is the clean form of an empty result and the only place "." may appear.
    Check(elem != "." || c == ".", "a clean path has no \".\" element", c);
    if (elem == "..") {
      Check(climbing, "\"..\" only leads a relative path", c);
    } else {
      climbing = false;
    }
    i = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ridover;
  const std::string_view text = fuzz::AsText(data, size);
  // Without a NUL, substr(0, npos) takes the whole input as the path and the name stays empty.
  const size_t nul = text.find('\0');
  const std::string_view path = text.substr(0, nul);
  const std::string_view name = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);

  const std::string c = fakedir::Clean(path);
  CheckClean(path, c);
  fuzz::Check(fakedir::Clean(c) == c, "cleaning is idempotent", c);

  const std::string parent = fakedir::Parent(path);
  fuzz::Check(fakedir::Clean(parent) == parent, "a parent is clean", parent);

  const std::string joined = fakedir::Join({path, name});
  if (path.empty() && name.empty()) {
    fuzz::Check(joined.empty(), "only empty parts join to nothing");
  } else {
    // Builds the expected join the way Join does: an empty part adds no slash.
    const std::string both =
        path.empty() ? std::string(name) : name.empty() ? std::string(path) : std::string(path) + "/" + std::string(name);
    fuzz::Check(joined == fakedir::Clean(both), "a join is the clean of the parts with a slash", joined);
  }

  // The walk's cursor: down and back up lands on the clean parent of where it
  // went down.
  fakedir::Path cursor{std::string(path)};
  // Down then Up must equal the parent of the descended value, even when the name held "..", "/"
  // or was empty.
  cursor.Down(name);
  const std::string down = cursor.Val();
  cursor.Up();
  fuzz::Check(cursor.Val() == fakedir::Parent(down), "up is the parent", cursor.Val());
  return 0;
}
