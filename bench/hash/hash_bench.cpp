// Block hash and forgetful cache: throughput beside memcpy of the same buffer,
// the per-block cost of a 1 MiB block, and a full-size blocks cache (load,
// store, lookups, peak memory).
//
// Run: hash_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "utils/forgetfulCache/forgetfulCache.hpp"
#include "utils/hash/murmur3/murmur3.hpp"

namespace {
std::atomic<long> allocations{0};
}
__attribute__((noinline)) void* operator new(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using ridover::Format;
using namespace ridover::murmur3;
using ridover::forgetfulCache::BasicFCache;

constexpr size_t kWrite = 1024;
constexpr uint64_t kKeys = 1048576;

std::vector<uint8_t> Buffer(size_t n) {
  std::vector<uint8_t> v(n);
  std::mt19937_64 rng(42);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

long MaxRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

long RssKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Runs `op` once in a child process and returns how far its resident-set peak
// rose above where the child started, in MiB: a peak of an earlier benchmark
// in this process cannot hide it.
double PeakRiseMiB(const std::function<void()>& op) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const long start = RssKiB();
    op();
    const double rise = static_cast<double>(MaxRssKiB() - start) / 1024.0;
    if (::write(fds[1], &rise, sizeof rise) != sizeof rise) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  double rise = -1;
  if (pid < 0 || ::read(fds[0], &rise, sizeof rise) != sizeof rise) rise = -1;
  ::close(fds[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return rise;
}

// Heap bytes in use (small blocks and mapped large ones), in MiB.
double HeapMiB() {
  const struct mallinfo2 mi = ::mallinfo2();
  return static_cast<double>(mi.uordblks + mi.hblkhd) / (1024.0 * 1024.0);
}

void BM_Memcpy(benchmark::State& state) {
  const auto src = Buffer(state.range(0));
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Sum128OneShot(benchmark::State& state) {
  const auto buf = Buffer(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(Sum128(buf));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Through the interface, as the client's fileHasher is used.
void BM_Sum128Streaming1KiB(benchmark::State& state) {
  const auto buf = Buffer(state.range(0));
  const auto span = std::span<const uint8_t>(buf);
  auto h = New128();
  long allocs = 0;
  for (auto _ : state) {
    const long before = allocations.load(std::memory_order_relaxed);
    h->Reset();
    for (size_t at = 0; at < span.size(); at += kWrite) h->Write(span.subspan(at, kWrite));
    benchmark::DoNotOptimize(h->Sum128());
    allocs += allocations.load(std::memory_order_relaxed) - before;
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.counters["allocs_per_write"] =
      static_cast<double>(allocs) / (state.iterations() * (span.size() / kWrite));
}

// What the upload pays per block: its key (two one-shot halves) and the
// block's share of the streaming file hash.
void BM_BlockKeyAndFileHash(benchmark::State& state) {
  const auto buf = Buffer(state.range(0));
  digest128 fileHasher;
  for (auto _ : state) {
    benchmark::DoNotOptimize(BlockKey(buf));
    fileHasher.Write(buf);
  }
  benchmark::DoNotOptimize(fileHasher.SumStr());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The same work in one pass: the two halves' chains and the stream's chain
// side by side over the block's bytes.
void BM_BlockKeyAndFileHashOnePass(benchmark::State& state) {
  const auto buf = Buffer(state.range(0));
  digest128 fileHasher;
  for (auto _ : state) benchmark::DoNotOptimize(fileHasher.WriteBlock(buf));
  benchmark::DoNotOptimize(fileHasher.SumStr());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_Memcpy)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_Sum128OneShot)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_Sum128Streaming1KiB)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_BlockKeyAndFileHash)->Arg(1 << 20);
BENCHMARK(BM_BlockKeyAndFileHashOnePass)->Arg(1 << 20);

// ---- blocks cache at its full size ----

// Key i: 64 hexadecimal digits whose first 16 grow with i (so the file is
// sorted as written), the rest hash digits: the shape and spread of real
// block keys.
std::string Key(uint64_t i) {
  const auto [h1, h2] = Sum128(std::string_view(reinterpret_cast<const char*>(&i), sizeof i));
  return Format("%016x%016x%016x%016x", i << 44 | (h1 >> 20), h2, h1 ^ h2, h1 + h2);
}
std::string MissKey(uint64_t i) {
  std::string k = Key(i);
  k.back() = k.back() == '0' ? '1' : '0';
  return k;
}

struct CacheFiles {
  std::filesystem::path dir;
  std::string full;  // kKeys keys
  std::string half;  // the even keys only
  CacheFiles() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hash-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    full = (dir / "full.bcache").string();
    half = (dir / "half.bcache").string();
    std::ofstream f(full, std::ios::binary), h(half, std::ios::binary);
    f << kKeys << "\n";
    h << kKeys / 2 << "\n";
    for (uint64_t i = 0; i < kKeys; ++i) {
      const std::string k = Key(i);
      f << k << "\n";
      if (i % 2 == 0) h << k << "\n";
    }
  }
  ~CacheFiles() { std::filesystem::remove_all(dir); }
};
CacheFiles& Files() {
  static CacheFiles files;
  return files;
}

void BM_CacheLoad(benchmark::State& state) {
  const std::string path = Files().full;
  // Measured first, while freed memory of the timed runs cannot be reused.
  state.counters["peak_rss_rise_MiB"] = PeakRiseMiB([&] {
    BasicFCache c(kKeys);
    c.Load(path);
  });
  for (auto _ : state) {
    BasicFCache c(kKeys);
    if (ridover::Error err = c.Load(path)) state.SkipWithError(err.Message().c_str());
    if (c.Len() != kKeys) state.SkipWithError("short load");
  }
  state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(path)) / (1024.0 * 1024.0);
  const double heapBefore = HeapMiB();
  BasicFCache held(kKeys);
  held.Load(path);
  state.counters["held_heap_MiB"] = HeapMiB() - heapBefore;
}
BENCHMARK(BM_CacheLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The new generation at full size: every key added during a scan.
void BM_CacheAddAll(benchmark::State& state) {
  std::vector<std::string> keys;
  keys.reserve(kKeys);
  for (uint64_t i = 0; i < kKeys; ++i) keys.push_back(Key(kKeys - 1 - i));
  auto addAll = [&](BasicFCache& c) {
    for (const auto& k : keys) c.Add(k);
  };
  ::malloc_trim(0);
  // Measured first, while freed memory of the timed runs cannot be reused.
  state.counters["peak_rss_rise_MiB"] = PeakRiseMiB([&] {
    BasicFCache c(kKeys);
    addAll(c);
  });
  for (auto _ : state) {
    BasicFCache c(kKeys);
    addAll(c);
    benchmark::DoNotOptimize(c.Len());
  }
  const double heapBefore = HeapMiB();
  BasicFCache held(kKeys);
  addAll(held);
  state.counters["held_heap_MiB"] = HeapMiB() - heapBefore;
}
BENCHMARK(BM_CacheAddAll)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CacheStore(benchmark::State& state) {
  const bool merge = state.range(0) != 0;  // half loaded, half added
  BasicFCache c(kKeys);
  c.Load(merge ? Files().half : Files().full);
  if (merge) {
    for (uint64_t i = 1; i < kKeys; i += 2) c.Add(Key(i));
  }
  if (c.Len() != kKeys) state.SkipWithError("cache not full");
  const std::string out = (Files().dir / "out.bcache").string();
  for (auto _ : state) {
    if (ridover::Error err = c.Store(out)) state.SkipWithError(err.Message().c_str());
  }
  if (std::filesystem::file_size(out) != std::filesystem::file_size(Files().full)) state.SkipWithError("bad size");
}
BENCHMARK(BM_CacheStore)->Arg(0)->Arg(1)->ArgNames({"merge"})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Lookups in random order over a full loaded cache (or a full new
// generation), hits and misses.
void BM_CacheGet(benchmark::State& state) {
  const bool hit = state.range(0) != 0;
  const bool added = state.range(1) != 0;
  static BasicFCache loaded(kKeys);
  if (loaded.Len() == 0) loaded.Load(Files().full);
  BasicFCache fresh(kKeys);
  if (added) {
    for (uint64_t i = 0; i < kKeys; ++i) fresh.Add(Key(i));
  }
  const BasicFCache& c = added ? fresh : loaded;
  std::mt19937_64 rng(7);
  std::vector<std::string> probes;
  for (int i = 0; i < 65536; ++i) {
    const uint64_t k = rng() % kKeys;
    probes.push_back(hit ? Key(k) : MissKey(k));
  }
  size_t i = 0, found = 0;
  const long before = allocations.load();
  for (auto _ : state) {
    found += c.Get(probes[i]);
    i = (i + 1) & 65535;
  }
  if (found != (hit ? static_cast<size_t>(state.iterations()) : 0)) state.SkipWithError("wrong answer");
  state.counters["allocs_per_get"] = static_cast<double>(allocations.load() - before) / state.iterations();
}
BENCHMARK(BM_CacheGet)->ArgsProduct({{1, 0}, {0, 1}})->ArgNames({"hit", "added"});

}  // namespace

BENCHMARK_MAIN();
