// Folder listing and status queries of the file access layer beside the bare
// system calls they stand on, over the same tree in the same run.
//
// The tree (100 folders of 1,000 empty files) is built once under
// $RIDOVER_BENCH_DIR (default /tmp/ridover-fs-bench) and reused by later runs.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "utils/fs/fs.hpp"

namespace {

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;

std::string treeRoot() {
  const char* env = std::getenv("RIDOVER_BENCH_DIR");
  return std::string(env && *env ? env : "/tmp/ridover-fs-bench") + "/tree";
}

// Builds the tree unless a finished one is there; returns its root.
const std::string& Tree() {
  static const std::string root = [] {
    const std::string r = treeRoot();
    const std::string done = r + "/.complete";
    struct stat st {};
    if (::stat(done.c_str(), &st) == 0) return r;
    ::mkdir(r.substr(0, r.rfind('/')).c_str(), 0700);
    ::mkdir(r.c_str(), 0700);
    char name[64];
    for (int d = 0; d < kFolders; ++d) {
      std::snprintf(name, sizeof name, "/folder%03d", d);
      const std::string dir = r + name;
      ::mkdir(dir.c_str(), 0700);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        std::snprintf(name, sizeof name, "/file-%05d.dat", (f * 7919) % kFilesPerFolder);
        const int fd = ::open((dir + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
      }
    }
    const int fd = ::open(done.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    return r;
  }();
  return root;
}

const std::vector<std::string>& AllFiles() {
  static const std::vector<std::string> files = [] {
    std::vector<std::string> out;
    char name[64];
    for (int d = 0; d < kFolders; ++d) {
      for (int f = 0; f < kFilesPerFolder; ++f) {
        std::snprintf(name, sizeof name, "/folder%03d/file-%05d.dat", d, f);
        out.push_back(Tree() + name);
      }
    }
    return out;
  }();
  return files;
}

// The whole tree through ReadDir, folders kept on an explicit stack.
void BM_ReadDirTree(benchmark::State& state) {
  const std::string& root = Tree();
  size_t entries = 0;
  for (auto _ : state) {
    entries = 0;
    std::vector<std::string> stack{root};
    while (!stack.empty()) {
      const std::string dir = std::move(stack.back());
      stack.pop_back();
      auto list = ridover::fs::ReadDir(dir);
      if (!list) {
        state.SkipWithError(list.error().Message().c_str());
        return;
      }
      for (const auto& e : *list) {
        ++entries;
        if (e.IsDir()) stack.push_back(dir + "/" + e.Name);
      }
      benchmark::DoNotOptimize(list->data());
    }
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * entries));
}
BENCHMARK(BM_ReadDirTree)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: readdir and fstatat on every entry, nothing kept.
void BM_BareReaddirFstatatTree(benchmark::State& state) {
  const std::string& root = Tree();
  size_t entries = 0;
  for (auto _ : state) {
    entries = 0;
    int64_t bytes = 0;
    std::vector<std::string> stack{root};
    while (!stack.empty()) {
      const std::string dir = std::move(stack.back());
      stack.pop_back();
      DIR* d = ::opendir(dir.c_str());
      if (!d) {
        state.SkipWithError("opendir");
        return;
      }
      const int dfd = ::dirfd(d);
      while (const dirent* ent = ::readdir(d)) {
        const char* n = ent->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        struct stat st {};
        if (::fstatat(dfd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        ++entries;
        bytes += st.st_size + st.st_mtim.tv_nsec;
        if (S_ISDIR(st.st_mode)) stack.push_back(dir + "/" + n);
      }
      ::closedir(d);
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * entries));
}
BENCHMARK(BM_BareReaddirFstatatTree)->Unit(benchmark::kMillisecond)->UseRealTime();

// Stat on every file by its full path.
void BM_StatPerFile(benchmark::State& state) {
  const auto& files = AllFiles();
  for (auto _ : state) {
    for (const std::string& f : files) {
      auto st = ridover::fs::Stat(f);
      if (!st) {
        state.SkipWithError(st.error().Message().c_str());
        return;
      }
      benchmark::DoNotOptimize(st->Size);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * files.size()));
}
BENCHMARK(BM_StatPerFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: fstatat on the same paths, following links as Stat does.
void BM_BareFstatatPerFile(benchmark::State& state) {
  const auto& files = AllFiles();
  for (auto _ : state) {
    for (const std::string& f : files) {
      struct stat st {};
      if (::fstatat(AT_FDCWD, f.c_str(), &st, 0) != 0) {
        state.SkipWithError("fstatat");
        return;
      }
      benchmark::DoNotOptimize(st.st_size);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * files.size()));
}
BENCHMARK(BM_BareFstatatPerFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
