// The repository client end to end, each beside a bare baseline measured in
// the same iterations (so the ratio holds even on a loaded machine):
//
// - an unchanged re-scan (the estimate and the walk) of 100,000 files in 1,000
//   folders, talking to the reference server on loopback, beside
//   `find DIR -printf '%T@ %s\n' > /dev/null` over the same tree;
// - the initial backup of 4 KiB files (1,000 and 10,000; 100,000 with
//   RIDOVER_BENCH_BIG=1) to the reference server, source and agent state on
//   disk: files per second and the share of the time spent saving the tree
//   at the checkpoints;
// - the first backup of 10,000 files of 4 KiB with the source and the
//   server's store on tmpfs, the agent's state on tmpfs or on disk, beside
//   restic backing the same folder up when it is installed;
// - sendBlocks over a 1 GiB file whose blocks the cache already knows
//   (reading and hashing only) beside `cat FILE > /dev/null`;
// - the paced upload of one large new file with no limit set, beside the
//   pacing's ceiling of 2.56 MB/s.
//
// The reference server's store is on tmpfs ($RIDOVER_BENCH_TMPFS, default
// /dev/shm/ridover-client-bench). Trees and files on disk are made once under
// $RIDOVER_BENCH_DIR (default /tmp/ridover-client-bench) and reused by later
// runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "conf/agent_context.hpp"
#include "deamons/singleclient/client.hpp"
#include "deamons/singleclient/tree.hpp"
#include "log/log.hpp"
#include "tools/pki/pki.hpp"
#include "tools/refserver/server.hpp"
#include "utils/filesutils/bootstrap.hpp"
#include "utils/fs/filesystem.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace ridover;
using singleclient::SingleClient;
using Seconds = std::chrono::duration<double>;

const std::string& benchDir() {
  static const std::string dir = [] {
    const char* env = std::getenv("RIDOVER_BENCH_DIR");
    const std::string d = env && *env ? env : "/tmp/ridover-client-bench";
    stdfs::create_directories(d);
    return d;
  }();
  return dir;
}

// A folder on tmpfs ($RIDOVER_BENCH_TMPFS, default /dev/shm/ridover-client-bench).
const std::string& tmpfsDir() {
  static const std::string dir = [] {
    const char* env = std::getenv("RIDOVER_BENCH_TMPFS");
    const std::string d = env && *env ? env : "/dev/shm/ridover-client-bench";
    stdfs::create_directories(d);
    return d;
  }();
  return dir;
}

double secondsOf(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string quoted(const std::string& s) { return "'" + s + "'"; }

void writeFile(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) std::abort();
  if (!content.empty() && ::write(fd, content.data(), content.size()) != ssize_t(content.size())) std::abort();
  ::close(fd);
}

// ---- The management service: records the marked full scans. ----

