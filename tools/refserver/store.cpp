/*
 * Keeps the server's accounts, login tokens, repositories, per-account block records and file
 * versions in one SQLite database, opened in exclusive WAL mode with a forced sync on commit. Each
 * public method holds the Store's mutex while it runs one or more Stmt objects. These borrow
 * prepared statements from a process-wide idle pool and return them when destroyed. Changes of
 * more than one statement run in a Txn, which rolls back unless Commit was reached. Versions are
 * only ever appended: a path's current state is its row with the highest id, and removing a branch
 * appends rows of kind 2 instead of deleting anything.
 */
#include "tools/refserver/store.hpp"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/format.hpp"

namespace ridover::refserver {

// Stmt::err maps any SQLITE_CONSTRAINT to errAlreadyExists; lookups return errNotFound when no row
// matches.
const Error errNotFound = Error::New("not found");
const Error errAlreadyExists = Error::New("already exists");

// Values outside the three named kinds are printed as their integer, so a kind of 7 gives "7".
std::string FormatValue(EntryKind k) {
  switch (k) {
    case EntryKind::kFolder:
      return "folder";
    case EntryKind::kFile:
      return "file";
    case EntryKind::kRemoved:
      return "removed";
  }
  return Format("%d", static_cast<int>(k));
}

namespace {

// Prepared statements not in use, by connection and text: a request costs a
// handful of statements, and preparing them again each time cost more than
// running them.
class IdleStatements {
 public:
  // Allocated once and never freed, so it is still usable from a Store destructor however late
  // that runs.
  static IdleStatements& Get() {
    static IdleStatements* idle = new IdleStatements;
    return *idle;
  }
  // Removes the statement from the pool, so two live Stmts never share one statement. nullptr
  // tells the caller to prepare its own.
  sqlite3_stmt* Take(sqlite3* db, const char* sql) {
    std::lock_guard g(mu_);
    auto it = idle_.find(Key{db, sql});
    if (it == idle_.end()) return nullptr;
    sqlite3_stmt* st = it->second;
    idle_.erase(it);
    return st;
  }
  // Keeps `st` for the next use of its text, or finalizes it.
  void Give(sqlite3* db, sqlite3_stmt* st) {
    // Reset and unbinding happen outside the lock, since the statement is not yet in the pool.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    std::lock_guard g(mu_);
    // sqlite3_sql returns the text the statement was prepared from, which matches Take's key. If
    // the same text is already idle, because two Stmts of one text were alive at once, the extra
    // one is finalized.
    if (!idle_.emplace(Key{db, sqlite3_sql(st)}, st).second) sqlite3_finalize(st);
  }
  // Before `db` is closed.
  void Forget(sqlite3* db) {
    std::lock_guard g(mu_);
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (it->first.first != db) {
        ++it;
        continue;
      }
      sqlite3_finalize(it->second);
      it = idle_.erase(it);
    }
  }

