// Encoding, saving and loading a backup tree of a million nodes (1,000 folders
// of 999 files, names like "file-0000123.dat"), beside a bare copy, write and
// read of the same number of bytes in the same run.
//
// The file goes to $RIDOVER_BENCH_DIR (default /tmp/ridover-tree-bench).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "deamons/singleclient/tree.hpp"
#include "utils/fs/filesystem.hpp"

namespace {

using ridover::TimePoint;
using ridover::singleclient::Tree;
using ridover::singleclient::TreeTime;

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 999;

std::string benchDir() {
  const char* env = std::getenv("RIDOVER_BENCH_DIR");
  const std::string dir = env && *env ? env : "/tmp/ridover-tree-bench";
  (void)ridover::fs::Default().MkdirAll(dir, 0700);
  return dir;
}

const std::string& TreePath() {
  static const std::string path = benchDir() + "/repo.tree.gob";
  return path;
}

const Tree& BigTree() {
  static const Tree* tree = [] {
    auto* root = new Tree("C:\\Users\\bench/Documents", TreeTime(TimePoint(std::chrono::seconds(1'700'000'000)), 3600));
    char name[64];
    std::unique_ptr<Tree>* folder = &root->SubTreesRoot;
    int64_t t = 1'600'000'000'123'456'789;
    for (int d = 0; d < kFolders; ++d) {
      std::snprintf(name, sizeof name, "folder-%04d", d);
      *folder = std::make_unique<Tree>(name, TreeTime(TimePoint(std::chrono::nanoseconds(t += 997'001)), 3600));
      std::unique_ptr<Tree>* file = &(*folder)->SubTreesRoot;
      for (int f = 0; f < kFilesPerFolder; ++f) {
        std::snprintf(name, sizeof name, "file-%07d.dat", d * kFilesPerFolder + f);
        *file = std::make_unique<Tree>(name, TreeTime(TimePoint(std::chrono::nanoseconds(t += 997'001)), 3600));
        file = &(*file)->Next;
      }
      folder = &(*folder)->Next;
    }
    return root;
  }();
  return *tree;
}

constexpr int64_t kNodes = 1 + kFolders + int64_t{kFolders} * kFilesPerFolder;

void BM_SaveTree(benchmark::State& state) {
  const Tree& tree = BigTree();
  std::mutex lock;
  for (auto _ : state) {
    if (!ridover::singleclient::SaveTree(ridover::fs::Default(), lock, TreePath(), tree)) {
      state.SkipWithError("save failed");
      return;
    }
  }
  auto size = ridover::fs::Default().Stat(TreePath());
  state.counters["file_MB"] = size ? double(size->Size) / 1e6 : 0;
  state.counters["nodes"] = double(kNodes);
  state.SetBytesProcessed(state.iterations() * (size ? size->Size : 0));
}

void BM_LoadTree(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto tree = ridover::singleclient::LoadTree(ridover::fs::Default(), TreePath());
    if (!tree) {
      state.SkipWithError(tree.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(tree->get());
  }
  auto size = ridover::fs::Default().Stat(TreePath());
  bytes = size ? size->Size : 0;
  state.SetBytesProcessed(state.iterations() * int64_t(bytes));
}

// The encoding alone, into a sink that only counts: what a checkpoint spends
// on the tree beside the disk. Its baseline is a copy of the same number of
// bytes in the same pieces.
void BM_EncodeTree(benchmark::State& state) {
  const Tree& tree = BigTree();
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    (void)ridover::singleclient::EncodeTree(tree, [&](std::string_view piece) {
      bytes += piece.size();
      benchmark::DoNotOptimize(piece.data());
      return ridover::Error();
    });
  }
  state.counters["nodes"] = double(kNodes);
  state.SetBytesProcessed(state.iterations() * int64_t(bytes));
}

void BM_EncodeBaselineCopy(benchmark::State& state) {
  std::string encoded = ridover::singleclient::EncodeTree(BigTree());
  std::string piece(1 << 20, '\0');
  for (auto _ : state) {
    for (size_t off = 0; off < encoded.size(); off += piece.size()) {
      const size_t n = std::min(piece.size(), encoded.size() - off);
      std::memcpy(piece.data(), encoded.data() + off, n);
      benchmark::DoNotOptimize(piece.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * int64_t(encoded.size()));
}

// The same bytes written through the same interface: create, append in 1 MB
// pieces, sync, close, rename. What SaveTree costs beyond this is the encoding.
void BM_WriteBaseline(benchmark::State& state) {
  auto data = ridover::fs::Default().ReadFile(TreePath(), size_t{1} << 30);
  if (!data) {
    state.SkipWithError("run BM_SaveTree first");
    return;
  }
  const std::string tmp = TreePath() + ".baseline";
  for (auto _ : state) {
    auto f = ridover::fs::Default().NewWritableFile(tmp, 0600);
    if (!f) return state.SkipWithError("create failed");
    for (size_t off = 0; off < data->size(); off += 1 << 20) (void)(*f)->Append(std::string_view(*data).substr(off, 1 << 20));
    (void)(*f)->Sync();
    (void)(*f)->Close();
    (void)ridover::fs::Default().Rename(tmp, tmp + ".done");
  }
  (void)ridover::fs::Default().Remove(tmp + ".done");
  state.SetBytesProcessed(state.iterations() * int64_t(data->size()));
}

// The same bytes read whole. What LoadTree costs beyond this is the decoding
// and the allocation of the nodes.
void BM_ReadBaseline(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto data = ridover::fs::Default().ReadFile(TreePath(), size_t{1} << 30);
    if (!data) return state.SkipWithError("run BM_SaveTree first");
    bytes = data->size();
    benchmark::DoNotOptimize(data->data());
  }
  state.SetBytesProcessed(state.iterations() * int64_t(bytes));
}

BENCHMARK(BM_EncodeTree)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_EncodeBaselineCopy)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SaveTree)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WriteBaseline)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadTree)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadBaseline)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
