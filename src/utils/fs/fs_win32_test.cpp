// The file layer against the real Windows API (run under Wine here).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <sddl.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "base/utf16.hpp"
#include "log/log.hpp"
#include "utils/fs/filesystem.hpp"
#include "utils/fs/fs.hpp"
#include "utils/fs/lock_holder.hpp"
#include "utils/fs/names.hpp"
#include "utils/fs/paths_win32.hpp"

namespace ridover::fs {
namespace {

std::wstring toWide(const std::string& s) {
  auto u = UTF8ToUTF16(s);
  return u ? std::wstring(reinterpret_cast<const wchar_t*>(u->data()), u->size()) : std::wstring();
}

std::string toUTF8(const std::wstring& w) {
  return UTF16ToUTF8(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

// The path of the test program itself, to start it again as a helper process.
std::wstring selfPath() {
  wchar_t buf[32768];
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, 32768);
  return std::wstring(buf, n);
}

class FsWin32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    log::ResetForTest();
    log::SetOutputForTest([this](std::string_view line) {
      std::lock_guard lock(mu_);
      logged_.append(line);
    });
    wchar_t tmp[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, tmp);
    ASSERT_GT(n, 0u);
    std::string base = toUTF8(std::wstring(tmp, n));
    while (!base.empty() && base.back() == '\\') base.pop_back();
    dir_ = base + "\\ridover-fs-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++counter_);
    ASSERT_FALSE(Default().MkdirAll(dir_, 0700)) << dir_;
  }
  void TearDown() override {
    log::ResetForTest();
    removeTree(dir_);
  }
  // Removes what the test made, long paths included.
  static void removeTree(const std::string& path) {
    auto entries = ReadDir(path);
    if (entries) {
      for (const FileStat& e : *entries) {
        const std::string child = path + "\\" + e.Name;
        if (e.IsDir()) {
          removeTree(child);
        } else {
          (void)Default().Remove(child);
        }
      }
    }
    (void)Default().Remove(path);
  }
  std::string Write(const std::string& path, const std::string& content) {
    const Error err = Default().WriteStateFile(path, content, {0600, ReplaceOrder::kRenameOnly});
    EXPECT_FALSE(err) << path << ": " << err.Message();
    return path;
  }
  std::string Logged() {
    std::lock_guard lock(mu_);
    return logged_;
  }

  std::string dir_;
  std::mutex mu_;
  std::string logged_;
  static inline int counter_ = 0;
};

TEST_F(FsWin32Test, PathsLongerThanMaxPathAreCreatedListedStatedAndRead) {
  // Built with "/" the way the engine composes paths on a repository root.
  std::string deep = dir_;
  for (int i = 0; deep.size() < 400; ++i) {
    deep += "/folder-with-a-fairly-long-name-" + std::to_string(i);
    ASSERT_FALSE(Default().Mkdir(deep, 0700)) << deep.size();
  }
  const std::string file = deep + "/leaf.txt";
  ASSERT_GT(file.size(), 260u);
  ASSERT_FALSE(Default().WriteStateFile(file, "deep content", {0600, ReplaceOrder::kRenameOnly}));

  auto listed = ReadDir(deep);
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Name, "leaf.txt");
  EXPECT_EQ((*listed)[0].Size, 12);

  auto st = Stat(file);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(st->Name, "leaf.txt");
  EXPECT_EQ(st->Size, 12);
  EXPECT_TRUE(st->IsRegular());
  auto folder = Stat(deep);
  ASSERT_TRUE(folder.has_value());
  EXPECT_TRUE(folder->IsDir());

  auto f = Open(file);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_EQ(f->Name(), file);  // the caller's path, not the long-path form
  char buf[64];
  auto n = f->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "deep content");
  auto whole = Default().ReadFile(file, 1024);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, "deep content");
}

TEST_F(FsWin32Test, NonAsciiNamesRoundTrip) {
  const std::string name = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80.txt";  // é € 😀
  Write(dir_ + "/" + name, "content");
  // On disk the name holds exactly the intended UTF-16 units.
  const std::wstring onDisk = toWide(MappedPath(dir_)) + L"\\caf\u00E9 \u20AC \U0001F600.txt";
  EXPECT_NE(::GetFileAttributesW(onDisk.c_str()), INVALID_FILE_ATTRIBUTES);
  auto listed = ReadDir(dir_);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Name, name);
  auto content = Default().ReadFile(dir_ + "/" + (*listed)[0].Name, 100);
  ASSERT_TRUE(content.has_value()) << content.error().Message();
  EXPECT_EQ(*content, "content");

  // Bytes that are no UTF-8 name nothing and are refused without a system call.
  auto bad = Stat(dir_ + "/\xFF\xFE");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Is(bad.error(), SystemError(ERROR_INVALID_NAME)));
}