class Management final : public filesutils::Management {
 public:
  Error ReportVersion(const conf::Config&, Clock&, std::stop_token) override { return {}; }
  Error SendGreylist(const std::string&, const conf::Config&) override { return {}; }
  Error MarkFullScan(const std::string&, const conf::Config&) override {
    std::lock_guard g(mu_);
    ++marked_;
    cv_.notify_all();
    return {};
  }
  int Marked() {
    std::lock_guard g(mu_);
    return marked_;
  }
  // Waits up to `d` for more than `n` marks.
  bool WaitAbove(int n, std::chrono::microseconds d) {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, d, [&] { return marked_ > n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int marked_ = 0;
};

// ---- A file system that times the client's own writes. ----

// Adds the time each call takes to `total`.
class TimedFile final : public fs::WritableFile {
 public:
  TimedFile(std::unique_ptr<fs::WritableFile> base, double& total) : base_(std::move(base)), total_(total) {}
  const std::string& Name() const override { return base_->Name(); }
  Error Append(std::string_view data) override { return timed([&] { return base_->Append(data); }); }
  Error Sync() override { return timed([&] { return base_->Sync(); }); }
  Error Close() override { return timed([&] { return base_->Close(); }); }

 private:
  template <class F>
  Error timed(F f) {
    const auto start = std::chrono::steady_clock::now();
    Error err = f();
    total_ += Seconds(std::chrono::steady_clock::now() - start).count();
    return err;
  }
  std::unique_ptr<fs::WritableFile> base_;
  double& total_;
};

// Times every write of the client's state files, and apart from them the tree
// saves: a save starts with the creation of "<repo>.tree.gob.tmp" and ends
// with its rename over the tree file. Only the scan task writes these files
// while a backup runs (no keep-alive is due on the manual clock).
class TimingFileSystem final : public fs::FileSystem {
 public:
  Result<fs::File> Open(const std::string& n) override { return base_.Open(n); }
  Result<fs::FileStat> Stat(const std::string& n) override { return base_.Stat(n); }
  Result<fs::FileStat> Lstat(const std::string& n) override { return base_.Lstat(n); }
  Result<std::vector<fs::FileStat>> ReadDir(const std::string& d) override { return base_.ReadDir(d); }
  Result<std::string> ReadFile(const std::string& n, size_t m) override { return base_.ReadFile(n, m); }
  Result<std::unique_ptr<fs::WritableFile>> NewWritableFile(const std::string& n, uint32_t p) override {
    if (n.ends_with(".tree.gob.tmp")) saveStart_ = std::chrono::steady_clock::now();
    return wrap(timed([&] { return base_.NewWritableFile(n, p); }));
  }
  Result<std::unique_ptr<fs::WritableFile>> NewTempFile(const std::string& n, uint32_t p) override {
    return wrap(timed([&] { return base_.NewTempFile(n, p); }));
  }
  Error Mkdir(const std::string& n, uint32_t p) override { return timed([&] { return base_.Mkdir(n, p); }); }
  Error Remove(const std::string& n) override { return timed([&] { return base_.Remove(n); }); }
  Error Rename(const std::string& a, const std::string& b) override {
    Error err = timed([&] { return base_.Rename(a, b); });
    if (a.ends_with(".tree.gob.tmp")) {
      saveSeconds_ += Seconds(std::chrono::steady_clock::now() - saveStart_).count();
      ++saves_;
    }
    return err;
  }
  Error SyncFolder(const std::string& f) override { return timed([&] { return base_.SyncFolder(f); }); }

  double SaveSeconds() const { return saveSeconds_; }
  int Saves() const { return saves_; }
  // Every write, the tree saves included.
  double WriteSeconds() const { return writeSeconds_; }

 private:
  template <class F>
  auto timed(F f) -> decltype(f()) {
    const auto start = std::chrono::steady_clock::now();
    auto out = f();
    writeSeconds_ += Seconds(std::chrono::steady_clock::now() - start).count();
    return out;
  }
  Result<std::unique_ptr<fs::WritableFile>> wrap(Result<std::unique_ptr<fs::WritableFile>> file) {
    if (!file) return file;
    return std::unique_ptr<fs::WritableFile>(std::make_unique<TimedFile>(std::move(*file), writeSeconds_));
  }

  fs::FileSystem& base_ = fs::Default();
  std::chrono::steady_clock::time_point saveStart_;
  double saveSeconds_ = 0;
  double writeSeconds_ = 0;
  int saves_ = 0;
};

// ---- The reference server with one account, for the whole process. ----

struct Peers {
  std::unique_ptr<refserver::Server> server;
  conf::Config config;
  std::string user;  // the account's user folder: certificate, key, trees

  static Peers& Get() {
    static Peers* peers = [] {
      auto* p = new Peers;
      // The server's store is on tmpfs, so that its disk does not hide the
      // agent's cost.
      const stdfs::path root = stdfs::path(tmpfsDir()) / "peers";
      stdfs::remove_all(root);
      stdfs::create_directories(root);
      auto pki = pki::Generate(root / "pki");
      if (!pki) std::abort();
      ::setenv("SSL_CERT_FILE", pki->caCert().c_str(), 1);
      auto server = refserver::Server::Start({.dataDir = root / "data", .pki = *pki, .mgmtPort = 4443, .bcryptCost = 4});
      if (!server) std::abort();
      p->server = std::move(*server);
      if (!p->server->CreateAccount("bench", "pw", std::nullopt)) std::abort();
      conf::Agent().bootstrapCertFile.Set(pki->bootstrapCert().string());
      conf::Agent().bootstrapKeyFile.Set(pki->bootstrapKey().string());
      auto login = filesutils::Login("bench", "pw", "127.0.0.1", p->server->Port());
      if (!login) std::abort();
      p->config = login->configuration;
      p->user = (root / "bench").string();
      stdfs::create_directories(p->user);
      writeFile(p->user + "/cert.pem", login->cert);
      writeFile(p->user + "/key.pem", login->key);
      conf::Agent().configPath.Set(p->user);
      return p;
    }();
    return *peers;
  }

  // A folder for the agent's state under `parent`, with the account's
  // certificate pair (the client reads it from its state folder).
  std::string StateFolder(const std::string& parent) {
    const std::string dir = parent + "/state";
    stdfs::create_directories(dir);
    for (const char* f : {"/cert.pem", "/key.pem"})
      stdfs::copy_file(user + f, dir + f, stdfs::copy_options::overwrite_existing);
    return dir;
  }

  std::string NewRepository(const std::string& name) {
    auto repo = filesutils::NewRepository(name, user, config);
    if (!repo) std::abort();
    return *repo;
  }
};

// A client of one repository of the account, running on a manual clock that
// is only moved on to hand a step over.
class RunningClient {
 public:
  // `installPath`: the folder of the agent's state files (the account's user
  // folder by default).
  RunningClient(const std::string& repoId, const std::string& source, fs::FileSystem* files,
                const std::string& installPath = {}) {
    Peers& peers = Peers::Get();
    singleclient::Environment env;
    env.connector = &connector_;
    env.clock = &clock_;
    env.management = &management_;
    if (files) env.files = files;
    client_ = SingleClient::New(repoId, source, installPath.empty() ? peers.user : installPath, peers.config, env);
    client_->SetStatus("Idle");
    run_ = std::jthread([this](std::stop_token stop) { client_->Run(stop); });
    for (int i = 0; i < 60000 && client_->GetNetStatus().first != "Connected"; ++i) {
      clock_.Advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~RunningClient() { run_ = {}; }

  SingleClient& client() { return *client_; }

  // Selects the whole source folder (which asks for a scan) and waits for
  // that scan to end clean.
  bool SelectAll(const std::string& source) {
    const int before = management_.Marked();
    client_->SetGreylist(std::make_shared<greylist::GreyList>(source, true));
    return awaitScan(before);
  }
  // Asks for one scan and waits for it to end clean.
  bool Scan() {
    const int before = management_.Marked();
    client_->pleaseDoStep();
    return awaitScan(before);
  }

 private:
  // The stepper hands a requested step over on its next one-second tick.
  bool awaitScan(int before) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::hours(2);
    while (!management_.WaitAbove(before, std::chrono::microseconds(200))) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (!client_->steps().doingStep()) clock_.Advance(std::chrono::seconds(1));
    }
    return true;
  }

  ManualClock clock_;
  protocol::TLSConnector connector_{RealClock()};
  Management management_;
  std::shared_ptr<SingleClient> client_;
  std::jthread run_;
};

// ---- 1. Unchanged re-scan ----

constexpr int kScanFolders = 1000;
constexpr int kScanFilesPerFolder = 100;

// 1,000 folders of 100 small files, made once.
const std::string& ScanTree() {
  static const std::string root = [] {
    const std::string r = benchDir() + "/scan-tree";
    const std::string done = benchDir() + "/scan-tree.complete";
    if (stdfs::exists(done)) return r;
    stdfs::remove_all(r);
    stdfs::create_directories(r);
    char name[64];
    for (int d = 0; d < kScanFolders; ++d) {
      std::snprintf(name, sizeof name, "/folder-%04d", d);
      const std::string folder = r + name;
      ::mkdir(folder.c_str(), 0700);
      for (int f = 0; f < kScanFilesPerFolder; ++f) {
        std::snprintf(name, sizeof name, "/file-%07d.txt", d * kScanFilesPerFolder + f);
        writeFile(folder + name, std::string(100 + f, 'x'));
      }
    }
    writeFile(done, "");
    return r;
  }();
  return root;
}

// The tree of what was sent, read from the folder as it stands, so that the
// client's first scan finds nothing to send.
std::unique_ptr<singleclient::Tree> TreeOf(const std::string& root) {
  auto tree = std::make_unique<singleclient::Tree>(root);
  std::vector<std::pair<singleclient::Tree*, std::string>> todo{{tree.get(), root}};
  while (!todo.empty()) {
    auto [node, path] = todo.back();
    todo.pop_back();
    auto entries = fs::Default().ReadDir(path);
    if (!entries) std::abort();
    std::unique_ptr<singleclient::Tree>* link = &node->SubTreesRoot;
    for (const auto& e : *entries) {
      *link = std::make_unique<singleclient::Tree>(e.Name, singleclient::TreeTime(e.ModTime));
      if (e.IsDir()) todo.emplace_back(link->get(), path + "/" + e.Name);
      link = &(*link)->Next;
    }
  }
  return tree;
}

void BM_RescanUnchangedVsFind(benchmark::State& state) {
  const std::string& source = ScanTree();
  Peers& peers = Peers::Get();
  const std::string repoId = peers.NewRepository("scan");
  const std::string treePath = peers.user + "/" + repoId + ".tree.gob";
  std::mutex saveLock;
  if (!singleclient::SaveTree(fs::Default(), saveLock, treePath, *TreeOf(source))) {
    state.SkipWithError("could not save the tree");
    return;
  }
  RunningClient running(repoId, source, nullptr);
  if (!running.SelectAll(source)) {
    state.SkipWithError("the first scan did not end clean");
    return;
  }
  if (!running.client().GetLastMods().empty()) {
    state.SkipWithError("the first scan sent files: the prepared tree is not the folder's");
    return;
  }
  const std::string find = "find " + quoted(source) + " -printf '%T@ %s\\n' > /dev/null";
  double scanTotal = 0, findTotal = 0;
  for (auto _ : state) {
    bool ok = true;
    findTotal += secondsOf([&] { ok = shell(find); });
    const double scan = secondsOf([&] { ok = ok && running.Scan(); });
    if (!ok) {
      state.SkipWithError("a scan did not end clean or find failed");
      return;
    }
    scanTotal += scan;
    state.SetIterationTime(scan);
  }
  if (!running.client().GetLastMods().empty()) state.SkipWithError("a re-scan sent files");
  state.counters["find_ms"] = benchmark::Counter(findTotal * 1000 / double(state.iterations()));
  state.counters["scan/find"] = benchmark::Counter(scanTotal / findTotal);
  state.counters["files"] = kScanFolders * kScanFilesPerFolder;
}
BENCHMARK(BM_RescanUnchangedVsFind)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

// ---- 2. Initial backup ----

constexpr int kBackupFilesPerFolder = 100;

// `files` files of 4 KiB in folders of 100; every file's content differs from
// every other (this run's or an earlier one's), so each block is new to the
// server.
void MakeBackupSource(const std::string& root, int files, uint64_t seed) {
  stdfs::remove_all(root);
  stdfs::create_directories(root);
  std::mt19937_64 gen(seed);
  std::string content(4096, '\0');
  char name[64];
  std::string folder;
  for (int i = 0; i < files; ++i) {
    if (i % kBackupFilesPerFolder == 0) {
      std::snprintf(name, sizeof name, "/folder-%05d", i / kBackupFilesPerFolder);
      folder = root + name;
      ::mkdir(folder.c_str(), 0700);
    }
    for (size_t k = 0; k < content.size(); k += 8) {
      const uint64_t v = gen();
      std::memcpy(content.data() + k, &v, 8);
    }
    std::snprintf(name, sizeof name, "/file-%07d.bin", i);
    writeFile(folder + name, content);
  }
}

void BM_InitialBackup(benchmark::State& state) {
  const int files = int(state.range(0));
  const std::string source = benchDir() + "/backup-source";
  Peers& peers = Peers::Get();
  static uint64_t seed = std::random_device{}();
  double total = 0, saving = 0, writing = 0;
  int saves = 0;
  for (auto _ : state) {
    MakeBackupSource(source, files, ++seed);
    const std::string repoId = peers.NewRepository("backup-" + std::to_string(seed));
    TimingFileSystem timing;
    auto running = std::make_unique<RunningClient>(repoId, source, &timing, peers.StateFolder(benchDir()));
    ::sync();
    bool ok = false;
    const double took = secondsOf([&] { ok = running->SelectAll(source); });
    if (!ok || running->client().GetLastMods().empty()) {
      state.SkipWithError("the backup did not end clean");
      return;
    }
    running.reset();
    total += took;
    saving += timing.SaveSeconds();
    writing += timing.WriteSeconds();
    saves += timing.Saves();
    state.SetIterationTime(took);
  }
  const double n = double(state.iterations());
  state.counters["files_per_s"] = benchmark::Counter(files * n / total);
  state.counters["savetree_share"] = benchmark::Counter(saving / total);
  state.counters["savetree_s"] = benchmark::Counter(saving / n);
  state.counters["saves"] = benchmark::Counter(saves / n);
  state.counters["state_writes_share"] = benchmark::Counter(writing / total);
}
BENCHMARK(BM_InitialBackup)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The first backup of `files` files of 4 KiB (arg 0) with the source and the
// server's store on tmpfs, and the agent's state on tmpfs (arg 1 = 0) or on
// disk ($RIDOVER_BENCH_DIR, arg 1 = 1). When restic is installed, it backs
// the same folder up to a repository on tmpfs in the same iteration, and
// restic_ratio is Ridover's time over restic's.
void BM_FirstBackup(benchmark::State& state) {
  const int files = int(state.range(0));
  const bool stateOnDisk = state.range(1) != 0;
  const std::string source = tmpfsDir() + "/first-source";
  Peers& peers = Peers::Get();
  const std::string stateDir = peers.StateFolder(stateOnDisk ? benchDir() : tmpfsDir());
  const bool restic = shell("command -v restic > /dev/null 2>&1");
  static uint64_t seed = std::random_device{}() ^ 0x5eed;
  double total = 0, resticTotal = 0;
  for (auto _ : state) {
    MakeBackupSource(source, files, ++seed);
    const std::string repoId = peers.NewRepository("first-" + std::to_string(seed));
    auto running = std::make_unique<RunningClient>(repoId, source, nullptr, stateDir);
    ::sync();
    bool ok = false;
    const double took = secondsOf([&] { ok = running->SelectAll(source); });
    if (!ok || running->client().GetLastMods().empty()) {
      state.SkipWithError("the backup did not end clean");
      return;
    }
    running.reset();
    total += took;
    state.SetIterationTime(took);
    if (restic) {
      const std::string repo = tmpfsDir() + "/restic-repo";
      stdfs::remove_all(repo);
      const std::string env = "RESTIC_PASSWORD=bench RESTIC_REPOSITORY=" + quoted(repo) + " ";
      if (!shell(env + "restic init --quiet > /dev/null 2>&1")) {
        state.SkipWithError("restic init failed");
        return;
      }
      bool done = false;
      resticTotal += secondsOf([&] { done = shell(env + "restic backup --quiet " + quoted(source) + " > /dev/null 2>&1"); });
      if (!done) {
        state.SkipWithError("restic backup failed");
        return;
      }
    }
  }
  const double n = double(state.iterations());
  state.counters["files_per_s"] = benchmark::Counter(files * n / total);
  if (restic) {
    state.counters["restic_files_per_s"] = benchmark::Counter(files * n / resticTotal);
    state.counters["restic_ratio"] = benchmark::Counter(total / resticTotal);
  }
}
BENCHMARK(BM_FirstBackup)
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// ---- 3. Block throughput ----

constexpr int64_t kBigFileSize = int64_t{1} << 30;
constexpr int64_t kBlockSize = int64_t{1} << 20;

const std::string& BigFile() {
  static const std::string path = [] {
    const std::string p = benchDir() + "/big.bin";
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && st.st_size == kBigFileSize) return p;
    std::mt19937_64 gen(42);
    std::string block(kBlockSize, '\0');
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) std::abort();
    for (int64_t written = 0; written < kBigFileSize; written += kBlockSize) {
      for (size_t k = 0; k < block.size(); k += 8) {
        const uint64_t v = gen();
        std::memcpy(block.data() + k, &v, 8);
      }
      if (::write(fd, block.data(), block.size()) != ssize_t(block.size())) std::abort();
    }
    ::close(fd);
    return p;
  }();
  return path;
}