 private:
  using Key = std::pair<sqlite3*, std::string>;
  std::mutex mu_;
  std::map<Key, sqlite3_stmt*> idle_;
};

// One prepared statement with its parameters bound at construction.
class Stmt {
 public:
  // Parameters bind as ?1, ?2, … in argument order. If preparing failed, nothing is bound and rc_
  // keeps the failure, which step() then returns.
  template <class... A>
  Stmt(sqlite3* db, const char* sql, const A&... args) : db_(db) {
    st_ = IdleStatements::Get().Take(db, sql);
    if (!st_) rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr);
    if (rc_ == SQLITE_OK) {
      int i = 0;
      (bind(++i, args), ...);
    }
  }
  // Returns the statement to the pool even when a step failed; Give resets it first.
  ~Stmt() {
    if (st_) IdleStatements::Get().Give(db_, st_);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // SQLITE_ROW, SQLITE_DONE, or a failure code kept for err().
  int step() {
    // A failure from prepare, bind or an earlier step is returned without stepping again. ROW and
    // DONE allow further steps, which is how result loops advance.
    if (rc_ != SQLITE_OK && rc_ != SQLITE_ROW && rc_ != SQLITE_DONE) return rc_;
    rc_ = sqlite3_step(st_);
    return rc_;
  }
  // Runs a statement that returns no rows.
  Error run() {
    if (step() != SQLITE_DONE) return err();
    return {};
  }
  // The message is the connection's latest error, read at the time err() is called.
  Error err() const {
    if (rc_ == SQLITE_CONSTRAINT) return errAlreadyExists;
    return NewError("database: %s", sqlite3_errmsg(db_));
  }
  int64_t i64(int col) const { return sqlite3_column_int64(st_, col); }
  // The column is read as a blob, so bytes after an embedded NUL are kept. NULL gives an empty
  // string.
  std::string text(int col) const {
    const void* p = sqlite3_column_blob(st_, col);
    int n = sqlite3_column_bytes(st_, col);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }

 private:
  void bind(int i, int64_t v) { keep(sqlite3_bind_int64(st_, i, v)); }
  void bind(int i, int v) { keep(sqlite3_bind_int64(st_, i, v)); }
  // Unsigned values go in as int64. One above INT64_MAX is stored negative, and the static_cast
  // back to uint64_t in readAccount and readVersion gives the same bits.
  void bind(int i, uint64_t v) { keep(sqlite3_bind_int64(st_, i, static_cast<int64_t>(v))); }
  void bind(int i, const std::string& s) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so `s` does not have to outlive the statement.
    keep(sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT));
  }
  void keep(int rc) {
    // Keeps the first bind failure only; later ones do not overwrite it.
    if (rc != SQLITE_OK && rc_ == SQLITE_OK) rc_ = rc;
  }

  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  int rc_ = SQLITE_OK;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back unless Commit was reached. A
// transaction that is not `durable` is committed without waiting for the disk:
// the next durable commit (the log is one file, forced whole) or a checkpoint
// takes it there. Everything else runs with a forced commit.
class Txn {
 public:
  // A non-durable transaction lowers synchronous before BEGIN. IMMEDIATE takes the write lock at
  // the start, so a write later in the transaction cannot fail to get it.
  explicit Txn(sqlite3* db, bool durable = true) : db_(db), durable_(durable) {
    if (!durable_) err_ = Stmt(db, "PRAGMA synchronous=NORMAL").run();
    if (!err_) err_ = Stmt(db, "BEGIN IMMEDIATE").run();
  }
  ~Txn() {
    // Rolls back only a transaction that began and never reached Commit. The setting goes back to
    // FULL even when BEGIN failed.
    if (!done_ && !err_) Stmt(db_, "ROLLBACK").run();
    if (!durable_) Stmt(db_, "PRAGMA synchronous=FULL").run();
  }
  Error begun() const { return err_; }
  Error Commit() {
    // done_ is set before COMMIT runs, so a COMMIT that fails is not followed by a ROLLBACK from
    // the destructor.
    done_ = true;
    return Stmt(db_, "COMMIT").run();
  }

 private:
  sqlite3* db_;
  const bool durable_;
  Error err_;
  bool done_ = false;
};

// IF NOT EXISTS lets a reopen keep existing data. AUTOINCREMENT never reuses version ids, so a
// path's highest id is its newest row. The index on (repo_id, path, id) serves the per-path
// MAX(id) lookups.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  id INTEGER PRIMARY KEY,
  login TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  config TEXT NOT NULL,
  max_bps INTEGER NOT NULL DEFAULT 0,
  full_rescan INTEGER NOT NULL DEFAULT 0,
  send_logs INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS tokens (
  digest TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  created TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);
CREATE TABLE IF NOT EXISTS repositories (
  id TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  name TEXT NOT NULL,
  created TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);
