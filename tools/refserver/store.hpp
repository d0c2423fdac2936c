#pragma once
// The reference server's records in SQLite: accounts with their configuration
// text, throttle and pending orders; agent tokens (digests only); repositories;
// which blocks each account has stored; and every file version with its block
// list. Block contents live beside the database (block_store.hpp). Every
// statement is prepared with bound parameters.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace ridover::refserver {

struct Account {
  int64_t id = 0;
  std::string login;
  std::string passwordHash;
  std::string config;  // configuration JSON text, sent as it stands
  uint64_t maxBps = 0;
};

// Orders waiting for the account's next keep-alive.
struct Orders {
  bool fullRescan = false;
  int sendLogs = 0;  // a SendLogsType value; 0 = none
};

struct RepositoryInfo {
  std::string id;
  std::string name;
  std::string login;
  std::string created;
};

// What a version records; kRemoved marks the removal of a path.
enum class EntryKind : int { kFolder = 0, kFile = 1, kRemoved = 2 };
std::string FormatValue(EntryKind k);

struct VersionInfo {
  int64_t id = 0;
  std::string repoId;
  std::string path;
  EntryKind kind = EntryKind::kFile;
  uint64_t size = 0;
  std::string hash;
  std::vector<std::string> blocks;
  std::string created;
};

// Sentinels compared by identity.
extern const Error errNotFound;      // no such account, repository or entry
extern const Error errAlreadyExists;  // an account login or repository id taken

class Store {
 public:
  static Result<std::unique_ptr<Store>> Open(const std::filesystem::path& file);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Accounts.
  Result<int64_t> CreateAccount(const std::string& login, const std::string& passwordHash,
                                const std::string& config);
  Result<Account> FindAccount(const std::string& login);
  Result<Account> AccountById(int64_t id);
  Result<std::vector<Account>> Accounts();
  Error SetConfig(const std::string& login, const std::string& config);
  Error SetMaxBps(const std::string& login, uint64_t maxBps);
  Error OrderFullRescan(const std::string& login);
  Error OrderSendLogs(const std::string& login, int sendLogsType);
  // Reads and clears the account's pending orders in one transaction, so an
  // order is delivered exactly once.
  Result<Orders> TakeOrders(int64_t accountId);

  // Tokens, by digest.
  Error AddToken(int64_t accountId, const std::string& digest);
  Result<int64_t> AccountForToken(const std::string& digest);

  // Repositories.
  Error CreateRepository(const std::string& id, int64_t accountId, const std::string& name);
  // The owning account of repository `id`; errNotFound when there is none.
  Result<int64_t> RepositoryOwner(const std::string& id);
  Result<std::vector<RepositoryInfo>> Repositories();

  // Blocks that an account has stored.
  Result<bool> AccountHasBlock(int64_t accountId, const std::string& key);
  Error AddAccountBlock(int64_t accountId, const std::string& key, uint64_t length);

  // Versions.
  Result<int64_t> AddVersion(const std::string& repoId, const std::string& path, EntryKind kind, uint64_t size,
                             const std::string& hash, const std::vector<std::string>& blocks);
  // Records the removal of `path` and of every live path below it. Returns the
  // number of paths of the branch the repository ever had (0: never had it).
  Result<int64_t> RemoveBranch(const std::string& repoId, const std::string& path);
  // Every version, oldest first; only those of `path` when given.
  Result<std::vector<VersionInfo>> Versions(const std::string& repoId, const std::optional<std::string>& path);
  // The newest version of every path that is not removed, in path order.
  Result<std::vector<VersionInfo>> Latest(const std::string& repoId);

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  Error loadBlocks(VersionInfo& v);

  std::mutex mu_;
  sqlite3* db_;
};

}  // namespace ridover::refserver