void BM_SendBlocksKnownVsCat(benchmark::State& state) {
  const std::string& file = BigFile();
  // The first pass sends every block to the server; from then on the cache
  // knows them and sendBlocks asks the server nothing.
  RunningClient running(Peers::Get().NewRepository("blocks"), benchDir(), nullptr);
  SingleClient& client = running.client();
  constexpr size_t kBlocks = size_t(kBigFileSize / kBlockSize);
  auto first = client.sendBlocks(file, kBlockSize, false);
  if (!first || first->keys.size() != kBlocks) {
    state.SkipWithError("the first pass did not send every block");
    return;
  }
  const std::string cat = "cat " + quoted(file) + " > /dev/null";
  double sendTotal = 0, catTotal = 0;
  for (auto _ : state) {
    bool ok = true;
    catTotal += secondsOf([&] { ok = shell(cat); });
    const auto start = std::chrono::steady_clock::now();
    auto again = client.sendBlocks(file, kBlockSize, false);
    const double took = Seconds(std::chrono::steady_clock::now() - start).count();
    if (!ok || !again || again->keys != first->keys || again->fileHash != first->fileHash) {
      state.SkipWithError("cat failed or the keys changed");
      return;
    }
    sendTotal += took;
    state.SetIterationTime(took);
  }
  const double n = double(state.iterations());
  state.SetBytesProcessed(int64_t(n) * kBigFileSize);
  state.counters["cat_bytes_per_second"] = benchmark::Counter(double(kBigFileSize) * n / catTotal);
  state.counters["speed_vs_cat"] = benchmark::Counter(catTotal / sendTotal);
}
BENCHMARK(BM_SendBlocksKnownVsCat)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(5);