CREATE TABLE IF NOT EXISTS blocks (
  key TEXT PRIMARY KEY,
  length INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS account_blocks (
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  key TEXT NOT NULL REFERENCES blocks(key),
  PRIMARY KEY (account_id, key)
);
CREATE TABLE IF NOT EXISTS versions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  repo_id TEXT NOT NULL REFERENCES repositories(id),
  path TEXT NOT NULL,
  kind INTEGER NOT NULL,
  size INTEGER NOT NULL,
  hash TEXT NOT NULL,
  created TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);
CREATE INDEX IF NOT EXISTS versions_by_path ON versions(repo_id, path, id);
CREATE TABLE IF NOT EXISTS version_blocks (
  version_id INTEGER NOT NULL REFERENCES versions(id),
  idx INTEGER NOT NULL,
  key TEXT NOT NULL,
  PRIMARY KEY (version_id, idx)
);
)sql";

// Paths of a branch: `path` itself, and everything from "path/" up to but not
// including "path0" ('0' follows '/' in byte order). Binary collation compares
// bytes, so this holds for any encoding of the names.
constexpr const char* kInBranch = "(path = ?2 OR (path >= ?3 AND path < ?4))";

// Columns are read by position, so their order must match kAccountCols.
Account readAccount(const Stmt& s) {
  Account a;
  a.id = s.i64(0);
  a.login = s.text(1);
  a.passwordHash = s.text(2);
  a.config = s.text(3);
  a.maxBps = static_cast<uint64_t>(s.i64(4));
  return a;
}

// The trailing space lets the WHERE or ORDER BY clause be appended directly.
constexpr const char* kAccountCols = "SELECT id, login, password_hash, config, max_bps FROM accounts ";

}  // namespace

// FULLMUTEX serializes SQLite calls on the connection. On a failed open, `db` may still be set and
// hold the message, so it is read before closing.
Result<std::unique_ptr<Store>> Store::Open(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    Error err = NewError("opening %s: %s", file.string(), db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return Fail(err);
  }
  std::unique_ptr<Store> store(new Store(db));
  // With the busy timeout, SQLite retries a locked database for up to 5000 ms before returning
  // SQLITE_BUSY.
  sqlite3_busy_timeout(db, 5000);
  // The schema is a fixed text of several statements; nothing from outside
  // reaches it.
  char* msg = nullptr;
  // One server owns its data folder: the lock is taken once and held, not
  // taken and given back around every statement, and the log's index lives
  // in the process rather than in a shared file.
  rc = sqlite3_exec(db,
                    "PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
                    "PRAGMA foreign_keys=ON;",
                    nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, kSchema, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    Error err = NewError("preparing %s: %s", file.string(), msg ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
    return Fail(err);
  }
  return store;
}

Store::~Store() {
  IdleStatements::Get().Forget(db_);
  sqlite3_close(db_);
}

Result<int64_t> Store::CreateAccount(const std::string& login, const std::string& passwordHash,
                                     const std::string& config) {
  std::lock_guard lock(mu_);
  // A second account with the same login breaks the UNIQUE constraint and returns
  // errAlreadyExists.
  Stmt s(db_, "INSERT INTO accounts(login, password_hash, config) VALUES (?1, ?2, ?3)", login, passwordHash, config);
  if (auto err = s.run()) return Fail(err);
  return sqlite3_last_insert_rowid(db_);
}

Result<Account> Store::FindAccount(const std::string& login) {
  std::lock_guard lock(mu_);
  // The SQL string is rebuilt on each call, but the pool keys on its text, so the prepared
  // statement is still reused.
  Stmt s(db_, (std::string(kAccountCols) + "WHERE login = ?1").c_str(), login);
  int rc = s.step();
  if (rc == SQLITE_DONE) return Fail(errNotFound);
  if (rc != SQLITE_ROW) return Fail(s.err());
  return readAccount(s);
}

Result<Account> Store::AccountById(int64_t id) {
  std::lock_guard lock(mu_);
  Stmt s(db_, (std::string(kAccountCols) + "WHERE id = ?1").c_str(), id);
  int rc = s.step();
  if (rc == SQLITE_DONE) return Fail(errNotFound);
  if (rc != SQLITE_ROW) return Fail(s.err());
  return readAccount(s);
}

Result<std::vector<Account>> Store::Accounts() {
  std::lock_guard lock(mu_);
  Stmt s(db_, (std::string(kAccountCols) + "ORDER BY login").c_str());
  std::vector<Account> out;
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) out.push_back(readAccount(s));
  if (rc != SQLITE_DONE) return Fail(s.err());
  return out;
}

