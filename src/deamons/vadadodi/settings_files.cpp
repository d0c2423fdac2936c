#include "deamons/vadadodi/settings_files.hpp"

#include "base/format.hpp"
#include "conf/agent_context.hpp"
#include "log/log.hpp"

namespace ridover::vadadodi {

std::string joinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::string settingsFile() { return joinPath(conf::Agent().baseConfigPath.Get(), conf::kConfigFileName); }

std::string userFolder(const std::string& username) { return joinPath(conf::Agent().baseConfigPath.Get(), username); }

Result<bool> pathExists(const std::string& path, fs::FileSystem& files) {
  auto st = files.Stat(path);
  if (st) return true;
  if (Is(st.error(), fs::Errno(ENOENT))) return false;
  return Fail(NewError("stat %s: %v", path, st.error()));
}

Error mkdirAll(const std::string& path, unsigned mode, fs::FileSystem& files) { return files.MkdirAll(path, mode); }

bool CopyDirectory(const std::string& srcIn, const std::string& dest, fs::FileSystem& files) {
  // Without trailing separators every entry's path below `src` starts with
  // "/", so cutting `src` off leaves a path that joins cleanly onto `dest`.
  std::string src = srcIn;
  while (src.size() > 1 && src.back() == '/') src.pop_back();
  const std::string base = src == "/" ? std::string() : src;

  auto top = files.Lstat(src);
  if (!top) {
    log::Errorf("Error walking the config directory: %v", NewError("lstat %s: %v", src, top.error()));
    return false;
  }
  // Paths relative to `src`, "" for `src` itself; an explicit stack, because
  // the tree may be arbitrarily deep. Children are pushed in reverse so that
  // they come off in ascending order, each folder before its contents.
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string rel = std::move(pending.back());
    pending.pop_back();
    const std::string source = rel.empty() ? src : base + rel;
    const std::string target = dest + rel;
    fs::FileStat st;
    if (rel.empty()) {
      st = *top;
    } else if (auto s = files.Lstat(source)) {
      st = *s;
    } else {
      continue;  // vanished meanwhile
    }
    if (st.IsDir()) {
      // The settings folder holds keys and tokens: its folders are never
      // open to others, whatever the old folder's bits were.
      (void)files.Mkdir(target, 0700);
      // A folder that cannot be listed is skipped without error.
      auto entries = files.ReadDir(source);
      if (!entries) continue;
      for (auto it = entries->rbegin(); it != entries->rend(); ++it) pending.push_back(rel + "/" + it->Name);
      continue;
    }
    // The copied files include the stored configuration and the private key.
    fs::CopyStep step = fs::CopyStep::kSource;
    if (Error err = files.CopyFile(source, target, 0600, &step)) {
      switch (step) {
        case fs::CopyStep::kSource: log::Errorf("Couldn't open the source file %s: %v", source, err); break;
        case fs::CopyStep::kDestination: log::Errorf("Couldn't open the destination file %s: %v", target, err); break;
        case fs::CopyStep::kContent: log::Errorf("Couldn't copy the content for %s: %v", source, err); break;
      }
      log::Errorf("Error walking the config directory: %v", err);
      return false;
    }
  }
  return true;
}

}  // namespace ridover::vadadodi
