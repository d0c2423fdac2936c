#pragma once
// The configuration record the backup service hands to the agent, its JSON
// form and its stored form ("Files.conf" of a user folder).
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "utils/fs/filesystem.hpp"

namespace ridover::conf {

// The agent's version text.
inline constexpr const char* KVersion = "1.5.6";

// The MD5 digest of the bytes of `val` as 32 lowercase hexadecimal digits.
std::string MD5String(std::string_view val);

// Shared with the service side, so most fields are only carried: decoded,
// stored and encoded unchanged.
struct Config {
  std::string ServerIP;           // "server"
  std::string ServerPort;         // "server_port"
  std::string ServerPemFile;      // "pem_file"
  std::string ServerKeyFile;      // "key_file"
  std::string ServerEncryption;   // "server_encryption"
  std::string Commissioner;       // "commissioner"
  std::string DefaultRecovery;    // "default_recovery"
  std::string BlockStorageAddr;   // "block_storage_addr"
  std::string BlockStorageMagic;  // "block_storage_magic"
  std::string ServerBlocksDir;    // "server_blocksdir"
  std::string DatabaseString;     // "database_string"
  std::string DatabaseDriver;     // "database_driver"
  std::string LocalPort;          // "local_port"
  std::string LocalListening;     // "local_listening"
  bool Permissive = false;        // "permissive"
  int32_t RestApiPort = 0;        // "rest_api_port"
  std::string RestApiAddr;        // "rest_api_address"
  std::string RestStaticDir;      // "rest_static_dir"
  std::string AuthToken;          // "auth_token"
  std::string ConfigPath;         // "conf_path"
  std::string KeyPath;            // "key_path"
  int32_t BlockSize = 0;          // "block_size"
  int32_t ScanInterval = 0;       // "scan_interval"
  std::string LogFile;            // "log_file"
  int64_t NetworkMaxTime = 0;     // "network_max_time"
  int32_t NetworkPacketSize = 0;  // "network_packet_size"
  bool Throttling = false;        // "throttling"
  // Empty is the record's zero value ("no list"); it encodes as null.
  std::vector<std::string> Exclusions;  // "exclusions"
  std::string ConfigHash;               // "config_hash"
  std::string CPassword;                // "cpassword"
  std::string TouchDBOnLogin;           // "touch_db_on_login"
  std::string ServiceStatus;            // "service_status"
  std::string SlackToken;               // "slack_token"
  std::string RepoHost;                 // "repo_host"
  std::string RepoPort;                 // "repo_port"
  std::string RepoMagic;                // "repo_magic"

  bool operator==(const Config&) const = default;

  // One compact JSON object, members in field order.
  Result<std::string> ToJSON() const;

  // Sets ConfigHash to the MD5 of ToJSON() as it stands before the change, so
  // that every store gives a new hash, then writes the whole record to `w`.
  Error Store(std::ostream& w);
};

// Decodes a configuration sent as JSON. Members that are missing or null keep
// their zero value and members under other names are ignored; a syntax error
// or a member of the wrong type fails the whole record.
Result<Config> ConfigFromJSON(std::string_view text);

// Reads one stored record from `r`, leaving whatever follows it unread.
Result<Config> ReadConfig(std::istream& r);

// The largest stored record LoadConfig reads.
inline constexpr size_t kMaxStoredConfigSize = 16 << 20;

// Reads the stored record in `file`. Every failure is "Error reading
// configuration file %v" with its cause. Temporaries an interrupted store left
// beside the file are removed first; one is taken as the file only when the
// file itself is missing and the temporary holds a whole record.
Result<Config> LoadConfig(const std::string& file, fs::FileSystem& files = fs::Default());

// Stores `c` into the file named by its own ConfigPath.
Error StoreConfig(Config& c, fs::FileSystem& files = fs::Default());

// Stores `c` into `file`, replacing it whole (bits 0600: the record holds the
// account token) by a rename alone, so that a crash leaves the old or the new
// record, never none. ConfigHash changes only when the file was written.
Error StoreConfigInPath(Config& c, const std::string& file, fs::FileSystem& files = fs::Default());

// Counts the stores attempted in this process. Every write of a stored record
// goes through StoreConfigInPath, so a reader that keeps a decoded record
// knows it is still current while this count has not moved.
uint64_t StoreGeneration();

}  // namespace ridover::conf
