#include "conf/config.hpp"

#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <type_traits>

#include "base/format.hpp"
#include "base/utf8.hpp"
#include "conf/bounded_json.hpp"

namespace ridover::conf {
namespace {

// Between the stores of configuration files and the settling of what an
// interrupted store left beside them, in the whole process.
std::mutex storedFilesLock;

using nlohmann::json;
using nlohmann::ordered_json;

// A stored record is flat: the record itself and the exclusions list. A little
// room is left for members a later version may add.
constexpr size_t kStoredDepth = 16;

// Every field with the name it carries in the stored file and its JSON key,
// in the record's order.
template <class C, class F>
void forEachField(C& c, F&& f) {
  f("ServerIP", "server", c.ServerIP);
  f("ServerPort", "server_port", c.ServerPort);
  f("ServerPemFile", "pem_file", c.ServerPemFile);
  f("ServerKeyFile", "key_file", c.ServerKeyFile);
  f("ServerEncryption", "server_encryption", c.ServerEncryption);
  f("Commissioner", "commissioner", c.Commissioner);
  f("DefaultRecovery", "default_recovery", c.DefaultRecovery);
  f("BlockStorageAddr", "block_storage_addr", c.BlockStorageAddr);
  f("BlockStorageMagic", "block_storage_magic", c.BlockStorageMagic);
  f("ServerBlocksDir", "server_blocksdir", c.ServerBlocksDir);
  f("DatabaseString", "database_string", c.DatabaseString);
  f("DatabaseDriver", "database_driver", c.DatabaseDriver);
  f("LocalPort", "local_port", c.LocalPort);
  f("LocalListening", "local_listening", c.LocalListening);
  f("Permissive", "permissive", c.Permissive);
  f("RestApiPort", "rest_api_port", c.RestApiPort);
  f("RestApiAddr", "rest_api_address", c.RestApiAddr);
  f("RestStaticDir", "rest_static_dir", c.RestStaticDir);
  f("AuthToken", "auth_token", c.AuthToken);
  f("ConfigPath", "conf_path", c.ConfigPath);
  f("KeyPath", "key_path", c.KeyPath);
  f("BlockSize", "block_size", c.BlockSize);
  f("ScanInterval", "scan_interval", c.ScanInterval);
  f("LogFile", "log_file", c.LogFile);
  f("NetworkMaxTime", "network_max_time", c.NetworkMaxTime);
  f("NetworkPacketSize", "network_packet_size", c.NetworkPacketSize);
  f("Throttling", "throttling", c.Throttling);
  f("Exclusions", "exclusions", c.Exclusions);
  f("ConfigHash", "config_hash", c.ConfigHash);
  f("CPassword", "cpassword", c.CPassword);
  f("TouchDBOnLogin", "touch_db_on_login", c.TouchDBOnLogin);
  f("ServiceStatus", "service_status", c.ServiceStatus);
  f("SlackToken", "slack_token", c.SlackToken);
  f("RepoHost", "repo_host", c.RepoHost);
  f("RepoPort", "repo_port", c.RepoPort);
  f("RepoMagic", "repo_magic", c.RepoMagic);
}

enum class Naming { kJSONKeys, kFieldNames };

ordered_json encodeValue(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  ordered_json a = ordered_json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}
template <class T>
ordered_json encodeValue(const T& v) {
  return ordered_json(v);
}

ordered_json encode(const Config& c, Naming naming) {
  ordered_json o = ordered_json::object();
  forEachField(c, [&](const char* field, const char* key, const auto& value) {
    o[naming == Naming::kJSONKeys ? key : field] = encodeValue(value);
  });
  return o;
}

Error wrongType(std::string_view name, std::string_view want, const json& got) {
  return NewError("%s: expected %s, found %s", name, want, got.type_name());
}

// JSON text is UTF-8 by construction, but a CBOR text string is taken as it
// stands; a record holding one that is not UTF-8 could never be encoded again
// (no hash, no store), so it is refused whole.
Error checkText(std::string_view name, const std::string& text) {
  if (!ValidUTF8(text)) return NewError("%s: text is not valid UTF-8", name);
  return {};
}

Error decodeValue(const json& v, std::string_view name, std::string& out) {
  if (!v.is_string()) return wrongType(name, "a string", v);
  if (Error err = checkText(name, v.get_ref<const std::string&>())) return err;
  out = v.get_ref<const std::string&>();
  return {};
}

Error decodeValue(const json& v, std::string_view name, bool& out) {
  if (!v.is_boolean()) return wrongType(name, "a boolean", v);
  out = v.get<bool>();
  return {};
}

template <class Int>
  requires std::is_integral_v<Int> && std::is_signed_v<Int>
Error decodeValue(const json& v, std::string_view name, Int& out) {
  constexpr const char* want = sizeof(Int) == 4 ? "a 32-bit integer" : "a 64-bit integer";
  if (v.is_number_unsigned()) {
    const auto u = v.get<json::number_unsigned_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return wrongType(name, want, v);
    out = static_cast<Int>(u);
    return {};
  }
  if (!v.is_number_integer()) return wrongType(name, want, v);
  const auto i = v.get<json::number_integer_t>();
  if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) return wrongType(name, want, v);
  out = static_cast<Int>(i);
  return {};
}

Error decodeValue(const json& v, std::string_view name, std::vector<std::string>& out) {
  if (!v.is_array()) return wrongType(name, "a list of strings", v);
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const auto& e : v) {
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      if (Error err = checkText(name, e.get_ref<const std::string&>())) return err;
      list.push_back(e.get<std::string>());
    } else {
      return wrongType(name, "a list of strings", e);
    }
  }
  out = std::move(list);
  return {};
}

