// The Windows provider with the system's own libraries. Under Wine its
// vssapi.dll loads but its creator answers E_NOTIMPL, so these tests prove
// the loading, COM set-up through ole32, the string release through OleAut32,
// and a snapshot attempt that fails cleanly and can be repeated.
// First: windows.h defines macros named like the layer's own constants.
#include "utils/vss/vss.hpp"
#include "utils/vss/vss_testing_log.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "utils/fs/fs.hpp"

namespace ridover::vss {
namespace {

// Runs `fn` on a thread of its own, where COM has not been started yet.
template <class F>
void onFreshThread(F fn) {
  std::thread(fn).join();
}

TEST(ProviderWin32, LooksUpEveryLibraryFunctionAtStart) {
  const Provider& p = PlatformProvider();
  EXPECT_NE(p.CoInitialize, nullptr);
  EXPECT_NE(p.CoInitializeSecurity, nullptr);
  EXPECT_NE(p.CoUninitialize, nullptr);
  EXPECT_NE(p.SysFreeString, nullptr);
  EXPECT_NE(p.CreateVssBackupComponents, nullptr);
  ASSERT_NE(p.GetVersion, nullptr);
  EXPECT_EQ(p.GetVersion(), fs::GetVersion());
  EXPECT_EQ(p.GetVersion().rfind("Windows ", 0), 0u) << p.GetVersion();
}

TEST(ProviderWin32, ComStartsPerThreadAndSecurityOncePerProcess) {
  const Provider& p = PlatformProvider();
  onFreshThread([&] {
    EXPECT_FALSE(CoInitialize());
    EXPECT_EQ(p.CoInitialize(nullptr), S_FALSE);  // already started here
    p.CoUninitialize();
    // Set once per process; every later call (too late on Windows, accepted
    // again by Wine) succeeds as well.
    EXPECT_FALSE(CoInitializeSecurity());
    EXPECT_FALSE(CoInitializeSecurity());
    CoUnInitialize();
    EXPECT_EQ(p.CoInitialize(nullptr), S_OK);  // balanced: stopped again
    p.CoUninitialize();
  });
}

TEST(ProviderWin32, StringsFromOleAut32AreReadByTheirLengthAndReleased) {
  HMODULE oleaut = ::LoadLibraryW(L"OleAut32.dll");
  ASSERT_NE(oleaut, nullptr);
  using Alloc = wchar_t*(WINAPI*)(const wchar_t*, UINT);
  auto alloc = reinterpret_cast<Alloc>(reinterpret_cast<void*>(::GetProcAddress(oleaut, "SysAllocStringLen")));
  ASSERT_NE(alloc, nullptr);
  const wchar_t text[] = L"Writer\0name";
  BSTR s = reinterpret_cast<BSTR>(alloc(text, 11));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(BSTRToString(s), std::string("Writer\0name", 11));
  SysFreeString(s);
  ::FreeLibrary(oleaut);
}

bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(ProviderWin32, StubCreatorFailsTheAttemptCleanlyEveryTime) {
  if (!underWine()) GTEST_SKIP() << "Wine's vssapi.dll only: a real system creates the object";
  const Provider& p = PlatformProvider();
  onFreshThread([&] {
    for (int attempt = 0; attempt < 2; ++attempt) {
      SCOPED_TRACE(attempt);
      LogCapture logs;
      Result<std::unique_ptr<IVssBackupComponents>> c = Initialize();
      ASSERT_FALSE(c.has_value());
      EXPECT_EQ(c.error().Message(), "Could not create backup components: Unknown error code 0x80004001");
      EXPECT_TRUE(logs.Messages().empty());  // it failed before its first step
      // Nothing is left behind: COM is stopped again on the thread.
      EXPECT_EQ(p.CoInitialize(nullptr), S_OK);
      p.CoUninitialize();
    }
  });
}

}  // namespace
}  // namespace ridover::vss
