// The selection tree built from paths given on the command line.
#include <map>
#include <vector>

#include "base/format.hpp"
#include "data/exclusions/exclusion.hpp"
#include "standalone/ridoverctl/ctl.hpp"
#include "utils/fs/names.hpp"

namespace ridover::ridoverctl {

namespace {

// A path a Windows agent takes as absolute: on a drive (C:\ or C:/), or in
// UNC or long-path form (two backslashes first). Such a path is absolute
// whatever this program's own system: the agent may run on Windows.
bool windowsAbsolute(std::string_view p) {
  const bool drive = p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
                     (p[2] == '\\' || p[2] == '/');
  return drive || p.starts_with("\\\\");
}

std::vector<std::string> splitPath(std::string_view rel, bool windows) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < rel.size()) {
    size_t end = rel.find_first_of(windows ? std::string_view("/\\") : std::string_view("/"), start);
    if (end == std::string_view::npos) end = rel.size();
    if (end > start) out.emplace_back(rel.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The elements of `path` below `root`, or nothing when it is not below it.
std::optional<std::vector<std::string>> below(std::string_view root, std::string_view path) {
  if (path == root) return std::vector<std::string>();
  if (root == "/") return path.starts_with('/') ? std::optional(splitPath(path.substr(1), false)) : std::nullopt;
  const bool windows = windowsAbsolute(root);
  auto separator = [windows](char c) { return c == '/' || (windows && c == '\\'); };
  if (!path.starts_with(root) || path.size() <= root.size()) return std::nullopt;
  // A drive root (C:\ as the agent lists it) ends with its separator.
  if (separator(root.back())) return splitPath(path.substr(root.size()), windows);
  if (!separator(path[root.size()])) return std::nullopt;
  return splitPath(path.substr(root.size() + 1), windows);
}

// A folder of the selection being built, by composed name (the form the
// agent compares names in). std::map keeps the names in ascending byte order,
// the order the engine walks siblings in.
struct Node {
  std::map<std::string, Node> children;
  std::string diskName;  // the name as given, for listing the folder
  bool whole = false;
};

// Whether a selection can hold `name` as one of its nodes.
bool nameable(const std::string& name) {
  greylist::GreyList probe("/", false);
  probe.SubTreesRoot = std::make_unique<greylist::GreyList>(name, false);
  return !greylist::Validate(probe);
}

// Lists every entry of a partly selected folder that the selection does not
// name as deselected: the agent keeps backing up an entry it has recorded
// unless the selection lists it without selecting it.
void deselectTheRest(Node& top, const std::string& root, const FolderLister& list) {
  std::vector<std::pair<Node*, std::string>> stack{{&top, root}};
  while (!stack.empty()) {
    auto [node, folder] = stack.back();
    stack.pop_back();
    if (node->whole || node->children.empty()) continue;
    for (auto& [name, child] : node->children) {
      stack.emplace_back(&child, folder == "/" ? "/" + child.diskName : folder + "/" + child.diskName);
    }
    for (const std::string& entry : list(folder)) {
      const std::string composed = exclusions::ComposedName(entry);
      if (node->children.contains(composed) || !nameable(composed)) continue;
      node->children[composed].diskName = entry;
    }
  }
}

}  // namespace

std::string AbsolutePath(std::string_view path, std::string_view workingDirectory) {
  if (windowsAbsolute(path)) return fs::CleanWindowsPath(path);
  if (path.starts_with('/')) return fs::CleanRepositoryPath(path);
  std::string joined(workingDirectory);
  if (windowsAbsolute(workingDirectory)) return fs::CleanWindowsPath(joined + "\\" + std::string(path));
  joined += '/';
  joined += path;
  return fs::CleanRepositoryPath(joined);
}

Result<std::unique_ptr<greylist::GreyList>> BuildSelection(std::string_view root, const std::vector<std::string>& paths,
                                                           const FolderLister& list) {
  if (root.empty()) return Fail(Error::New("the repository has no folder"));
  const std::string cleanRoot = fs::CleanRepositoryPath(root);
  Node top;
  for (const std::string& p : paths) {
    auto elements = below(cleanRoot, fs::CleanRepositoryPath(p));
    if (!elements) return Fail(NewError("%s is not inside the repository folder %s", p, std::string(root)));
    Node* at = &top;
    for (const std::string& e : *elements) {
      if (at->whole) break;
      Node& next = at->children[exclusions::ComposedName(e)];
      if (next.diskName.empty()) next.diskName = e;
      at = &next;
    }
    if (!at->whole) {
      at->whole = true;
      at->children.clear();  // selected whole: what was chosen below it is included anyway
    }
  }

  if (list) deselectTheRest(top, cleanRoot, list);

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
