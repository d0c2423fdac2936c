/*
 * Tests the POSIX file layer against real files in a fresh temporary folder: opening and reading,
 * status and listing, the system errors and log lines of failed opens, lock-based sharing
 * violations, mount-table parsing with fixed-drive selection, and the kernel version text. The
 * FsTest fixture sends log output to a file of its own, so a test can check exactly what an
 * operation logged, or that it logged nothing. Each test builds its files first, calls the
 * library, then compares results, error codes and the log. The Roots tests give parseMountInfo
 * fixed text and fixedRoots a RootProbe that stands in for device and folder checks.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>

#include "log/log.hpp"
#include "utils/fs/fs.hpp"
#include "utils/fs/posix_internal.hpp"
#include "utils/fs/roots_posix.hpp"

namespace ridover::fs {
namespace {

namespace stdfs = std::filesystem;

class FsTest : public ::testing::Test {
 protected:
  // The log file lives in the mkdtemp folder and the tests work in its subfolder "w", so listings
  // never see the log file and the folder's own base name is "w".
  void SetUp() override {
    // Logging is reset before being pointed at this test's log file.
    log::ResetForTest();
    char tmpl[] = "/tmp/ridover-fs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    logPath_ = dir_ + "/log";
    // The file is truncated here, so each test starts with an empty log.
    logFd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(logFd_, 0);
    log::SetOutputForTest(logFd_);
    ::mkdir((dir_ + "/w").c_str(), 0700);
    // From here on dir_ is the inner folder; TearDown removes its parent and, with it, the log
    // file.
    dir_ += "/w";
  }
  void TearDown() override {
    // Logging is reset before its descriptor is closed.
    log::ResetForTest();
    ::close(logFd_);
    stdfs::remove_all(stdfs::path(dir_).parent_path());
  }
  std::string Logged() const {
    std::ifstream in(logPath_, std::ios::binary);
    // The whole log is read back as raw bytes, escapes and level prefixes included.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Creates or truncates dir_/name with exactly these bytes and returns the full path.
  std::string Write(const std::string& name, const std::string& content) {
    const std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string dir_, logPath_;
  int logFd_ = -1;
};

TEST_F(FsTest, OpenKeepsTheCallersNameAndReads) {
  Write("a.txt", "hello world");
  // The doubled slash and "." stay in the name: Name() must return the text as given, not a
  // normalised path.
  const std::string asComposed = dir_ + "//./a.txt";
  Result<File> f = Open(asComposed);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_EQ(f->Name(), asComposed);
  char buf[5];
  Result<size_t> n = f->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "hello");
  // The five bytes from offset 6 are "world"; the read position stays at 5, after the first
  // "hello".
  n = f->ReadAt(buf, 6);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "world");
  n = f->Read(buf);  // ReadAt did not move the position
  EXPECT_EQ(std::string(buf, *n), " worl");
  // Stat reports only the base name, while Name() keeps the full path as composed.
  Result<FileStat> st = f->Stat();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Name, "a.txt");
  EXPECT_EQ(st->Size, 11);
  EXPECT_FALSE(f->Close());
  EXPECT_FALSE(f->IsOpen());
  // A second Close on a closed File fails with EBADF rather than closing some other descriptor.
  EXPECT_TRUE(f->Close() == Errno(EBADF));
  EXPECT_TRUE(f->Read(buf).error() == Errno(EBADF));
  // Folders open too, and a named pipe without a writer does not stall the open.
  Result<File> folder = Open(dir_);
  ASSERT_TRUE(folder.has_value()) << folder.error().Message();
  EXPECT_TRUE(folder->Stat().value_or(FileStat{}).IsDir());
  ASSERT_EQ(::mkfifo((dir_ + "/pipe").c_str(), 0600), 0);
  // A plain blocking read-only open of a FIFO waits for a writer, so this open returning at all is
  // the check.
  EXPECT_TRUE(Open(dir_ + "/pipe").has_value());
  EXPECT_EQ(Logged(), "");  // a successful open logs nothing
}

// Sizes and offsets beyond 32 bits, on a sparse file: what a 32-bit build
// (size_t and long of 4 bytes) gets wrong first.
TEST_F(FsTest, FilesBeyondFourGiB) {
  // 2^32 + 100 = 4294967396, so the file is 4294967400 bytes long; neither number fits in 32 bits.
  constexpr int64_t kTailAt = (int64_t{1} << 32) + 100;
  const std::string p = dir_ + "/big";
  {
    std::ofstream out(p, std::ios::binary);
    // Seeking past the end and then writing leaves a hole, so the file takes almost no disk space.
    out.seekp(kTailAt);
    out << "tail";
    ASSERT_TRUE(out.good());
  }
  Result<FileStat> st = Stat(p);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(st->Size, kTailAt + 4);
  // dir_ holds only "big", since the log file is in the parent folder.
  Result<std::vector<FileStat>> entries = ReadDir(dir_);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Size, kTailAt + 4);

  Result<File> f = Open(p);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  char buf[8];
  Result<size_t> n = f->ReadAt(buf, kTailAt);
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(std::string(buf, *n), "tail");
  // With an 8-byte buffer starting 4 bytes before the tail, the read returns four zero bytes and
  // then "tail".
  n = f->ReadAt(buf, kTailAt - 4);  // the hole reads as zeros
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), std::string(4, '\0') + "tail");
  EXPECT_EQ(f->Stat().value_or(FileStat{}).Size, kTailAt + 4);
}

TEST_F(FsTest, OpenFailuresReturnTheSystemErrorAndLog) {
  Write("file", "x");
  struct Case {
    std::string name;
    Error want;
  } cases[] = {
      {dir_ + "/missing", Errno(ENOENT)},
      {"", Errno(ENOENT)},
      {dir_ + "/file/below", Errno(ENOTDIR)},
      {dir_ + std::string("/fi\0le", 7), Errno(EINVAL)},  // never reaches the system
  };
  // The log is emptied before each case, so the search checks only this case's line.
  for (const auto& c : cases) {
    ::ftruncate(logFd_, 0);
    ::lseek(logFd_, 0, SEEK_SET);
    // An empty name fails with ENOENT, as the system itself answers for an empty path.
    Result<File> f = Open(c.name);
    ASSERT_FALSE(f.has_value()) << c.name;
    EXPECT_TRUE(f.error() == c.want) << c.name << ": " << f.error().Message();
    // The log writes a name's control characters (the NUL here) as escapes.
    const std::string want =
        ";Error opening file " + log::EscapeControls(c.name) + " for reading: " + c.want.Message() + "\n";
    const std::string got = Logged();
    EXPECT_NE(got.find(want), std::string::npos) << got;
    // Every failed open is logged at the technical level, whose line starts with "3;".
    EXPECT_EQ(got.substr(0, 2), "3;") << "technical level";
  }
  EXPECT_TRUE(IsNotExist(Errno(ENOENT)));
  EXPECT_FALSE(IsNotExist(Errno(EACCES)));
  EXPECT_TRUE(IsPermission(Errno(EACCES)));
  EXPECT_FALSE(IsPermission(Error()));
  // The same code is the same error; a look-alike text is not.
  EXPECT_TRUE(Errno(ENOENT) == Errno(ENOENT));
  // Equality compares the system code, so an error built from the same message text is a different
  // error.
  EXPECT_FALSE(Errno(ENOENT) == Error::New(Errno(ENOENT).Message()));
}

// A child process that opens `path` for writing, takes a lock and holds it
// until told to release it, then keeps the file open until told to exit.
class LockHolder {
 public:
  // If either pipe cannot be made, pid_ stays -1 and Started() is false; the test stops there.
  LockHolder(const std::string& path, int cmd, short type, off_t start, off_t len) {
    if (::pipe(toChild_) != 0 || ::pipe(toParent_) != 0) return;
    pid_ = ::fork();
    // The child reports 'L' when the lock is taken, or 'E' when the open or fcntl fails.
    if (pid_ == 0) {
      // Only this side's ends stay open, so each side sees the other go away.
      ::close(toChild_[1]);
      ::close(toParent_[0]);
      const int fd = ::open(path.c_str(), O_RDWR);
      struct flock lk {};
      lk.l_type = type;
      lk.l_whence = SEEK_SET;
      lk.l_start = start;
      lk.l_len = len;
      char c = (fd >= 0 && ::fcntl(fd, cmd, &lk) == 0) ? 'L' : 'E';
      (void)!::write(toParent_[1], &c, 1);
      // The child waits for 'u'; an end of file from the parent skips the unlock and it exits.
      if (::read(toChild_[0], &c, 1) == 1 && c == 'u') {
        lk.l_type = F_UNLCK;
        // The unlock keeps the file open: the descriptor stays open until the child exits.
        c = ::fcntl(fd, cmd, &lk) == 0 ? 'U' : 'E';
        (void)!::write(toParent_[1], &c, 1);
        (void)!::read(toChild_[0], &c, 1);
      }
      ::_exit(0);
    }
    ::close(toChild_[0]);
    ::close(toParent_[1]);
    // The ends closed above are marked -1, so the destructor closes only the two the parent still
    // owns.
    toChild_[0] = toParent_[1] = -1;
  }
  // Closing toChild_[1] gives the child an end of file on whichever read it is blocked in, so
  // waitpid cannot hang.
  ~LockHolder() {
    // Closing our end unblocks the child whatever state it is in.
    for (int fd : {toChild_[0], toChild_[1], toParent_[0], toParent_[1]}) {
      if (fd >= 0) ::close(fd);
    }
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  char Await() {
    char c = 0;
    // 0 means the child went away or the pipe failed before it answered.
    return ::read(toParent_[0], &c, 1) == 1 ? c : 0;
  }
  char Release() {
    const char u = 'u';
    (void)!::write(toChild_[1], &u, 1);
    return Await();
  }
  bool Started() const { return pid_ > 0; }

 private:
  int toChild_[2] = {-1, -1};
  int toParent_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// The cases show which locks make Open fail: only a write lock from byte 0 to the end of the file,
// whether classic or OFD; a read lock, a range of bytes 2 to 4, or a lock from byte 1 to the end
// leave the file readable.
TEST_F(FsTest, ExclusiveLockInAnotherProcessIsASharingViolation) {
  const std::string path = Write("locked.db", "0123456789");
  struct Case {
    const char* what;
    int cmd;
    short type;
    off_t start, len;
    bool fails;
  } cases[] = {
      {"whole-file write lock", F_SETLK, F_WRLCK, 0, 0, true},
      {"whole-file OFD write lock", F_OFD_SETLK, F_WRLCK, 0, 0, true},
      {"shared read lock", F_SETLK, F_RDLCK, 0, 0, false},
      {"byte-range write lock", F_SETLK, F_WRLCK, 2, 3, false},
      {"write lock from the second byte", F_SETLK, F_WRLCK, 1, 0, false},
  };
  for (const auto& c : cases) {
    ::ftruncate(logFd_, 0);
    ::lseek(logFd_, 0, SEEK_SET);
    // Each case forks its own child, and the holder's destructor ends it at the end of the
    // iteration, also on continue.
    LockHolder holder(path, c.cmd, c.type, c.start, c.len);
    ASSERT_TRUE(holder.Started()) << c.what;
    ASSERT_EQ(holder.Await(), 'L') << c.what;
    // Open runs in this process, so the child's lock is one held by another process.
    Result<File> held = Open(path);
    if (!c.fails) {
      EXPECT_TRUE(held.has_value()) << c.what;
      continue;
    }
    ASSERT_FALSE(held.has_value()) << c.what;
    EXPECT_TRUE(held.error() == ErrSharingViolation) << c.what << ": " << held.error().Message();
    EXPECT_NE(Logged().find(";Error opening file " + path + " for reading: " + ErrSharingViolation.Message() + "\n"),
              std::string::npos)
        << Logged();
    // Released while the other process still has the file open for writing.
    ASSERT_EQ(holder.Release(), 'U') << c.what;
    Result<File> freed = Open(path);
    ASSERT_TRUE(freed.has_value()) << c.what << ": " << freed.error().Message();
    char buf[16];
    // The file holds "0123456789", so a 16-byte buffer gets all 10 bytes.
    EXPECT_EQ(freed->Read(buf).value_or(0), 10u);
  }
}

TEST_F(FsTest, StatFollowsLinks) {
  const std::string file = Write("target", "12345");
  ASSERT_EQ(::symlink(file.c_str(), (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ + "/gone").c_str(), (dir_ + "/dangling").c_str()), 0);

  Result<FileStat> st = Stat(dir_ + "/link");
  ASSERT_TRUE(st.has_value());
  // The name is the link's own, while the size and kind are those of the 5-byte target.
  EXPECT_EQ(st->Name, "link");
  EXPECT_EQ(st->Size, 5);
  EXPECT_TRUE(st->IsRegular());

  // A trailing slash is ignored when taking the base name, so the folder reports "w".
  st = Stat(dir_ + "/");
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->IsDir());
  EXPECT_EQ(st->Name, "w");

  // A dangling link fails with ENOENT because Stat follows it to a missing target.
  EXPECT_TRUE(Stat(dir_ + "/dangling").error() == Errno(ENOENT));
  EXPECT_TRUE(Stat(dir_ + std::string("/target\0x", 9)).error() == Errno(EINVAL));
  EXPECT_EQ(Logged(), "");  // only Open logs
}

TEST_F(FsTest, ReadDirSortsByByteOrder) {
  // Names are written in mixed order; the listing must come back sorted by raw bytes, not by
  // locale.
  for (const char* n : {"b", "\xc3\xa9", "A", "a", "B0", "_"}) Write(n, "");
  Result<std::vector<FileStat>> list = ReadDir(dir_);
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> names;
  for (const auto& e : *list) names.push_back(e.Name);
  // By byte value 'A' is 0x41, 'B' 0x42, '_' 0x5F, 'a' 0x61 and 'b' 0x62, and a name starting with
  // a byte above 0x7F comes last.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B0", "_", "a", "b", "\xc3\xa9"}));

  ASSERT_EQ(::mkdir((dir_ + "/empty").c_str(), 0700), 0);
  list = ReadDir(dir_ + "/empty");
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());  // no "." or ".."
}

TEST_F(FsTest, ReadDirExaminesEachEntryItself) {
  Write("file", "abc");
  // utimensat takes access time first and modification time second; only the second, with its
  // nanoseconds, is checked.
  const struct timespec times[2] = {{1'700'000'000, 1}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ + "/file").c_str(), times, 0), 0);
  ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("sub", (dir_ + "/subLink").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ + "/pipe").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = dir_ + "/sock";
  // sun_path has a fixed size, so a long temporary path would not fit; the copy includes the
  // terminating NUL.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  // Binding creates the socket file in the folder, and it stays after the socket is closed.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);

  Result<std::vector<FileStat>> list = ReadDir(dir_);
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->size(), 5u);
  // The five entries are in byte order, which fixes each index checked below.
  const auto& e = *list;  // file, pipe, sock, sub, subLink
  EXPECT_EQ(e[0].Name, "file");
  EXPECT_TRUE(e[0].IsRegular());
  EXPECT_EQ(e[0].Size, 3);
  EXPECT_EQ(e[0].ModTime.time_since_epoch(), std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(123'456'789));
  EXPECT_EQ(e[1].Mode, kModeNamedPipe);
  EXPECT_EQ(e[2].Mode, kModeSocket);
  EXPECT_EQ(e[3].Mode, kModeDir);
  EXPECT_EQ(e[4].Mode, kModeSymlink);  // the link, not the folder it points to
  EXPECT_EQ(Format("%v", e[0]), "{file 3 1700000000123456789 -}");

  // /dev/null is a character device on Linux, so a listing of /dev must report it as a device.
  Result<std::vector<FileStat>> dev = ReadDir("/dev");
  ASSERT_TRUE(dev.has_value());
  const auto null = std::find_if(dev->begin(), dev->end(), [](const FileStat& s) { return s.Name == "null"; });
  ASSERT_NE(null, dev->end());
  EXPECT_TRUE(null->IsDevice());
}

// TimePoint counts signed 64-bit nanoseconds, so seconds beyond about ±9.22e9 cannot be held and
// must saturate instead of wrapping.
TEST(FileStat, TimesBeyondTheTimePointsRangeAreClamped) {
  using std::chrono::nanoseconds;
  using Limits = std::numeric_limits<decltype(timespec::tv_sec)>;
  struct Case {
    int64_t sec;
    long nsec;
    TimePoint want;
  } cases[] = {
      {0, 0, TimePoint()},
      {2'208'988'800, 5, TimePoint(nanoseconds(2'208'988'800'000'000'005LL))},
      {9'223'372'035, 999'999'999, TimePoint(nanoseconds(9'223'372'035'999'999'999LL))},
      {9'223'372'036, 0, TimePoint::max()},  // 2262
      {10'000'000'000, 0, TimePoint::max()},
      {Limits::max(), 999'999'999, TimePoint::max()},
      {-9'223'372'036, 999'999'999, TimePoint(nanoseconds(-9'223'372'035'000'000'001LL))},
      {-9'223'372'037, 0, TimePoint::min()},  // 1677
      {Limits::min(), 0, TimePoint::min()},
  };
  for (const Case& c : cases) {
    struct stat st {};
    // The cast matches tv_sec's own type, the same type Limits is taken from.
    st.st_mtim.tv_sec = static_cast<decltype(st.st_mtim.tv_sec)>(c.sec);
    st.st_mtim.tv_nsec = c.nsec;
    EXPECT_EQ(posix::toFileStat("f", st).ModTime.time_since_epoch().count(), c.want.time_since_epoch().count())
        << c.sec << "." << c.nsec;
  }
}

TEST_F(FsTest, ReadDirFailures) {
  Write("file", "x");
  EXPECT_TRUE(ReadDir(dir_ + "/missing").error() == Errno(ENOENT));
  EXPECT_TRUE(ReadDir(dir_ + "/file").error() == Errno(ENOTDIR));
  // A path with an embedded NUL fails with EINVAL before any system call.
  EXPECT_TRUE(ReadDir(dir_ + std::string("\0", 1)).error() == Errno(EINVAL));
  EXPECT_TRUE(ReadDir("").error() == Errno(ENOENT));
  if (::geteuid() != 0) {  // root reads through permissions
    // A mode-0 folder cannot be listed; its mode is restored afterwards so that TearDown's
    // remove_all can enter it.
    ASSERT_EQ(::mkdir((dir_ + "/closed").c_str(), 0), 0);
    Result<std::vector<FileStat>> closed = ReadDir(dir_ + "/closed");
    ASSERT_FALSE(closed.has_value());
    EXPECT_TRUE(IsPermission(closed.error()));
    ::chmod((dir_ + "/closed").c_str(), 0700);
  }
  EXPECT_EQ(Logged(), "");
}

// A mount table with one of each kind of mount.
constexpr std::string_view kMountInfo =
    "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
    "23 27 0:6 / /dev rw,relatime - devtmpfs devtmpfs rw,size=123k\n"
    "25 23 0:23 / /dev/shm rw,relatime - tmpfs tmpfs rw\n"
    "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw,discard\n"
    "28 27 0:31 / /data rw,relatime - btrfs /dev/sdb2 rw,subvol=/\n"
    "29 27 0:32 /@home /home\\040dir rw,relatime shared:5 master:2 - btrfs /dev/sdb2 rw,subvol=/@home\n"
    "30 27 8:33 / /media/stick rw - vfat /dev/sdc1 rw\n"
    "31 27 11:0 / /media/cdrom ro - iso9660 /dev/sr0 ro\n"
    "32 27 0:40 / /net rw - nfs4 server:/export rw\n"
    "33 27 0:41 / /cifs rw - cifs //srv/share rw\n"
    "34 27 7:3 / /snap/core/1 ro - squashfs /dev/loop3 ro\n"
    "35 27 254:0 /var/lib/docker/x/hosts /etc/hosts rw - ext4 /dev/vda rw\n"
    "36 27 0:50 / /home\\040dir/user/.cache rw - fuse.sshfs me@host: rw\n"
    "37 27 0:51 / /data rw - tmpfs tmpfs rw\n"  // hides the btrfs mount below it
    "garbage line\n"
    "38 27 notadevice / /x rw - ext4 /dev/vdb rw\n";

// Only device 8:33, the vfat stick, counts as removable, and only /etc/hosts, a bind-mounted file,
// is not a folder.
RootProbe FixtureProbe() {
  RootProbe p;
  p.removable = [](unsigned major, unsigned minor) { return major == 8 && minor == 33; };
  p.isDir = [](const std::string& path) { return path != "/etc/hosts"; };
  return p;
}

TEST(Roots, ParseMountInfo) {
  const std::vector<MountEntry> mounts = parseMountInfo(kMountInfo);
  // The table has 16 lines; "garbage line" and the one with a non-numeric device number are
  // dropped.
  ASSERT_EQ(mounts.size(), 14u);  // the two malformed lines are skipped
  const MountEntry& home = mounts[5];
  EXPECT_EQ(home.major, 0u);
  EXPECT_EQ(home.minor, 32u);
  EXPECT_EQ(home.root, "/@home");
  // mountinfo writes a space in a path as the octal escape \040; the parser turns it back into a
  // space.
  EXPECT_EQ(home.mountPoint, "/home dir");
  EXPECT_EQ(home.fsType, "btrfs");
  EXPECT_EQ(home.source, "/dev/sdb2");
  EXPECT_EQ(mounts[3].mountPoint, "/");
  EXPECT_EQ(mounts[3].major, 254u);
}

TEST(Roots, OnlyFixedLocalBlockDevices) {
  const std::vector<MountEntry> mounts = parseMountInfo(kMountInfo);
  // Of all mounts only "/" and "/home dir" remain; /data drops out because the later tmpfs mount
  // on the same point hides the btrfs one.
  EXPECT_EQ(fixedRoots(mounts, FixtureProbe()), (std::vector<std::string>{"/", "/home dir"}));
}

TEST(Roots, AFolderOfADriveMountedAgainIsNoDrive) {
  const std::vector<MountEntry> mounts = parseMountInfo(
      "27 1 254:0 / / rw - ext4 /dev/vda rw\n"
      "40 27 254:0 /run/netns /run/netns rw shared:9 - ext4 /dev/vda rw\n"
      "41 27 254:0 /srv/data /mnt/data rw - ext4 /dev/vda rw\n"
      // A subvolume whose file system is not shown whole anywhere is a drive.
      "42 27 0:32 /@home /home rw - btrfs /dev/sdb2 rw,subvol=/@home\n");
  // /run/netns and /mnt/data mount folders of device 254:0, which "/" already shows whole, so only
  // "/" stands for that drive.
  EXPECT_EQ(fixedRoots(mounts, FixtureProbe()), (std::vector<std::string>{"/", "/home"}));
}

TEST(Roots, EmptyListIsNotNoList) {
  char tmpl[] = "/tmp/ridover-mounts-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  const std::string virtualOnly =
      "21 27 0:20 / /proc rw - proc proc rw\n"
      "27 1 0:30 / / rw - overlay overlay rw,lowerdir=/a\n"
      "25 27 0:23 / /tmp rw - tmpfs tmpfs rw\n";
  ASSERT_EQ(::write(fd, virtualOnly.data(), virtualOnly.size()), static_cast<ssize_t>(virtualOnly.size()));
  ::close(fd);
  // The table holds only proc, overlay and tmpfs mounts, so it parses but yields no roots.
  const auto none = getRootsFrom(tmpl, FixtureProbe());
  ASSERT_TRUE(none.has_value());  // a list, with nothing in it
  EXPECT_TRUE(none->empty());
  ::unlink(tmpl);
  // Once the file is gone the table cannot be read, which is an error, not an empty list.
  EXPECT_FALSE(getRootsFrom(tmpl, FixtureProbe()).has_value());  // no table: no list
}

// True for the file systems that live in memory or over the network, which are
// never fixed drives.
bool virtualFileSystem(const std::string& path) {
  struct statfs sf {};
  // A path statfs cannot examine counts as not virtual.
  if (::statfs(path.c_str(), &sf) != 0) return false;
  switch (static_cast<unsigned long>(sf.f_type)) {
    case OVERLAYFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case NFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

TEST(Roots, ThisMachine) {
  const auto roots = GetRoots();
  ASSERT_TRUE(roots.has_value());
  for (const std::string& r : *roots) {
    struct stat st {};
    // Each root must exist and be a folder on this machine.
    EXPECT_EQ(::stat(r.c_str(), &st), 0) << r;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << r;
    EXPECT_FALSE(virtualFileSystem(r)) << r << " is not on a block device";
  }
  // The root file system with a real block device number is a fixed drive; in
  // a container on overlay it is not. btrfs gives its subvolumes anonymous
  // device numbers (major 0) although it sits on a block device, so the device
  // number alone cannot tell the two apart.
  struct stat rootSt {};
  ASSERT_EQ(::stat("/", &rootSt), 0);
  const bool rootListed = std::find(roots->begin(), roots->end(), "/") != roots->end();
  // A root file system with a nonzero major device number must be listed; major 0 proves nothing
  // either way.
  if (major(rootSt.st_dev) != 0) {
    EXPECT_TRUE(rootListed);
  }
  if (virtualFileSystem("/")) {
    EXPECT_FALSE(rootListed);
  }
  std::string shown;
  for (const auto& r : *roots) shown += r + " ";
  // The roots found are recorded in the test report for whoever reads it.
  RecordProperty("roots", shown);
}

TEST(Version, KernelMajorMinor) {
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  const std::string& v = GetVersion();
  std::smatch m;
  // The version text is "Linux" followed by the kernel's major and minor numbers only.
  ASSERT_TRUE(std::regex_match(v, m, std::regex("Linux (\\d+)\\.(\\d+)"))) << v;
  // rfind with position 0 tests that uname's release string starts with those same numbers.
  EXPECT_EQ(std::string(u.release).rfind(m[1].str() + "." + m[2].str(), 0), 0u) << u.release;
  // The same reference on each call shows the text is computed once and kept.
  EXPECT_EQ(&GetVersion(), &v);  // worked out once
}

}  // namespace
}  // namespace ridover::fs