// A name that is not valid UTF-16 (a surrogate without its partner) reaches
// the system as exactly its units: it is neither refused by the conversion nor
// changed into another name. NTFS stores such names; Wine refuses them (its
// Unix side cannot spell them), and then the layer reports the system's own
// refusal.
TEST_F(FsWin32Test, UnpairedSurrogateNamesReachTheSystemUnchanged) {
  for (const char16_t unit : {char16_t(0xD800), char16_t(0xDC00)}) {
    const std::u16string units = std::u16string(u"lone-") + unit + u".txt";
    const std::string name = UTF16ToUTF8(units);
    const std::wstring raw = toWide(MappedPath(dir_)) + L"\\" +
                             std::wstring(reinterpret_cast<const wchar_t*>(units.data()), units.size());
    HANDLE h = ::CreateFileW(raw.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    const DWORD createError = h == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
    if (h != INVALID_HANDLE_VALUE) {
      DWORD wrote = 0;
      ::WriteFile(h, "lone", 4, &wrote, nullptr);
      ::CloseHandle(h);
    }
    auto st = Stat(dir_ + "/" + name);
    if (createError != 0) {
      // Refused by the system: the layer's attempt meets the same refusal.
      ASSERT_FALSE(st.has_value());
      EXPECT_FALSE(Is(st.error(), SystemError(ERROR_INVALID_NAME)) && createError != ERROR_INVALID_NAME)
          << st.error().Message();
      auto opened = Open(dir_ + "/" + name);
      ASSERT_FALSE(opened.has_value());
      EXPECT_TRUE(IsNotExist(opened.error()) || Is(opened.error(), SystemError(static_cast<int>(createError))))
          << opened.error().Message();
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(st->Size, 4);
    auto listed = ReadDir(dir_);
    ASSERT_TRUE(listed.has_value());
    bool found = false;
    for (const FileStat& e : *listed) found = found || e.Name == name;
    EXPECT_TRUE(found);
    auto content = Default().ReadFile(dir_ + "/" + name, 100);
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(*content, "lone");
    EXPECT_FALSE(Default().Remove(dir_ + "/" + name));
  }
}

TEST_F(FsWin32Test, ListingIsSortedByBytesAndReportsKinds) {
  Write(dir_ + "/b", "bb");
  Write(dir_ + "/A", "");
  Write(dir_ + "/a", "a");
  ASSERT_FALSE(Default().Mkdir(dir_ + "/sub", 0700));
  auto listed = ReadDir(dir_ + "\\");  // a trailing separator changes nothing
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  std::vector<std::string> got;
  for (const FileStat& e : *listed) got.push_back(e.Name);
  // Windows names are case-insensitive but keep their case; "A" and "a" are
  // one name there, so only one of them exists.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], "b");
  EXPECT_EQ(got[2], "sub");
  EXPECT_EQ((*listed)[1].Size, 2);
  EXPECT_TRUE((*listed)[2].IsDir());
  EXPECT_FALSE((*listed)[1].IsDir());

  auto empty = ReadDir(dir_ + "/sub");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// A file whose content a cloud provider or the offline-files service keeps
// elsewhere is marked so in a listing and a status, never as a plain file.
TEST_F(FsWin32Test, AFileWhoseContentIsElsewhereIsMarkedOffline) {
  const std::string path = Write(dir_ + "/away", "placeholder");
  Write(dir_ + "/here", "content");
  const std::wstring wide = toWide(MappedPath(path));
  ASSERT_TRUE(::SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_OFFLINE));
  if (!(::GetFileAttributesW(wide.c_str()) & FILE_ATTRIBUTE_OFFLINE))
    GTEST_SKIP() << "this file system does not keep the offline attribute (Wine)";
  auto listed = ReadDir(dir_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_TRUE((*listed)[0].IsOffline());
  EXPECT_FALSE((*listed)[0].IsRegular());
  EXPECT_TRUE((*listed)[1].IsRegular());
  for (auto st : {Stat(path), Lstat(path)}) {
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->IsOffline());
  }
  ::SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// The SIDs that the access list of `path` grants something to, and whether
// the list is protected from what the folder passes on.
struct AccessList {
  bool present = false;
  bool isProtected = false;
  std::vector<std::string> granted;
};
AccessList accessListOf(const std::string& path) {
  AccessList out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::wstring w = toWide(MappedPath(path));
  if (::GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &sd) != ERROR_SUCCESS)
    return out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  out.present = dacl != nullptr;
  out.isProtected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    wchar_t* text = nullptr;
    if (::ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &text)) {
      out.granted.push_back(UTF16ToUTF8(std::u16string_view(reinterpret_cast<const char16_t*>(text))));
      ::LocalFree(text);
    }
  }
  ::LocalFree(sd);
  return out;
}

