#pragma once
// The agent settings record ("Files.conf" of the settings folder), the
// operations that change it, loading it at control-server start, and copying
// an older settings folder into place.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "conf/process_values.hpp"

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

class FilesConfig {
 public:
  std::string Username;                            // "username"; empty while nobody is logged in
  ::ridover::vadadodi::User User;                  // "user"
  std::map<std::string, ConfigRepository> Repos;   // "repositories", by id
  bool FirstStart = false;                         // "first"

  // Guards the record and its file. Held by every operation below.
  mutable std::mutex lock;

  // Records the logged-in user and saves, then makes the user's folder the
  // process-wide configPath, creating it (bits 0700) when missing. A name that
  // cannot be exactly one folder level below the settings folder is refused
  // with an error before anything changes.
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
  // 0600). Call with `lock` held. Failures are fatal: "Could not marshal
  // config file." or "Could not save config file.".
  void save();

  // The file form: one compact JSON object, repositories in ascending id order.
  // Fails when a text is not valid UTF-8.
  Result<std::string> toJSON() const;
};

// Decodes the settings file's text into `out`, which should be a fresh record.
// A syntax error (or a document nested absurdly deep) decodes nothing. A member
// of the wrong type is skipped and the others are kept; the first such problem
// is returned as the error. Members under other names are ignored, and a
// missing or null member keeps its zero value.
Error decodeFilesConfig(std::string_view text, FilesConfig& out);

// Loads the settings at control-server start: the record from "Files.conf" in
// the settings folder (empty when it cannot be read), the process-wide
// ConfigHash from the file's raw bytes, the user folder as configPath (created
// when missing; failing that is fatal), and FirstStart when the ".init" marker
// is missing. The caller publishes the new record with filesConfig.Set, so
// that it replaces the old one as a whole.
std::shared_ptr<FilesConfig> loadFilesConfig();

// The process-wide settings record, replaced whole when the settings are
// loaded again; a request holds on to the record it started with.
extern conf::Shared<std::shared_ptr<FilesConfig>> filesConfig;

// Refuses a user name that cannot serve as exactly one folder name below the
// settings folder: empty, "." or "..", holding "/", "\\" or NUL, longer than a
// folder name may be, or not UTF-8.
Error checkUserName(std::string_view username);

// The folder of `username` below the settings folder.
std::string userFolder(const std::string& username);

// True when `path` exists; false without error when it does not; false with the
// error when it cannot be examined.
Result<bool> pathExists(const std::string& path);

// Creates `path` and its missing parents with `mode`; an existing folder is
// fine.
Error mkdirAll(const std::string& path, unsigned mode);

// Copies the tree under `src` over `dest`: folders with their source's
// permission bits (an existing one is reused), files overwritten. Stops at the
// first file that cannot be copied; returns false then, or when `src` cannot be
// examined, and keeps what was copied.
bool CopyDirectory(const std::string& src, const std::string& dest);

}  // namespace ridover::vadadodi