namespace {
// Runs an UPDATE on one account; errNotFound when no account has that login.
template <class... A>
Error updateAccount(sqlite3* db, const char* sql, const A&... args) {
  Stmt s(db, sql, args...);
  if (auto err = s.run()) return err;
  // sqlite3_changes counts the rows touched by the last statement on the connection; 0 means no
  // account had that login.
  return sqlite3_changes(db) == 0 ? errNotFound : Error();
}
}  // namespace

Error Store::SetConfig(const std::string& login, const std::string& config) {
  std::lock_guard lock(mu_);
  return updateAccount(db_, "UPDATE accounts SET config = ?2 WHERE login = ?1", login, config);
}

Error Store::SetMaxBps(const std::string& login, uint64_t maxBps) {
  std::lock_guard lock(mu_);
  return updateAccount(db_, "UPDATE accounts SET max_bps = ?2 WHERE login = ?1", login, maxBps);
}

Error Store::OrderFullRescan(const std::string& login) {
  std::lock_guard lock(mu_);
  return updateAccount(db_, "UPDATE accounts SET full_rescan = 1 WHERE login = ?1", login);
}

Error Store::OrderSendLogs(const std::string& login, int sendLogsType) {
  std::lock_guard lock(mu_);
  return updateAccount(db_, "UPDATE accounts SET send_logs = ?2 WHERE login = ?1", login, sendLogsType);
}

// Reads and clears both orders in one transaction, so each order is returned by exactly one call.
// The row is written only when something was set; a sendLogs of 0 means none.
Result<Orders> Store::TakeOrders(int64_t accountId) {
  std::lock_guard lock(mu_);
  Txn txn(db_);
  if (auto err = txn.begun()) return Fail(err);
  Orders o;
  {
    Stmt s(db_, "SELECT full_rescan, send_logs FROM accounts WHERE id = ?1", accountId);
    int rc = s.step();
    if (rc == SQLITE_DONE) return Fail(errNotFound);
    if (rc != SQLITE_ROW) return Fail(s.err());
    o.fullRescan = s.i64(0) != 0;
    o.sendLogs = static_cast<int>(s.i64(1));
  }
  if (o.fullRescan || o.sendLogs != 0) {
    if (auto err = Stmt(db_, "UPDATE accounts SET full_rescan = 0, send_logs = 0 WHERE id = ?1", accountId).run())
      return Fail(err);
  }
  if (auto err = txn.Commit()) return Fail(err);
  return o;
}

Error Store::AddToken(int64_t accountId, const std::string& digest) {
  std::lock_guard lock(mu_);
  // The token table is keyed on the digest, so adding the same digest twice gives
  // errAlreadyExists.
  return Stmt(db_, "INSERT INTO tokens(digest, account_id) VALUES (?1, ?2)", digest, accountId).run();
}

Result<int64_t> Store::AccountForToken(const std::string& digest) {
  std::lock_guard lock(mu_);
  Stmt s(db_, "SELECT account_id FROM tokens WHERE digest = ?1", digest);
  int rc = s.step();
  if (rc == SQLITE_DONE) return Fail(errNotFound);
  if (rc != SQLITE_ROW) return Fail(s.err());
  return s.i64(0);
}

Error Store::CreateRepository(const std::string& id, int64_t accountId, const std::string& name) {
  std::lock_guard lock(mu_);
  return Stmt(db_, "INSERT INTO repositories(id, account_id, name) VALUES (?1, ?2, ?3)", id, accountId, name).run();
}

