/*
 * A process-wide multiset of snapshot roots behind one mutex: each add inserts a copy and each
 * remove erases one, so a root added twice counts until removed twice, and removing an absent root
 * does nothing.
 */
#include "utils/fs/snapshot_roots.hpp"

#include <mutex>
#include <set>

namespace ridover::fs {
namespace {

std::mutex mu;
std::multiset<std::string>& roots() {
  static std::multiset<std::string> r;
  return r;
}

}  // namespace

void AddSnapshotRoot(const std::string& root) {
  std::lock_guard lock(mu);
  roots().insert(root);
}

void RemoveSnapshotRoot(const std::string& root) {
  std::lock_guard lock(mu);
  auto it = roots().find(root);
  if (it != roots().end()) roots().erase(it);
}

bool UnderSnapshotRoot(std::string_view path) {
  std::lock_guard lock(mu);
  for (const std::string& r : roots()) {
    if (path.size() < r.size() || path.substr(0, r.size()) != r) continue;
    // The match must end at a separator, so root "/a" does not cover "/ab"; a root ending in '/'
    // supplies that separator itself.
    if (path.size() == r.size() || path[r.size()] == '/' || r.back() == '/') return true;
  }
  return false;
}

}  // namespace ridover::fs
