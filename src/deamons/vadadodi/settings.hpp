#pragma once
// The agent settings record ("Files.conf" of the settings folder), the
// operations that change it and loading it at control-server start. The
// settings folder's file helpers are in settings_files.hpp.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "conf/agent_context.hpp"
#include "deamons/vadadodi/settings_files.hpp"
#include "utils/fs/filesystem.hpp"

namespace ridover::vadadodi {

// The login server used at login.
struct User {
  std::string LoginServerIp;    // "serverIp"
  std::string LoginServerPort;  // "serverPort"
  bool operator==(const User&) const = default;
};

// One configured repository.
struct ConfigRepository {
  std::string Id;      // "Id": the id the backup server gave it
  std::string Name;    // "Name"
  std::string Path;    // "Path": the backed-up root folder, cleaned
  std::string Status;  // "Status": the repository state text
  bool operator==(const ConfigRepository&) const = default;
};

// The largest settings file that is read.
inline constexpr size_t kMaxSettingsSize = 16 << 20;

class FilesConfig {
 public:
  // The record's file is read and written through `files`.
  explicit FilesConfig(fs::FileSystem& files = fs::Default()) : files_(&files) {}

  std::string Username;                            // "username"; empty while nobody is logged in
  ::ridover::vadadodi::User User;                  // "user"
  std::map<std::string, ConfigRepository> Repos;   // "repositories", by id
  bool FirstStart = false;                         // "first"

  // Guards the record and its file. Held by every operation below.
  mutable std::mutex lock;

  // Records the logged-in user and saves, then makes the user's folder the
  // process-wide configPath, creating it (bits 0700) when missing. A name that
  // cannot be exactly one folder level below the settings folder is refused
  // with an error before anything changes. Like every change below, a text
  // that cannot be encoded fails ("Could not marshal config file.") before
  // the record changes, so one bad text cannot make every later save fail.
  Error setUser(const std::string& username, const std::string& serverIp, const std::string& serverPort);
  // Puts {id, name, path, status} under `id`, replacing any entry, and saves.
  void addRepo(const std::string& id, const std::string& name, const std::string& path, const std::string& status);
  // Sets the status of the entry under `id` and saves; false, and nothing
  // written, when there is no such entry.
  bool setRepoStatus(const std::string& id, const std::string& status);
  // Copies of all entries. Copies rather than references: an entry may be
  // replaced by addRepo while the caller still walks the list.
  std::vector<ConfigRepository> getRepositories() const;
  // Username read under the lock, for readers on other tasks.
  std::string getUsername() const;

  // Writes the whole record to "Files.conf" in the settings folder (bits
  // 0600), replacing it by a rename alone so that a crash leaves the old or
  // the new settings. Call with `lock` held. Failures are fatal: "Could not
  // marshal config file." or "Could not save config file.".
  void save();

  // The file form: one compact JSON object, repositories in ascending id order.
  // Fails when a text is not valid UTF-8.
  Result<std::string> toJSON() const;

 private:
  fs::FileSystem* files_;
};

// Decodes the settings file's text into `out`, which should be a fresh record.
// A syntax error (or a document nested absurdly deep) decodes nothing. A member
// of the wrong type is skipped and the others are kept; the first such problem
// is returned as the error. Members under other names are ignored, and a
// missing or null member keeps its zero value.
Error decodeFilesConfig(std::string_view text, FilesConfig& out);

// Loads the settings at control-server start: temporaries an interrupted save
// left are removed (one that holds a whole settings object becomes the file
// when the file itself is missing), the record from "Files.conf" in the
// settings folder (empty when it cannot be read), the process-wide
// ConfigHash from the file's raw bytes, the user folder as configPath (created
// when missing; failing that is fatal), and FirstStart when the ".init" marker
// is missing. The caller publishes the new record with conf::Agent().settings.Set, so
// that it replaces the old one as a whole.
std::shared_ptr<FilesConfig> loadFilesConfig(fs::FileSystem& files = fs::Default());

// The process-wide settings record (conf::Agent().settings), replaced whole
// when the settings are loaded again; a request holds on to the record it
// started with. An empty record until the settings are first loaded.
std::shared_ptr<FilesConfig> currentFilesConfig();

// Refuses a user name that cannot serve as exactly one folder name below the
// settings folder: empty, "." or "..", holding "/", "\\" or NUL, longer than a
// folder name may be, not UTF-8, or the name of an entry the settings folder
// holds itself ("Files.conf", ".init"; in any case, as Windows matches them).
Error checkUserName(std::string_view username);

// checkUserName, and refuses a name under which the settings folder holds
// anything but a folder (a file, a link): that entry would become the user
// folder.
Error checkUserFolder(const std::string& username, fs::FileSystem& files);

}  // namespace ridover::vadadodi
