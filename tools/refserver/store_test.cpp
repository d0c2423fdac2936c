/*
 * Each test opens a fresh database in its own temporary folder and drives the Store only through
 * its public calls, checking results against the sentinels errNotFound and errAlreadyExists. The
 * tests cover how texts round-trip through the store, the order in which account calls are made,
 * how removals of a branch interact with later additions and the latest view, and how Open treats
 * a file it cannot read. The last two tests check the password and token helpers from secrets.hpp.
 */
#include "tools/refserver/store.hpp"

#include <gtest/gtest.h>

#include "tools/refserver/secrets.hpp"
#include "tools/refserver/test_util.hpp"

namespace ridover::refserver {
namespace {

using testing::TempDir;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file does not exist yet, so Open must create the database; an ASSERT failing here stops
    // the test before any test body runs.
    auto s = Store::Open(dir_.path() / "db.sqlite");
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    store_ = std::move(*s);
  }
  // Declared before store_ so that it is destroyed after it: the Store is released before the
  // folder holding its database is removed.
  TempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, AccountsKeepTheirTextsAsGiven) {
  // Quotes and SQL-looking text go through bound parameters untouched.
  const std::string login = "o'brien\"; DROP TABLE accounts; --";
  const std::string config = R"({"server":"127.0.0.1","exclusions":["a'b"]})";
  auto id = store_->CreateAccount(login, "$2b$hash", config);
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  // A second account with the same login fails even though its other fields differ.
  EXPECT_EQ(store_->CreateAccount(login, "x", "{}").error(), errAlreadyExists);

  auto a = store_->FindAccount(login);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->id, *id);
  EXPECT_EQ(a->config, config);
  EXPECT_EQ(a->passwordHash, "$2b$hash");
  EXPECT_EQ(store_->FindAccount("nobody").error(), errNotFound);

  // An Error that converts to false means success, so EXPECT_FALSE here expects no error.
  EXPECT_FALSE(store_->SetConfig(login, "{\"block_size\":4}"));
  EXPECT_FALSE(store_->SetMaxBps(login, 12345));
  a = store_->AccountById(*id);
  EXPECT_EQ(a->config, "{\"block_size\":4}");
  EXPECT_EQ(a->maxBps, 12345u);
  EXPECT_EQ(store_->SetMaxBps("nobody", 1), errNotFound);
}

TEST_F(StoreTest, OrdersAreTakenOnce) {
  auto id = store_->CreateAccount("alice", "h", "{}");
  ASSERT_TRUE(id.has_value());
  auto none = store_->TakeOrders(*id);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->fullRescan);
  EXPECT_EQ(none->sendLogs, 0);

  ASSERT_FALSE(store_->OrderFullRescan("alice"));
  ASSERT_FALSE(store_->OrderSendLogs("alice", 2));
  auto o = store_->TakeOrders(*id);
  ASSERT_TRUE(o.has_value());
  EXPECT_TRUE(o->fullRescan);
  EXPECT_EQ(o->sendLogs, 2);
  // The first TakeOrders cleared both orders, so a second call sees the defaults again.
  o = store_->TakeOrders(*id);
  EXPECT_FALSE(o->fullRescan);
  EXPECT_EQ(o->sendLogs, 0);
}