std::string ownSidText() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  char buf[512];
  DWORD size = sizeof buf;
  ::GetTokenInformation(token, TokenUser, buf, size, &size);
  ::CloseHandle(token);
  wchar_t* text = nullptr;
  ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text);
  std::string out = UTF16ToUTF8(std::u16string_view(reinterpret_cast<const char16_t*>(text)));
  ::LocalFree(text);
  return out;
}

// A secret (no rights asked for group and others) and the log get a list of
// their own: the system account, the administrators and the agent's account,
// nothing else and nothing inherited, whatever the folder passes on; a folder
// made so hands the list to what is made in it. Anything else inherits.
TEST_F(FsWin32Test, SecretsGetAnAccessListOfTheirOwn) {
  const std::vector<std::string> owners = {"S-1-5-18", "S-1-5-32-544", ownSidText()};
  FileSystem& fs = Default();
  ASSERT_FALSE(fs.Mkdir(dir_ + "/private", 0700));
  auto key = fs.NewTempFile(dir_ + "/key.pem", 0600);
  ASSERT_TRUE(key) << key.error().Message();
  const std::string keyName = (*key)->Name();
  ASSERT_FALSE((*key)->Close());
  auto conf = fs.NewWritableFile(dir_ + "/Files.conf", 0600);
  ASSERT_TRUE(conf) << conf.error().Message();
  ASSERT_FALSE((*conf)->Close());
  Write(dir_ + "/private/inside", "made in the private folder");
  // The log names every file the agent touches.
  log::ResetForTest();
  ASSERT_FALSE(log::OpenFile(dir_ + "/ridover.log"));
  log::Info("a line");
  log::ResetForTest();
  auto open = fs.NewWritableFile(dir_ + "/open.txt", 0644);
  ASSERT_TRUE(open);
  ASSERT_FALSE((*open)->Close());

  const struct {
    std::string path;
    bool isPrivate;
  } cases[] = {
      {dir_ + "/private", true},         {keyName, true},
      {dir_ + "/Files.conf", true},      {dir_ + "/private/inside", true},
      {dir_ + "/ridover.log", true},     {dir_ + "/open.txt", false},
  };
  for (const auto& c : cases) {
    const AccessList acl = accessListOf(c.path);
    if (!c.isPrivate) {
      EXPECT_FALSE(acl.present && acl.isProtected) << c.path;
      continue;
    }
    ASSERT_TRUE(acl.present) << c.path;
    // Nobody beyond the three: Wine keeps only what maps to the owner's and
    // the others' permission bits (an Everyone entry shows a world-readable
    // file there), so the protection and the administrators' entry are
    // looked at only where the system keeps the list as it was given.
    EXPECT_NE(std::find(acl.granted.begin(), acl.granted.end(), owners[2]), acl.granted.end()) << c.path;
    for (const std::string& sid : acl.granted) {
      EXPECT_NE(std::find(owners.begin(), owners.end(), sid), owners.end()) << c.path << " grants " << sid;
    }
    const bool keptAsGiven =
        std::find(acl.granted.begin(), acl.granted.end(), "S-1-5-32-544") != acl.granted.end();
    // What was made inside inherits the folder's list: protected there, not
    // here.
    if (keptAsGiven && c.path != dir_ + "/private/inside") {
      EXPECT_TRUE(acl.isProtected) << c.path;
    }
  }
}

