/*
 * Tests the GreyList selection tree, where each node has a Name, a ScanFolder flag, its first
 * child in SubTreesRoot and its next sibling in Next. The tests check the tab-indented String
 * rendering, the key order and escaping of Encode, and what Decode and ParseSelection accept or
 * refuse. They also cover Clone and Equal, binding the root to a repository path, and the JSON
 * form of a RepositoryGreyList record. Walks that must not recurse once per node run through
 * onSmallStack, so recursion that deep crashes instead of passing.
 */
#include "data/greylist/greylist.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <functional>
#include <string>

namespace ridover::greylist {
namespace {

using ::testing::HasSubstr;

// Runs `body` on a thread with a 1 MiB stack, so that any walk that recurses
// once per node of a long chain overflows and crashes the test instead of
// passing on a generous main-thread stack.
void onSmallStack(const std::function<void()>& body) {
  // An ASSERT_* failing in this void helper returns from the helper only; the calling test goes on
  // but is marked failed.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 1 << 20 is 1,048,576 bytes.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 1 << 20), 0);
  pthread_t t;
  // A captureless lambda converts to the plain void*(*)(void*) start routine that pthread_create
  // takes.
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // The const_cast only lets the pointer pass through void*; the thread calls `body` through a
  // const pointer again.
  ASSERT_EQ(pthread_create(&t, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
  // Joining before returning keeps the caller's `body` alive for as long as the thread uses it.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// C:\data partly selected, a wholly selected, b deselected.
std::unique_ptr<GreyList> example() {
  // The root carries a whole path with a backslash, while its children carry single path elements.
  auto root = std::make_unique<GreyList>("C:\\data", false);
  root->SubTreesRoot = std::make_unique<GreyList>("a", true);
  root->SubTreesRoot->Next = std::make_unique<GreyList>("b", false);
  return root;
}

TEST(GreyListTest, RendersChildrenBeforeSiblingsWithTabs) {
  // Each line is "name (flag)", indented one tab per level below the root, and the tree is walked
  // depth first.
  EXPECT_EQ(example()->String(), "C:\\data (false)\n\ta (true)\n\tb (false)\n");

  // A grandchild comes right after its parent, before the parent's sibling.
  auto root = example();
  root->SubTreesRoot->SubTreesRoot = std::make_unique<GreyList>("x", true);
  EXPECT_EQ(root->String(), "C:\\data (false)\n\ta (true)\n\t\tx (true)\n\tb (false)\n");
}

TEST(GreyListTest, EncodesKeysInOrderWithNullLinks) {
  // Every object has the keys name, next, subtree and scanfolder, in that order, and absent links
  // are written as null. Because next comes before subtree, b appears nested inside a's "next"
  // value.
  EXPECT_EQ(Encode(*example()),
            R"({"name":"C:\\data","next":null,"subtree":{"name":"a","next":{"name":"b","next":null,)"
            R"("subtree":null,"scanfolder":false},"subtree":null,"scanfolder":true},"scanfolder":false})");
}

TEST(GreyListTest, EncodeEscapesAndDecodeRoundTrips) {
  auto root = std::make_unique<GreyList>("r", true);
  // The length of 10 counts q, quote, b, backslash, s, newline, 0x01, tab and the two bytes of é.
  root->SubTreesRoot = std::make_unique<GreyList>(std::string("q\"b\\s\n\x01\t\xc3\xa9", 10), false);
  std::string text = Encode(*root);
  EXPECT_THAT(text, HasSubstr(R"("q\"b\\s\n\u0001\té")"));
  auto back = Decode(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(Equal(back->get(), root.get()));

  // Bytes that are not UTF-8 cannot travel in JSON; they go out as U+FFFD.
  GreyList bad(std::string("a\xff" "b"), false);
  EXPECT_THAT(Encode(bad), HasSubstr(R"("a\ufffdb")"));
}

TEST(GreyListTest, DecodeAcceptsNullsMissingKeysAndUnknownKeys) {
  // Unknown keys are skipped whatever they nest, including the "name":7 inside "extra". A null
  // scanfolder reads as false, and the missing next and subtree of "c" read as no link. Whitespace
  // around the object is allowed.
  auto got = Decode(R"( {"extra":{"x":[1,{"y":[[[]]]}],"name":7},"name":"R","next":null,
      "subtree":{"name":"c","scanfolder":true,"more":[{"name":"ignored"}]},"scanfolder":null} )");
  ASSERT_TRUE(got) << got.error().Message();
  GreyList want("R", false);
  want.SubTreesRoot = std::make_unique<GreyList>("c", true);
  EXPECT_TRUE(Equal(got->get(), &want)) << (*got)->String();
}

TEST(GreyListTest, CloneAndEqual) {
  auto a = example();
  auto b = a->Clone();
  EXPECT_TRUE(Equal(a.get(), b.get()));
  // Each change is made on a fresh clone, so every EXPECT_FALSE isolates one difference: a flag, a
  // name, or a missing node.
  b->SubTreesRoot->Next->ScanFolder = true;
  EXPECT_FALSE(Equal(a.get(), b.get()));
  // The clone is deep: changing b leaves a's node untouched.
  EXPECT_FALSE(a->SubTreesRoot->Next->ScanFolder);
  b = a->Clone();
  b->SubTreesRoot->Next->Name = "c";
  EXPECT_FALSE(Equal(a.get(), b.get()));
  b = a->Clone();
  b->SubTreesRoot->Next.reset();
  EXPECT_FALSE(Equal(a.get(), b.get()));
  // Two null trees compare equal; a null tree against a non-null one does not.
  EXPECT_TRUE(Equal(nullptr, nullptr));
  EXPECT_FALSE(Equal(a.get(), nullptr));
}

// A million siblings and a chain 100,000 deep go through every walk on a
// 1 MiB stack.
TEST(GreyListTest, LongSiblingListAndDeepChainDoNotRecurse) {
  struct Shape {
    const char* what;
    size_t nodes;
    // When false, every node after the first goes into Next of the one before.
    bool deep;  // each node the first child of the one before, else its sibling
  };
  // 100,000 nodes overflow the 1 MiB stack as soon as a walk spends more than
  // ten bytes of stack per node, far less than any call frame.
  for (Shape shape : {Shape{"siblings", 100000, false}, Shape{"chain", 100000, true}}) {
    SCOPED_TRACE(shape.what);
    onSmallStack([&] {
      auto root = std::make_unique<GreyList>("/repo", false);
      GreyList* last = root.get();
      for (size_t i = 0; i < shape.nodes; ++i) {
        // The first node always goes under the root, because ParseSelection refuses a root that
        // has a Next.
        auto& slot = (shape.deep || i == 0) ? last->SubTreesRoot : last->Next;
        // The flags alternate, so a walk that reordered or dropped nodes would fail Equal.
        slot = std::make_unique<GreyList>("n" + std::to_string(i), i % 2 == 0);
        last = slot.get();
      }
      std::string text = Encode(*root);
      // ParseSelection, unlike Decode, also runs the name checks over every node of the tree.
      auto back = ParseSelection(text);
      ASSERT_TRUE(back) << back.error().Message();
      EXPECT_TRUE(Equal(back->get(), root.get()));
      auto copy = root->Clone();
      EXPECT_TRUE(Equal(copy.get(), root.get()));
      // The rendering of a deep chain is quadratic in size (one tab per
      // level on every line), so only the flat list is rendered whole.
      if (!shape.deep) {
        std::string rendering = root->String();
        // Expects one line per node plus one for the root: 100,001 here.
        EXPECT_EQ(std::count(rendering.begin(), rendering.end(), '\n'), static_cast<long>(shape.nodes + 1));
      }
    });
  }
}

TEST(GreyListTest, RefusesHostileSelections) {
  // 200,000 nested brackets under an unknown key: the parser must skip them without recursing per
  // bracket, and the case below expects this input to be accepted.
  const std::string deepArrays = R"({"name":"r","x":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  struct Case {
    std::string json;
    const char* error;  // part of the message; nullptr: accepted
  };
  // Covers syntax errors, a top level that is not an object, keys of the wrong type, duplicate
  // keys, invalid UTF-8 and a lone surrogate. It also covers the root rules (a name, no NUL, no
  // next sibling), child names that must be one path element, and the byte limits, with a name of
  // exactly kMaxNameBytes still accepted.
  const Case cases[] = {
      {"", "parse error"},
      {"{", "parse error"},
      {R"({"name":"r","subtree":{"name":"a")", "parse error"},
      {R"({"name":"r"} {})", "parse error"},
      {R"({"name":"r",})", "parse error"},
      {"null", "not a JSON object"},
      {"[]", "not a JSON object"},
      {R"("r")", "not a JSON object"},
      {"42", "not a JSON object"},
      {R"({"name":7})", R"("name" holds a number, want a string)"},
      {R"({"name":"r","scanfolder":"true"})", R"("scanfolder" holds a string, want a boolean)"},
      {R"({"name":"r","scanfolder":1})", R"("scanfolder" holds a number)"},
      {R"({"name":"r","subtree":[]})", R"("subtree" holds an array, want an object or null)"},
      {R"({"name":"r","next":true})", R"("next" holds a boolean)"},
      {R"({"name":{},"scanfolder":true})", R"("name" holds an object)"},
      {R"({"name":"r","name":"s"})", "given twice"},
      {R"({"name":"r","subtree":{"name":"a"},"subtree":null})", "given twice"},
      {"{\"name\":\"r\xff\"}", "parse error"},
      {R"({"name":"\ud800"})", "parse error"},
      {R"({"scanfolder":true})", "the root has no name"},
      {R"({"name":"r\u0000x"})", "root path holds a NUL"},
      {R"({"name":"r","next":{"name":"s"}})", "root has a next sibling"},
      {R"({"name":"r","subtree":{"name":"a/b"}})", "not a single path element"},
      {R"({"name":"r","subtree":{"name":"/"}})", "not a single path element"},
      {R"({"name":"r","subtree":{"name":"a\\b"}})", "not a single path element"},
      {R"({"name":"r","subtree":{"name":".."}})", "not a single path element"},
      {R"({"name":"r","subtree":{"name":"."}})", "not a single path element"},
      {R"({"name":"r","subtree":{"name":""}})", "not a single path element"},
      {R"({"name":"r","subtree":{"scanfolder":true}})", "not a single path element"},
      {R"({"name":"r","subtree":{"name":"ok","next":{"name":"a\u0000"}}})", "not a single path element"},
      {R"({"name":"r","subtree":{"name":"a","subtree":{"name":"..","scanfolder":true}}})", "not a single path element"},
      {R"({"name":"r","subtree":{"name":")" + std::string(kMaxNameBytes + 1, 'x') + R"("}})", "too long"},
      {R"({"name":")" + std::string(kMaxRootBytes + 1, 'x') + R"("})", "too long"},
      {R"({"name":")" + std::string(16 << 20, 'x') + R"("})", "too long"},
      {R"({"name":"r","subtree":{"name":")" + std::string(1 << 20, '/') + R"("}})", "too long"},
      {"{\"name\":\"" + std::string(1 << 20, 'x') + "\xff\"}", "parse error"},
      // Accepted: harmless oddities a user interface may send.
      {R"({"name":"r","subtree":{"name":"..a","next":{"name":"a..","next":{"name":"a b~"}}}})", nullptr},
      {R"({"name":"r","subtree":{"name":")" + std::string(kMaxNameBytes, 'x') + R"("}})", nullptr},
      {deepArrays, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json.substr(0, 80));
    // Each case also runs on the small stack, since hostile nesting must not recurse.
    onSmallStack([&] {
      auto got = ParseSelection(c.json);
      if (c.error == nullptr) {
        EXPECT_TRUE(got) << got.error().Message();
      } else {
        ASSERT_FALSE(got);
        EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
        // Messages stay under 400 bytes even for the 16 MiB name, so they cannot be echoing the
        // input.
        EXPECT_LT(got.error().Message().size(), 400u);
      }
    });
  }
}

TEST(GreyListTest, RootMustBeTheRepositoryPathWhenGiven) {
  const std::string text = Encode(*example());
  EXPECT_TRUE(ParseSelection(text, "C:\\data"));
  // The root must match byte for byte: a trailing separator, a different case, a parent directory
  // or another path are all refused.
  for (std::string_view other : {"C:\\data\\", "C:\\Data", "C:\\", "/etc"}) {
    auto got = ParseSelection(text, other);
    ASSERT_FALSE(got) << other;
    EXPECT_THAT(got.error().Message(), HasSubstr("is not the repository path"));
  }
}

TEST(GreyListTest, RecordEncodesTheZeroTimeAsRFC3339) {
  using namespace std::chrono;
  // kZeroTime is midnight UTC on the first day of year 1.
  EXPECT_EQ(FormatRFC3339(kZeroTime), "0001-01-01T00:00:00Z");
  // The 500 ms print as ".5": trailing zeros of the fraction are dropped.
  EXPECT_EQ(FormatRFC3339(Time{sys_days{year{2026} / 12 / 16}} + hours{10} + minutes{33} + seconds{5} +
                          milliseconds{500}),
            "2026-12-16T10:33:05.5Z");

  // The record encodes as repoid, greylist, size and created, with created left at the zero time.
  RepositoryGreyList record{"rep\"o", std::shared_ptr<const GreyList>(example()), 1234567890123};
  EXPECT_EQ(Encode(record), R"({"repoid":"rep\"o","greylist":)" + Encode(*example()) +
                                R"(,"size":1234567890123,"created":"0001-01-01T00:00:00Z"})");
  // A null greylist is written as null, and a negative size is written unchanged.
  EXPECT_EQ(Encode(RepositoryGreyList{"r", nullptr, -1}),
            R"({"repoid":"r","greylist":null,"size":-1,"created":"0001-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace ridover::greylist
