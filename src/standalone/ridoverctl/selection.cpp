// The selection tree built from paths given on the command line.
#include <map>
#include <vector>

#include "base/format.hpp"
#include "standalone/ridoverctl/ctl.hpp"
#include "utils/fs/names.hpp"

namespace ridover::ridoverctl {

namespace {

std::vector<std::string> splitPath(std::string_view rel) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    if (end > start) out.emplace_back(rel.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The elements of `path` below `root`, or nothing when it is not below it.
std::optional<std::vector<std::string>> below(std::string_view root, std::string_view path) {
  if (path == root) return std::vector<std::string>();
  if (root == "/") return path.starts_with('/') ? std::optional(splitPath(path.substr(1))) : std::nullopt;
  if (!path.starts_with(root) || path.size() <= root.size() || path[root.size()] != '/') return std::nullopt;
  return splitPath(path.substr(root.size() + 1));
}

// A folder of the selection being built. std::map keeps the names in
// ascending byte order, the order the engine walks siblings in.
struct Node {
  std::map<std::string, Node> children;
  bool whole = false;
};

}  // namespace

std::string AbsolutePath(std::string_view path, std::string_view workingDirectory) {
  if (path.starts_with('/')) return fs::CleanRepositoryPath(path);
  std::string joined(workingDirectory);
  joined += '/';
  joined += path;
  return fs::CleanRepositoryPath(joined);
}

Result<std::unique_ptr<greylist::GreyList>> BuildSelection(std::string_view root,
                                                           const std::vector<std::string>& paths) {
  if (root.empty()) return Fail(Error::New("the repository has no folder"));
  const std::string cleanRoot = fs::CleanRepositoryPath(root);
  Node top;
  for (const std::string& p : paths) {
    auto elements = below(cleanRoot, fs::CleanRepositoryPath(p));
    if (!elements) return Fail(NewError("%s is not inside the repository folder %s", p, std::string(root)));
    Node* at = &top;
    for (const std::string& e : *elements) {
      if (at->whole) break;
      at = &at->children[e];
    }
    if (!at->whole) {
      at->whole = true;
      at->children.clear();  // selected whole: what was chosen below it is included anyway
    }
  }

  // The root keeps the repository's path exactly as the agent stores it: the
  // agent refuses a selection whose root names anything else.
  auto out = std::make_unique<greylist::GreyList>(std::string(root), top.whole);
  std::vector<std::pair<const Node*, greylist::GreyList*>> stack{{&top, out.get()}};
  while (!stack.empty()) {
    auto [node, gl] = stack.back();
    stack.pop_back();
    if (node->whole) continue;
    std::unique_ptr<greylist::GreyList>* link = &gl->SubTreesRoot;
    for (const auto& [name, child] : node->children) {
      *link = std::make_unique<greylist::GreyList>(name, child.whole);
      stack.emplace_back(&child, link->get());
      link = &(*link)->Next;
    }
  }
  if (Error err = greylist::Validate(*out)) return Fail(err);
  return out;
}

}  // namespace ridover::ridoverctl