// What an older version made in the settings folder kept what its folder
// passed on; at start it gets the private list, all the way down, and a log
// that already exists gets it when it is opened.
TEST_F(FsWin32Test, AnOlderSettingsFolderAndLogAreMadePrivate) {
  FileSystem& fs = Default();
  const std::string settings = dir_ + "/settings";
  ASSERT_FALSE(fs.Mkdir(settings, 0755));
  ASSERT_FALSE(fs.Mkdir(settings + "/user", 0755));
  const std::vector<std::string> paths = {settings, settings + "/Files.conf", settings + "/user",
                                          settings + "/user/key.pem", dir_ + "/ridover.log"};
  for (const std::string& p : paths) {
    if (p == settings || p == settings + "/user") continue;
    auto f = fs.NewWritableFile(p, 0644);  // what the folder passes on
    ASSERT_TRUE(f) << f.error().Message();
    ASSERT_FALSE((*f)->Append("old"));
    ASSERT_FALSE((*f)->Close());
  }
  const std::string everyone = "S-1-1-0";
  for (const std::string& p : paths) {
    const AccessList acl = accessListOf(p);
    ASSERT_NE(std::find(acl.granted.begin(), acl.granted.end(), everyone), acl.granted.end())
        << p << ": made as an older version made it, readable by everyone";
  }
  ASSERT_FALSE(MakeTreePrivate(settings));
  log::ResetForTest();
  ASSERT_FALSE(log::OpenFile(dir_ + "/ridover.log"));
  log::Info("a line");
  log::ResetForTest();
  const std::vector<std::string> owners = {"S-1-5-18", "S-1-5-32-544", ownSidText()};
  for (const std::string& p : paths) {
    const AccessList acl = accessListOf(p);
    ASSERT_TRUE(acl.present) << p;
    for (const std::string& sid : acl.granted) {
      EXPECT_NE(std::find(owners.begin(), owners.end(), sid), owners.end()) << p << " grants " << sid;
    }
    if (std::find(acl.granted.begin(), acl.granted.end(), "S-1-5-32-544") != acl.granted.end()) {
      EXPECT_TRUE(acl.isProtected) << p;
    }
  }
  auto key = Default().ReadFile(settings + "/user/key.pem", 100);
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(*key, "old") << "the content is left alone";
  EXPECT_TRUE(IsNotExist(MakeTreePrivate(dir_ + "/missing"))) << "a failure is told";
}

TEST_F(FsWin32Test, SizesAndTimesAre64Bit) {
  const std::string path = Write(dir_ + "/big.bin", "");
  // A sparse 5 GiB file and a modification time after 2038.
  HANDLE h = ::CreateFileW(toWide(MappedPath(path)).c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  LARGE_INTEGER size;
  size.QuadPart = 5LL << 30;
  ASSERT_TRUE(::SetFilePointerEx(h, size, nullptr, FILE_BEGIN));
  ASSERT_TRUE(::SetEndOfFile(h));
  // 2040-01-01T00:00:00Z = 2208988800 s after 1970, in 100 ns ticks since 1601.
  const uint64_t ticks = (2208988800ULL * 10000000ULL) + 116444736000000000ULL;
  FILETIME ft{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
  ASSERT_TRUE(::SetFileTime(h, nullptr, nullptr, &ft));
  ::CloseHandle(h);

  const TimePoint want{std::chrono::seconds(2208988800LL)};
  auto st = Stat(path);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Size, 5LL << 30);
  EXPECT_EQ(st->ModTime, want);
  auto listed = ReadDir(dir_);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Size, 5LL << 30);
  EXPECT_EQ((*listed)[0].ModTime, want);

  auto f = Open(path);
  ASSERT_TRUE(f.has_value());
  auto fst = f->Stat();
  ASSERT_TRUE(fst.has_value());
  EXPECT_EQ(fst->Size, 5LL << 30);
  char buf[8];
  auto n = f->ReadAt(buf, (5LL << 30) - 3);  // beyond 4 GiB
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 3u);
  n = f->ReadAt(buf, 5LL << 30);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
}