// Fills a record from a decoded object; a member of the wrong type fails the
// whole record, so nothing half-decoded is ever used.
Result<Config> decode(const json& doc, Naming naming) {
  if (!doc.is_object()) return Fail(wrongType("configuration", "an object", doc));
  Config c;
  Error err;
  forEachField(c, [&](const char* field, const char* key, auto& value) {
    if (err) return;
    const char* name = naming == Naming::kJSONKeys ? key : field;
    const auto it = doc.find(name);
    if (it == doc.end() || it->is_null()) return;
    err = decodeValue(*it, name, value);
  });
  if (err) return Fail(err);
  return c;
}

}  // namespace

std::string MD5String(std::string_view val) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // MD5 is always present in the default provider; a failure here means the
  // crypto library itself is broken.
  if (EVP_Digest(val.data(), val.size(), digest, &len, EVP_md5(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

Result<std::string> Config::ToJSON() const {
  try {
    return encode(*this, Naming::kJSONKeys).dump();
  } catch (const json::exception& e) {
    return Fail(Error::New(e.what()));
  }
}

Error Config::Store(std::ostream& w) {
  auto text = ToJSON();
  if (!text) return text.error();
  ConfigHash = MD5String(*text);
  std::vector<uint8_t> bytes;
  try {
    bytes = ordered_json::to_cbor(encode(*this, Naming::kFieldNames));
  } catch (const json::exception& e) {
    return Error::New(e.what());
  }
  w.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  w.flush();
  if (!w) return Error::New("could not write the configuration record");
  return {};
}

Result<Config> ConfigFromJSON(std::string_view text) {
  auto doc = ParseJSON(text, kStoredDepth);
  if (!doc) return Fail(doc.error());
  return decode(*doc, Naming::kJSONKeys);
}

Result<Config> ReadConfig(std::istream& r) {
  auto doc = ReadCBOR(r, kStoredDepth);
  if (!doc) return Fail(doc.error());
  return decode(*doc, Naming::kFieldNames);
}

Result<Config> LoadConfig(const std::string& file, fs::FileSystem& files) {
  {
    // Settling removes the temporaries beside the file; one of them may be a
    // store's that has not been renamed yet. Without this lock a load during
    // a store made the store fail (its temporary gone before the rename).
    std::lock_guard g(storedFilesLock);
    (void)files.SettleStateFile(file, kMaxStoredConfigSize, [](std::string_view bytes) {
      std::istringstream in{std::string(bytes)};
      return ReadConfig(in).has_value();
    });
  }
  auto bytes = files.ReadFile(file, kMaxStoredConfigSize);
  if (!bytes) return Fail(NewError("Error reading configuration file %v", bytes.error()));
  std::istringstream in(std::move(*bytes));
  auto c = ReadConfig(in);
  if (!c) return Fail(NewError("Error reading configuration file %v", c.error()));
  return c;
}

Error StoreConfig(Config& c, fs::FileSystem& files) {
  if (c.ConfigPath.empty()) return Error::New("ConfigPath not set");
  return StoreConfigInPath(c, c.ConfigPath, files);
}

namespace {
std::atomic<uint64_t> storeGeneration{0};
}  // namespace

uint64_t StoreGeneration() { return storeGeneration.load(); }

Error StoreConfigInPath(Config& c, const std::string& file, fs::FileSystem& files) {
  // Encode a copy so that a record whose file could not be written keeps the
  // hash it had.
  Config stored = c;
  std::ostringstream out;
  if (Error err = stored.Store(out)) return err;
  std::lock_guard g(storedFilesLock);
  // Counted whether or not the write succeeds: a failed replace may still
  // have changed what a later load finds.
  Error err = files.WriteStateFile(file, out.str(), {0600, fs::ReplaceOrder::kRenameOnly});
  storeGeneration.fetch_add(1);
  if (err) return err;
  c.ConfigHash = std::move(stored.ConfigHash);
  return {};
}

}  // namespace ridover::conf