TEST_F(StoreTest, TokensMapToTheirAccount) {
  auto id = store_->CreateAccount("alice", "h", "{}");
  ASSERT_FALSE(store_->AddToken(*id, TokenDigest("secret")));
  auto got = store_->AccountForToken(TokenDigest("secret"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, *id);
  EXPECT_EQ(store_->AccountForToken(TokenDigest("other")).error(), errNotFound);
}

TEST_F(StoreTest, VersionsRemovalsAndLatest) {
  auto id = store_->CreateAccount("alice", "h", "{}");
  ASSERT_FALSE(store_->CreateRepository("r1", *id, "docs"));
  EXPECT_EQ(store_->CreateRepository("r1", *id, "again"), errAlreadyExists);
  EXPECT_EQ(*store_->RepositoryOwner("r1"), *id);
  EXPECT_EQ(store_->RepositoryOwner("r2").error(), errNotFound);

  // In byte order "a/x.txt" sorts before "a0" because '/' comes before '0', which gives the order
  // a, a/x.txt, a0, ab. The paths "a0" and "ab" start with "a" but do not lie below it.
  ASSERT_TRUE(store_->AddVersion("r1", "a", EntryKind::kFolder, 0, "", {}).has_value());
  ASSERT_TRUE(store_->AddVersion("r1", "a/x.txt", EntryKind::kFile, 3, "h1", {"k1"}).has_value());
  ASSERT_TRUE(store_->AddVersion("r1", "a/x.txt", EntryKind::kFile, 6, "h2", {"k1", "k2"}).has_value());
  ASSERT_TRUE(store_->AddVersion("r1", "a0", EntryKind::kFile, 1, "h3", {"k3"}).has_value());
  ASSERT_TRUE(store_->AddVersion("r1", "ab", EntryKind::kFile, 1, "h4", {"k4"}).has_value());

  auto latest = store_->Latest("r1");
  ASSERT_TRUE(latest.has_value());
  ASSERT_EQ(latest->size(), 4u);
  EXPECT_EQ((*latest)[1].path, "a/x.txt");
  EXPECT_EQ((*latest)[1].hash, "h2");
  EXPECT_EQ((*latest)[1].blocks, (std::vector<std::string>{"k1", "k2"}));

  // Removing "a" takes the branch below it, but not the siblings "a0" and "ab".
  auto removed = store_->RemoveBranch("r1", "a");
  ASSERT_TRUE(removed.has_value());
  // Two paths fall in the branch: "a" itself and "a/x.txt".
  EXPECT_EQ(*removed, 2);
  latest = store_->Latest("r1");
  ASSERT_EQ(latest->size(), 2u);
  EXPECT_EQ((*latest)[0].path, "a0");
  EXPECT_EQ((*latest)[1].path, "ab");

  // A path it once had still counts as known; one it never had does not.
  EXPECT_EQ(*store_->RemoveBranch("r1", "a/x.txt"), 1);
  EXPECT_EQ(*store_->RemoveBranch("r1", "never"), 0);
  // "a/x" is only a prefix of "a/x.txt", not a path of its own, so nothing matches.
  EXPECT_EQ(*store_->RemoveBranch("r1", "a/x"), 0);

  auto history = store_->Versions("r1", std::string("a/x.txt"));
  ASSERT_TRUE(history.has_value());
  // The history holds three versions: h1, h2 and the removal made by RemoveBranch("r1", "a").
  ASSERT_EQ(history->size(), 3u);
  EXPECT_EQ((*history)[2].kind, EntryKind::kRemoved);

  // Re-adding after a removal brings the path back.
  ASSERT_TRUE(store_->AddVersion("r1", "a/x.txt", EntryKind::kFile, 3, "h5", {"k1"}).has_value());
  latest = store_->Latest("r1");
  // The three live paths are a0, ab and the re-added a/x.txt; "a" itself stays removed.
  EXPECT_EQ(latest->size(), 3u);
}

TEST_F(StoreTest, BlocksBelongToAccounts) {
  auto alice = store_->CreateAccount("alice", "h", "{}");
  auto bob = store_->CreateAccount("bob", "h", "{}");
  ASSERT_FALSE(store_->AddAccountBlock(*alice, "k", 10));
  ASSERT_FALSE(store_->AddAccountBlock(*alice, "k", 10));  // again: no error
  EXPECT_TRUE(*store_->AccountHasBlock(*alice, "k"));
  // A block stored by one account does not count for another account.
  EXPECT_FALSE(*store_->AccountHasBlock(*bob, "k"));
}

TEST(StoreOpenTest, ACorruptDatabaseIsRefusedAndLeftAlone) {
  TempDir dir;
  const auto file = dir.path() / "db.sqlite";
  const std::string garbage(8192, 'x');
  testing::WriteText(file, garbage);
  auto s = Store::Open(file);
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().Message().find("not a database"), std::string::npos) << s.error().Message();
  // Open does not overwrite or repair the file; its bytes are left as they were.
  EXPECT_EQ(testing::Slurp(file), garbage);
}

TEST(SecretsTest, BcryptHashesVerifyAndRefuse) {
  auto h = HashPassword("correct horse", 4);
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  // The cost argument 4 shows up in the prefix as "04".
  EXPECT_TRUE(h->starts_with("$2b$04$"));
  EXPECT_TRUE(CheckPassword("correct horse", *h));
  EXPECT_FALSE(CheckPassword("correct hors", *h));
  EXPECT_FALSE(CheckPassword("", *h));
  EXPECT_FALSE(CheckPassword("correct horse", "plain text"));
  EXPECT_FALSE(CheckPassword("correct horse", ""));
  // Hashing the same password twice gives different hashes, yet the first one still checks.
  EXPECT_NE(*HashPassword("correct horse", 4), *h);  // fresh salt each time
}

TEST(SecretsTest, DigestsAndTokens) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(TokenDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto t1 = NewToken();
  auto t2 = NewToken();
  ASSERT_TRUE(t1 && t2);
  // Each token has 64 characters, and two tokens in a row differ.
  EXPECT_EQ(t1->size(), 64u);
  EXPECT_NE(*t1, *t2);
}

}  // namespace
}  // namespace ridover::refserver
