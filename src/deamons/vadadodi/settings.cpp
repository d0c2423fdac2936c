#include "deamons/vadadodi/settings.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/fatal.hpp"
#include "base/format.hpp"
#include "conf/bounded_json.hpp"
#include "conf/config.hpp"
#include "conf/state_file.hpp"
#include "log/log.hpp"

namespace ridover::vadadodi {

conf::Shared<std::shared_ptr<FilesConfig>> filesConfig{std::make_shared<FilesConfig>()};

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The settings file is three levels deep; anything far deeper is not ours.
constexpr size_t kSettingsDepth = 64;
constexpr const char* kInitMarker = ".init";
// The longest single folder name the file system takes. A longer user name is
// saved fine but its folder can never be made, and at the next start that
// ends the process every time.
constexpr size_t kMaxFolderName = NAME_MAX;

Error sysError(std::string_view op, const std::string& path, int err) {
  return NewError("%s %s: %s", op, path, std::strerror(err));
}

std::string joinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::string settingsFile() { return joinPath(conf::baseConfigPath.Get(), conf::kConfigFileName); }

Result<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(sysError("open", path, errno));
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(sysError("read", path, err));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// Decoding that skips a member of the wrong type and remembers the first
// problem, so one bad member does not cost the rest of the settings.
class Decoder {
 public:
  void text(const json& obj, const char* key, std::string_view where, std::string& out) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    if (it->is_string()) {
      out = it->get<std::string>();
    } else {
      note(where, key, "a string", *it);
    }
  }
  void flag(const json& obj, const char* key, bool& out) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    if (it->is_boolean()) {
      out = it->get<bool>();
    } else {
      note("", key, "a boolean", *it);
    }
  }
  // The object under `key`, or null when it is missing, null or of another type.
  const json* object(const json& obj, const char* key, std::string_view where) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    if (!it->is_object()) {
      note(where, key, "an object", *it);
      return nullptr;
    }
    return &*it;
  }
  void note(std::string_view where, std::string_view key, std::string_view want, const json& got) {
    if (first_) return;
    first_ = NewError("%s%s: expected %s, found %s", where, key, want, got.type_name());
  }
  Error first() const { return first_; }

 private:
  Error first_;
};

Error copyFile(const std::string& source, const std::string& target) {
  // The source is opened first so that a file which cannot be read never
  // truncates the copy already in the settings folder.
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    const Error err = sysError("open", source, errno);
    log::Errorf("Couldn't open the source file %s: %v", source, err);
    return err;
  }
  // The copied files include the stored configuration and the private key.
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    const Error err = sysError("open", target, errno);
    log::Errorf("Couldn't open the destination file %s: %v", target, err);
    ::close(in);
    return err;
  }
  Error err;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      err = sysError("read", source, errno);
      break;
    }
    ssize_t done = 0;
    while (done < n) {
      const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = sysError("write", target, errno);
        break;
      }
      done += w;
    }
    if (err) break;
  }
  if (err) log::Errorf("Couldn't copy the content for %s: %v", source, err);
  ::close(in);
  if (::close(out) != 0 && !err) {
    err = sysError("close", target, errno);
    log::Errorf("Couldn't copy the content for %s: %v", source, err);
  }
  return err;
}

// Names in a folder in ascending byte order; nothing when it cannot be listed.
std::vector<std::string> sortedNames(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Error checkUserName(std::string_view username) {
  if (username.empty()) return Error::New("The user name is empty");
  if (username == "." || username == "..") return NewError("The user name %q is not a folder name", username);
  if (username.find('\0') != std::string_view::npos) return Error::New("The user name holds a NUL character");
  if (username.find_first_of("/\\") != std::string_view::npos) {
    return NewError("The user name %q holds a path separator", username);
  }
  if (username.size() > kMaxFolderName) {
    return NewError("The user name is longer than %d bytes", kMaxFolderName);
  }
  try {
    (void)json(username).dump();
  } catch (const json::exception&) {
    return Error::New("The user name is not valid UTF-8");
  }
  return {};
}

std::string userFolder(const std::string& username) { return joinPath(conf::baseConfigPath.Get(), username); }

Result<bool> pathExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(sysError("stat", path, errno));
}

Error mkdirAll(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return NewError("mkdir %s: not a directory", path);
  }
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos < path.size() && path[pos] != '/') continue;
    if (path[pos - 1] == '/') continue;  // repeated separators
    const std::string prefix = path.substr(0, pos);
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    const int err = errno;
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) return NewError("mkdir %s: not a directory", prefix);
    return sysError("mkdir", prefix, err);
  }
  return {};
}

Result<std::string> FilesConfig::toJSON() const {
  ordered_json repos = ordered_json::object();
  for (const auto& [id, r] : Repos) {  // std::map: ascending id order
    repos[id] = ordered_json{{"Id", r.Id}, {"Name", r.Name}, {"Path", r.Path}, {"Status", r.Status}};
  }
  ordered_json doc = ordered_json::object();
  doc["username"] = Username;
  doc["user"] = ordered_json{{"serverIp", User.LoginServerIp}, {"serverPort", User.LoginServerPort}};
  doc["repositories"] = std::move(repos);
  doc["first"] = FirstStart;
  try {
    return doc.dump();
  } catch (const json::exception& e) {
    return Fail(Error::New(e.what()));
  }
}

