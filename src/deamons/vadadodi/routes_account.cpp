// The account and repository routes: login, key, add, pause, resume, the
// selection, the upload counters, the protection hash and migration.
#include <crypt.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>

#include "base/fatal.hpp"
#include "base/format.hpp"
#include "conf/agent_context.hpp"
#include "deamons/vadadodi/routes.hpp"
#include "deamons/vadadodi/settings.hpp"
#include "log/log.hpp"
#include "utils/fs/names.hpp"

namespace ridover::vadadodi::routes {

namespace {

using nlohmann::ordered_json;

const Answer kEmptyObject = Answer::JSON(200, ordered_json::object());

// Secrets of the user folder: never readable by others, replaced whole.
Error writeSecret(fs::FileSystem& files, const std::string& folder, const std::string& name,
                  const std::string& bytes) {
  return files.WriteStateFile(joinPath(folder, name), bytes, {0600, fs::ReplaceOrder::kRenameOnly});
}

// bcrypt of `password` with the salt and cost of `hash`, compared with
// `hash` in constant time. A hash that is not bcrypt never matches.
bool bcryptMatches(const std::string& hash, const std::string& password) {
  if (!(hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"))) return false;
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* computed = crypt_r(password.c_str(), hash.c_str(), data.get());
  if (computed == nullptr || computed[0] == '*') return false;
  const size_t n = std::strlen(computed);
  return n == hash.size() && CRYPTO_memcmp(computed, hash.data(), n) == 0;
}

// The selection's protection; nothing when the request may go on.
std::optional<Answer> refusedSelection(const conf::Config& config, const Fields& f) {
  if (config.CPassword.empty()) return std::nullopt;
  if (bcryptMatches(config.CPassword, f.Get("cpass"))) return std::nullopt;
  return Answer::Error(403, "Wrong password");
}

}  // namespace

Answer login(CRestServer& s, const Fields& f) {
  // One login at a time, so that the settings, the certificate, the key and
  // the stored configuration always come from the same login.
  std::lock_guard serial(s.loginLock());
  const std::string user = f.Get("user");
  const std::string server = f.Get("server");
  const std::string port = f.Get("port");
  if (user.empty()) return Answer::Error(400, "Empty user");
  if (server.empty()) return Answer::Error(400, "Empty server");
  if (port.empty()) return Answer::Error(400, "Empty port");
  // The name becomes a folder below the settings folder; one that cannot be
  // exactly one folder level is refused before anyone is asked.
  if (Error err = checkUserFolder(user, *s.options().files)) {
    return Answer::Error(400, Format("Invalid user: %v", err));
  }
  auto result = s.options().login(user, f.Get("pass"), server, port);
  if (!result) return Answer::Error(403, Format("Could not login to remote server: %v", result.error()));
  // The user's credentials and configuration are in place before the
  // settings name the user: a process killed at any point leaves either the
  // old login or the new one, never a user without a key.
  fs::FileSystem& files = *s.options().files;
  const std::string folder = userFolder(user);
  if (auto exists = pathExists(folder, files); !exists || !*exists) {
    if (Error err = mkdirAll(folder, 0700, files)) Fatal(Format("Unrecoverable %v", err));
  }
  if (Error err = writeSecret(files, folder, "cert.pem", result->cert)) {
    return Answer::Error(500, Format("Could not save cert.pem: %v", err));
  }
  if (Error err = writeSecret(files, folder, "key.pem", result->key)) {
    return Answer::Error(500, Format("Could not save key.pem: %v", err));
  }
  conf::AgentContext target;
  target.configPath.Set(folder);
  if (Error err = singleclient::StoreConfig(result->configuration, target, files)) {
    return Answer::Error(500, Format("Could not store config file: %v", err));
  }
  if (Error err = currentFilesConfig()->setUser(user, server, port)) {
    return Answer::Error(400, Format("Invalid user: %v", err));
  }
  s.followLogin();
  return kEmptyObject;
}

Answer key(CRestServer& s, const Fields&) {
  auto config = loadUserConfig(*s.options().files);
  if (!config) return Answer::Error(404, Format("Could not load config: %v", config.error()));
  return Answer::JSON(200, ordered_json{{"key", config->AuthToken}, {"user", currentFilesConfig()->getUsername()}});
}

Answer add(CRestServer& s, const Fields& f) {
  if (f.Get("name").empty()) return Answer::Error(400, "Empty name");
  if (f.Get("path").empty()) return Answer::Error(400, "Empty path");
  const std::string name = DecodeAgain(f.Get("name"));
  const std::string path = DecodeAgain(f.Get("path"));
  // A value the second decoding refuses is empty, and an empty path would
  // clean to the working directory.
  if (name.empty()) return Answer::Error(400, "Empty name");
  if (path.empty()) return Answer::Error(400, "Empty path");
  // The first decoding was checked by the router; the second can make
  // bytes that are not text again ("%25ff"), which the backup server refuses.
  if (!ValidUTF8(name) || !ValidUTF8(path)) return Answer::Error(400, kInvalidUTF8);
  const std::string cleaned = fs::CleanRepositoryPath(path);
  auto config = loadUserConfig(*s.options().files);
  if (!config) return Answer::Error(500, Format("Could not load config: %v", config.error()));
  auto id = s.options().newRepository(name, conf::Agent().configPath.Get(), *config);
  if (!id) return Answer::Error(500, Format("Could not create new repository: %v", id.error()));
  // The id names the repository's state files in the user folder.
  if (Error err = checkRepositoryId(*id)) {
    return Answer::Error(500, Format("Could not create new repository: %v", err));
  }
  currentFilesConfig()->addRepo(*id, name, cleaned, "Paused");
  if (Error err = s.startRepo(*id, cleaned, "Paused")) {
    return Answer::Error(500, Format("Could not start repository: %v", err));
  }
  return Answer::JSON(200, ordered_json{{"id", *id}});
}

Answer pause(CRestServer& s, const Fields& f) {
  const std::string id = f.Get("id");
  if (id.empty()) return Answer::Error(400, "Empty id");
  if (Error err = s.pauseRepo(id)) return Answer::Error(500, Format("Could not pause repository: %v", err));
  if (!currentFilesConfig()->setRepoStatus(id, "Paused")) {
    return Answer::Error(500, "Could not set state PAUSED for repository");
  }
  return kEmptyObject;
}

Answer resume(CRestServer& s, const Fields& f) {
  const std::string id = f.Get("id");
  if (id.empty()) return Answer::Error(400, "Empty id");
  if (Error err = s.resumeRepo(id)) return Answer::Error(500, Format("Could not resume repository: %v", err));
  // Stored as paused after a resume too: after a restart the client waits
  // for the service's configuration or another resume.
  if (!currentFilesConfig()->setRepoStatus(id, "Paused")) {
    return Answer::Error(500, "Could not set state PAUSED for repository");
  }
  return kEmptyObject;
}

Answer setGreylist(CRestServer& s, const Fields& f) {
  const std::string id = f.Get("id");
  if (id.empty()) return Answer::Error(400, "Empty id");
  auto config = loadUserConfig(*s.options().files);
  if (!config) return Answer::Error(500, Format("Could not load config: %v", config.error()));
  if (auto refused = refusedSelection(*config, f)) return *refused;
  auto client = s.client(id);
  if (!client) return Answer::Error(404, "Repository is not running");
  return setSelection(*client, f.Get("path"));
}

Answer getGreylist(CRestServer& s, const Fields& f) {
  const std::string id = f.Get("id");
  if (id.empty()) return Answer::Error(400, "Empty id");
  auto config = loadUserConfig(*s.options().files);
  if (!config) return Answer::Error(500, Format("Could not load config: %v", config.error()));
  if (auto refused = refusedSelection(*config, f)) return *refused;
  auto client = s.client(id);
  if (!client) return Answer::Error(404, "Repository is not running");
  return getSelection(*client);
}

Answer uploaded(CRestServer& s, const Fields& f) {
  const std::string id = f.Get("id");
  if (id.empty()) return Answer::Error(400, "Empty id");
  auto client = s.client(id);
  if (!client) return Answer::Error(404, "Repository is not running");
  return Answer::JSON(200, ordered_json{{"uploaded", client->GetUploaded()}});
}

Answer toUpload(CRestServer& s, const Fields& f) {
  const std::string id = f.Get("id");
  if (id.empty()) return Answer::Error(400, "Empty id");
  auto client = s.client(id);
  if (!client) return Answer::Error(404, "Repository is not running");
  return Answer::JSON(200, ordered_json{{"toupload", client->GetToUpload()}});
}

Answer protectionHash(CRestServer& s, const Fields&) {
  auto config = loadUserConfig(*s.options().files);
  if (!config) return Answer::Error(500, Format("Could not load config: %v", config.error()));
  return Answer::JSON(200, ordered_json{{"hash", config->CPassword}});
}

Answer migrateConfigDir(CRestServer& s, const Fields& f) {
  const std::string folder = f.Get("folder");
  const bool migrated = !folder.empty() && currentFilesConfig()->getUsername().empty() &&
                        CopyDirectory(folder, conf::Agent().baseConfigPath.Get(), *s.options().files);
  if (!migrated) return Answer::JSON(500, ordered_json{{"success", false}});
  s.setup();
  s.followLogin();
  return Answer::JSON(200, ordered_json{{"success", true}});
}

}  // namespace ridover::vadadodi::routes