Result<int64_t> Store::RepositoryOwner(const std::string& id) {
  std::lock_guard lock(mu_);
  Stmt s(db_, "SELECT account_id FROM repositories WHERE id = ?1", id);
  int rc = s.step();
  if (rc == SQLITE_DONE) return Fail(errNotFound);
  if (rc != SQLITE_ROW) return Fail(s.err());
  return s.i64(0);
}

Result<std::vector<RepositoryInfo>> Store::Repositories() {
  std::lock_guard lock(mu_);
  Stmt s(db_,
         "SELECT r.id, r.name, a.login, r.created FROM repositories r JOIN accounts a ON a.id = r.account_id "
         "ORDER BY r.created, r.id");
  std::vector<RepositoryInfo> out;
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) out.push_back({s.text(0), s.text(1), s.text(2), s.text(3)});
  if (rc != SQLITE_DONE) return Fail(s.err());
  return out;
}

Result<bool> Store::AccountHasBlock(int64_t accountId, const std::string& key) {
  std::lock_guard lock(mu_);
  Stmt s(db_, "SELECT 1 FROM account_blocks WHERE account_id = ?1 AND key = ?2", accountId, key);
  int rc = s.step();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(s.err());
}

// INSERT OR IGNORE makes repeats harmless. A block sent by two accounts has one blocks row and one
// account_blocks row for each account.
Error Store::AddAccountBlock(int64_t accountId, const std::string& key, uint64_t length) {
  std::lock_guard lock(mu_);
  // A block matters once a version names it, and AddVersion's commit is forced.
  Txn txn(db_, /*durable=*/false);
  if (auto err = txn.begun()) return err;
  if (auto err = Stmt(db_, "INSERT OR IGNORE INTO blocks(key, length) VALUES (?1, ?2)", key, length).run()) return err;
  if (auto err =
          Stmt(db_, "INSERT OR IGNORE INTO account_blocks(account_id, key) VALUES (?1, ?2)", accountId, key).run())
    return err;
  return txn.Commit();
}

// The version row and its ordered block list commit together with a forced sync, which also
// carries earlier non-durable block commits to disk.
Result<int64_t> Store::AddVersion(const std::string& repoId, const std::string& path, EntryKind kind, uint64_t size,
                                  const std::string& hash, const std::vector<std::string>& blocks) {
  std::lock_guard lock(mu_);
  Txn txn(db_);
  if (auto err = txn.begun()) return Fail(err);
  if (auto err = Stmt(db_, "INSERT INTO versions(repo_id, path, kind, size, hash) VALUES (?1, ?2, ?3, ?4, ?5)", repoId,
                      path, static_cast<int>(kind), size, hash)
                     .run())
    return Fail(err);
  int64_t id = sqlite3_last_insert_rowid(db_);
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (auto err = Stmt(db_, "INSERT INTO version_blocks(version_id, idx, key) VALUES (?1, ?2, ?3)", id,
                        static_cast<int64_t>(i), blocks[i])
                       .run())
      return Fail(err);
  }
  if (auto err = txn.Commit()) return Fail(err);
  return id;
}