void FilesConfig::save() {
  auto text = toJSON();
  if (!text) Fatal("Could not marshal config file.");
  if (Error err = conf::WriteStateFile(settingsFile(), *text, 0600)) Fatal("Could not save config file.");
}

Error FilesConfig::setUser(const std::string& username, const std::string& serverIp, const std::string& serverPort) {
  if (Error err = checkUserName(username)) return err;
  std::lock_guard<std::mutex> g(lock);
  Username = username;
  User.LoginServerIp = serverIp;
  User.LoginServerPort = serverPort;
  save();
  const std::string folder = userFolder(username);
  conf::configPath.Set(folder);
  auto exists = pathExists(folder);
  if (!exists || !*exists) {
    if (Error err = mkdirAll(folder, 0700)) Fatal(Format("Unrecoverable %v", err));
  }
  return {};
}

void FilesConfig::addRepo(const std::string& id, const std::string& name, const std::string& path,
                          const std::string& status) {
  std::lock_guard<std::mutex> g(lock);
  Repos[id] = ConfigRepository{id, name, path, status};
  save();
}

bool FilesConfig::setRepoStatus(const std::string& id, const std::string& status) {
  std::lock_guard<std::mutex> g(lock);
  const auto it = Repos.find(id);
  if (it == Repos.end()) return false;
  it->second.Status = status;
  save();
  return true;
}

std::vector<ConfigRepository> FilesConfig::getRepositories() const {
  std::lock_guard<std::mutex> g(lock);
  std::vector<ConfigRepository> out;
  out.reserve(Repos.size());
  for (const auto& [id, r] : Repos) out.push_back(r);
  return out;
}

std::string FilesConfig::getUsername() const {
  std::lock_guard<std::mutex> g(lock);
  return Username;
}

Error decodeFilesConfig(std::string_view text, FilesConfig& out) {
  auto doc = conf::ParseJSON(text, kSettingsDepth);
  if (!doc) return doc.error();
  Decoder d;
  if (!doc->is_object()) {
    d.note("", "settings", "an object", *doc);
    return d.first();
  }
  d.text(*doc, "username", "", out.Username);
  if (const json* user = d.object(*doc, "user", "")) {
    d.text(*user, "serverIp", "user.", out.User.LoginServerIp);
    d.text(*user, "serverPort", "user.", out.User.LoginServerPort);
  }
  if (const json* repos = d.object(*doc, "repositories", "")) {
    for (const auto& [id, value] : repos->items()) {
      // An entry without data would start a repository with no root folder.
      if (value.is_null()) continue;
      if (!value.is_object()) {
        d.note("repositories.", id, "an object", value);
        continue;
      }
      ConfigRepository r;
      const std::string inner = "repositories." + id + ".";
      d.text(value, "Id", inner, r.Id);
      d.text(value, "Name", inner, r.Name);
      d.text(value, "Path", inner, r.Path);
      d.text(value, "Status", inner, r.Status);
      out.Repos[id] = std::move(r);
    }
  }
  d.flag(*doc, "first", out.FirstStart);
  return d.first();
}

std::shared_ptr<FilesConfig> loadFilesConfig() {
  auto fc = std::make_shared<FilesConfig>();
  const std::string base = conf::baseConfigPath.Get();
  auto bytes = readWholeFile(settingsFile());
  if (!bytes) {
    log::Technical("Using empty config. Unable to open stored one: %v", bytes.error());
  } else {
    conf::ConfigHash.Set(conf::MD5String(*bytes));
    if (Error err = decodeFilesConfig(*bytes, *fc)) {
      log::Errorf("Using empty config. Error unmarshalling the stored one: %v", err);
    }
  }
  // A name that would lead out of the settings folder is not used as a folder;
  // the agent starts as if nobody had logged in.
  if (!fc->Username.empty()) {
    if (Error err = checkUserName(fc->Username)) {
      log::Errorf("Ignoring the stored user name: %v", err);
      fc->Username.clear();
    }
  }
  if (!fc->Username.empty()) {
    const std::string folder = userFolder(fc->Username);
    conf::configPath.Set(folder);
    auto exists = pathExists(folder);
    if (!exists || !*exists) {
      if (Error err = mkdirAll(folder, 0700)) Fatal(Format("Unrecoverable %v", err));
    }
  }
  auto marker = pathExists(joinPath(base, kInitMarker));
  if (!marker || !*marker) fc->FirstStart = true;
  return fc;
}

bool CopyDirectory(const std::string& srcIn, const std::string& dest) {
  // Without trailing separators every entry's path below `src` starts with
  // "/", so cutting `src` off leaves a path that joins cleanly onto `dest`.
  std::string src = srcIn;
  while (src.size() > 1 && src.back() == '/') src.pop_back();
  const std::string base = src == "/" ? std::string() : src;

  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) {
    log::Errorf("Error walking the config directory: %v", sysError("lstat", src, errno));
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
    if (!rel.empty() && ::lstat(source.c_str(), &st) != 0) continue;  // vanished meanwhile
    if (S_ISDIR(st.st_mode)) {
      (void)::mkdir(target.c_str(), st.st_mode & 0777);
      std::vector<std::string> names = sortedNames(source);
      for (auto it = names.rbegin(); it != names.rend(); ++it) pending.push_back(rel + "/" + *it);
      continue;
    }
    if (Error err = copyFile(source, target)) {
      log::Errorf("Error walking the config directory: %v", err);
      return false;
    }
  }
  return true;
}

}  // namespace ridover::vadadodi
