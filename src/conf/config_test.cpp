/*
 * Tests the configuration record end to end: MD5 digests, the exact JSON text ToJSON gives,
 * lenient and strict JSON decoding, and the stored CBOR file through StoreConfigInPath and
 * LoadConfig. The file tests cover permissions, hash chaining, replacement of an older file,
 * damaged and non-UTF-8 files, leftovers of interrupted stores, failing stores and a load that
 * runs during a store. Each file test works in a fresh folder of its own, and RenameHook and
 * FaultFileSystem sit between the code and the disk where a test has to act inside a store. The
 * last test checks that one reset brings the process-wide context back to its start values.
 */
#include "conf/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <atomic>
#include <functional>
#include <utility>

#include "conf/agent_context.hpp"
#include "utils/fs/fault_fs.hpp"

namespace ridover::conf {
namespace {

namespace fs = std::filesystem;

// Every field set to a value of its own, so that a field lost or swapped on
// the way shows up.
Config sample() {
  Config c;
  c.ServerIP = "backup.example";
  c.ServerPort = "4443";
  c.ServerPemFile = "pem";
  c.ServerKeyFile = "key";
  c.ServerEncryption = "enc";
  c.Commissioner = "comm";
  c.DefaultRecovery = "rec";
  c.BlockStorageAddr = "bsa";
  c.BlockStorageMagic = "bsm";
  c.ServerBlocksDir = "sbd";
  c.DatabaseString = "dbs";
  c.DatabaseDriver = "dbd";
  c.LocalPort = "lp";
  c.LocalListening = "ll";
  c.Permissive = true;
  // The sample sits on the edges the decoders check: a negative port, BlockSize at the 32-bit
  // maximum, NetworkMaxTime at the 64-bit minimum, a quote in AuthToken, and Exclusions with a
  // newline, an empty entry and multi-byte UTF-8.
  c.RestApiPort = -8443;
  c.RestApiAddr = "mgmt.example";
  c.RestStaticDir = "static";
  c.AuthToken = "tok\"en";
  c.ConfigPath = "cp";
  c.KeyPath = "kp";
  c.BlockSize = 2147483647;
  c.ScanInterval = 240;
  c.LogFile = "lf";
  c.NetworkMaxTime = -9223372036854775807LL - 1;
  c.NetworkPacketSize = 20480;
  c.Throttling = true;
  c.Exclusions = {"*.tmp\n~*", "", "caf\xc3\xa9"};
  c.ConfigHash = "ch";
  c.CPassword = "$2a$10$hash";
  c.TouchDBOnLogin = "t";
  c.ServiceStatus = "held";
  c.SlackToken = "st";
  c.RepoHost = "rh";
  c.RepoPort = "rp";
  c.RepoMagic = "rm";
  return c;
}

// The exact text ToJSON gives for sample(): keys in forEachField order, no spaces, the quote and
// the newline escaped, and the é kept as raw UTF-8 bytes.
const char* const kSampleJSON =
    R"({"server":"backup.example","server_port":"4443","pem_file":"pem","key_file":"key",)"
    R"("server_encryption":"enc","commissioner":"comm","default_recovery":"rec","block_storage_addr":"bsa",)"
    R"("block_storage_magic":"bsm","server_blocksdir":"sbd","database_string":"dbs","database_driver":"dbd",)"
    R"("local_port":"lp","local_listening":"ll","permissive":true,"rest_api_port":-8443,)"
    R"("rest_api_address":"mgmt.example","rest_static_dir":"static","auth_token":"tok\"en","conf_path":"cp",)"
    R"("key_path":"kp","block_size":2147483647,"scan_interval":240,"log_file":"lf",)"
    R"("network_max_time":-9223372036854775808,"network_packet_size":20480,"throttling":true,)"
    R"("exclusions":["*.tmp\n~*","","café"],"config_hash":"ch","cpassword":"$2a$10$hash",)"
    R"("touch_db_on_login":"t","service_status":"held","slack_token":"st","repo_host":"rh","repo_port":"rp",)"
    R"("repo_magic":"rm"})";

// Every member is written even at its zero value; exclusions is the only null, because encodeValue
// turns an empty list into null.
const char* const kZeroJSON =
    R"({"server":"","server_port":"","pem_file":"","key_file":"","server_encryption":"","commissioner":"",)"
    R"("default_recovery":"","block_storage_addr":"","block_storage_magic":"","server_blocksdir":"",)"
    R"("database_string":"","database_driver":"","local_port":"","local_listening":"","permissive":false,)"
    R"("rest_api_port":0,"rest_api_address":"","rest_static_dir":"","auth_token":"","conf_path":"","key_path":"",)"
    R"("block_size":0,"scan_interval":0,"log_file":"","network_max_time":0,"network_packet_size":0,)"
    R"("throttling":false,"exclusions":null,"config_hash":"","cpassword":"","touch_db_on_login":"",)"
    R"("service_status":"","slack_token":"","repo_host":"","repo_port":"","repo_magic":""})";

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name carries the process id and the test name, so concurrent runs and different
    // tests never share files; it is removed first in case an earlier run left it.
    dir_ = fs::temp_directory_path() / ("ridover-conf-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write(const std::string& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  // Only the permission bits (07777), so a check against 0600 ignores the file-type bits of
  // st_mode.
  static unsigned mode(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  fs::path dir_;
};

TEST(MD5String, KnownDigests) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
      {std::string("\0\xff", 2), "d07d34efac6328007ad67c7e0a985e00"},
  };
  // The empty input and the two-byte NUL/0xff input show that the digest covers exactly val.size()
  // bytes and does not stop at a NUL.
  for (const auto& c : cases) {
    const std::string got = MD5String(c.in);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.size(), 32u);
    EXPECT_EQ(got.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_STREQ(KVersion, "1.5.6");
}

TEST(Config, ToJSONIsCompactInFieldOrder) {
  auto full = sample().ToJSON();
  ASSERT_TRUE(full.has_value()) << full.error().Message();
  // A plain string comparison, so reordering forEachField, renaming a key or adding spaces all
  // fail here.
  EXPECT_EQ(*full, kSampleJSON);
  auto zero = Config{}.ToJSON();
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(*zero, kZeroJSON);
}

// A lone 0xff byte is not UTF-8, so dump() in ToJSON throws and ToJSON fails; Store calls ToJSON
// first and returns that error before writing anything, so the stream stays empty.
TEST(Config, ToJSONRefusesTextThatIsNotUTF8) {
  Config c;
  c.RepoMagic = "\xff";
  EXPECT_FALSE(c.ToJSON().has_value());
  std::ostringstream out;
  EXPECT_TRUE(c.Store(out));
  EXPECT_TRUE(out.str().empty());
}

TEST(Config, FromJSONRoundTripAndLenientMembers) {
  auto back = ConfigFromJSON(kSampleJSON);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // The JSON form restores every field, the 64-bit minimum and the escaped characters included.
  EXPECT_EQ(*back, sample());

  // Missing and null members stay zero; other members are ignored, whatever
  // their type or depth.
  auto partial = ConfigFromJSON(
      R"({"server":"h","block_size":1024,"exclusions":null,"throttling":null,"unknown":{"deep":[1,2,{"x":[]}]},)"
      R"("SERVER":"case differs","network_max_time":9223372036854775807})");
  // "throttling":null keeps false, "unknown" is skipped although nested (its depth stays under
  // kStoredDepth 16), "SERVER" is ignored because find() matches keys exactly, and
  // 9223372036854775807 arrives unsigned and passes since it equals the int64 maximum.
  ASSERT_TRUE(partial.has_value()) << partial.error().Message();
  Config want;
  want.ServerIP = "h";
  want.BlockSize = 1024;
  want.NetworkMaxTime = 9223372036854775807LL;
  EXPECT_EQ(*partial, want);

  auto empty = ConfigFromJSON("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, Config{});
}

TEST(Config, FromJSONRejectsBadInput) {
  struct {
    std::string doc, error;
  } cases[] = {
      {"", "parse error"},
      {R"({"server":"a")", "parse error"},
      {"[]", "configuration: expected an object, found array"},
      {"null", "configuration: expected an object, found null"},
      {R"({"server":5})", "server: expected a string, found number"},
      {R"({"permissive":"true"})", "permissive: expected a boolean, found string"},
      {R"({"block_size":1.5})", "block_size: expected a 32-bit integer, found number"},
      {R"({"block_size":1e3})", "block_size: expected a 32-bit integer, found number"},
      {R"({"rest_api_port":2147483648})", "rest_api_port: expected a 32-bit integer, found number"},
      {R"({"scan_interval":-2147483649})", "scan_interval: expected a 32-bit integer, found number"},
      {R"({"network_max_time":9223372036854775808})", "network_max_time: expected a 64-bit integer, found number"},
      {R"({"exclusions":"a"})", "exclusions: expected a list of strings, found string"},
      {R"({"exclusions":["a",1]})", "exclusions: expected a list of strings, found number"},
      {std::string(100000, '[') + std::string(100000, ']'), "document nested deeper than 16 levels"},
  };
  // 1.5 and 1e3 decode as floats, which no integer field takes; 2147483648 is one above the int32
  // maximum and -2147483649 one below its minimum; 9223372036854775808 is one above the int64
  // maximum; the deep document stops at the 17th level. Messages are matched as substrings because
  // parse errors carry more text.
  for (const auto& c : cases) {
    auto r = ConfigFromJSON(c.doc);
    ASSERT_FALSE(r.has_value()) << c.doc.substr(0, 60);
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
  }
}

TEST_F(ConfigFileTest, StoredRecordLoadsEqualWithA0600File) {
  Config c = sample();
  const std::string before = *c.ToJSON();
  const std::string file = path("Files.conf");
  // A falsy Error means success. The store gives c the MD5 of the JSON it had before the store,
  // when ConfigHash was still "ch".
  ASSERT_FALSE(StoreConfigInPath(c, file));
  EXPECT_EQ(c.ConfigHash, MD5String(before));
  EXPECT_EQ(mode(file), 0600u);

  auto loaded = LoadConfig(file);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  // The loaded record equals c with its new hash: Store set the hash before encoding the CBOR, and
  // StoreConfigInPath copied it back into c only after the write succeeded.
  EXPECT_EQ(*loaded, c);
  EXPECT_EQ(loaded->Exclusions, sample().Exclusions);

  // The zero record too (no exclusions list).
  Config zero;
  // The zero record's empty Exclusions is stored as null, and decode skips null members, so it
  // loads back empty.
  ASSERT_FALSE(StoreConfigInPath(zero, file));
  auto zeroBack = LoadConfig(file);
  ASSERT_TRUE(zeroBack.has_value());
  EXPECT_EQ(*zeroBack, zero);
  EXPECT_TRUE(zeroBack->Exclusions.empty());

  // Only our files are in the folder: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(ConfigFileTest, EveryStoreGivesANewHashOverThePreviousOne) {
  Config c = sample();
  c.ConfigPath = path("Files.conf");
  // Two stores in a row chain the hashes: the second hash is the MD5 of the JSON that still held
  // the first hash, and the file carries the latest one.
  ASSERT_FALSE(StoreConfig(c));
  const std::string first = c.ConfigHash;
  const std::string textWithFirst = *c.ToJSON();
  ASSERT_FALSE(StoreConfig(c));
  EXPECT_NE(c.ConfigHash, first);
  EXPECT_EQ(c.ConfigHash, MD5String(textWithFirst));
  EXPECT_EQ(LoadConfig(c.ConfigPath)->ConfigHash, c.ConfigHash);
}

TEST_F(ConfigFileTest, StoreConfigNeedsAPath) {
  Config c = sample();
  c.ConfigPath.clear();
  // StoreConfig refuses before encoding anything, so the hash stays "ch" and no file is made in
  // the folder.
  const Error err = StoreConfig(c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "ConfigPath not set");
  EXPECT_EQ(c.ConfigHash, "ch");
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(ConfigFileTest, StoreReplacesAnOlderFileWhole) {
  const std::string file = path("Files.conf");
  // A 100000-byte older file with mode 0644: after the store the file is small, so nothing of the
  // old bytes is left past the new record, and its mode is 0600, so it is not the old file
  // rewritten in place.
  write(file, std::string(100000, 'x'));
  ::chmod(file.c_str(), 0644);
  Config c = sample();
  ASSERT_FALSE(StoreConfigInPath(c, file));
  EXPECT_LT(read(file).size(), 2000u);
  EXPECT_EQ(mode(file), 0600u);
  EXPECT_EQ(*LoadConfig(file), c);
}

TEST_F(ConfigFileTest, StoreIntoAMissingFolderFailsAndKeepsTheHash) {
  Config c = sample();
  // The write fails for want of the folder; only the copy inside StoreConfigInPath got a new hash,
  // so c keeps "ch".
  const Error err = StoreConfigInPath(c, path("missing/Files.conf"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("No such file or directory"), std::string::npos) << err.Message();
  EXPECT_EQ(c.ConfigHash, "ch");
}

TEST_F(ConfigFileTest, MissingFileIsAnError) {
  // The whole message is compared: the LoadConfig prefix followed by the file system's own "open
  // <path>: ..." cause.
  auto r = LoadConfig(path("nope"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "Error reading configuration file open " + path("nope") + ": No such file or directory");
  // A folder in the file's place opens but reads as nothing.
  auto folder = LoadConfig(dir_.string());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().Message().rfind("Error reading configuration file ", 0), 0u);
}

TEST_F(ConfigFileTest, DamagedFilesAreErrorsNeverRecords) {
  Config c = sample();
  std::ostringstream good;
  ASSERT_FALSE(c.Store(good));
  const std::string bytes = good.str();

  // Besides empty and plain text, long runs of a single byte must fail as errors and not as a
  // crash or a record.
  std::vector<std::string> damaged = {"", "garbage that is not a record", std::string(100000, '\x81'),
                                      std::string(100000, '\xa1')};
  // Every truncation of a good file.
  for (size_t n = 0; n < bytes.size(); ++n) damaged.push_back(bytes.substr(0, n));
  // Well-formed encodings of something that is not a record.
  for (const auto& j : {nlohmann::json::array({1, 2}), nlohmann::json("text"),
                        nlohmann::json{{"ServerIP", 5}}, nlohmann::json{{"BlockSize", 1LL << 40}},
                        nlohmann::json{{"Exclusions", {{"nested", true}}}}}) {
    // Well-formed CBOR that is no record: an array and a string fail as "expected an object", a
    // numeric ServerIP fails as "expected a string", 1 << 40 exceeds the 32-bit BlockSize, and an
    // object is not a list of strings.
    const auto b = nlohmann::json::to_cbor(j);
    damaged.emplace_back(b.begin(), b.end());
  }
  const std::string file = path("Files.conf");
  for (const auto& d : damaged) {
    write(file, d);
    auto r = LoadConfig(file);
    ASSERT_FALSE(r.has_value()) << "size " << d.size();
    // Every damaged case must fail through LoadConfig and carry its common prefix.
    EXPECT_EQ(r.error().Message().rfind("Error reading configuration file ", 0), 0u) << r.error().Message();
  }
}

// A stored text that is not UTF-8 could be decoded but never encoded again:
// the record would have no hash and every later store would fail. It is
// refused at load, in a plain field as in the exclusions list.
TEST_F(ConfigFileTest, ARecordWithTextThatIsNotUTF8IsRefusedAtLoad) {
  const auto withExclusions = nlohmann::json::to_cbor(nlohmann::json{{"Exclusions", {"ok", "\xff"}}});
  // One damaged case names a plain field directly, and one puts an invalid entry after a valid one
  // in the list, so both checkText calls in the decoders are reached.
  const std::string cases[] = {
      // {"AuthToken": "a\xff"}
      std::string("\xa1\x69\x41\x75\x74\x68\x54\x6f\x6b\x65\x6e\x61\xff", 13),
      std::string(withExclusions.begin(), withExclusions.end()),
  };
  const std::string file = path("Files.conf");
  for (const auto& bytes : cases) {
    write(file, bytes);
    auto r = LoadConfig(file);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message().rfind("Error reading configuration file ", 0), 0u) << r.error().Message();
    EXPECT_NE(r.error().Message().find("not valid UTF-8"), std::string::npos) << r.error().Message();
  }
  // Valid multi-byte text still loads and stores again.
  const auto good = nlohmann::json::to_cbor(nlohmann::json{{"AuthToken", "caf\xc3\xa9"}});
  write(file, std::string(good.begin(), good.end()));
  auto r = LoadConfig(file);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->AuthToken, "caf\xc3\xa9");
  // The loaded text is valid UTF-8, so ToJSON can encode it and the record stores again.
  EXPECT_FALSE(StoreConfigInPath(*r, file));
}

// A process killed while replacing the stored record must leave a record
// behind: the old one, or (for an older agent that removed the file before the
// rename) the complete temporary, which the next load takes.
TEST_F(ConfigFileTest, InterruptedStoresLeaveARecordAndNoTemporaries) {
  Config stored = sample();
  std::ostringstream good;
  // Each record is stored through a copy, so the hash Store sets stays in the copy and `stored`
  // and `other` keep theirs.
  ASSERT_FALSE(Config(stored).Store(good));
  Config other = sample();
  other.ServerIP = "older";
  std::ostringstream older;
  ASSERT_FALSE(Config(other).Store(older));
  const std::string file = path("Files.conf");
  struct Case {
    std::string name;
    std::vector<std::string> files;  // contents of the file (first; "-" for none) and its temporaries
    std::string loads;               // the ServerIP loaded; empty: an error
  };
  // The cases, in order: a whole temporary stands in when the file is missing; of two whole
  // temporaries the newer wins; a cut temporary is no record, so the load fails; when the file
  // exists every temporary is dropped, newer or not.
  const Case cases[] = {
      {"file missing, complete temporary", {"-", good.str()}, "backup.example"},
      {"file missing, newest complete temporary wins", {"-", older.str(), good.str()}, "backup.example"},
      {"file missing, cut temporary", {"-", good.str().substr(0, 40)}, ""},
      {"file kept, newer temporary dropped", {older.str(), good.str()}, "older"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
    if (c.files[0] != "-") write(file, c.files[0]);
    // names[0] stays unused because files[0] is the file itself; the temporaries take the file's
    // name plus ".tmp" and a suffix.
    const char* names[] = {"", "Files.conf.tmpAb12Cd", "Files.conf.tmpZz99Yy"};
    for (size_t i = 1; i < c.files.size(); ++i) {
      write(path(names[i]), c.files[i]);
      // Later temporaries are newer.
      fs::last_write_time(path(names[i]), fs::file_time_type::clock::now() - std::chrono::hours(10 - i));
    }
    auto r = LoadConfig(file);
    if (c.loads.empty()) {
      EXPECT_FALSE(r.has_value());
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(r->ServerIP, c.loads);
    }
    // After each case no ".tmp" name remains, whether the temporary was taken as the file or
    // removed.
    for (const auto& e : fs::directory_iterator(dir_)) {
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }
  }
}

// The real file system, running `beforeRename` just before each rename.
class RenameHook final : public ridover::fs::FileSystem {
 public:
  std::function<void()> beforeRename;
  ridover::fs::FileSystem& real = ridover::fs::Default();
  Result<ridover::fs::File> Open(const std::string& n) override { return real.Open(n); }
  Result<ridover::fs::FileStat> Stat(const std::string& n) override { return real.Stat(n); }
  Result<ridover::fs::FileStat> Lstat(const std::string& n) override { return real.Lstat(n); }
  Result<std::vector<ridover::fs::FileStat>> ReadDir(const std::string& d) override { return real.ReadDir(d); }
  Result<std::string> ReadFile(const std::string& n, size_t max) override { return real.ReadFile(n, max); }
  Result<std::unique_ptr<ridover::fs::WritableFile>> NewWritableFile(const std::string& n, uint32_t p) override {
    return real.NewWritableFile(n, p);
  }
  Result<std::unique_ptr<ridover::fs::WritableFile>> NewTempFile(const std::string& n, uint32_t p) override {
    return real.NewTempFile(n, p);
  }
  Error Mkdir(const std::string& n, uint32_t p) override { return real.Mkdir(n, p); }
  Error Remove(const std::string& n) override { return real.Remove(n); }
  // Every other call goes straight to the real file system; only Rename runs the hook first, so a
  // test can act at the moment a rename is about to happen.
  Error Rename(const std::string& from, const std::string& to) override {
    if (beforeRename) beforeRename();
    return real.Rename(from, to);
  }
  Error SyncFolder(const std::string& f) override { return real.SyncFolder(f); }
};

// The load in the hook must not remove the store's temporary before its rename. StoreConfigInPath
// holds storedFilesLock across WriteStateFile, and LoadConfig takes the same lock to settle
// leftovers, so the loader waits, the loop gives up after about 500 ms, the rename completes and
// only then does the load run.
TEST_F(ConfigFileTest, ALoadDuringAStoreLeavesTheStoreWhole) {
  // The control server loads the stored configuration while a client stores
  // the one a keep-alive brought. The load settles leftovers of interrupted
  // stores; the store's own temporary, not yet renamed, is not one of them.
  const std::string file = path("Files.conf");
  Config old = sample();
  old.ServerIP = "old";
  ASSERT_FALSE(StoreConfigInPath(old, file));
  RenameHook files;
  std::thread loader;
  std::atomic<bool> loaded{false};
  bool first = true;
  files.beforeRename = [&] {
    // std::exchange turns `first` false on the first call, so only the first rename starts a
    // loader.
    if (!std::exchange(first, false)) return;
    loader = std::thread([&] {
      (void)LoadConfig(file);
      loaded = true;
    });
    // Time for the load to reach the folder first, as it would on a busy
    // machine; a load that has to wait for the store just lets this pass.
    for (int i = 0; i < 500 && !loaded; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  Config next = sample();
  const Error err = StoreConfigInPath(next, file, files);
  // Joined before any check: the loader's lambda refers to this test's locals.
  loader.join();
  EXPECT_FALSE(err) << err.Message();
  auto back = LoadConfig(file);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // The store succeeded and its record, not the old one, is in place.
  EXPECT_EQ(back->ServerIP, "backup.example");
}

TEST_F(ConfigFileTest, AStoreThatFailsLeavesTheOldRecord) {
  const std::string file = path("Files.conf");
  Config old = sample();
  old.ServerIP = "old";
  ASSERT_FALSE(StoreConfigInPath(old, file));
  const std::string oldBytes = read(file);

  ridover::fs::FaultFileSystem faults;
  struct Case {
    ridover::fs::Fault fault;
    Error cause;
  };
  // A full disk and a crash just before the rename: each must leave the old file's bytes
  // unchanged, leave the caller's hash at "ch" and report the fault's cause.
  const Case cases[] = {
      {ridover::fs::Fault::kDiskFull, ridover::fs::Errno(ENOSPC)},
      // The process dies just before the rename; the file was never removed.
      {ridover::fs::Fault::kCrashBeforeRename, ridover::fs::ErrCrashed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    faults.Restart();
    faults.Inject(file, c.fault);
    Config c2 = sample();
    const Error err = StoreConfigInPath(c2, file, faults);
    EXPECT_TRUE(Is(err, c.cause)) << err.Message();
    EXPECT_EQ(c2.ConfigHash, "ch");
    EXPECT_EQ(read(file), oldBytes);
    faults.Restart();
    auto back = LoadConfig(file, faults);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(back->ServerIP, "old");
    // Beside the file nothing is left: whatever temporary the failed store left behind is gone
    // after the load.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  }
  // A short read is a damaged record, not a record.
  faults.Inject(file, ridover::fs::Fault::kShortRead);
  // A short read gives bytes that do not decode as a record, so the load fails.
  EXPECT_FALSE(LoadConfig(file, faults).has_value());
}

TEST(Config, ReadConfigTakesOneRecordFromAStream) {
  Config a = sample();
  Config b;
  b.ServerIP = "second";
  std::stringstream s;
  // Two records back to back in one stream; ReadCBOR leaves the bytes after its item unread, so
  // the second read starts at b and a third read at the end fails.
  ASSERT_FALSE(a.Store(s));
  ASSERT_FALSE(b.Store(s));
  auto first = ReadConfig(s);
  auto second = ReadConfig(s);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(*first, a);
  EXPECT_EQ(*second, b);
  EXPECT_FALSE(ReadConfig(s).has_value());
}

TEST(AgentContext, OneResetRestoresEveryStartValue) {
  AgentContext& a = Agent();
  // Six values are moved off their defaults; settings is never set, so it must still be null after
  // the reset.
  a.baseConfigPath.Set("/elsewhere");
  a.configPath.Set("/elsewhere/u");
  a.ConfigHash.Set("abc");
  a.bootstrapCertFile.Set("/etc/c.pem");
  a.bootstrapKeyFile.Set("/etc/k.pem");
  a.managementHost.Set("mgmt:1");
  ResetAgentForTest();
  EXPECT_EQ(a.baseConfigPath.Get(), ".Fendro");
  EXPECT_EQ(a.configPath.Get(), "");
  EXPECT_EQ(a.ConfigHash.Get(), "");
  EXPECT_EQ(a.bootstrapCertFile.Get(), "bootstrap-cert.pem");
  EXPECT_EQ(a.bootstrapKeyFile.Get(), "bootstrap-key.pem");
  EXPECT_EQ(a.managementHost.Get(), "127.0.0.1:56443");
  EXPECT_EQ(a.settings.Get(), nullptr);
  // Agent() returns the same object every time, so the reset acts on the context every other
  // caller sees.
  EXPECT_EQ(&Agent(), &a) << "one context per process";
}

}  // namespace
}  // namespace ridover::conf
