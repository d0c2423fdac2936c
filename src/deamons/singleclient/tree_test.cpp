/*
 * Checks the backup tree's node operations, its CBOR file format, and its saving and loading on
 * disk. Codec tests build trees with Grow and Sample and compare them through Flatten's preorder
 * rows; byte-exact encodings are checked against libcbor and against hand-written Cbor sequences.
 * Truncated and malformed inputs must fail with errors that wrap errBadTreeFile. TreeFileTest
 * gives each test a fresh temporary folder and a log cache, so errors() can read back what
 * SaveTree logged, and failed saves are driven through FaultFileSystem and FlakyFiles.
 */
#include "deamons/singleclient/tree.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cbor.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/format.hpp"
#include "log/log.hpp"
#include "utils/fs/fault_fs.hpp"
#include "utils/fs/forwarding_fs.hpp"

namespace ridover::singleclient {
namespace {

namespace stdfs = std::filesystem;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::ElementsAreArray;

// A negative sec with a positive nsec lands in between: At(-1, 999'999'999) is one nanosecond
// before the epoch.
TimePoint At(int64_t sec, int64_t nsec = 0) { return TimePoint(seconds(sec) + nanoseconds(nsec)); }

// One node as seen in a preorder walk, with its depth.
struct Row {
  int depth;
  std::string name;
  // The modification instant as a count of nanoseconds since the epoch; kZeroTime shows up as the
  // clock's minimum.
  int64_t ns;
  int32_t offset;
  bool recurse;
  bool readFolder;
  // The defaulted comparison lets whole Flatten results be compared with EXPECT_EQ and
  // ElementsAreArray. Size is not part of a row, so tests that care about sizes check them on
  // their own.
  bool operator==(const Row&) const = default;
};

// Uses an explicit stack, so the million-sibling and 100,000-deep trees flatten without deep
// calls. Next is pushed before SubTreesRoot, so the children pop first: each node, then its
// subtree, then its later siblings, which is preorder. Siblings keep their parent's depth, and
// children get depth + 1. The root's own Next is walked too.
std::vector<Row> Flatten(const Tree& root) {
  std::vector<Row> rows;
  std::vector<std::pair<const Tree*, int>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [n, depth] = todo.back();
    todo.pop_back();
    rows.push_back({depth, n->Name, n->Modification.When.time_since_epoch().count(), n->Modification.Offset,
                    n->Recurse, n->ReadFolder});
    if (n->Next) todo.push_back({n->Next.get(), depth});
    if (n->SubTreesRoot) todo.push_back({n->SubTreesRoot.get(), depth + 1});
  }
  return rows;
}

// Appends `n` children named in ascending order below `parent`, each one
// through `link` (Next: siblings; SubTreesRoot: a chain of folders).
void Grow(Tree& parent, size_t n, bool chain) {
  // link always points at the empty slot to fill next, so each new node is attached without
  // searching for the end of the list.
  std::unique_ptr<Tree>* link = &parent.SubTreesRoot;
  // Seven-digit zero-padded names make byte order match numeric order, so siblings come out
  // ascending. Node i gets 1'700'000'000 + i seconds, i * 7 nanoseconds and offset 3600.
  for (size_t i = 0; i < n; ++i) {
    *link = std::make_unique<Tree>(Format("f%07d", i), TreeTime(At(1'700'000'000 + int64_t(i), int64_t(i) * 7), 3600));
    // With chain, each node becomes the parent of the next, giving n levels; without it, the n
    // nodes are siblings under parent.
    link = chain ? &(*link)->SubTreesRoot : &(*link)->Next;
  }
}

// A tree with every kind of value the file must carry.
std::unique_ptr<Tree> Sample() {
  // A root name holding both kinds of path separator, with a nanosecond part and a positive
  // offset.
  auto root = std::make_unique<Tree>("C:\\Users\\ana/Documents", TreeTime(At(1'600'000'000, 123'456'789), 19800));
  // A name that is not UTF-8, together with a time one nanosecond before the epoch, so the codec
  // must treat names as bytes and split negative times correctly.
  auto a = std::make_unique<Tree>(std::string("\xff\xfe not utf-8"), TreeTime(At(-1, 999'999'999), -25200));
  // A name with a newline, with a time exactly at the epoch.
  auto b = std::make_unique<Tree>("line\nbreak", TreeTime(At(0)));
  auto c = std::make_unique<Tree>(std::string(255, 'z'), TreeTime());  // invalidated
  c->Recurse = true;
  // 2^32 does not fit in four bytes, so it needs the widest integer head.
  c->Size = 4'294'967'296;
  // Zero is a known size and must stay distinct from kUnknownSize.
  b->Size = 0;
  a->ReadFolder = true;
  // The top of the clock, to check that the seconds/nanoseconds split does not overflow.
  a->SubTreesRoot = std::make_unique<Tree>(std::string("caf\xc3\xa9"), TreeTime(TimePoint::max(), 0));
  // An empty name must survive as a zero-length byte string.
  a->SubTreesRoot->Next = std::make_unique<Tree>("", TreeTime(At(1'700'000'000, 1), 45));
  b->Next = std::move(c);
  a->Next = std::move(b);
  root->SubTreesRoot = std::move(a);
  return root;
}

TEST(TreeTimeTest, SameInstantIsEqualWhateverTheOffsetAndZeroMatchesNoFileTime) {
  // The offsets are three hours apart, but the instants match, so the times are equal.
  EXPECT_EQ(TreeTime(At(10, 5), 3600), TreeTime(At(10, 5), -7200));
  EXPECT_EQ(TreeTime(At(10, 5)), At(10, 5));
  EXPECT_FALSE(TreeTime(At(10, 5)) == At(10, 6)) << "a nanosecond apart";
  EXPECT_TRUE(TreeTime().IsZero());
  EXPECT_FALSE(TreeTime() == TimePoint{}) << "a file dated at the epoch must still look changed after invalidation";
}

TEST(TreeCodecTest, RoundTripKeepsNamesTimesOffsetsAndFlags) {
  auto tree = Sample();
  const std::string file = EncodeTree(*tree);
  auto back = DecodeTree(file);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(Flatten(**back), Flatten(*tree));
  // a is the root's first child, a.Next is b and a.Next->Next is c, so the checks below reach each
  // node of Sample.
  const Tree& a = *(*back)->SubTreesRoot;
  EXPECT_EQ(a.Modification, At(-1, 999'999'999));
  EXPECT_EQ(a.Modification.Offset, -25200);
  EXPECT_EQ((*back)->Modification.Offset, 19800);
  EXPECT_TRUE(a.Next->Next->Modification.IsZero());
  EXPECT_EQ(a.Next->Next->Name.size(), 255u);
  EXPECT_EQ(a.Next->Size, 0);
  EXPECT_EQ(a.Next->Next->Size, 4'294'967'296);
  // a never had its Size set, so the decoder must bring back kUnknownSize and not zero.
  EXPECT_EQ(a.Size, kUnknownSize);
  // Encoding the decoded tree gives the same bytes: nothing is lost or added.
  EXPECT_EQ(EncodeTree(**back), file);
}

// The file holds each item in its shortest form, byte for byte as libcbor's
// own encoder writes it: names and numbers at every width of a CBOR head.
TEST(TreeCodecTest, EachItemIsWrittenInItsShortestFormAsLibcborWritesIt) {
  // Name lengths at each boundary of a CBOR head: up to 23 fits in the initial byte, then 24–255,
  // 256–65535 and 65536 and up need 1, 2 and 4 extra bytes.
  const size_t nameSizes[] = {0, 23, 24, 255, 256, 65535, 65536};
  // Seconds at the same boundaries on both signs. A negative v is written as -1 - v, so -24 still
  // fits in the initial byte and -25 needs one more.
  const int64_t seconds[] = {0, 23, 24, -24, -25, 255, 256, -256, -257, 65535, 65536, 4294967295, 4294967296,
                             -4294967296, -4294967297, 9'000'000'000};
  auto root = std::make_unique<Tree>("root", TreeTime(TimePoint(std::chrono::seconds(7)), -19800));
  std::unique_ptr<Tree>* link = &root->SubTreesRoot;
  for (size_t i = 0; i < std::size(nameSizes); ++i) {
    // Each child's flags and size vary with j. A negative second gives kUnknownSize, so -1 is also
    // written as a size.
    for (size_t j = 0; j < std::size(seconds); ++j) {
      // Nanoseconds vary with j and stay below 10^9. Offsets alternate between negative whole
      // hours (j a multiple of 3) and positive minutes.
      const int64_t nanos = static_cast<int64_t>(j * 37'000'017 % 1'000'000'000);
      const int32_t offset = static_cast<int32_t>(j % 3 == 0 ? -int64_t(j) * 3600 : int64_t(j) * 60);
      *link = std::make_unique<Tree>(std::string(nameSizes[i], static_cast<char>('a' + j)) + std::to_string(i),
                                     TreeTime(TimePoint(std::chrono::seconds(seconds[j]) + std::chrono::nanoseconds(nanos)),
                                              offset));
      (*link)->Recurse = j % 2 == 0;
      (*link)->ReadFolder = j % 3 == 0;
      (*link)->Size = seconds[j] >= 0 ? seconds[j] : kUnknownSize;
      // Advancing through Next makes all the children siblings of one list under the root.
      link = &(*link)->Next;
    }
  }

  // The same walk as the encoder's, each item through libcbor.
  std::string want;
  // Scratch buffer for libcbor's encode calls. A single head is at most 9 bytes, so 16 bytes is
  // enough.
  unsigned char b[16];
  // Copies the first n bytes that the last libcbor call wrote into b.
  auto put = [&](size_t n) { want.append(reinterpret_cast<const char*>(b), n); };
  // The same -1 - v mapping the file uses for negative integers.
  auto integer = [&](int64_t v) {
    put(v >= 0 ? cbor_encode_uint(uint64_t(v), b, sizeof b) : cbor_encode_negint(uint64_t(-1 - v), b, sizeof b));
  };
  // Node names are byte strings (text false), while the field names are text strings.
  auto str = [&](std::string_view s, bool text) {
    put(text ? cbor_encode_string_start(s.size(), b, sizeof b) : cbor_encode_bytestring_start(s.size(), b, sizeof b));
    want.append(s);
  };
  // The file starts with the self-describe tag, then a three-element array: the node field list,
  // the time field list, and the root record.
  put(cbor_encode_tag(55799, b, sizeof b));
  put(cbor_encode_array_start(3, b, sizeof b));
  // The seven field names, in the order the encoder writes each record's elements.
  put(cbor_encode_array_start(7, b, sizeof b));
  for (const char* f : {"Name", "Modification", "Size", "Recurse", "ReadFolder", "SubTreesRoot", "Next"}) str(f, true);
  put(cbor_encode_array_start(3, b, sizeof b));
  for (const char* f : {"Seconds", "Nanoseconds", "Offset"}) str(f, true);
  // Writes a record up to its ReadFolder flag. The caller then adds SubTreesRoot and Next, in the
  // order the field list gives.
  auto node = [&](const Tree& n) {
    put(cbor_encode_array_start(7, b, sizeof b));
    str(n.Name, false);
    const int64_t ns = n.Modification.When.time_since_epoch().count();
    // C++ division truncates toward zero, so a negative remainder borrows a second. For example,
    // -1 ns gives sec 0 and nsec -1, which becomes sec -1 and nsec 999'999'999.
    int64_t sec = ns / 1'000'000'000, nsec = ns % 1'000'000'000;
    if (nsec < 0) sec -= 1, nsec += 1'000'000'000;
    put(cbor_encode_array_start(3, b, sizeof b));
    integer(sec);
    integer(nsec);
    integer(n.Modification.Offset);
    integer(n.Size);
    put(cbor_encode_bool(n.Recurse, b, sizeof b));
    put(cbor_encode_bool(n.ReadFolder, b, sizeof b));
  };
  // The first child record sits in the root's SubTreesRoot slot. Each child ends with a null for
  // its own SubTreesRoot, and its Next slot holds the following child's record.
  node(*root);
  for (const Tree* n = root->SubTreesRoot.get(); n; n = n->Next.get()) {
    node(*n);
    put(cbor_encode_null(b, sizeof b));  // no children
  }
  put(cbor_encode_null(b, sizeof b));  // the last child's Next
  put(cbor_encode_null(b, sizeof b));  // the root's Next
  // EXPECT_TRUE keeps a mismatch from printing both large binary strings.
  EXPECT_TRUE(EncodeTree(*root) == want) << "the encodings differ";
  auto back = DecodeTree(want);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(Flatten(**back), Flatten(*root));
}

// The extremes of TimePoint, including min(), which is kZeroTime, and a second near the lowest
// whole second, must come back exactly, with the split into seconds and nanoseconds overflowing at
// neither end.
TEST(TreeCodecTest, TimesAtBothEndsOfTheClockRoundTrip) {
  const TimePoint times[] = {TimePoint::min(), TimePoint::min() + std::chrono::nanoseconds(1), At(-1, 1),
                             At(-9'223'372'036, 0), TimePoint::max()};
  for (const TimePoint t : times) {
    const Tree tree("r", TreeTime(t, -3600));
    auto back = DecodeTree(EncodeTree(tree));
    ASSERT_TRUE(back.has_value()) << t.time_since_epoch().count() << ": " << back.error().Message();
    EXPECT_EQ((*back)->Modification.When, t) << t.time_since_epoch().count();
  }
}

TEST(TreeCodecTest, FileNamesItsFields) {
  // Even a file with a single bare node names all ten fields, the node's and the time's, in its
  // header.
  const std::string file = EncodeTree(Tree("r"));
  for (const char* name : {"Name", "Modification", "Size", "Next", "SubTreesRoot", "Recurse", "ReadFolder", "Seconds",
                           "Nanoseconds", "Offset"}) {
    EXPECT_NE(file.find(name), std::string::npos) << name;
  }
}

TEST(TreeCodecTest, EncodingIsHandedOutInPiecesAndStopsAtTheFirstSinkError) {
  Tree root("r");
  // 20,000 siblings make an encoding far larger than 4096 bytes, so it must come in many pieces
  // that join back into the one-string encoding.
  Grow(root, 20000, false);
  const std::string whole = EncodeTree(root);
  std::string pieces;
  int calls = 0;
  EXPECT_FALSE(EncodeTree(root, [&](std::string_view p) {
    ++calls;
    pieces.append(p);
    return Error();
  }, 4096));
  EXPECT_EQ(pieces, whole);
  EXPECT_GT(calls, 10);

  // A sink that fails on its first piece stops the encoder after one call, and the same Error
  // comes back.
  const Error full = Error::New("disk full");
  calls = 0;
  EXPECT_EQ(EncodeTree(root, [&](std::string_view) {
    ++calls;
    return full;
  }, 4096), full);
  EXPECT_EQ(calls, 1);
}

TEST(TreeCodecTest, MillionSiblingsAndDeepChainEncodeDecodeAndFreeWithoutRecursion) {
  // A million siblings and a 100,000-deep chain: one tree is wide and one is deep, and both must
  // go through invalidation, encoding, decoding and freeing.
  for (auto [n, chain] : {std::pair<size_t, bool>{1'000'000, false}, {100'000, true}}) {
    SCOPED_TRACE(chain ? "chain" : "siblings");
    auto root = std::make_unique<Tree>("/repo");
    Grow(*root, n, chain);
    // Invalidating first also exercises invalidateTree's walk over both shapes.
    root->invalidateTree();
    const std::string file = EncodeTree(*root);
    auto back = DecodeTree(file);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    // Every node comes back in order, at its depth, with the cleared time.
    size_t count = 0;
    int depth = 0;
    std::string last;
    // The outer loop goes down SubTreesRoot one level at a time and the inner loop along Next.
    // That covers both shapes: one level of n siblings, or n levels of one node each.
    for (const Tree* level = back->get(); level; level = level->SubTreesRoot.get(), ++depth) {
      for (const Tree* t = level; t; t = t->Next.get()) {
        ++count;
        ASSERT_TRUE(t->Modification.IsZero()) << t->Name;
        if (t != back->get()) {
          // Grow's names rise with i, so in either shape each visited name must exceed the one
          // before it.
          ASSERT_LT(last, t->Name);
        }
        last = t->Name;
      }
    }
    EXPECT_EQ(count, n + 1);
    EXPECT_EQ(last, Format("f%07d", n - 1));
    // depth counts every level, including the root's: siblings give 2, and a chain of n gives n +
    // 1.
    EXPECT_EQ(depth, chain ? int(n) + 1 : 2);
    // Freeing both trees here runs the destructor's walk over each shape inside the test.
    back->reset();
    root.reset();
  }
}

TEST(TreeTest, InvalidateClearsEveryReachableNode) {
  auto tree = Sample();
  // Giving the root a sibling shows that invalidation also follows the root's own Next. Every row
  // must then hold kZeroTime's count.
  tree->Next = std::make_unique<Tree>("sibling of the root", TreeTime(At(5)));
  tree->invalidateTree();
  for (const Row& r : Flatten(*tree)) EXPECT_EQ(r.ns, kZeroTime.time_since_epoch().count()) << r.name;
}

TEST(TreeTest, MovingOverATreeFreesTheOldOne) {
  Tree a("a");
  Grow(a, 1000, false);
  Tree b("b");
  Grow(b, 3, true);
  // Move-assigning b over a must free a's 1000 children. Afterwards a holds b's root and its chain
  // of three, which is four rows.
  a = std::move(b);
  EXPECT_EQ(Flatten(a).size(), 4u);
}

// A hand-written CBOR item sequence, for files the encoder never writes.
class Cbor {
 public:
  // The major type goes in the top three bits. A value under 24 is stored inline; larger ones use
  // 24, 25, 26 or 27 followed by 1, 2, 4 or 8 big-endian bytes. For example, head(2, 300) gives
  // 0x59 0x01 0x2C. Any value is accepted, so lengths can be claimed that no encoder output would
  // contain.
  Cbor& head(int major, uint64_t v) {
    const auto m = static_cast<char>(major << 5);
    if (v < 24) return byte(char(m | char(v)));
    int n = v <= 0xff ? 1 : v <= 0xffff ? 2 : v <= 0xffffffff ? 4 : 8;
    byte(char(m | char(n == 1 ? 24 : n == 2 ? 25 : n == 4 ? 26 : 27)));
    for (int i = n - 1; i >= 0; --i) byte(char(v >> (8 * i)));
    return *this;
  }
  Cbor& byte(char c) {
    s += c;
    return *this;
  }
  Cbor& raw(std::string_view b) {
    s += b;
    return *this;
  }
  Cbor& uint(uint64_t v) { return head(0, v); }
  // Negative values are written as major type 1 with -1 - v, so -25 becomes head(1, 24).
  Cbor& integer(int64_t v) { return v >= 0 ? head(0, uint64_t(v)) : head(1, uint64_t(-1 - v)); }
  Cbor& bytes(std::string_view b) { return head(2, b.size()).raw(b); }
  Cbor& text(std::string_view b) { return head(3, b.size()).raw(b); }
  Cbor& array(uint64_t n) { return head(4, n); }
  Cbor& map(uint64_t n) { return head(5, n); }
  Cbor& tag(uint64_t t) { return head(6, t); }
  Cbor& boolean(bool b) { return byte(b ? '\xf5' : '\xf4'); }
  Cbor& null() { return byte('\xf6'); }
  // Repeats f n times, to build long runs of nested or chained records.
  Cbor& times(int n, const std::function<void(Cbor&)>& f) {
    for (int i = 0; i < n; ++i) f(*this);
    return *this;
  }

  // The field lists in the encoder's order (or the given one).
  Cbor& header(std::vector<std::string> fields = {"Name", "Modification", "Recurse", "ReadFolder", "SubTreesRoot",
                                                  "Next"},
               std::vector<std::string> timeFields = {"Seconds", "Nanoseconds", "Offset"}) {
    // The default field list has six entries and leaves out Size, so records written with node()
    // have six elements.
    tag(55799).array(3).array(fields.size());
    for (const auto& f : fields) text(f);
    array(timeFields.size());
    for (const auto& f : timeFields) text(f);
    return *this;
  }
  // The start of a record in the encoder's order, up to its two links.
  Cbor& node(std::string_view name, int64_t sec = 1, int64_t nsec = 0, int64_t off = 0) {
    // Stops after the two flags. The caller appends SubTreesRoot and Next, for example
    // .null().null() for a leaf with no sibling.
    return array(6).bytes(name).array(3).integer(sec).integer(nsec).integer(off).boolean(false).boolean(false);
  }

  std::string s;
};

TEST(TreeCodecTest, DecoderFollowsTheFileOwnFieldOrderAndAcceptsTextNames) {
  // Next before SubTreesRoot, times as offset-seconds-nanoseconds, names as text.
  Cbor c;
  // The time arrays are read through the header's order Offset, Seconds, Nanoseconds: the root's
  // (60, 1, 2) gives 1'000'000'002 ns at offset 60, a's (0, 5, 6) gives 5'000'000'006 ns at offset
  // 0, and b's (-3600, 7, 8) gives 7'000'000'008 ns at offset -3600.
  c.header({"Next", "ReadFolder", "Name", "Recurse", "SubTreesRoot", "Modification"}, {"Offset", "Seconds", "Nanoseconds"})
      .array(6)
      .null()
      .boolean(true)
      .text("root")
      .boolean(false)
      .array(6)  // SubTreesRoot: child "a" whose Next is "b"
      .array(6)
      .null()
      .boolean(false)
      .text("b")
      .boolean(false)
      .null()
      .array(3)
      .integer(-3600)
      .integer(7)
      .integer(8)
      .boolean(false)
      .text("a")
      .boolean(true)
      .null()
      .array(3)
      .integer(0)
      .integer(5)
      .integer(6)
      .array(3)
      .integer(60)
      .integer(1)
      .integer(2);
  auto t = DecodeTree(c.s);
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  // a comes before b because a is the root's SubTreesRoot and b is a's Next, even though b's
  // record comes first in the bytes, since Next leads each record.
  EXPECT_THAT(Flatten(**t), ElementsAreArray(std::vector<Row>{
                                {0, "root", 1'000'000'002, 60, false, true},
                                {1, "a", 5'000'000'006, 0, true, false},
                                {1, "b", 7'000'000'008, -3600, false, false},
                            }));
  // The self-describe tag is optional.
  EXPECT_TRUE(DecodeTree(EncodeTree(Tree("r")).substr(3)).has_value());
}

TEST(TreeCodecTest, AFileWrittenBeforeSizesWereKeptLoadsWithEverySizeUnknown) {
  // The six fields in the older order: a root with one child.
  Cbor c;
  // The root's SubTreesRoot is child a, followed by a's two nulls and the root's Next null.
  // Neither record has a Size element.
  c.header().node("root").array(6).bytes("a").array(3).integer(5).integer(0).integer(0).boolean(false).boolean(false)
      .null().null().null();
  auto t = DecodeTree(c.s);
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  EXPECT_EQ((*t)->Size, kUnknownSize);
  ASSERT_NE((*t)->SubTreesRoot, nullptr);
  EXPECT_EQ((*t)->SubTreesRoot->Name, "a");
  EXPECT_EQ((*t)->SubTreesRoot->Size, kUnknownSize);
  // An unknown size compares as unchanged; a known one must match.
  fs::FileStat listed;
  listed.ModTime = At(5);
  listed.Size = 12;
  // a's 5-second time matches and its size is unknown, so any listed size passes. Once Size is 11,
  // the listed size of 12 differs.
  EXPECT_TRUE((*t)->SubTreesRoot->SameFile(listed));
  (*t)->SubTreesRoot->Size = 11;
  EXPECT_FALSE((*t)->SubTreesRoot->SameFile(listed));
  // Written again, it keeps the sizes it has.
  auto back = DecodeTree(EncodeTree(**t));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)->SubTreesRoot->Size, 11);
}

TEST(TreeTest, ATimeCloseToTheReadIsNotRecorded) {
  const TimePoint read = At(1'700'000'000);
  struct Case {
    std::chrono::milliseconds fromRead;  // the file's time, relative to the read
    bool kept;
  };
  // With the 2-second margin, -1999, 0 and +1500 ms lie inside it and are dropped, while -3000 and
  // +2000 ms lie at or beyond it and are kept. SameFile agrees: a dropped time compares as
  // changed.
  for (const Case c : {Case{std::chrono::milliseconds(-3000), true}, Case{std::chrono::milliseconds(-1999), false},
                       Case{std::chrono::milliseconds(0), false}, Case{std::chrono::milliseconds(1500), false},
                       Case{std::chrono::milliseconds(2000), true}}) {
    fs::FileStat st;
    st.ModTime = read + c.fromRead;
    st.Size = 7;
    Tree n("f");
    n.RecordFile(st, read);
    // The size is recorded whether or not the time is.
    EXPECT_EQ(n.Size, 7);
    EXPECT_EQ(!n.Modification.IsZero(), c.kept) << c.fromRead.count();
    EXPECT_EQ(n.SameFile(st), c.kept) << c.fromRead.count();
  }
  // The ends of the time range, where a distance to the read overflows: the
  // earliest is no time at all, the latest is kept.
  for (const TimePoint t : {TimePoint::min(), TimePoint::max()}) {
    fs::FileStat st;
    st.ModTime = t;
    Tree n("f");
    n.RecordFile(st, read);
    // min() is recorded unchanged, but it equals kZeroTime, so it still reads as no time.
    EXPECT_EQ(n.Modification.When, t);
    EXPECT_EQ(n.Modification.IsZero(), t == TimePoint::min());
  }
}

TEST(TreeCodecTest, EveryTruncationOfAValidFileIsRefused) {
  const std::string file = EncodeTree(*Sample());
  // Every proper prefix, down to the empty one, must fail with errBadTreeFile, so a file cut at
  // any byte is noticed, even inside a head or a name.
  for (size_t n = 0; n < file.size(); ++n) {
    auto t = DecodeTree(std::string_view(file).substr(0, n));
    ASSERT_FALSE(t.has_value()) << "prefix of " << n << " bytes";
    EXPECT_TRUE(Is(t.error(), errBadTreeFile)) << t.error().Message();
  }
}

TEST(TreeCodecTest, HostileFilesAreRefusedWithoutBelievingTheirLengths) {
  // Refused at its first array, which has one element where the tree file's three are expected, as
  // the message below names.
  const std::string nested(1'000'000, '\x81');  // [[[[...]]]]
  // Bytes enough for the rest of a record, so that the error is the wrong item
  // and not the missing bytes.
  const std::string kPad(16, '\xf6');
  // 200,000 records opened inside each other, none of them finished.
  const std::string deep = Cbor()
                               .header({"SubTreesRoot", "Name", "Modification", "Recurse", "ReadFolder", "Next"})
                               .times(200000, [](Cbor& c) { c.array(6); })
                               .s;
  struct Case {
    const char* name;
    std::string file;
    const char* why;  // part of the error message
  };
  // Each case breaks one rule about item kinds, claimed lengths, the header's field list, value
  // ranges or data after the root record. Huge name claims must fail as truncated rather than
  // through the claimed length. Nanoseconds of 10^9 or -1 and an offset of 90000 s are range
  // errors. 2^40 seconds overflows once scaled to nanoseconds, and 9'223'372'036 s plus
  // 854'775'808 ns is exactly 2^63, one past the largest count.
  const Case cases[] = {
      {"text", "hello, this is not a tree", "where the tree file was expected"},
      {"nested arrays", nested, "the tree file of 1 elements"},
      {"map record", Cbor().header().map(6).s, "unexpected map"},
      {"huge array claim", Cbor().tag(55799).array(~uint64_t{0}).s, "of 18446744073709551615 elements"},
      {"huge name claim", Cbor().header().array(6).head(2, uint64_t{1} << 62).raw("abc").s, "truncated"},
      {"huge name claim just under 2^64", Cbor().header().array(6).head(2, ~uint64_t{0} - 4).raw("abc").s,
       "truncated"},
      {"deep records cut short", deep, "truncated"},
      {"deep chain cut short", Cbor().header().times(100000, [](Cbor& c) { c.node("x"); }).s, "truncated"},
      {"unknown field", Cbor().header({"Name", "Modification", "Recurse", "ReadFolder", "SubTreesRoot", "Nxt"}).s,
       "unknown field \"Nxt\""},
      {"field twice", Cbor().header({"Name", "Name", "Recurse", "ReadFolder", "SubTreesRoot", "Next"}).s,
       "field \"Name\" twice"},
      {"five fields", Cbor().tag(55799).array(3).array(5).raw(kPad).s, "the field list of 5 elements instead of 7"},
      {"six fields without Next", Cbor().header({"Name", "Modification", "Size", "Recurse", "ReadFolder", "SubTreesRoot"}).s,
       "the field list lacks a field"},
      {"negative size", Cbor().header({"Name", "Modification", "Size", "Recurse", "ReadFolder", "SubTreesRoot", "Next"})
                            .array(7).bytes("r").array(3).uint(1).uint(0).uint(0).integer(-2).raw(kPad).s,
       "integer where a size"},
      {"name as integer", Cbor().header().array(6).uint(5).raw(kPad).s, "integer where a name"},
      {"flag as integer", Cbor().header().array(6).bytes("r").array(3).uint(1).uint(0).uint(0).uint(1).raw(kPad).s,
       "integer where a flag"},
      {"nanoseconds too big", Cbor().header().node("r", 1, 1'000'000'000).null().null().s, "nanoseconds"},
      {"negative nanoseconds", Cbor().header().node("r", 1, -1).null().null().s, "nanoseconds"},
      {"offset of days", Cbor().header().node("r", 1, 0, 90000).null().null().s, "zone offset"},
      {"seconds beyond the clock", Cbor().header().node("r", int64_t{1} << 40).null().null().s, "out of range"},
      {"nanoseconds carry beyond the clock", Cbor().header().node("r", 9'223'372'036, 854'775'808).null().null().s,
       "out of range"},
      {"seconds below the clock", Cbor().header().node("r", -(int64_t{1} << 40)).null().null().s, "out of range"},
      {"integer beyond 64 bits", Cbor().header().array(6).bytes("r").array(3).head(1, ~uint64_t{0}).s,
       "integer where a time field"},
      {"open-ended array", Cbor().header().byte('\x9f').s, "open-ended array"},
      {"float time", Cbor().header().array(6).bytes("r").array(3).raw("\xfb\x00\x00\x00\x00\x00\x00\x00\x00").raw(kPad).s,
       "float"},
      {"second tag", Cbor().tag(55799).header().s, "tag"},
      {"reserved byte", Cbor().header().array(6).byte('\x1c').raw(kPad).s, "malformed"},
      {"trailing bytes", Cbor().header().node("r").null().null().uint(0).s, "data after the tree"},
      {"empty", "", "truncated"},
  };
  // Each refusal must wrap errBadTreeFile and contain its case's text.
  for (const Case& c : cases) {
    auto t = DecodeTree(c.file);
    ASSERT_FALSE(t.has_value()) << c.name;
    EXPECT_TRUE(Is(t.error(), errBadTreeFile)) << c.name;
    EXPECT_THAT(t.error().Message(), ::testing::HasSubstr(c.why)) << c.name;
  }
  // Each open record still owes its other fields, so the claim is refused
  // where the bytes left cannot pay for it, not after a node was built for
  // every byte of the file.
  auto cut = DecodeTree(deep);
  ASSERT_FALSE(cut.has_value());
  const std::string& msg = cut.error().Message();
  // The message ends with the position where decoding stopped. Requiring it below a quarter of the
  // file's size shows the claim was refused early.
  const size_t at = std::stoul(msg.substr(msg.rfind(' ') + 1));
  EXPECT_LT(at, deep.size() / 4) << msg;

  // The same shapes, completed, are accepted: the refusals above are about
  // what is wrong, not about the shape.
  EXPECT_TRUE(DecodeTree(Cbor().header().node("r", -(int64_t{1} << 33), 0, -86399).null().null().s).has_value());

  // A fixed seed makes the 2000 mutations the same on every run. Each mutation overwrites three
  // random bytes of a valid file.
  std::mt19937 rng(7);
  const std::string valid = EncodeTree(*Sample());
  for (int i = 0; i < 2000; ++i) {
    std::string junk = valid;
    for (int k = 0; k < 3; ++k) junk[rng() % junk.size()] = char(rng());
    auto t = DecodeTree(junk);  // may decode (a changed name) or not; must not crash
    if (!t) {
      EXPECT_TRUE(Is(t.error(), errBadTreeFile));
    }
  }
}

// The real file system, but the files it opens for
// writing fail to sync or to close when told to.
class FlakyFiles final : public fs::ForwardingFileSystem {
 public:
  // Set by the test before a save. Each wrapped file reads them at the moment of Sync or Close.
  bool failSync = false;
  bool failClose = false;
  const Error syncErr = Error::New("sync: input/output error");
  const Error closeErr = Error::New("close: input/output error");

  // Wraps each writable file that opens successfully. A failed open passes its error through
  // unchanged.
  Result<std::unique_ptr<fs::WritableFile>> NewWritableFile(const std::string& n, uint32_t perm) override {
    auto f = base_.NewWritableFile(n, perm);
    if (!f) return f;
    return std::unique_ptr<fs::WritableFile>(new File(*this, std::move(*f)));
  }

 private:
  class File final : public fs::WritableFile {
   public:
    File(FlakyFiles& owner, std::unique_ptr<fs::WritableFile> inner) : owner_(owner), inner_(std::move(inner)) {}
    const std::string& Name() const override { return inner_->Name(); }
    Error Append(std::string_view d) override { return inner_->Append(d); }
    // A failing Sync skips the real sync, but what was appended stays in the file.
    Error Sync() override { return owner_.failSync ? owner_.syncErr : inner_->Sync(); }
    // The inner file is closed even when a failure is reported, so what was written still reaches
    // the .tmp file that the tests later load.
    Error Close() override {
      Error err = inner_->Close();
      return owner_.failClose ? owner_.closeErr : err;
    }

   private:
    FlakyFiles& owner_;
    std::unique_ptr<fs::WritableFile> inner_;
  };
};

class TreeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random number and the test name give each run its own folder. Anything a previous run left
    // there is removed first.
    dir_ = stdfs::temp_directory_path() / ("ridover-tree-" + std::to_string(std::random_device{}()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
    path_ = (dir_ / "repo1.tree.gob").string();
    // Turns on the log cache that errors() reads. TearDown resets logging.
    log::SetCache(true);
  }
  void TearDown() override {
    log::ResetForTest();
    stdfs::remove_all(dir_);
  }
  // Messages logged since the last call, each checked to be at error level.
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    auto lines = log::GetCache().value_or(std::vector<std::string>{});
    for (size_t i = seen_; i < lines.size(); ++i) {
      std::string line = lines[i];
      while (!line.empty() && line.back() == '\n') line.pop_back();
      size_t p = 0;
      // Skips four ';'-separated fields to reach the message text. A line with fewer separators is
      // kept whole.
      for (int k = 0; k < 4 && p != std::string::npos; ++k) p = line.find(';', p + 1);
      EXPECT_EQ(line.substr(0, 2), "9;") << line;
      out.push_back(p == std::string::npos ? line : line.substr(p + 1));
    }
    // seen_ advances, so the next call returns only newer lines.
    seen_ = lines.size();
    return out;
  }
  // The tree saved at `p`, flattened; empty when it cannot be loaded.
  std::vector<Row> load(const std::string& p) {
    // Loads through the real file system. Any load error gives an empty vector, which the save
    // tests compare against for a missing or broken file.
    auto t = LoadTree(fs::Default(), p);
    return t ? Flatten(**t) : std::vector<Row>{};
  }

  stdfs::path dir_;
  std::string path_;
  std::mutex saveTreeLock_;
  size_t seen_ = 0;
};

TEST_F(TreeFileTest, SaveReplacesTheFileAndLoadReadsItBack) {
  auto first = Sample();
  int saved = 0;
  // The callback counts successful saves and checks that it runs while the lock is held.
  EXPECT_TRUE(SaveTree(fs::Default(), saveTreeLock_, path_, *first, [&] {
    ++saved;
    EXPECT_FALSE(saveTreeLock_.try_lock()) << "the success step runs under the save lock";
  }));
  EXPECT_EQ(saved, 1);
  ASSERT_TRUE(saveTreeLock_.try_lock()) << "and the lock is released afterwards";
  saveTreeLock_.unlock();
  // Even the first save logs one error, for removing an old file that does not exist yet, and it
  // still succeeds.
  EXPECT_THAT(errors(), ::testing::ElementsAre(::testing::StartsWith("No se pudo eliminar el estado del respaldo antiguo: ")))
      << "the first save finds no old file";
  EXPECT_EQ(load(path_), Flatten(*first));
  EXPECT_FALSE(stdfs::exists(path_ + ".tmp"));
#ifndef _WIN32
  // Windows has no permission bits: the file inherits its folder's access list.
  EXPECT_EQ(stdfs::status(path_).permissions() & stdfs::perms::all, stdfs::perms::owner_read | stdfs::perms::owner_write);
#endif

  // The second save, with an old file to remove, must log nothing and replace the first tree.
  Tree second("C:\\Users\\ana/Documents");
  Grow(second, 50, false);
  EXPECT_TRUE(SaveTree(fs::Default(), saveTreeLock_, path_, second, [&] { ++saved; }));
  EXPECT_EQ(saved, 2);
  EXPECT_THAT(errors(), ::testing::IsEmpty());
  EXPECT_EQ(load(path_), Flatten(second));
}

TEST_F(TreeFileTest, LoadReturnsErrorsWithoutLogging) {
  auto missing = LoadTree(fs::Default(), path_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), fs::Errno(ENOENT))) << missing.error().Message();

  // A 40-byte prefix of a valid file must load as errBadTreeFile, and neither load may log
  // anything.
  std::ofstream(path_, std::ios::binary) << EncodeTree(*Sample()).substr(0, 40);
  auto cut = LoadTree(fs::Default(), path_);
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(Is(cut.error(), errBadTreeFile)) << cut.error().Message();
  EXPECT_THAT(errors(), ::testing::IsEmpty());
}

TEST_F(TreeFileTest, FailedSavesLogInSpanishAndKeepTheLastGoodTree) {
  Tree old("C:\\repo");
  Grow(old, 3, false);
  Tree fresh("C:\\repo");
  Grow(fresh, 7, true);
  const auto oldRows = Flatten(old);
  const auto freshRows = Flatten(fresh);
  // kNothing: the path holds no loadable tree, as after a crash between removing the old file and
  // the rename.
  enum class Left { kOld, kNothing };

  struct Case {
    const char* name;
    std::function<void(fs::FaultFileSystem&, FlakyFiles&, const std::string&)> inject;
    bool flaky;  // through FlakyFiles instead of the fault wrapper
    std::vector<std::string> messages;  // prefixes, in order
    Left atPath;
    bool tmpHoldsFresh;
  };
  // From a failed sync onward, the .tmp file already holds the complete new tree, so those cases
  // check that it loads as fresh. Where both the write and the close fail, the close error is
  // logged first, then the save error.
  const Case cases[] = {
      {"temporary cannot be created",
       [](fs::FaultFileSystem& f, FlakyFiles&, const std::string& p) { f.Inject(p + ".tmp", fs::Fault::kPermission); },
       false, {"No se pudo guardar el estado del respaldo: "}, Left::kOld, false},
      {"disk full while writing",
       [](fs::FaultFileSystem& f, FlakyFiles&, const std::string& p) { f.Inject(p + ".tmp", fs::Fault::kDiskFull); },
       false, {"No se pudo guardar el estado del respaldo: "}, Left::kOld, false},
      {"disk full and the close fails too",
       [](fs::FaultFileSystem& f, FlakyFiles& flaky, const std::string& p) {
         f.Inject(p + ".tmp", fs::Fault::kDiskFull);
         flaky.failClose = true;
       },
       true, {"No se pudo cerrar el estado del respaldo: ", "No se pudo guardar el estado del respaldo: "}, Left::kOld,
       false},
      {"sync fails", [](fs::FaultFileSystem&, FlakyFiles& flaky, const std::string&) { flaky.failSync = true; }, true,
       {"No se pudo sincronizar el estado del respaldo: "}, Left::kOld, true},
      {"close fails", [](fs::FaultFileSystem&, FlakyFiles& flaky, const std::string&) { flaky.failClose = true; },
       true, {"No se pudo cerrar el estado del respaldo: "}, Left::kOld, true},
      {"old file cannot be removed nor replaced",
       [](fs::FaultFileSystem& f, FlakyFiles&, const std::string& p) { f.Inject(p, fs::Fault::kPermission); }, false,
       {"No se pudo eliminar el estado del respaldo antiguo: ",
        "No se reemplazar el estado del respaldo antiguo por el nuevo: "},
       Left::kOld, true},
      {"crash between remove and rename",
       [](fs::FaultFileSystem& f, FlakyFiles&, const std::string& p) { f.Inject(p, fs::Fault::kCrashBeforeRename); },
       false, {"No se reemplazar el estado del respaldo antiguo por el nuevo: "}, Left::kNothing, true},
  };
  // Each case starts from a good save of old with no .tmp file, and errors() discards what that
  // save logged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove(path_ + ".tmp");
    ASSERT_TRUE(SaveTree(fs::Default(), saveTreeLock_, path_, old));
    errors();

    FlakyFiles flaky;
    // The fault wrapper sits over FlakyFiles for the sync and close cases, and over the real file
    // system otherwise.
    fs::FaultFileSystem faulty(c.flaky ? static_cast<fs::FileSystem&>(flaky) : fs::Default());
    c.inject(faulty, flaky, path_);
    int saved = 0;
    EXPECT_FALSE(SaveTree(faulty, saveTreeLock_, path_, fresh, [&] { ++saved; }));
    EXPECT_EQ(saved, 0) << "the change count and the pending paths stay as they are";

    const auto logged = errors();
    ASSERT_EQ(logged.size(), c.messages.size()) << ::testing::PrintToString(logged);
    for (size_t i = 0; i < logged.size(); ++i) {
      EXPECT_THAT(logged[i], ::testing::StartsWith(c.messages[i]));
      EXPECT_GT(logged[i].size(), c.messages[i].size()) << "the cause follows the message";
    }
    // Except after the crash between remove and rename, the path still holds the old tree.
    EXPECT_EQ(load(path_), c.atPath == Left::kOld ? oldRows : std::vector<Row>{});
    if (c.tmpHoldsFresh) {
      EXPECT_EQ(load(path_ + ".tmp"), freshRows);
    }
  }
}

TEST_F(TreeFileTest, NamesThatAreNotTextSurviveASaveAndALoad) {
  Tree root("/repo");
  // Names of raw high bytes, an embedded NUL, a newline, 255 repeated high bytes and a ';' must
  // come back byte for byte.
  const std::vector<std::string> names = {std::string("\x80\x81", 2), std::string("a\0b", 3), "new\nline",
                                          std::string(255, '\xe9'), "x;y"};
  std::unique_ptr<Tree>* link = &root.SubTreesRoot;
  for (const auto& n : names) {
    *link = std::make_unique<Tree>(n, TreeTime(At(1)));
    link = &(*link)->Next;
  }
  ASSERT_TRUE(SaveTree(fs::Default(), saveTreeLock_, path_, root));
  auto back = LoadTree(fs::Default(), path_);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  std::vector<std::string> got;
  // Walks the loaded siblings in order, so the comparison also checks their sequence.
  for (const Tree* n = (*back)->SubTreesRoot.get(); n; n = n->Next.get()) got.push_back(n->Name);
  EXPECT_EQ(got, names);
}

}  // namespace
}  // namespace ridover::singleclient
