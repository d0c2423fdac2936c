#include "utils/fs/retrying_fs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>

#include "base/retry.hpp"
#include "utils/fs/fault_fs.hpp"

namespace ridover::fs {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// A clock whose waits return at once and are written down; `onWait` runs in
// each, as whatever happens elsewhere while the caller waits.
class InstantClock final : public Clock {
 public:
  TimePoint Now() const override { return now_; }
  bool Sleep(Duration d, std::stop_token) override {
    waits.push_back(d);
    now_ += d;
    if (onWait) onWait();
    return true;
  }
  Duration Waited() const { return std::accumulate(waits.begin(), waits.end(), Duration::zero()); }

  std::vector<Duration> waits;
  std::function<void()> onWait;

 private:
  TimePoint now_{std::chrono::seconds(1'700'000'000)};
};

class RetryingFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ridover-retryfs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    state_ = dir_ + "/state";
    std::ofstream(state_, std::ios::binary) << "old content";
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  static std::string Get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  FaultFileSystem faults_;
  InstantClock clock_;
  RetryingFileSystem fs_{faults_, clock_};
  std::string dir_, state_;
};

// The state file is held when the agent replaces it and let go during the
// first wait: the replacement goes through, in both orders (the remove-first
// order meets the holder at the remove, the other at the rename).
TEST_F(RetryingFileSystemTest, StateFileReplacedOnceTheHolderLetsGo) {
  for (const ReplaceOrder order : {ReplaceOrder::kRemoveThenRename, ReplaceOrder::kRenameOnly}) {
    SCOPED_TRACE(static_cast<int>(order));
    const int before = faults_.Triggered();
    faults_.Inject(state_, Fault::kHeld);
    // Without the retries the holder wins.
    EXPECT_TRUE(Is(faults_.WriteStateFile(state_, "new content", {.order = order}), ErrSharingViolation));
    EXPECT_EQ(Get(state_), "old content");

    clock_.waits.clear();
    clock_.onWait = [this] { faults_.Clear(); };
    const Error err = fs_.WriteStateFile(state_, "new content", {.order = order});
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(Get(state_), "new content");
    EXPECT_EQ(Names(), std::vector<std::string>{"state"});  // no temporary left
    EXPECT_EQ(clock_.waits, std::vector<Duration>{250ms});
    EXPECT_EQ(faults_.Triggered(), before + 2);  // once without, once with the retries

    clock_.onWait = nullptr;
    std::ofstream(state_, std::ios::binary | std::ios::trunc) << "old content";
  }
}

// A refusal that outlasts the tries comes back after five of them, four waits
// and one second in all; the file is untouched.
TEST_F(RetryingFileSystemTest, LastingRefusalComesBackAfterFiveTries) {
  struct Case {
    const char* name;
    Fault fault;
    std::function<Error(FileSystem&, const std::string&)> op;
    Error cause;
  };
  auto rename = [](FileSystem& f, const std::string& p) { return f.Rename(p, p + ".renamed"); };
  auto remove = [](FileSystem& f, const std::string& p) { return f.Remove(p); };
  const Case cases[] = {
      {"rename, sharing violation", Fault::kHeld, rename, ErrSharingViolation},
      {"remove, sharing violation", Fault::kHeld, remove, ErrSharingViolation},
      {"rename, access denied", Fault::kPermission, rename, Errno(EACCES)},
      {"remove, access denied", Fault::kPermission, remove, Errno(EACCES)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    faults_.Inject(state_, c.fault);
    clock_.waits.clear();
    const int before = faults_.Triggered();
    const Error err = c.op(fs_, state_);
    EXPECT_TRUE(Is(err, c.cause)) << err.Message();
    EXPECT_EQ(faults_.Triggered() - before, kHeldFileTries);
    EXPECT_EQ(clock_.waits, std::vector<Duration>(kHeldFileTries - 1, 250ms));
    EXPECT_EQ(clock_.Waited(), 1s);
    EXPECT_EQ(Get(state_), "old content");
    EXPECT_EQ(Names(), std::vector<std::string>{"state"});
    faults_.Clear();
  }
}

// Any other failure is the answer at once: nothing waits.
TEST_F(RetryingFileSystemTest, OtherErrorsAreNotRetried) {
  struct Case {
    const char* name;
    std::function<Error(FileSystem&)> op;
    Error cause;
  };
  const std::string missing = dir_ + "/missing";
  const Case cases[] = {
      {"remove of a missing file", [&](FileSystem& f) { return f.Remove(missing); }, Errno(ENOENT)},
      {"rename of a missing file", [&](FileSystem& f) { return f.Rename(missing, state_); }, Errno(ENOENT)},
      {"remove of a folder with entries", [&](FileSystem& f) { return f.Remove(dir_); }, Errno(ENOTEMPTY)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.waits.clear();
    const Error err = c.op(fs_);
    EXPECT_TRUE(Is(err, c.cause)) << err.Message();
    EXPECT_TRUE(clock_.waits.empty());
  }
  EXPECT_EQ(Get(state_), "old content");
}

}  // namespace
}  // namespace ridover::fs
