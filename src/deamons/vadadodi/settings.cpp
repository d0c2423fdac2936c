#include "deamons/vadadodi/settings.hpp"

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "base/fatal.hpp"
#include "base/format.hpp"
#include "conf/bounded_json.hpp"
#include "conf/config.hpp"
#include "log/log.hpp"

namespace ridover::vadadodi {

std::shared_ptr<FilesConfig> currentFilesConfig() {
  return conf::Agent().settings.GetOrMake([] { return std::make_shared<FilesConfig>(); });
}

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The settings file is three levels deep; anything far deeper is not ours.
constexpr size_t kSettingsDepth = 64;
constexpr const char* kInitMarker = ".init";
// The longest single folder name the file system takes. A longer user name is
// saved fine but its folder can never be made, and at the next start that
// ends the process every time. 255 on the file systems the agent meets
// (ext4, XFS, NTFS, ReFS); Windows has no NAME_MAX to ask.
constexpr size_t kMaxFolderName = 255;

constexpr const char* kReservedNames[] = {conf::kConfigFileName, kInitMarker};

// The check toJSON makes, made before a change so that a text the file cannot
// hold never enters the record.
bool encodable(std::initializer_list<const std::string*> texts) {
  try {
    for (const std::string* t : texts) (void)json(*t).dump();
  } catch (const json::exception&) {
    return false;
  }
  return true;
}

// A temporary that holds a whole settings object may stand in for a missing
// file.
bool wholeSettings(std::string_view text) {
  auto doc = conf::ParseJSON(text, kSettingsDepth);
  return doc && doc->is_object();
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
  for (const char* reserved : kReservedNames) {
    if (EqualFoldASCII(username, reserved)) {
      return NewError("The user name %q is the name of a settings file", username);
    }
  }
  try {
    (void)json(username).dump();
  } catch (const json::exception&) {
    return Error::New("The user name is not valid UTF-8");
  }
  return {};
}

Error checkUserFolder(const std::string& username, fs::FileSystem& files) {
  if (Error err = checkUserName(username)) return err;
  // The name of a file the settings folder holds (a bootstrap key, a
  // temporary) would make the user folder that file: every later read of the
  // user's credentials would fail. A link would lead elsewhere.
  auto st = files.Lstat(userFolder(username));
  if (!st) {
    if (Is(st.error(), fs::Errno(ENOENT))) return {};
    return NewError("The user folder of %q cannot be examined: %v", username, st.error());
  }
  if (st->IsSymlink() || !st->IsDir()) {
    return NewError("The user name %q is the name of another entry of the settings folder", username);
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
  if (Error err = files_->WriteStateFile(settingsFile(), *text, {0600, fs::ReplaceOrder::kRenameOnly})) {
    Fatal("Could not save config file.");
  }
}

Error FilesConfig::setUser(const std::string& username, const std::string& serverIp, const std::string& serverPort) {
  if (Error err = checkUserFolder(username, *files_)) return err;
  std::lock_guard<std::mutex> g(lock);
  if (!encodable({&serverIp, &serverPort})) Fatal("Could not marshal config file.");
  Username = username;
  User.LoginServerIp = serverIp;
  User.LoginServerPort = serverPort;
  save();
  const std::string folder = userFolder(username);
  conf::Agent().configPath.Set(folder);
  auto exists = pathExists(folder, *files_);
  if (!exists || !*exists) {
    if (Error err = mkdirAll(folder, 0700, *files_)) Fatal(Format("Unrecoverable %v", err));
  }
  return {};
}

void FilesConfig::addRepo(const std::string& id, const std::string& name, const std::string& path,
                          const std::string& status) {
  std::lock_guard<std::mutex> g(lock);
  if (!encodable({&id, &name, &path, &status})) Fatal("Could not marshal config file.");
  Repos[id] = ConfigRepository{id, name, path, status};
  save();
}

bool FilesConfig::setRepoStatus(const std::string& id, const std::string& status) {
  std::lock_guard<std::mutex> g(lock);
  const auto it = Repos.find(id);
  if (it == Repos.end()) return false;
  if (!encodable({&status})) Fatal("Could not marshal config file.");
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

std::shared_ptr<FilesConfig> loadFilesConfig(fs::FileSystem& files) {
  auto fc = std::make_shared<FilesConfig>(files);
  const std::string base = conf::Agent().baseConfigPath.Get();
  (void)files.SettleStateFile(settingsFile(), kMaxSettingsSize, wholeSettings);
  auto bytes = files.ReadFile(settingsFile(), kMaxSettingsSize);
  if (!bytes) {
    log::Technical("Using empty config. Unable to open stored one: %v", bytes.error());
  } else {
    conf::Agent().ConfigHash.Set(conf::MD5String(*bytes));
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
    conf::Agent().configPath.Set(folder);
    auto exists = pathExists(folder, files);
    if (!exists || !*exists) {
      if (Error err = mkdirAll(folder, 0700, files)) Fatal(Format("Unrecoverable %v", err));
    }
  }
  auto marker = pathExists(joinPath(base, kInitMarker), files);
  if (!marker || !*marker) fc->FirstStart = true;
  return fc;
}

}  // namespace ridover::vadadodi
