/*
 * Drives SingleClient's upload calls against a scripted peer on a pipe connector and checks the
 * requests the peer received, in order, with the answers each one got. Each test writes files
 * under a fresh temporary directory and gets its client from the fixture, which connects it by
 * waking the reconnect's sleep on a manual clock. Wrapping file systems fake a file touched
 * between blocks, a sharing violation, or a file held while a snapshot reads it. Log lines are
 * cached so tests can count the warnings and errors the client writes.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "deamons/singleclient/client.hpp"
#include "deamons/singleclient/errors.hpp"
#include "deamons/singleclient/testing.hpp"
#include "log/log.hpp"
#include "protocol/testing.hpp"
#include "utils/fs/fault_fs.hpp"
#include "utils/fs/forwarding_fs.hpp"
#include "utils/fs/lock_holder.hpp"
#include "utils/hash/murmur3/murmur3.hpp"

namespace ridover::singleclient {
namespace {

namespace stdfs = std::filesystem;
using protocol::Request;
using protocol::Response;
using protocol::testing::PeerStep;
using protocol::testing::PipeConnector;

PeerStep ok() { return PeerStep::Answer(Response::OK); }
// A BLOCK_EXISTS answer; true means the server has the block, so the client sends no SEND_BLOCK
// for it.
PeerStep exists(bool result) {
  Response r;
  r.set_responsetype(Response::BLOCK_EXISTS);
  r.set_result(result);
  return PeerStep::Answer(r);
}

// A file system whose status of one path reports a new modification time
// from the `after`-th query on, as if the file were touched meanwhile.
class TouchingFileSystem final : public fs::ForwardingFileSystem {
 public:
  TouchingFileSystem(std::string path, int after) : path_(std::move(path)), after_(after) {}
  Result<fs::FileStat> Stat(const std::string& n) override {
    auto st = base_.Stat(n);
    // Short-circuit order makes the count rise only for successful stats of the watched path. With
    // after_ = 2 the first such stat reports the real time and the second and every later one
    // report it one second later; the shift is applied to each fresh result, never accumulated.
    if (st && n == path_ && ++stats_ >= after_) st->ModTime += std::chrono::seconds(1);
    return st;
  }

 private:
  std::string path_;
  int after_;
  // Successful stats of path_ so far.
  int stats_ = 0;
};

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random number and the test name keep runs from sharing a directory; data is the repository
    // and ana receives the client's journals, such as repo-1.mods.
    dir_ = stdfs::temp_directory_path() / ("ridover-upload-" + std::to_string(std::random_device{}()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::create_directories(dir_ / "data");
    stdfs::create_directories(dir_ / "ana");
    // Caches log lines so testing::LogLines can count them; TearDown resets the log before the
    // directory goes.
    log::SetCache(true);
  }
  void TearDown() override {
    log::ResetForTest();
    stdfs::remove_all(dir_);
  }
  std::string write(const std::string& name, const std::string& content) {
    const auto p = dir_ / "data" / name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the client reads it; writing a name again replaces its content.
    std::ofstream(p, std::ios::binary) << content;
    // The path as the client is given it: the repository joined with a forward slash.
    return repo() + "/" + name;
  }
  std::string repo() const { return (dir_ / "data").string(); }
  // A client connected to a server that follows `script`.
  std::shared_ptr<SingleClient> connected(std::vector<PeerStep> script, int32_t blockSize = 4,
                                          fs::FileSystem* files = nullptr, std::string repoPath = "") {
    // Each call serves a new peer; received() reads only peer 0, so a test that connects more than
    // once reads later peers by index.
    connector_.Serve(std::move(script));
    return client(blockSize, files, repoPath);
  }
  // A client connected to a server that answers with `handler`.
  std::shared_ptr<SingleClient> connectedWith(protocol::testing::PeerHandler handler, int32_t blockSize) {
    connector_.ServeWith(std::move(handler));
    return client(blockSize, nullptr, "");
  }
  std::shared_ptr<SingleClient> client(int32_t blockSize, fs::FileSystem* files, const std::string& repoPath) {
    Environment env;
    env.connector = &connector_;
    env.clock = &clock_;
    env.management = &management_;
    // Without a file system the Environment keeps its own default.
    if (files) env.files = files;
    conf::Config c;
    c.BlockSize = blockSize;
    auto cl = SingleClient::New("repo-1", repoPath.empty() ? repo() : repoPath, (dir_ / "ana").string(), c, env);
    // Starts from a status that lets uploads through; a successful upload moves it to Working.
    cl->SetStatus("Idle");
    // reconnect sleeps on the manual clock, so it runs on its own thread under the link's network
    // lock. The test thread waits until that one sleeper is parked, advances the clock one second
    // to wake it, and joins before returning, which keeps the lambda's reference to cl valid.
    std::thread t([&] {
      std::lock_guard g(cl->link().networkLock);
      cl->link().reconnect();
    });
    EXPECT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(std::chrono::seconds(1));
    t.join();
    return cl;
  }
  std::vector<Request> received() { return connector_.Peer(0)->Received(); }

  stdfs::path dir_;
  ManualClock clock_;
  PipeConnector connector_{RealClock()};
  testing::RecordingManagement management_;
};

TEST_F(UploadTest, AFileIsAnnouncedCutIntoBlocksAndRecorded) {
  const std::string content = "abcdefghij";  // 2.5 blocks of 4
  const std::string path = write("f.txt", content);
  // Ten bytes in blocks of 4 are "abcd", "efgh", "ij". The answers are: the announcement OK, abcd
  // unknown, its SEND_BLOCK OK, efgh known (nothing sent), ij unknown, its SEND_BLOCK OK, the
  // final SEND_FILE OK. That makes seven requests.
  auto cl = connected({ok(), exists(false), ok(), exists(true), exists(false), ok(), ok()});
  // An Error is false on success.
  ASSERT_FALSE(cl->sendFile(path, content.size(), false));

  const auto req = received();
  ASSERT_EQ(req.size(), 7u);
  EXPECT_EQ(protocol::GetMsgType(req[0]), Request::PRESEND_FILE);
  EXPECT_EQ(req[0].fileversion().path(), "f.txt");
  EXPECT_EQ(req[0].fileversion().repoid(), "repo-1");
  EXPECT_EQ(req[0].fileversion().size(), 10u);
  // Type 1 marks a file; a folder announced by sendFolder carries type 0.
  EXPECT_EQ(req[0].fileversion().type(), 1u);
  // The announcement goes out before any block is read, so it holds a fixed hash; the whole-file
  // hash arrives only with SEND_FILE.
  EXPECT_EQ(req[0].fileversion().hash(), "tempHash");
  const std::vector<std::string> keys = {murmur3::BlockKey("abcd"), murmur3::BlockKey("efgh"), murmur3::BlockKey("ij")};
  EXPECT_EQ(req[1].block().hash(), keys[0]);
  EXPECT_EQ(protocol::GetMsgType(req[2]), Request::SEND_BLOCK);
  EXPECT_EQ(req[2].block().content(), "abcd");
  EXPECT_EQ(req[2].block().length(), 4u);
  EXPECT_EQ(protocol::GetMsgType(req[3]), Request::BLOCK_EXISTS);  // the server has "efgh": no SEND_BLOCK
  EXPECT_EQ(req[4].block().hash(), keys[2]);
  EXPECT_EQ(req[5].block().content(), "ij") << "the last block holds half a block";
  EXPECT_EQ(protocol::GetMsgType(req[6]), Request::SEND_FILE);
  EXPECT_EQ(std::vector<std::string>(req[6].fileversion().blocks().begin(), req[6].fileversion().blocks().end()),
            keys);
  auto whole = murmur3::New128();
  whole->Write(content);
  EXPECT_EQ(req[6].fileversion().hash(), whole->SumStr());

  // After the upload the client is Working, the upload is gone from the list, and the path and
  // size are kept among the last modifications.
  EXPECT_EQ(cl->GetStatus(), "Working");
  EXPECT_TRUE(cl->GetUploads().empty());
  ASSERT_EQ(cl->GetLastMods().size(), 1u);
  EXPECT_EQ(cl->GetLastMods()[0].Path, path);
  EXPECT_EQ(cl->GetLastMods()[0].Size, 10);
  // Saved beside the next uploads, by the save the upload asked for.
  cl->journals().modsWriter().WaitAll();
  // The journal is written under ana, named after the repository id.
  EXPECT_TRUE(stdfs::exists(dir_ / "ana" / "repo-1.mods"));
}

TEST_F(UploadTest, KnownBlocksCostNoRequestButStillCount) {
  const std::string path = write("twice.txt", "abcdabcd");
  // Answers: announcement, the query for the first abcd, its sending, then SEND_FILE. The second
  // abcd needs no answer because the client already knows its key.
  auto cl = connected({ok(), exists(false), ok(), ok()});
  ASSERT_FALSE(cl->sendFile(path, 8, false));
  const auto req = received();
  ASSERT_EQ(req.size(), 4u) << "the second block is the first one again: known after it was sent";
  // The known block still appears in the file's block list, twice the same key.
  EXPECT_EQ(req[3].fileversion().blocks_size(), 2);
}

TEST_F(UploadTest, AnEmptyFileHasNoBlocksAndTheEmptyHash) {
  const std::string path = write("empty", "");
  // Only the announcement and SEND_FILE are answered: no block is read, queried or sent.
  auto cl = connected({ok(), ok()});
  ASSERT_FALSE(cl->sendFile(path, 0, false));
  const auto req = received();
  ASSERT_EQ(req.size(), 2u);
  EXPECT_EQ(req[1].fileversion().blocks_size(), 0);
  EXPECT_EQ(req[1].fileversion().size(), 0u);
  EXPECT_EQ(req[1].fileversion().type(), 1u);
  EXPECT_EQ(req[1].fileversion().hash(), murmur3::New128()->SumStr());
}

TEST_F(UploadTest, RelativePathsAndTheEmptyName) {
  // The repository is given with a backslash while the names below mix both separators.
  auto cl = connected({ok(), ok(), ok()}, 4, nullptr, "C:\\Data");
  // The repository prefix is cut with either separator after it, leaving "a" and "b".
  ASSERT_FALSE(cl->sendFolder("C:\\Data/a"));
  ASSERT_FALSE(cl->sendFolder("C:\\Data\\b"));
  ASSERT_FALSE(cl->treeDeleted("C:\\Data/a/b.txt"));
  // A name that is the repository itself, lies outside it, or ends on a separator leaves nothing
  // after the prefix; the call returns errEmptyFileName before any request.
  EXPECT_EQ(cl->sendFolder("C:\\Data"), errEmptyFileName);
  EXPECT_EQ(cl->treeDeleted("C:\\"), errEmptyFileName);
  EXPECT_EQ(cl->sendFile("C:\\Data/", 0, false), errEmptyFileName);
  const auto req = received();
  ASSERT_EQ(req.size(), 3u) << "no request for an empty name";
  EXPECT_EQ(req[0].fileversion().path(), "a");
  // A folder is type 0 with an empty hash.
  EXPECT_EQ(req[0].fileversion().type(), 0u);
  EXPECT_EQ(req[0].fileversion().hash(), "");
  EXPECT_EQ(req[1].fileversion().path(), "b");
  EXPECT_EQ(protocol::GetMsgType(req[2]), Request::REMOVE_FILE);
  EXPECT_EQ(req[2].fileversion().path(), "a/b.txt");
  // The removal logs the full path it was given, not the relative one.
  EXPECT_EQ(testing::LogLines("Deleting branch C:\\Data/a/b.txt"), 1);
}

// Each case scripts the answers up to the one under test, so the client stops exactly there; the
// want column gives the message of the returned error.
TEST_F(UploadTest, RepliesAreJudged) {
  const std::string path = write("f", "abcd");
  const struct {
    const char* name;
    std::vector<PeerStep> script;
    std::function<Error(SingleClient&)> call;
    std::string want;
  } cases[] = {
      {"presend refused", {PeerStep::Answer(Response::SERVER_ERROR)}, [&](SingleClient& c) { return c.sendFile(path, 4, false); },
       errServerError.Message()},
      {"exists: invalid request", {ok(), PeerStep::Answer(Response::INVALID_REQUEST)},
       [&](SingleClient& c) { return c.sendFile(path, 4, false); }, "BLOCK_EXISTS: INVALID REQUEST"},
      {"exists: other answer", {ok(), PeerStep::Answer(Response::WRONG_HASH)},
       [&](SingleClient& c) { return c.sendFile(path, 4, false); }, "BLOCK_EXISTS: INVALID RESPONSE: WRONG_HASH"},
      {"block refused", {ok(), exists(false), PeerStep::Answer(Response::PERMISSION_DENIED)},
       [&](SingleClient& c) { return c.sendFile(path, 4, false); }, errServerError.Message()},
      {"record refused", {ok(), exists(true), PeerStep::Answer(Response::SERVER_ERROR)},
       [&](SingleClient& c) { return c.sendFile(path, 4, false); }, errServerError.Message()},
      {"folder refused", {PeerStep::Answer(Response::SERVER_ERROR)}, [&](SingleClient& c) { return c.sendFolder(path); },
       errServerError.Message()},
      {"removal of what the server never had", {PeerStep::Answer(Response::FILE_NOT_FOUND)},
       [&](SingleClient& c) { return c.treeDeleted(path); }, ""},
      {"removal refused", {PeerStep::Answer(Response::SERVER_ERROR)}, [&](SingleClient& c) { return c.treeDeleted(path); },
       errServerError.Message()},
  };
  // connected serves a new peer for each case, so the scripts never mix. Every outcome, even a
  // success, leaves no upload in the list.
  for (const auto& c : cases) {
    auto cl = connected(c.script);
    const Error err = c.call(*cl);
    EXPECT_EQ(err.Message(), c.want) << c.name;
    EXPECT_TRUE(cl->GetUploads().empty()) << c.name;
  }
}

TEST_F(UploadTest, AFileTouchedBetweenBlocksStopsThePass) {
  const std::string path = write("moving", "abcdefgh");
  TouchingFileSystem touching(path, 2);  // first status, before block 2: changed
  // The answers cover the announcement, the first block's query and its sending; the second
  // block's stat sees a new time, so nothing more is asked.
  auto cl = connected({ok(), exists(false), ok()}, 4, &touching);
  EXPECT_EQ(cl->sendFile(path, 8, false), errFileChanged);
  EXPECT_EQ(received().size(), 3u) << "no request for the second block";
  // The failure is logged once, with the error's message in it.
  EXPECT_EQ(testing::LogLines("Error while sending blocks: File changed while sending the blocks"), 1);
  EXPECT_TRUE(cl->GetUploads().empty());
}

// The caller's look at the file (whose size and time it records) is where
// the watch starts: a change between it and the open is caught too.
TEST_F(UploadTest, AChangeAfterTheCallersLookIsCaught) {
  const std::string path = write("f", "abcd");
  // The caller's own stat, taken before the rewrite, is passed as the fifth argument of sendFile.
  const auto seen = fs::Default().Stat(path);
  ASSERT_TRUE(seen);
  write("f", "wxyz");
  // The time is moved forward explicitly, since a rewrite within the same timestamp tick could
  // leave it unchanged; the size stays 4, so only the time tells.
  stdfs::last_write_time(dir_ / "data" / "f", stdfs::last_write_time(dir_ / "data" / "f") + std::chrono::seconds(1));
  // The last answer would record the version, were the change missed.
  auto cl = connected({ok(), exists(false), ok(), ok()}, 4);
  // The fourth argument is left at its default.
  EXPECT_EQ(cl->sendFile(path, 4, false, {}, &*seen), errFileChanged);
  // Three requests: the announcement, the query and the block; the scripted answer for SEND_FILE
  // is never used.
  EXPECT_EQ(received().size(), 3u) << "the version is not recorded";
}

TEST_F(UploadTest, AFileHeldWithoutSharingIsUnderExclusiveAccess) {
  const std::string path = write("locked", "abcd");
  fs::FaultFileSystem faulty;
  // Every open of this path fails as if another process held it without sharing.
  faulty.Inject(path, fs::Fault::kSharingViolation);
  auto cl = connected({ok()}, 4, &faulty);
  // With the third argument false the client does not fall back to a snapshot and reports
  // exclusive access.
  EXPECT_EQ(cl->sendFile(path, 4, false), errFileExclusiveAccess);
}

TEST_F(UploadTest, ALockedFileIsReadThroughASnapshot) {
  const std::string path = write("mail.pst", "held without sharing");
  fs::testing::ExclusiveHolder holder(path);
  ASSERT_FALSE(holder.err()) << holder.err().Message();
  // Block size 64 exceeds the 20-byte content, so the file is one block. The first OK goes to the
  // refused attempt's announcement; the snapshot attempt then takes the announcement, query, block
  // and SEND_FILE answers.
  auto cl = connected({ok(), ok(), exists(false), ok(), ok()}, 64);
  // A real exclusive lock without the snapshot gives the same error as the injected fault.
  EXPECT_EQ(cl->sendFile(path, 20, false), errFileExclusiveAccess);
  // With the third argument true the file is read through a snapshot.
  ASSERT_FALSE(cl->sendFile(path, 20, true));
  const auto req = received();
  ASSERT_EQ(req.size(), 5u);
  // Requests 0 and 1 are both announcements, so request 3 is the snapshot attempt's SEND_BLOCK
  // carrying the whole file.
  EXPECT_EQ(req[3].block().content(), "held without sharing");
  // Logged once, only by the snapshot attempt.
  EXPECT_EQ(testing::LogLines("Using VSS for file " + path), 1);
  EXPECT_TRUE(cl->GetUploads().empty());
}

// A file held without sharing on a volume whose snapshot reads the live file,
// rewritten through a shared mapping while it is read: such stores leave the
// modification time alone, so only a second read can tell that the blocks
// came from different versions. A torn file is not recorded; once the content
// holds still it is.
TEST_F(UploadTest, ALockedFileRewrittenThroughAMappingWhileReadIsNotRecordedTorn) {
  // Twelve bytes each, so both versions are three blocks of 4 and no block of one equals a block
  // of the other.
  const std::string v1 = "AAAABBBBCCCC", v2 = "XXXXYYYYZZZZ";
  const std::string path = write("mapped.db", v1);
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  void* map = ::mmap(nullptr, v1.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  struct Unmap {
    void* m;
    size_t n;
    int fd;
    ~Unmap() {
      ::munmap(m, n);
      ::close(fd);
    }
  } unmap{map, v1.size(), fd};
  std::memcpy(map, v1.data(), v1.size());  // the page is writable from now on: later stores do not fault
  fs::testing::ExclusiveHolder holder(path);
  ASSERT_FALSE(holder.err()) << holder.err().Message();

  std::mutex mu;
  std::vector<Request> files;
  bool rewritten = false;
  // The handler runs on the peer's thread, hence the mutex around everything it shares with the
  // test.
  auto cl = connectedWith(
      [&](const Request& req) {
        std::lock_guard g(mu);
        switch (protocol::GetMsgType(req)) {
          case Request::BLOCK_EXISTS:
            return exists(false);
          case Request::SEND_BLOCK:
            // Only the first SEND_BLOCK triggers the rewrite, so blocks 2 and 3 are read after it
            // while block 1 was read before.
            if (!rewritten) {  // after the first block, the holder rewrites the whole file
              std::memcpy(map, v2.data(), v2.size());
              rewritten = true;
            }
            return ok();
          case Request::SEND_FILE:
            files.push_back(req);
            return ok();
          default:
            return ok();
        }
      },
      4);
  // Taken before the upload so that a file system which moves the time on mapped stores can be
  // told apart; there the ordinary time check catches the change, not the second read.
  const auto mtime = stdfs::last_write_time(path);
  const Error torn = cl->sendFile(path, v1.size(), true);
  ASSERT_TRUE(rewritten);
  if (stdfs::last_write_time(path) != mtime) GTEST_SKIP() << "this file system moves the modification time on mapped stores";
  // h receives each block in turn, so besides the block keys it ends up holding the hash of the
  // whole content, compared with the recorded hash at the end.
  auto keysOf = [](const std::string& content, murmur3::digest128& h) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < content.size(); i += 4) keys.push_back(h.WriteBlock(std::string_view(content).substr(i, 4)));
    return keys;
  };
  murmur3::digest128 h1, h2;
  const auto v1Keys = keysOf(v1, h1), v2Keys = keysOf(v2, h2);
  {
    std::lock_guard g(mu);
    for (const auto& f : files) {
      const std::vector<std::string> keys(f.fileversion().blocks().begin(), f.fileversion().blocks().end());
      // A recorded version made only of first-version blocks means the snapshot was a true
      // point-in-time copy, so the torn case cannot occur here.
      if (keys == v1Keys) GTEST_SKIP() << "the snapshot is a point-in-time copy on this file system";
      // Anything recorded must be made wholly of the second version's blocks.
      EXPECT_EQ(keys, v2Keys) << "recorded with blocks of two versions";
    }
  }
  EXPECT_EQ(torn, errFileChanged);
  EXPECT_EQ(testing::LogLines("Content of " + path +
                              " changed while it was read from the snapshot; it is read again at the next scan"),
            1);
  // The next attempt reads a file that holds still, and records it.
  ASSERT_FALSE(cl->sendFile(path, v2.size(), true));
  std::lock_guard g(mu);
  // One version in all: the torn pass recorded nothing and the second pass recorded the rewritten
  // content.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].fileversion().hash(), h2.SumStr());
}

TEST_F(UploadTest, APausedClientSendsNothing) {
  const std::string path = write("f", "abcd");
  // An empty script: any request would go unanswered, and none is expected.
  auto cl = connected({});
  for (const char* s : {"Paused", "ConfigChanged", "GreyListChanged"}) {
    cl->SetStatus(s);
    // Each of the three statuses refuses all four calls before any request.
    EXPECT_EQ(cl->sendFile(path, 4, false), errClientPaused) << s;
    EXPECT_EQ(cl->sendFolder(path), errClientPaused) << s;
    EXPECT_EQ(cl->treeDeleted(path), errClientPaused) << s;
    EXPECT_EQ(cl->sendBlock("k", "abcd"), errClientPaused) << s;
    // The log is not reset between statuses, but each status has its own text, so each count is
    // four.
    EXPECT_EQ(testing::LogLines(std::string("Returning on ") + s), 4) << s;
  }
  EXPECT_TRUE(received().empty());
}

TEST_F(UploadTest, AnUnusableBlockSizeFallsBackWithAWarning) {
  // A block travels whole in one frame: a size whose SEND_BLOCK cannot fit
  // the frame limit is as unusable as one of 0.
  // Two and a half fallback blocks, no two alike (a repeated block would be
  // known after its first sending and never asked about).
  std::string content(kFallbackBlockSize * 5 / 2, '\0');
  // Bytes cycle over 251 values; together with the existing note, no two blocks are alike.
  for (size_t i = 0; i < content.size(); ++i) content[i] = char(i % 251);
  const std::string path = write("f", content);
  const struct {
    int32_t blockSize;
    int blocks;
    bool warned;
  } cases[] = {
      {0, 3, true},
      {-5, 3, true},
      {protocol::kMaxMessageLength, 3, true},
      {64 << 20, 3, true},
      {int32_t(kMaxBlockSize), 1, false},
      {1 << 20, 3, false},
  };
  // Each case connects a new peer, so the index follows them in order.
  size_t peer = 0;
  for (const auto& c : cases) {
    // The log is reset per case so the warning count belongs to this case alone.
    log::ResetForTest();
    log::SetCache(true);
    // Every block is answered as known, so no SEND_BLOCK is sent: the requests are the
    // announcement, one query per block and SEND_FILE, blocks + 2 in all.
    std::vector<PeerStep> script{ok()};
    for (int i = 0; i < c.blocks; ++i) script.push_back(exists(true));
    script.push_back(ok());
    auto cl = connected(std::move(script), c.blockSize);
    const Error err = cl->sendFile(path, content.size(), false);
    const auto req = connector_.Peer(peer++)->Received();
    ASSERT_FALSE(err) << c.blockSize << ": " << err.Message();
    ASSERT_EQ(req.size(), size_t(c.blocks) + 2) << c.blockSize;
    EXPECT_EQ(req.back().fileversion().blocks_size(), c.blocks) << c.blockSize;
    EXPECT_EQ(testing::LogLines("Block size " + std::to_string(c.blockSize) + " cannot cut files"), c.warned ? 1 : 0)
        << c.blockSize;
  }
}

}  // namespace
}  // namespace ridover::singleclient