// Returns how many distinct paths the branch ever had, and appends a kind 2 row for each one whose
// newest row is not already kind 2. For example, with "d/a" live and "d/b" already removed, the
// result is 2 but only one row is added for "d/a". Returns 0 when the branch never existed.
Result<int64_t> Store::RemoveBranch(const std::string& repoId, const std::string& path) {
  std::lock_guard lock(mu_);
  const std::string lo = path + "/";
  const std::string hi = path + "0";
  Txn txn(db_);
  if (auto err = txn.begun()) return Fail(err);
  int64_t everHad = 0;
  {
    Stmt s(db_, (std::string("SELECT COUNT(DISTINCT path) FROM versions WHERE repo_id = ?1 AND ") + kInBranch).c_str(),
           repoId, path, lo, hi);
    if (s.step() != SQLITE_ROW) return Fail(s.err());
    everHad = s.i64(0);
  }
  // Returning here lets the Txn destructor roll back the read-only transaction.
  if (everHad == 0) return int64_t{0};
  std::vector<std::string> live;
  {
    Stmt s(db_,
           (std::string("SELECT v.path FROM versions v WHERE v.repo_id = ?1 AND ") + kInBranch +
            " AND v.kind != 2 AND v.id = (SELECT MAX(w.id) FROM versions w WHERE w.repo_id = ?1 AND w.path = v.path)")
               .c_str(),
           repoId, path, lo, hi);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) live.push_back(s.text(0));
    if (rc != SQLITE_DONE) return Fail(s.err());
  }
  for (const auto& p : live) {
    if (auto err = Stmt(db_, "INSERT INTO versions(repo_id, path, kind, size, hash) VALUES (?1, ?2, 2, 0, '')", repoId,
                        p)
                       .run())
      return Fail(err);
  }
  if (auto err = txn.Commit()) return Fail(err);
  return everHad;
}

// Takes no lock of its own; Versions and Latest call it while holding mu_.
Error Store::loadBlocks(VersionInfo& v) {
  Stmt s(db_, "SELECT key FROM version_blocks WHERE version_id = ?1 ORDER BY idx", v.id);
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) v.blocks.push_back(s.text(0));
  if (rc != SQLITE_DONE) return s.err();
  return {};
}

namespace {
VersionInfo readVersion(const Stmt& s, const std::string& repoId) {
  VersionInfo v;
  v.id = s.i64(0);
  v.repoId = repoId;
  v.path = s.text(1);
  v.kind = static_cast<EntryKind>(s.i64(2));
  v.size = static_cast<uint64_t>(s.i64(3));
  v.hash = s.text(4);
  v.created = s.text(5);
  return v;
}
}  // namespace

// With `path` given, returns that path's versions only; otherwise every version in the repository,
// oldest first by id. The row statement is closed before each version's block list is loaded.
Result<std::vector<VersionInfo>> Store::Versions(const std::string& repoId, const std::optional<std::string>& path) {
  std::lock_guard lock(mu_);
  std::vector<VersionInfo> out;
  {
    std::unique_ptr<Stmt> s;
    if (path) {
      s = std::make_unique<Stmt>(db_,
                                 "SELECT id, path, kind, size, hash, created FROM versions WHERE repo_id = ?1 AND "
                                 "path = ?2 ORDER BY id",
                                 repoId, *path);
    } else {
      s = std::make_unique<Stmt>(
          db_, "SELECT id, path, kind, size, hash, created FROM versions WHERE repo_id = ?1 ORDER BY id", repoId);
    }
    int rc;
    while ((rc = s->step()) == SQLITE_ROW) out.push_back(readVersion(*s, repoId));
    if (rc != SQLITE_DONE) return Fail(s->err());
  }
  for (auto& v : out)
    if (auto err = loadBlocks(v)) return Fail(err);
  return out;
}

// Takes each path's highest-id row and drops those of kind 2, ordered by path, each with its
// ordered block list.
Result<std::vector<VersionInfo>> Store::Latest(const std::string& repoId) {
  std::lock_guard lock(mu_);
  std::vector<VersionInfo> out;
  {
    Stmt s(db_,
           "SELECT v.id, v.path, v.kind, v.size, v.hash, v.created FROM versions v WHERE v.repo_id = ?1 AND "
           "v.id = (SELECT MAX(w.id) FROM versions w WHERE w.repo_id = ?1 AND w.path = v.path) AND v.kind != 2 "
           "ORDER BY v.path",
           repoId);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) out.push_back(readVersion(s, repoId));
    if (rc != SQLITE_DONE) return Fail(s.err());
  }
  for (auto& v : out)
    if (auto err = loadBlocks(v)) return Fail(err);
  return out;
}

}  // namespace ridover::refserver