// The upload of one new file of $RIDOVER_BENCH_PACED_MB MiB (64 by default;
// 1024 for the full measure) with no upload limit, through the connection's
// own pacing (256,000 bytes per 100 ms): MB_per_s (10^6 bytes) beside the
// ceiling of 2.56.
void BM_PacedUpload(benchmark::State& state) {
  const char* env = std::getenv("RIDOVER_BENCH_PACED_MB");
  const int64_t mib = env && *env ? std::atoll(env) : 64;
  const std::string folder = tmpfsDir() + "/paced-source";
  Peers& peers = Peers::Get();
  const std::string stateDir = peers.StateFolder(tmpfsDir());
  static uint64_t seed = std::random_device{}() ^ 0xbead;
  double total = 0;
  for (auto _ : state) {
    stdfs::remove_all(folder);
    stdfs::create_directories(folder);
    {
      std::mt19937_64 gen(++seed);
      std::string block(1 << 20, '\0');
      std::ofstream out(folder + "/big.bin", std::ios::binary);
      for (int64_t m = 0; m < mib; ++m) {
        for (size_t k = 0; k < block.size(); k += 8) {
          const uint64_t v = gen();
          std::memcpy(block.data() + k, &v, 8);
        }
        out.write(block.data(), std::streamsize(block.size()));
      }
    }
    RunningClient running(peers.NewRepository("paced-" + std::to_string(seed)), folder, nullptr, stateDir);
    bool ok = false;
    const double took = secondsOf([&] { ok = running.SelectAll(folder); });
    if (!ok) {
      state.SkipWithError("the backup did not end clean");
      return;
    }
    total += took;
    state.SetIterationTime(took);
  }
  const double n = double(state.iterations());
  state.counters["MB_per_s"] = benchmark::Counter(double(mib << 20) * n / total / 1e6);
  state.counters["ceiling_MB_per_s"] = benchmark::Counter(2.56);
}
BENCHMARK(BM_PacedUpload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void RegisterBig() {
  const char* big = std::getenv("RIDOVER_BENCH_BIG");
  if (big && *big == '1') {
    benchmark::RegisterBenchmark("BM_InitialBackup", BM_InitialBackup)
        ->Arg(100000)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The agent's lines go to a file, as in service, not among the results.
  (void)ridover::log::OpenFile(benchDir() + "/agent.log");
  RegisterBig();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
