/*
 * Tests BasicFCache: how Add bounds the content by capacity, the sorted merge of both generations
 * that Store writes, how Load parses the count and the key lines and where it fails, and its
 * behaviour on file faults injected through a FaultFileSystem. Stored files are compared byte for
 * byte. Global operator new and delete are replaced for the whole test binary by a counting
 * version, so one test can show that Get allocates nothing.
 */
#include "utils/forgetfulCache/forgetfulCache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>

#include "base/format.hpp"
#include "utils/fs/fault_fs.hpp"

// Counts allocations so that a test can prove a lookup makes none.
namespace {
std::atomic<long> allocations{0};
}
// A zero-byte request becomes one byte, because new must return a distinct non-null pointer while
// malloc(0) may return null; failure throws std::bad_alloc as the standard form of new does.
__attribute__((noinline)) void* operator new(size_t n) {
  ++allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Both the unsized and the sized delete free with std::free, matching the malloc above.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace ridover::forgetfulCache {
namespace {

class ForgetfulCacheTest : public ::testing::Test {
 protected:
  // std::string::data() gives a writable buffer, which mkdtemp needs; each test gets its own
  // directory, removed in TearDown.
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fcache-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(std::string_view name) const { return (dir_ / name).string(); }
  std::string WriteFile(std::string_view name, std::string_view text) const {
    const std::string p = Path(name);
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  static std::string ReadFile(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Always writes "out.bcache", so each call overwrites the previous stored file.
  std::string Stored(const BasicFCache& c) const {
    const std::string p = Path("out.bcache");
    const Error err = c.Store(p);
    EXPECT_FALSE(err) << err.Message();
    return ReadFile(p);
  }

  std::filesystem::path dir_;
};

TEST_F(ForgetfulCacheTest, FullCacheRefusesNewKeys) {
  // With capacity 2, "b" and "a" are accepted and "c" is refused; the stored file lists the kept
  // keys sorted.
  BasicFCache c(2);
  for (const char* k : {"b", "a", "c"}) c.Add(k);
  EXPECT_EQ(c.Len(), 2u);
  EXPECT_TRUE(c.Get("a"));
  EXPECT_TRUE(c.Get("b"));
  EXPECT_FALSE(c.Get("c"));
  EXPECT_EQ(Stored(c), "2\na\nb\n");
  EXPECT_EQ(c.Len(), 2u);  // storing changes nothing
  EXPECT_TRUE(c.Get("a"));
}

// Len counts both adds, while the set holds one key, so the count line says 2 above a single key
// line.
TEST_F(ForgetfulCacheTest, KeyAddedTwiceCountsTwiceAndIsWrittenOnce) {
  BasicFCache c(10);
  c.Add("k");
  c.Add("k");
  EXPECT_EQ(c.Len(), 2u);
  EXPECT_EQ(Stored(c), "2\nk\n");
}

TEST_F(ForgetfulCacheTest, EmptyCacheStoresACountOfZero) {
  BasicFCache c(1048576);
  EXPECT_EQ(Stored(c), "0\n");
}

// Three loaded keys and four added ones are merged into one sorted run of seven.
TEST_F(ForgetfulCacheTest, LoadThenAddStoresBothGenerationsMerged) {
  BasicFCache c(100);
  ASSERT_FALSE(c.Load(WriteFile("in", "3\nb\nd\nf\n")));
  EXPECT_EQ(c.Len(), 3u);
  EXPECT_TRUE(c.Get("d"));
  EXPECT_FALSE(c.Get("e"));
  for (const char* k : {"g", "e", "a", "c"}) c.Add(k);
  EXPECT_TRUE(c.Get("e"));
  EXPECT_TRUE(c.Get("b"));
  EXPECT_EQ(c.Len(), 7u);
  EXPECT_EQ(Stored(c), "7\na\nb\nc\nd\ne\nf\ng\n");
}

// Byte order: shorter before longer on a common prefix, bytes unsigned,
// whether keys differ within their first eight bytes or only after them.
TEST_F(ForgetfulCacheTest, StoreSortsNewKeysByBytes) {
  BasicFCache c(100);
  // "abcdefgh" and "abcdefgha" share their first eight bytes, so the tie goes to comparing the
  // full keys; "\xff" sorts last because bytes compare unsigned; "B" sorts before "ab" because the
  // byte 0x42 is below 0x61.
  for (const char* k : {"b", "\xff", "abcdefghij", "ab", "abcdefghi", "abcdefgh", "abcdefgha", "B", "abcdefgg~"}) c.Add(k);
  EXPECT_EQ(Stored(c), "9\nB\nab\nabcdefgg~\nabcdefgh\nabcdefgha\nabcdefghi\nabcdefghij\nb\n\xff\n");
}

// After lowering the capacity to 3 below a Len of 4, every held key is still found and Add refuses
// "e"; Store writes a count of 3 and only the first three merged keys.
TEST_F(ForgetfulCacheTest, LoweredCapacityKeepsKeysButBoundsTheFile) {
  BasicFCache c(10);
  ASSERT_FALSE(c.Load(WriteFile("in", "2\nb\nd\n")));
  c.Add("c");
  c.Add("a");
  c.SetCapacity(3);
  EXPECT_EQ(c.Capacity(), 3u);
  EXPECT_EQ(c.Len(), 4u);
  for (const char* k : {"a", "b", "c", "d"}) EXPECT_TRUE(c.Get(k)) << k;
  c.Add("e");  // full
  EXPECT_FALSE(c.Get("e"));
  EXPECT_EQ(Stored(c), "3\na\nb\nc\n");
}

// 7919 never divides 1, so i * 7919 + 1 never equals another key j * 7919 and each probe falls
// between loaded keys; the keys are added in descending order, so Store has to sort them.
TEST_F(ForgetfulCacheTest, StoreLoadRoundTrip) {
  BasicFCache c(1000);
  for (int i = 999; i >= 0; --i) c.Add(Format("%064x", i * 7919));
  const std::string first = Stored(c);
  BasicFCache back(1000);
  ASSERT_FALSE(back.Load(Path("out.bcache")));
  EXPECT_EQ(back.Len(), 1000u);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(back.Get(Format("%064x", i * 7919))) << i;
    EXPECT_FALSE(back.Get(Format("%064x", i * 7919 + 1))) << i;  // falls between loaded keys
  }
  EXPECT_FALSE(back.Get(""));
  EXPECT_FALSE(back.Get(std::string(65, 'f')));
  // Storing the loaded cache must reproduce the first file byte for byte.
  EXPECT_EQ(Stored(back), first);
}

TEST_F(ForgetfulCacheTest, LoadFileCases) {
  const std::string longKey(kMaxLineLength, 'k');
  struct Case {
    std::string name, text;
    uint64_t capacity;
    bool wantErr;
    uint64_t wantLen;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"short file", "5\na\nb\nc\n", 10, false, 3, {"a", "b", "c"}, {}},
      {"count above capacity", "10\n0\n1\n2\n3\n4\n5\n6\n7\n8\n9\n", 4, false, 4, {"0", "3"}, {"4", "9"}},
      {"count below the keys", "2\na\nb\nc\n", 10, false, 2, {"a", "b"}, {"c"}},
      {"empty file", "", 10, false, 0, {}, {""}},
      {"count only", "0\n", 10, false, 0, {}, {""}},
      {"crlf and no final line end", "2\r\na\r\nb", 10, false, 2, {"a", "b"}, {"a\r"}},
      {"not a number", "abc\na\n", 10, true, 0, {}, {"a", "abc"}},
      {"empty count line", "\na\n", 10, true, 0, {}, {"a"}},
      {"signed count", "+1\na\n", 10, true, 0, {}, {"a"}},
      {"count out of range", "18446744073709551616\na\n", 10, true, 0, {}, {"a"}},
      {"longest key", "2\na\n" + longKey + "\n", 10, false, 2, {"a", longKey}, {}},
      {"longest key, crlf", "1\n" + longKey + "\r\n", 10, false, 1, {longKey}, {}},
      {"longest key at the end", "1\n" + longKey, 10, false, 1, {longKey}, {}},
      {"key too long", "3\na\n" + longKey + "x\nz\n", 10, true, 1, {"a"}, {"z", longKey}},
      {"key too long at the end", "2\na\n" + longKey + "x", 10, true, 1, {"a"}, {}},
      {"count line too long", std::string(kMaxLineLength + 1, '1') + "\n", 10, true, 0, {}, {}},
  };
  for (const auto& c : cases) {
    BasicFCache cache(c.capacity);
    // Load clears first, so the stale key must be gone in every case, including the failing ones.
    cache.Add("stale");  // whatever was held before goes
    const Error err = cache.Load(WriteFile("in", c.text));
    EXPECT_EQ(static_cast<bool>(err), c.wantErr) << c.name << ": " << err.Message();
    EXPECT_EQ(cache.Len(), c.wantLen) << c.name;
    EXPECT_FALSE(cache.Get("stale")) << c.name;
    for (const auto& k : c.present) EXPECT_TRUE(cache.Get(k)) << c.name << ": " << k.substr(0, 10);
    for (const auto& k : c.absent) EXPECT_FALSE(cache.Get(k)) << c.name << ": " << k.substr(0, 10);
  }
}

// Load clears the cache before opening the file, so even a missing file drops "x".
TEST_F(ForgetfulCacheTest, FileErrorsLeaveTheCacheEmpty) {
  BasicFCache c(10);
  c.Add("x");
  const Error err = c.Load(Path("missing.bcache"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("missing.bcache"), std::string::npos) << err.Message();
  EXPECT_EQ(c.Len(), 0u);
  EXPECT_FALSE(c.Get("x"));

  c.Add("y");
  EXPECT_TRUE(c.Store(Path("no/such/folder/out.bcache")));
  EXPECT_TRUE(c.Get("y"));  // a failed store keeps the content
}

// Faults are keyed by path; the content Len counts 3 is "a" and "b" from the load plus "c", and
// Store writes them back over its own input file.
TEST_F(ForgetfulCacheTest, InjectedFileFaults) {
  fs::FaultFileSystem faults;
  const std::string p = WriteFile("in.bcache", "2\na\nb\n");
  BasicFCache c(10, faults);
  c.Add("x");
  faults.Inject(p, fs::Fault::kSharingViolation);
  EXPECT_TRUE(Is(c.Load(p), fs::ErrSharingViolation));
  EXPECT_EQ(c.Len(), 0u);

  faults.Clear();
  ASSERT_FALSE(c.Load(p));
  c.Add("c");
  faults.Inject(p, fs::Fault::kDiskFull);
  EXPECT_TRUE(Is(c.Store(p), fs::Errno(ENOSPC)));
  EXPECT_EQ(c.Len(), 3u);  // a failed store keeps the content
  faults.Clear();
  ASSERT_FALSE(c.Store(p));
  EXPECT_EQ(ReadFile(p), "3\na\nb\nc\n");
}

// Clear resets Len but keeps the capacity, so of four adds afterwards only three are accepted.
TEST_F(ForgetfulCacheTest, ClearKeepsCapacity) {
  BasicFCache c(3);
  ASSERT_FALSE(c.Load(WriteFile("in", "1\na\n")));
  c.Add("b");
  c.Clear();
  EXPECT_EQ(c.Len(), 0u);
  EXPECT_EQ(c.Capacity(), 3u);
  EXPECT_FALSE(c.Get("a"));
  EXPECT_FALSE(c.Get("b"));
  for (const char* k : {"c", "d", "e", "f"}) c.Add(k);
  EXPECT_EQ(c.Len(), 3u);
}

TEST_F(ForgetfulCacheTest, StoreEmptiesAnExistingFile) {
  BasicFCache c(10);
  c.Add("a");
  // The 1000-byte file must be emptied by Store, leaving only the new content.
  const std::string p = WriteFile("out.bcache", std::string(1000, 'z'));
  ASSERT_FALSE(c.Store(p));
  EXPECT_EQ(ReadFile(p), "1\na\n");
}

// Loaded keys are multiples of 3 and added keys are 3i + 1 for i below 10: 42 is found by
// bisection, 43 fits neither pattern's range and is missed, and 4 is found in the hash set. All
// the keys are built before the count is read, so their own allocations do not count.
TEST_F(ForgetfulCacheTest, GetAllocatesNothing) {
  BasicFCache c(100);
  std::string text = "50\n";
  for (int i = 0; i < 50; ++i) text += Format("%064x\n", i * 3);
  ASSERT_FALSE(c.Load(WriteFile("in", text)));
  for (int i = 0; i < 10; ++i) c.Add(Format("%064x", i * 3 + 1));
  const std::string hit = Format("%064x", 42), miss = Format("%064x", 43), fresh = Format("%064x", 4);
  const long counted = allocations.load();
  auto probe = std::make_unique<std::string>(100, 'x');  // the counter works
  ASSERT_GT(allocations.load(), counted);
  const long before = allocations.load();
  bool found = c.Get(hit) && !c.Get(miss) && c.Get(fresh);
  EXPECT_EQ(allocations.load(), before);
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace ridover::forgetfulCache