TEST_F(FsWin32Test, ReadAtLeavesThePositionAlone) {
  const std::string path = Write(dir_ + "/a.txt", "hello world");
  auto f = Open(path);
  ASSERT_TRUE(f.has_value());
  char buf[5];
  auto n = f->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "hello");
  n = f->ReadAt(buf, 6);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "world");
  n = f->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), " worl");
  EXPECT_FALSE(f->Close());
  EXPECT_TRUE(f->Close());  // a second close is an error, not a crash
}

TEST_F(FsWin32Test, ErrorsKeepTheirWindowsCodesThroughWraps) {
  struct Case {
    const char* what;
    Error err;
    Error want;
    bool notExist;
  };
  Write(dir_ + "/file", "x");
  auto missingFile = Stat(dir_ + "/missing");
  auto missingFolder = Stat(dir_ + "/nofolder/x");
  auto listFile = ReadDir(dir_ + "/file");
  auto listMissing = ReadDir(dir_ + "/nofolder");
  auto withNul = Stat(dir_ + std::string("/a\0b", 4));
  ASSERT_FALSE(missingFile || missingFolder || listFile || listMissing || withNul);
  const Case cases[] = {
      {"missing file", missingFile.error(), SystemError(ERROR_FILE_NOT_FOUND), true},
      {"missing folder", missingFolder.error(), SystemError(ERROR_PATH_NOT_FOUND), true},
      {"listing a file", listFile.error(), SystemError(ERROR_DIRECTORY), true},
      {"listing a missing folder", listMissing.error(), Error(), true},
      {"NUL inside", withNul.error(), SystemError(ERROR_INVALID_PARAMETER), false},
  };
  for (const Case& c : cases) {
    const Error wrapped = NewError("scanning %s: %v", "x", NewError("step: %v", c.err));
    if (c.want) {
      EXPECT_TRUE(Is(wrapped, c.want)) << c.what << ": " << c.err.Message();
    }
    EXPECT_EQ(IsNotExist(wrapped), c.notExist) << c.what << ": " << c.err.Message();
    EXPECT_FALSE(IsPermission(wrapped)) << c.what;
  }
  // The portable names of the codes are the Windows codes.
  EXPECT_TRUE(Errno(ENOENT) == SystemError(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(Errno(EACCES) == SystemError(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(Errno(EEXIST) == SystemError(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(IsPermission(NewError("x: %v", Errno(EACCES))));
  EXPECT_TRUE(IsNotExist(NewError("x: %v", Errno(ENOENT))));
  // An errno without a Windows counterpart never meets a system code.
  EXPECT_FALSE(Errno(EDOM) == SystemError(EDOM));
  EXPECT_EQ(Errno(EDOM).Message(), std::string(std::strerror(EDOM)));

  // The empty name fails as "not found" without a system call, and is logged.
  auto empty = Open("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(Is(empty.error(), SystemError(ERROR_FILE_NOT_FOUND)));
  EXPECT_NE(Logged().find("Error opening file  for reading: "), std::string::npos) << Logged();

  // MkdirAll stops at an existing file on the way.
  const Error err = Default().MkdirAll(dir_ + "/file/below", 0700);
  EXPECT_TRUE(err);
}

TEST_F(FsWin32Test, RelativePathsAreResolvedInTheWorkingFolder) {
  wchar_t old[32768];
  const DWORD n = ::GetCurrentDirectoryW(32768, old);
  ASSERT_GT(n, 0u);
  ASSERT_TRUE(::SetCurrentDirectoryW(toWide(MappedPath(dir_)).c_str()));
  const Error mk = Default().MkdirAll(".Fendro/user", 0700);
  const Error wr = Default().WriteStateFile(".Fendro/user/Files.conf", "{}");
  auto back = Default().ReadFile(".Fendro/user/Files.conf", 100);
  auto st = Stat(".Fendro/user/Files.conf");
  auto listed = ReadDir(".Fendro");
  auto stale = Default().StaleTemporaries(".Fendro/user/Files.conf");
  ::SetCurrentDirectoryW(old);
  EXPECT_FALSE(mk) << mk.Message();
  EXPECT_FALSE(wr) << wr.Message();
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, "{}");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(st->Name, "Files.conf");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Name, "user");
  ASSERT_TRUE(stale.has_value());
  EXPECT_TRUE(stale->empty());
}

TEST_F(FsWin32Test, StateFileReplacementAndRemoval) {
  const std::string path = dir_ + "/state";
  ASSERT_FALSE(Default().WriteStateFile(path, "one"));
  ASSERT_FALSE(Default().WriteStateFile(path, "two"));  // remove, then rename
  ASSERT_FALSE(Default().WriteStateFile(path, "three", {0600, ReplaceOrder::kRenameOnly}));
  auto back = Default().ReadFile(path, 100);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, "three");
  auto too = Default().ReadFile(path, 4);
  ASSERT_FALSE(too.has_value());
  EXPECT_TRUE(Is(too.error(), ErrFileTooLarge));
  auto folder = Default().ReadFile(dir_, 100);
  ASSERT_FALSE(folder.has_value());
  EXPECT_TRUE(Is(folder.error(), ErrNotRegular));

  auto listed = ReadDir(dir_);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 1u);  // no temporary left behind

  ASSERT_FALSE(Default().Mkdir(dir_ + "/empty", 0700));
  EXPECT_FALSE(Default().Remove(dir_ + "/empty"));  // a folder goes too
  EXPECT_FALSE(Default().Remove(path));
  EXPECT_TRUE(IsNotExist(Default().Remove(path)));
}

// The helper process: holds the file named in the environment with the share
// mode given there until the release file appears. Runs only when the test
// below starts it.
TEST(FsWin32Holder, HoldFileForAnotherProcess) {
  const char* path = std::getenv("RIDOVER_TEST_HOLD_FILE");
  if (path == nullptr) GTEST_SKIP() << "helper process only";
  const DWORD share = static_cast<DWORD>(std::atoi(std::getenv("RIDOVER_TEST_HOLD_SHARE")));
  HANDLE h = ::CreateFileW(toWide(MappedPath(path)).c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const std::string held = std::string(path) + ".held";
  ASSERT_FALSE(Default().WriteStateFile(held, "held", {0600, ReplaceOrder::kRenameOnly}));
  const std::string release = std::string(path) + ".release";
  for (int i = 0; i < 6000 && !Stat(release); ++i) ::Sleep(10);
  ::CloseHandle(h);
}

class HolderProcess {
 public:
  HolderProcess(const std::string& path, DWORD share) : path_(path) {
    ::SetEnvironmentVariableW(L"RIDOVER_TEST_HOLD_FILE", toWide(path).c_str());
    ::SetEnvironmentVariableW(L"RIDOVER_TEST_HOLD_SHARE", std::to_wstring(share).c_str());
    std::wstring cmd = L"\"" + selfPath() + L"\" --gtest_filter=FsWin32Holder.HoldFileForAnotherProcess";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    started_ = ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                                &si, &pi_);
    ::SetEnvironmentVariableW(L"RIDOVER_TEST_HOLD_FILE", nullptr);
    ::SetEnvironmentVariableW(L"RIDOVER_TEST_HOLD_SHARE", nullptr);
    // Bounded generously: the helper is a whole new process under Wine.
    for (int i = 0; started_ && i < 6000 && !Stat(path + ".held"); ++i) ::Sleep(10);
  }
  bool Holding() { return started_ && Stat(path_ + ".held").has_value(); }
  DWORD Release() {
    (void)Default().WriteStateFile(path_ + ".release", "", {0600, ReplaceOrder::kRenameOnly});
    DWORD code = 1;
    if (started_) {
      ::WaitForSingleObject(pi_.hProcess, 60000);
      ::GetExitCodeProcess(pi_.hProcess, &code);
      ::CloseHandle(pi_.hProcess);
      ::CloseHandle(pi_.hThread);
      started_ = false;
    }
    (void)Default().Remove(path_ + ".held");
    (void)Default().Remove(path_ + ".release");
    return code;
  }
  ~HolderProcess() {
    if (started_) Release();
  }

 private:
  std::string path_;
  PROCESS_INFORMATION pi_{};
  bool started_ = false;
};

TEST_F(FsWin32Test, AFileHeldWithoutSharingByAnotherProcessIsASharingViolation) {
  const std::string path = Write(dir_ + "/locked.db", "data");
  {
    HolderProcess holder(path, 0);
    ASSERT_TRUE(holder.Holding());
    auto f = Open(path);
    ASSERT_FALSE(f.has_value());
    EXPECT_TRUE(Is(f.error(), ErrSharingViolation)) << f.error().Message();
    EXPECT_TRUE(Is(NewError("upload: %v", f.error()), SystemError(ERROR_SHARING_VIOLATION)));
    EXPECT_NE(Logged().find("Error opening file " + path + " for reading: " + ErrSharingViolation.Message()),
              std::string::npos)
        << Logged();
    // Its status is still known.
    auto st = Stat(path);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(st->Size, 4);
    EXPECT_EQ(holder.Release(), 0u);
  }
  auto after = Open(path);
  EXPECT_TRUE(after.has_value());
}

TEST_F(FsWin32Test, AFileHeldWithSharingByAnotherProcessOpens) {
  const std::string path = Write(dir_ + "/shared.log", "data");
  HolderProcess holder(path, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_TRUE(holder.Holding());
  auto f = Open(path);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  char buf[8];
  auto n = f->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "data");
  f->Close();
  EXPECT_EQ(holder.Release(), 0u);
}

TEST_F(FsWin32Test, TheTestHolderRefusesOpens) {
  const std::string path = Write(dir_ + "/held", "x");
  testing::ExclusiveHolder holder(path);
  ASSERT_FALSE(holder.err()) << holder.err().Message();
  auto f = Open(path);
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(Is(f.error(), ErrSharingViolation));
  holder.Release();
  EXPECT_TRUE(Open(path).has_value());
}

TEST(FsWin32, DriveRootsAreTheFixedDrives) {
  auto roots = GetRoots();
  ASSERT_TRUE(roots.has_value());
  ASSERT_FALSE(roots->empty());
  for (const std::string& r : *roots) {
    ASSERT_EQ(r.size(), 3u) << r;
    EXPECT_EQ(r.substr(1), ":\\") << r;
    EXPECT_EQ(::GetDriveTypeW(toWide(r).c_str()), static_cast<UINT>(DRIVE_FIXED)) << r;
  }
  // Every fixed drive the system lists is there, in the system's order.
  wchar_t buf[1024];
  const DWORD n = ::GetLogicalDriveStringsW(1024, buf);
  std::vector<std::string> fixed;
  for (const wchar_t* p = buf; p < buf + n && *p; p += wcslen(p) + 1) {
    if (::GetDriveTypeW(p) == DRIVE_FIXED) fixed.push_back(toUTF8(p));
  }
  EXPECT_EQ(*roots, fixed);
  EXPECT_NE(std::find(roots->begin(), roots->end(), "C:\\"), roots->end());
}

// The control API browses a drive by appending "/" and a name to its root.
TEST(FsWin32, PathsComposedOnADriveRootWork) {
  auto listed = ReadDir("C:\\");
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  std::string windows;
  for (const FileStat& e : *listed) {
    std::string lower = e.Name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "windows") windows = e.Name;
  }
  ASSERT_FALSE(windows.empty());
  auto st = Stat("C:\\/" + windows);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_TRUE(st->IsDir());
  auto inside = ReadDir("C:\\/" + windows);
  ASSERT_TRUE(inside.has_value()) << inside.error().Message();
  EXPECT_FALSE(inside->empty());
}

TEST(FsWin32, VersionTextIsTheSystemsVersion) {
  const std::string& v = GetVersion();
  EXPECT_TRUE(std::regex_match(v, std::regex("Windows [0-9]+\\.[0-9]+"))) << v;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  EXPECT_EQ(v, WindowsVersionText(static_cast<uint32_t>(::GetVersion())));
#pragma GCC diagnostic pop
  EXPECT_EQ(&v, &GetVersion());  // computed once
}

TEST(FsWin32, PathsGoToTheApiInTheirMappedForm) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"C:\\Users/me/a.txt", "\\\\?\\C:\\Users\\me\\a.txt"},
      // A path composed on a drive root: one separator between the elements.
      {"C:\\/Users//me", "\\\\?\\C:\\Users\\me"},
      {"\\\\srv\\share//dir", "\\\\srv\\share\\dir"},
      {"c:/x", "\\\\?\\c:\\x"},
      {"\\\\srv\\share/dir/f.txt", "\\\\srv\\share\\dir\\f.txt"},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3\\a", "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3\\a"},
      // Not full paths: the long-path form would name nothing.
      {".Fendro/Files.conf", ".Fendro\\Files.conf"},
      {"C:relative/x", "C:relative\\x"},
      {"a", "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(MappedPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ridover::fs
