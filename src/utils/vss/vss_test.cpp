/*
 * Checks the requester layer against a scripted provider that records each call it receives as
 * text and returns the result codes a test scripts for it. The tests cover each method wrapper
 * under both table layouts, the COM set-up calls, the wait form each version selects, the polling
 * wait on a manual clock, the string conversions, and the composite Initialize, Discovery,
 * PreBackup, CloseBackup and Terminate sequences. Each case builds a fresh provider. Objects come
 * from `created`, which hides the creation call, so a recorded call list starts with the call
 * under test. Most cases then compare the exact list of recorded calls, log lines or stdout.
 */
#include "utils/vss/vss.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include "utils/fs/fs.hpp"
#include "utils/vss/descriptions.hpp"
#include "utils/vss/testing.hpp"
#include "utils/vss/vss_testing_log.hpp"

namespace ridover::vss {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Runs `fn` on a thread and moves the manual clock one poll at a time while it
// sleeps, so a wait of many seconds takes no real time.
void runTicking(ManualClock& clock, const std::function<void()>& fn) {
  // The worker sets this flag only after `fn` has returned, so the loop below keeps driving the
  // clock for as long as `fn` may still sleep.
  std::atomic<bool> done{false};
  std::thread t([&] {
    fn();
    done = true;
  });
  // One step per sleep: a sleeper just woken may still count as sleeping.
  size_t advanced = 0;
  // The clock is advanced only when a sleep not yet paid for has been recorded and a thread is
  // actually waiting on it. A poll that sleeps three times therefore gets exactly three one-second
  // steps, never a step ahead of the sleep it is meant to end.
  while (!done) {
    const size_t slept = clock.SleepLog().size();
    if (slept > advanced && clock.WaitForSleepers(1, std::chrono::milliseconds(20))) {
      clock.Advance(kAsyncPoll);
      advanced = slept;
    } else {
      std::this_thread::yield();
    }
  }
  // The lambda captures `done` and `fn` by reference, so the thread must be joined before this
  // frame returns.
  t.join();
}

// `EXPECT_FALSE` on an `Error` asserts success. The creation call is cleared from the record, so
// tests compare only the calls their own steps make, and the wrapper type follows the provider's
// version text.
std::unique_ptr<IVssBackupComponents> created(ScriptedProvider& p, Clock& clock = RealClock()) {
  void* object = nullptr;
  EXPECT_FALSE(CreateVssBackupComponents(&object));
  p.calls.clear();
  return WrapComponents(object, p.version, clock);
}

// Pins the description table: its size, an entry without a final period, two codes that share one
// text, and a text that no entry may leave empty.
TEST(Descriptions, TableHoldsTheThirtyThreeCodesWithTheirExactTexts) {
  const auto& t = errorDescription();
  EXPECT_EQ(t.size(), 33u);
  EXPECT_EQ(t.at(0x80042314), "The system was unable to hold I/O writes");  // no final period
  EXPECT_EQ(t.at(0x80042302), "Unexpected error.");
  EXPECT_EQ(t.at(0x8000FFFF), "Unexpected error.");
  EXPECT_THAT(std::string(t.at(0x8001011A)), HasSubstr("authentication service\xE2\x80\x93specific error codes."));
  EXPECT_EQ(t.at(0x80042308), "pwszVolumeName does not correspond to an existing volume or remote file share.");
  // The code is streamed in hex so a failure names the entry with the empty text.
  for (const auto& [code, text] : t) EXPECT_FALSE(text.empty()) << std::hex << code;
}

// Each wrapper, under both layouts: the slot it reaches (the scripted tables
// name the method behind each slot) and the text its failure reads.
struct WrapperCase {
  // The name compared with the first recorded call, cut at its '(' so that calls recorded with
  // arguments still match.
  const char* method;  // the scripted method
  HRESULT hr;
  // Takes the base class, so one lambda drives the XP and the 2003 wrapper alike.
  std::function<Error(IVssBackupComponents&)> call;
  const char* want;
};

// These two overloads let lambdas for wrappers returning `Error` and those returning `Result<T>`
// share one signature; a successful result yields an empty `Error`.
Error errOf(Error e) { return e; }
template <class T>
Error errOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// Two codes show that each wrapper has its own list of known codes. 0x80070005 reads as a text for
// GatherWriterStatus but as an unknown code for PrepareForBackup, and 0x8000FFFF is in the table
// yet unknown to FreeWriterStatus.
TEST(Wrappers, ResultCodesBecomeTheirMessagesThroughBothLayouts) {
  const std::vector<WrapperCase> cases = {
      {"DoSnapshotSet", 0x80042302, [](auto& c) { return errOf(c.DoSnapshotSet()); },
       "Could not do snapshot set: Unexpected error."},
      // The table knows 0x8000FFFF, but this method does not list it.
      {"FreeWriterStatus", 0x8000FFFF, [](auto& c) { return c.FreeWriterStatus(); },
       "Could not free writer status: Unknown error code 0x8000FFFF"},
      {"AddToSnapshotSet", 0x80042308, [](auto& c) { return errOf(c.AddToSnapshotSet("C:\\")); },
       "Could not add C:\\ to snapshot set: pwszVolumeName does not correspond to an existing volume or remote file "
       "share."},
      {"IsVolumeSupported", 0x1234, [](auto& c) { return errOf(c.IsVolumeSupported("C:\\")); },
       "Could not check if volume C:\\ is supported: Unknown error code 0x1234"},
      {"GetWriterStatusCount", 0x80042301, [](auto& c) { return errOf(c.GetWriterStatusCount()); },
       "Could not gather writer status: The backup components object is not initialized, this method has been called "
       "during a restore operation, or this method has not been called within the correct sequence."},
      {"InitializeForBackup", 0x80042311, [](auto& c) { return c.InitializeForBackup(); },
       "Could not initialize for backup: The XML document is not valid."},
      {"SetBackupState", 0x80070057, [](auto& c) { return c.SetBackupState(); },
       "Could not set backup state: One or more arguments are invalid."},
      {"GatherWriterMetadata", 0x80042318, [](auto& c) { return errOf(c.GatherWriterMetadata()); },
       "Could not gather writer metadata: The writer infrastructure is not operating properly."},
      {"PrepareForBackup", 0x80070005, [](auto& c) { return errOf(c.PrepareForBackup()); },
       "Could not prepare for backup: Unknown error code 0x80070005"},
      {"GatherWriterStatus", 0x80070005, [](auto& c) { return errOf(c.GatherWriterStatus()); },
       "Could not gather writer status: The caller does not have sufficient backup privileges or is not an "
       "administrator."},
      {"GetWriterStatus", 0x80042409, [](auto& c) { return errOf(c.GetWriterStatus(0)); },
       "Could not get writer status: The writer status is not available for one or more writers. A writer may have "
       "reached the maximum number of available backup and restore sessions."},
      {"BackupComplete", 0x80042315, [](auto& c) { return errOf(c.BackupComplete()); },
       "Could not mark backup complete: An unexpected error occurred during communication with writers."},
      {"StartSnapshotSet", 0x80042316, [](auto& c) { return errOf(c.StartSnapshotSet()); },
       "Could not start snapshot set: The creation of a shadow copy is in progress, and only one shadow copy creation "
       "operation can be in progress at one time."},
      {"GetSnapshotProperties", 0x8004230F, [](auto& c) { return errOf(c.GetSnapshotProperties(GUID{})); },
       "Could not get snapshot properties: The provider returned an unexpected error code."},
      {"Release", 0x8007000E, [](auto& c) { return c.Release(); },
       "Could not release BackupComponents: The caller is out of memory or other system resources."},
  };
  // "Windows 5.1" selects the XP layout and "Windows 6.1" the 2003 one, so every wrapper is
  // checked against both slot tables.
  for (const char* version : {"Windows 5.1", "Windows 6.1"}) {
    for (const WrapperCase& tc : cases) {
      SCOPED_TRACE(std::string(version) + " " + tc.method);
      ScriptedProvider p(version);
      auto c = created(p);
      // One scripted code is used by the next call only, which is why the repeat of the same call
      // further down succeeds.
      p.Script(tc.method, {tc.hr});
      EXPECT_EQ(tc.call(*c).Message(), tc.want);
      ASSERT_FALSE(p.calls.empty());
      // The scripted tables name the method behind each slot, so a wrapper that reached the wrong
      // slot would record a different name here.
      EXPECT_EQ(p.calls[0].substr(0, p.calls[0].find('(')), tc.method);
      // The same call succeeds once the script is used up.
      p.calls.clear();
      // Proves the wrapper holds no failure state of its own once the scripted code is spent.
      EXPECT_FALSE(tc.call(*c));
    }
  }
}

// Runs the wrappers with no scripted failures and compares the recorded argument text, the
// returned id, and the device path that `GetPrefix` reads out of the properties.
TEST(Wrappers, PassesTheArgumentsTheServiceExpects) {
  ScriptedProvider p;
  auto c = created(p);
  ASSERT_FALSE(c->InitializeForBackup());
  ASSERT_FALSE(c->SetBackupState());
  ASSERT_FALSE(c->SetContext());
  Result<bool> supported = c->IsVolumeSupported("C:\\");
  Result<GUID> id = c->AddToSnapshotSet("C:\\");
  ASSERT_TRUE(supported && id);
  EXPECT_TRUE(*supported);
  EXPECT_EQ(*id, p.snapshotId);
  Result<VSS_SNAPSHOT_PROP> props = c->GetSnapshotProperties(*id);
  ASSERT_TRUE(props);
  EXPECT_EQ(GetPrefix(*props), "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy5");
  // SetContext makes no call; the provider id is GUID_NULL; the snapshot id is
  // passed back by value.
  EXPECT_THAT(p.calls, ElementsAre("InitializeForBackup", "SetBackupState(false,false,1,false)",
                                   "IsVolumeSupported(C:\\)", "AddToSnapshotSet(C:\\)", "GetSnapshotProperties"));
  // Freeing nulls the device-object pointer. An outstanding count of zero means every string
  // handed out by the provider was freed again.
  VssFreeSnapshotProperties(*props);
  EXPECT_EQ(props->M_pwszSnapshotDeviceObject, nullptr);
  EXPECT_EQ(p.Outstanding(), 0);
}

// The volume is four bytes with a NUL after "C:". Both wrappers must refuse it while converting it
// to UTF-16, so the provider records no call at all.
TEST(Wrappers, VolumeHoldingANulFailsBeforeAnyCall) {
  ScriptedProvider p;
  auto c = created(p);
  const std::string volume("C:\0x", 4);
  Result<GUID> id = c->AddToSnapshotSet(volume);
  Result<bool> supported = c->IsVolumeSupported(volume);
  ASSERT_FALSE(id);
  ASSERT_FALSE(supported);
  // The error matches the file layer's invalid-argument error by identity, not by text.
  EXPECT_TRUE(Is(id.error(), fs::Errno(EINVAL)));
  EXPECT_TRUE(Is(supported.error(), fs::Errno(EINVAL)));
  EXPECT_THAT(p.calls, IsEmpty());
}

// S_FALSE from CoInitialize and RPC_E_TOO_LATE from CoInitializeSecurity both count as success,
// with an empty message. The COM set-up failures read "Unknown error", while
// CreateVssBackupComponents reads "Unknown error code".
TEST(ComSetup, SuccessCodesAndFailureTexts) {
  struct Case {
    const char* function;
    HRESULT hr;
    std::function<Error()> call;
    const char* want;  // empty: success
  };
  const std::vector<Case> cases = {
      {"CoInitialize", S_FALSE, [] { return CoInitialize(); }, ""},
      {"CoInitialize", 0x8007000E, [] { return CoInitialize(); },
       "Error while initializing COM: The caller is out of memory or other system resources."},
      {"CoInitialize", 0x80004005, [] { return CoInitialize(); },
       "Error while initializing COM: Unknown error 0x80004005"},
      {"CoInitializeSecurity", RPC_E_TOO_LATE, [] { return CoInitializeSecurity(); }, ""},
      {"CoInitializeSecurity", 0x8001011A, [] { return CoInitializeSecurity(); },
       "Error while initializing security: The asAuthSvc parameter was not NULL, and none of the authentication "
       "services in the list could be registered. Check the results saved in asAuthSvc for authentication "
       "service\xE2\x80\x93specific error codes."},
      {"CoInitializeSecurity", 0x80042302, [] { return CoInitializeSecurity(); },
       "Error while initializing security: Unknown error 0x80042302"},
      {"CreateVssBackupComponents", 0x80070005,
       [] {
         void* o = nullptr;
         return CreateVssBackupComponents(&o);
       },
       "Could not create backup components: The caller does not have sufficient backup privileges or is not an "
       "administrator."},
      {"CreateVssBackupComponents", 0x80042311,
       [] {
         void* o = nullptr;
         return CreateVssBackupComponents(&o);
       },
       "Could not create backup components: Unknown error code 0x80042311"},
  };
  for (const Case& tc : cases) {
    // The trace shows the function and code of a failing case in hex.
    SCOPED_TRACE(Format("%s 0x%.X", tc.function, tc.hr));
    ScriptedProvider p;
    p.Script(tc.function, {tc.hr});
    EXPECT_EQ(tc.call().Message(), tc.want);
  }
  // With nothing scripted, this checks the argument values CoInitializeSecurity passes, as the
  // provider records them.
  ScriptedProvider p;
  ASSERT_FALSE(CoInitializeSecurity());
  EXPECT_THAT(p.calls, ElementsAre("CoInitializeSecurity(-1,6,2,0)"));
}

// A bare `Provider` supplies no library functions. Each set-up call must then fail with an error
// instead of calling through a null pointer, and `Initialize` must fail at its first step.
TEST(ComSetup, MissingLibraryFunctionFailsTheCall) {
  Provider empty;
  SetProvider(&empty);
  void* o = nullptr;
  EXPECT_TRUE(CoInitialize());
  EXPECT_TRUE(CoInitializeSecurity());
  EXPECT_TRUE(CreateVssBackupComponents(&o));
  EXPECT_FALSE(Initialize());
  // Clears the installed provider before the test ends.
  SetProvider(nullptr);
}

// Every version records the same call on both waits, even when the second wait fails. The failure
// text names the layout as asyncXP or async2003.
TEST(Async, WaitFormFollowsTheVersion) {
  struct Case {
    const char* version;
    const char* wantWait;
    const char* wantFailure;
  };
  // "Windows 5.10" shows the XP rule is an exact match and not a prefix test. Since it is not 5.2
  // either, it passes the requested 5000 like later versions. 4294967295 is the infinite wait that
  // 5.2 always uses.
  for (const Case& tc : {Case{"Windows 5.1", "Wait()", "Could not wait for asyncXP operation 0x80004005"},
                         Case{"Windows 5.2", "Wait(4294967295)", "Could not wait for async2003 operation 0x80004005"},
                         Case{"Windows 6.1", "Wait(5000)", "Could not wait for async2003 operation 0x80004005"},
                         Case{"Windows 5.10", "Wait(5000)", "Could not wait for async2003 operation 0x80004005"}}) {
    SCOPED_TRACE(tc.version);
    ScriptedProvider p(tc.version);
    auto c = created(p);
    EXPECT_EQ(&c->Layout(), UsesXPLayout(tc.version) ? &kLayoutXP : &kLayout2003);
    Result<IVssASync> a = c->DoSnapshotSet();
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->Wait(5000));
    p.waitResult = 0x80004005;
    EXPECT_EQ(a->Wait(5000).Message(), tc.wantFailure);
    EXPECT_THAT(p.calls, ElementsAre("DoSnapshotSet", tc.wantWait, tc.wantWait));
  }
}

// The first status comes from the scripted status list. Once a query failure code is set,
// QueryStatus returns an error that carries that code, and Release is recorded under the operation
// that started the object.
TEST(Async, QueryStatusAndRelease) {
  ScriptedProvider p;
  auto c = created(p);
  Result<IVssASync> a = c->BackupComplete();
  ASSERT_TRUE(a);
  p.AsyncStatuses("BackupComplete", {VSS_S_ASYNC_PENDING});
  EXPECT_EQ(a->QueryStatus(), VSS_S_ASYNC_PENDING);
  p.queryStatusResult = 0x80070057;
  Result<HRESULT> failed = a->QueryStatus();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "Could not query status for async operation 0x80070057");
  EXPECT_FALSE(a->Release());
  EXPECT_THAT(p.calls, ElementsAre("BackupComplete", "QueryStatus", "QueryStatus", "Release(BackupComplete)"));
}

// One polling scenario: the statuses the operation reports in turn, the query's own result code,
// and the expected error, number of one-second sleeps and log lines.
struct WaitCase {
  const char* name;
  std::vector<HRESULT> statuses;
  HRESULT queryResult;
  Error wantIs;             // sentinel, or ok
  const char* wantMessage;  // error text
  int wantSleeps;
  std::vector<std::string> wantLog;
};

// Every log line begins with "3;" followed by the text. The timed-out log is 21 pending lines and
// then the timeout line.
TEST(Async, WaitAndCheckPollsEverySecondOnTheClock) {
  const std::string pending = "3;ASync op still pending, sleeping for 1 sec";
  std::vector<std::string> timedOutLog(21, pending);
  timedOutLog.push_back("3;ASync op timed out");
  // Timeout trace: the first wait is at 0 s, and checks at 0, 1, …, 20 s all find the operation
  // pending without being more than 20 s past the first wait. Each of these 21 checks logs and
  // sleeps once. The check at 21 s gives up without sleeping.
  const std::vector<WaitCase> cases = {
      {"finished on the first wait", {VSS_S_ASYNC_FINISHED}, S_OK, Error(), "", 0, {}},
      {"finished after two polls",
       {VSS_S_ASYNC_PENDING, VSS_S_ASYNC_PENDING, VSS_S_ASYNC_FINISHED},
       S_OK, Error(), "", 2, {pending, pending}},
      // Still pending at 20 s is not yet more than 20 s; at 21 s it is.
      {"timed out", {VSS_S_ASYNC_PENDING}, S_OK, ErrAsyncTimedOut, "Async op timed out", 21, timedOutLog},
      {"cancelled", {VSS_S_ASYNC_PENDING, VSS_S_ASYNC_CANCELLED}, S_OK, ErrAsyncCancelled, "Async op was cancelled", 1,
       {pending, "3;ASync op was cancelled"}},
      {"unexpected status", {0x1234}, S_OK, ErrAsyncUnexpected, "Async op returned unexpected value", 0,
       {"3;ASync op returned unexpected value: 0x1234"}},
      {"status query failed", {}, 0x80070057, Error(), "Could not query status for async operation 0x80070057", 0,
       {"3;ASync op failed with value: 0"}},
  };
  for (const WaitCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedProvider p;
    auto c = created(p);
    p.AsyncStatuses("DoSnapshotSet", tc.statuses);
    p.queryStatusResult = tc.queryResult;
    // Every wait fails here, yet the finished case still succeeds. The outcome is taken from
    // QueryStatus, not from Wait.
    p.waitResult = 0x80004005;  // a failing wait is not what decides
    Result<IVssASync> a = c->DoSnapshotSet();
    ASSERT_TRUE(a);
    ManualClock clock;
    LogCapture logs;
    Error err;
    // `kInfinite` as the timeout shows the 20-second limit is counted on the clock no matter which
    // timeout is passed.
    runTicking(clock, [&] { err = WaitAndCheckForAsyncOperation(*a, kInfinite, clock); });
    EXPECT_EQ(err.Message(), tc.wantMessage);
    // Sentinel errors are checked by identity. For the failed status query there is no sentinel,
    // and the message holds the query failure itself, while the log shows the 0 QueryStatus
    // returns with an error.
    if (tc.wantIs) EXPECT_TRUE(Is(err, tc.wantIs));
    EXPECT_EQ(clock.SleepLog(), std::vector<Duration>(tc.wantSleeps, kAsyncPoll));
    EXPECT_EQ(logs.Messages(), tc.wantLog);
    // WaitAndCheckForAsyncOperation only waits. The object stays with the caller, so a release
    // here would be a second release later.
    EXPECT_EQ(p.Count("Release(DoSnapshotSet)"), 0);  // the caller releases it
  }
}

// Builds `n` UTF-16 units cycling through 'a'..'z', so a long input has known contents for the
// truncation check.
std::u16string units(size_t n) {
  std::u16string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char16_t>(u'a' + i % 26));
  return s;
}

// The input stops at the first NUL or after 1024 units. A valid surrogate pair becomes one
// four-byte sequence, and each lone surrogate, high or low, becomes the same three-byte
// replacement. 1500 units therefore come out as exactly the first 1024, and `GetPrefix` on the
// same text is capped the same way.
TEST(Strings, PwszStopsAtNulOrAtTheCapAndDecodesSurrogates) {
  struct Case {
    std::u16string in;
    std::string want;
  };
  const std::u16string long1500 = units(1500);
  const std::vector<Case> cases = {
      {u"", ""},
      {u"C:\\", "C:\\"},
      {std::u16string(u"ab\0cd", 5), "ab"},
      {u"\xD83D\xDE00!", "\xF0\x9F\x98\x80!"},                  // a pair joined
      {u"x\xD83Dy", "x\xEF\xBF\xBDy"},                           // lone high
      {u"\xDE00", "\xEF\xBF\xBD"},                               // lone low
      {u"\xE9\x20AC", "\xC3\xA9\xE2\x82\xAC"},                   // two- and three-byte forms
      {long1500, FromUTF16(std::u16string_view(long1500).substr(0, 1024))},
  };
  for (const Case& tc : cases) EXPECT_EQ(VSS_PWSZtoString(tc.in.c_str()), tc.want);
  // A null pointer reads as the empty string instead of being dereferenced.
  EXPECT_EQ(VSS_PWSZtoString(nullptr), "");
  EXPECT_EQ(VSS_PWSZtoString(long1500.c_str()).size(), 1024u);
  VSS_SNAPSHOT_PROP props;
  props.M_pwszSnapshotDeviceObject = const_cast<char16_t*>(long1500.c_str());
  EXPECT_EQ(GetPrefix(props).size(), 1024u);
}

// BSTRToString takes the length from the 4-byte byte count stored just before the text pointer,
// not from a terminator. A count of 6 gives three units, so "xyz" comes back even though "w"
// follows in memory.
TEST(Strings, BstrLengthComesFromItsPrefixAndKeepsNuls) {
  EXPECT_EQ(BSTRToString(nullptr), "");
  // A stored count of 6 bytes is three units, whatever follows them.
  alignas(4) char block[4 + 10] = {};
  const uint32_t six = 6;
  std::memcpy(block, &six, 4);
  const char16_t text[] = u"xyzw";
  std::memcpy(block + 4, text, sizeof text);
  EXPECT_EQ(BSTRToString(reinterpret_cast<const char16_t*>(block + 4)), "xyz");
  // Because the length comes from the prefix, an embedded NUL is kept in the UTF-8 result.
  BSTR withNul = AllocBSTR(std::u16string_view(u"a\0b", 3));
  EXPECT_EQ(BSTRToString(withNul), std::string("a\0b", 3));
  FreeBSTR(withNul);
  BSTR pair = AllocBSTR(u"\xD83D\xDE00");
  EXPECT_EQ(BSTRToString(pair), "\xF0\x9F\x98\x80");
  FreeBSTR(pair);
}

// UTF-8 text, including two- and four-byte characters, survives the trip to UTF-16 and back
// unchanged.
TEST(Strings, ToUTF16RoundTripsAndRefusesNul) {
  for (const char* s : {"", "C:\\", "\xC3\xA9t\xC3\xA9", "\xF0\x9F\x98\x80"}) {
    Result<std::u16string> w = ToUTF16(s);
    ASSERT_TRUE(w);
    EXPECT_EQ(FromUTF16(*w), s);
  }
  // "a\xFF" gives two units: the invalid byte becomes one replacement unit instead of vanishing.
  EXPECT_EQ(ToUTF16("a\xFF")->size(), 2u);  // invalid byte replaced, not dropped
  // A NUL is refused with the invalid-argument error the file layer gives for
  // the same name.
  const std::string nul("a\0", 2);
  Result<std::u16string> refused = ToUTF16(nul);
  ASSERT_FALSE(refused);
  Result<fs::FileStat> stat = fs::Stat(nul);
  ASSERT_FALSE(stat);
  // The names are equal, so the two errors must be the same by identity. A caller can then treat a
  // NUL in a volume name like one in a file name.
  EXPECT_TRUE(Is(stat.error(), refused.error())) << refused.error().Message() << " / " << stat.error().Message();
}

// Varies only the first field, so two GUIDs built here differ only in their leading eight hex
// digits.
GUID guid(uint32_t d1) { return GUID{d1, 0xABCD, 0x0102, {0xDE, 0xAD, 0xBE, 0xEF, 0, 1, 2, 3}}; }

// The writer name has a NUL in it and is read from its BSTR at full length. Its fields are copied
// into `WriterStatus`, the BSTR is freed exactly once, and only the 2003 layout writes the name to
// stdout.
TEST(Writers, NameIsReadFromItsBstrAndReleasedAndEchoedOnlyBy2003) {
  for (const char* version : {"Windows 5.1", "Windows 6.1"}) {
    SCOPED_TRACE(version);
    ScriptedProvider p(version);
    p.writers.push_back({guid(1), guid(2), std::u16string(u"SQL\0W", 5), 5, 0x800423F2});
    auto c = created(p);
    ::testing::internal::CaptureStdout();
    Result<WriterStatus> w = c->GetWriterStatus(0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->name, std::string("SQL\0W", 5));
    EXPECT_EQ(w->instance, guid(1));
    EXPECT_EQ(w->writerClass, guid(2));
    EXPECT_EQ(w->state, 5u);
    EXPECT_EQ(w->failure, 0x800423F2u);
    EXPECT_EQ(out, UsesXPLayout(version) ? "" : std::string("SQL\0W", 5));
    EXPECT_EQ(p.Count("SysFreeString"), 1);
    EXPECT_EQ(p.Outstanding(), 0);
  }
}

// Shared fixture for the composite sequences. It holds the log capture and the call list that a
// successful `Initialize` records.
class Composite : public ::testing::Test {
 protected:
  // `wait` is the form the version selects. Release follows QueryStatus, so the metadata operation
  // is released only after its final status is read.
  std::vector<std::string> initCalls(const char* wait) {
    return {"CoInitialize",
            "CoInitializeSecurity(-1,6,2,0)",
            "CreateVssBackupComponents",
            "InitializeForBackup",
            "SetBackupState(false,false,1,false)",
            "GatherWriterMetadata",
            wait,
            "QueryStatus",
            "Release(GatherWriterMetadata)"};
  }
  LogCapture logs;
};

// The log says "Setting context" even though SetContext records no call. The layout is chosen the
// same way as for `created`, with 5.2 and 10.0 both on the 2003 table.
TEST_F(Composite, InitializeLogsItsStepsAndPicksTheLayoutByVersion) {
  for (const char* version : {"Windows 5.1", "Windows 5.2", "Windows 10.0"}) {
    SCOPED_TRACE(version);
    logs.Clear();
    ScriptedProvider p(version);
    auto c = Initialize();
    ASSERT_TRUE(c);
    EXPECT_EQ(&(*c)->Layout(), UsesXPLayout(version) ? &kLayoutXP : &kLayout2003);
    EXPECT_EQ(p.calls, initCalls(UsesXPLayout(version) ? "Wait()" : "Wait(4294967295)"));
    EXPECT_THAT(logs.Messages(),
                ElementsAre("3;Initializing for backup", "3;Setting context", "3;Setting state",
                            "3;Waiting for writer metadata", "3;Initialized VSS successfully"));
  }
}

// When COM fails to start, nothing else is called and COM is not stopped. A later failure releases
// the created object once, stops COM last, and skips the steps after the failing one.
TEST_F(Composite, InitializeFailureLeavesNothingBehind) {
  {
    ScriptedProvider p;
    p.Script("CoInitialize", {0x8000FFFF});
    auto c = Initialize();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), "Error while initializing COM: Unexpected error.");
    EXPECT_THAT(p.calls, ElementsAre("CoInitialize"));
  }
  {
    ScriptedProvider p;
    p.Script("SetBackupState", {0x80042301});
    auto c = Initialize();
    ASSERT_FALSE(c);
    EXPECT_THAT(c.error().Message(), HasSubstr("Could not set backup state: "));
    EXPECT_EQ(p.calls.back(), "CoUninitialize");
    EXPECT_EQ(p.Count("Release"), 1);
    EXPECT_EQ(p.Count("GatherWriterMetadata"), 0);
  }
}

// The volume is checked before it is added. A zero from the support check yields the
// `ErrVolumeNotSupported` sentinel itself, equal by identity, and the volume is never added.
TEST_F(Composite, DiscoveryChecksTheVolumeBeforeAddingIt) {
  ScriptedProvider p;
  auto c = created(p);
  Result<GUID> id = c->Discovery("C:\\");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, p.snapshotId);
  EXPECT_THAT(p.calls, ElementsAre("StartSnapshotSet", "IsVolumeSupported(C:\\)", "AddToSnapshotSet(C:\\)"));

  p.calls.clear();
  p.volumeSupported = 0;
  id = c->Discovery("C:\\");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), ErrVolumeNotSupported);
  EXPECT_EQ(id.error().Message(), "Volume not supported");
  EXPECT_EQ(p.Count("AddToSnapshotSet(C:\\)"), 0);
}

// The 2003 PreBackup order with one writer: prepare and wait, gather statuses and wait, count
// them, read each status and free its name, free the statuses, take the snapshot and wait, then
// gather and free the statuses again.
std::vector<std::string> preBackup2003Calls() {
  return {"PrepareForBackup",    "Wait(4294967295)", "QueryStatus", "Release(PrepareForBackup)",
          "GatherWriterStatus",  "Wait(4294967295)", "QueryStatus", "Release(GatherWriterStatus)",
          "GetWriterStatusCount", "GetWriterStatus(0)", "SysFreeString", "FreeWriterStatus",
          "DoSnapshotSet",       "Wait(4294967295)", "QueryStatus", "Release(DoSnapshotSet)",
          "GatherWriterStatus",  "Wait(4294967295)", "QueryStatus", "Release(GatherWriterStatus)",
          "FreeWriterStatus"};
}

// On 2003 each writer is read, and any writer that is not stable, or that carries a failure code,
// stops PreBackup before the snapshot without logging. The statuses are still freed. On XP the
// writers are gathered and freed but never read.
TEST_F(Composite, PreBackupChecksWritersOn2003Only) {
  {
    ScriptedProvider p("Windows 5.2");
    p.writers.push_back({guid(1), guid(2), u"Stable", VSS_WS_STABLE, 0});
    auto c = created(p);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(c->PreBackup(kInfinite));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Stable");
    EXPECT_EQ(p.calls, preBackup2003Calls());
  }
  {
    ScriptedProvider p("Windows 6.1");
    p.writers.push_back({guid(1), guid(2), u"Stable", VSS_WS_STABLE, 0});
    p.writers.push_back({guid(0x11223344), guid(0x55667788), u"SqlServerWriter", 8, 0x800423F4});
    auto c = created(p);
    ::testing::internal::CaptureStdout();
    Error err = c->PreBackup(kInfinite);
    ::testing::internal::GetCapturedStdout();
    // The message writes each GUID as 0x followed by its fields in hex, then the state and code,
    // and ends in a newline.
    EXPECT_EQ(err.Message(),
              "Writer SqlServerWriter (0x11223344ABCD0102DEADBEEF00010203 : 0x55667788ABCD0102DEADBEEF00010203) is not "
              "ready: VSS_WRITER_STATE=8 HRESULT=0x800423F4\n");
    EXPECT_EQ(p.Count("DoSnapshotSet"), 0);
    EXPECT_EQ(p.calls.back(), "FreeWriterStatus");
    EXPECT_THAT(logs.Messages(), IsEmpty());
  }
  {
    // A failure code alone makes a stable writer not ready.
    ScriptedProvider p("Windows 6.1");
    p.writers.push_back({guid(1), guid(2), u"W", VSS_WS_STABLE, 0x800423F3});
    auto c = created(p);
    ::testing::internal::CaptureStdout();
    EXPECT_THAT(c->PreBackup(kInfinite).Message(), HasSubstr("VSS_WRITER_STATE=1 HRESULT=0x800423F3\n"));
    ::testing::internal::GetCapturedStdout();
  }
  {
    ScriptedProvider p("Windows 5.1");
    p.writers.push_back({guid(1), guid(2), u"SqlServerWriter", 8, 0x800423F4});
    auto c = created(p);
    EXPECT_FALSE(c->PreBackup(kInfinite));
    EXPECT_THAT(p.calls, ElementsAre("PrepareForBackup", "Wait()", "QueryStatus", "Release(PrepareForBackup)",
                                     "GatherWriterStatus", "Wait()", "QueryStatus", "Release(GatherWriterStatus)",
                                     "FreeWriterStatus", "DoSnapshotSet", "Wait()", "QueryStatus",
                                     "Release(DoSnapshotSet)", "GatherWriterStatus", "Wait()", "QueryStatus",
                                     "Release(GatherWriterStatus)", "FreeWriterStatus"));
  }
}

// Both layouts return the same error. The 2003 layout also logs it, with the step's own text
// placed before the message, so a wrapper failure shows its prefix twice and a wait failure reads
// "<step> wait: …".
TEST_F(Composite, PreBackupFailuresAreLoggedOn2003AndReturnedBareOnXP) {
  struct Case {
    const char* name;
    std::function<void(ScriptedProvider&)> script;
    const char* wantError;
    const char* wantLog2003;
  };
  const std::vector<Case> cases = {
      {"snapshot refused", [](auto& p) { p.Script("DoSnapshotSet", {0x80042302}); },
       "Could not do snapshot set: Unexpected error.",
       "3;Could not do snapshot set: Could not do snapshot set: Unexpected error."},
      {"snapshot cancelled", [](auto& p) { p.AsyncStatuses("DoSnapshotSet", {VSS_S_ASYNC_CANCELLED}); },
       "Async op was cancelled", "3;Could not do snapshot set wait: Async op was cancelled"},
      {"prepare refused", [](auto& p) { p.Script("PrepareForBackup", {0x8007000E}); },
       "Could not prepare for backup: The caller is out of memory or other system resources.",
       "3;Could not prepare for backup: Could not prepare for backup: The caller is out of memory or other system "
       "resources."},
      {"prepare wait", [](auto& p) { p.AsyncStatuses("PrepareForBackup", {0x7}); },
       "Async op returned unexpected value", "3;Could not prepare for backup wait: Async op returned unexpected value"},
      {"status gathering", [](auto& p) { p.Script("GatherWriterStatus", {0x80070057}); },
       "Could not gather writer status: One or more arguments are invalid.",
       "3;Could not gather writer status: Could not gather writer status: One or more arguments are invalid."},
      {"free refused", [](auto& p) { p.Script("FreeWriterStatus", {0x80042301}); },
       "Could not free writer status: The backup components object is not initialized, this method has been called "
       "during a restore operation, or this method has not been called within the correct sequence.",
       "3;Could not free writer status: Could not free writer status: The backup components object is not "
       "initialized, this method has been called during a restore operation, or this method has not been called "
       "within the correct sequence."},
  };
  for (const char* version : {"Windows 5.1", "Windows 6.1"}) {
    for (const Case& tc : cases) {
      SCOPED_TRACE(std::string(version) + " " + tc.name);
      logs.Clear();
      ScriptedProvider p(version);
      auto c = created(p);
      tc.script(p);
      Error err = c->PreBackup(kInfinite);
      EXPECT_EQ(err.Message(), tc.wantError);
      std::vector<std::string> msgs = logs.Messages();
      // The wait's own line comes first when a wait failed.
      if (!msgs.empty() && msgs.front().rfind("3;ASync", 0) == 0) msgs.erase(msgs.begin());
      if (UsesXPLayout(version)) {
        EXPECT_THAT(msgs, IsEmpty());
      } else {
        EXPECT_THAT(msgs, ElementsAre(tc.wantLog2003));
      }
    }
  }
}

// A failed status read still frees the gathered statuses before returning. The snapshot is not
// taken and nothing is logged.
TEST_F(Composite, FailingWriterStatusFreesAndReturnsWithoutLogging) {
  ScriptedProvider p("Windows 6.1");
  p.writers.push_back({guid(1), guid(2), u"W", VSS_WS_STABLE, 0});
  p.Script("GetWriterStatus", {0x80042319});
  auto c = created(p);
  EXPECT_EQ(c->PreBackup(kInfinite).Message(), "Could not get writer status: The writer is not responding.");
  EXPECT_EQ(p.calls.back(), "FreeWriterStatus");
  EXPECT_EQ(p.Count("DoSnapshotSet"), 0);
  EXPECT_THAT(logs.Messages(), IsEmpty());
}

// CloseBackup frees the snapshot properties first, then completes the backup and gathers statuses.
// Only the 2003 layout frees the statuses at the end, and nothing is logged.
TEST_F(Composite, CloseBackupAndTerminate) {
  for (const char* version : {"Windows 5.1", "Windows 6.1"}) {
    SCOPED_TRACE(version);
    ScriptedProvider p(version);
    auto c = created(p);
    Result<VSS_SNAPSHOT_PROP> props = c->GetProps(p.snapshotId);
    ASSERT_TRUE(props);
    p.calls.clear();
    EXPECT_FALSE(c->CloseBackup(*props, kInfinite));
    const char* wait = UsesXPLayout(version) ? "Wait()" : "Wait(4294967295)";
    std::vector<std::string> want = {"VssFreeSnapshotProperties", "BackupComplete", wait, "QueryStatus",
                                     "Release(BackupComplete)",   "GatherWriterStatus", wait, "QueryStatus",
                                     "Release(GatherWriterStatus)"};
    if (!UsesXPLayout(version)) want.push_back("FreeWriterStatus");
    EXPECT_EQ(p.calls, want);
    EXPECT_EQ(p.Outstanding(), 0);
    EXPECT_THAT(logs.Messages(), IsEmpty());

    p.calls.clear();
    // A failed release returns its error and leaves COM started. The next Terminate releases
    // again, and only then stops COM.
    p.Script("Release", {0x80042302});
    EXPECT_EQ(c->Terminate().Message(), "Could not release BackupComponents: Unexpected error.");
    EXPECT_FALSE(c->Terminate());
    // COM stays started after a failed release.
    EXPECT_THAT(p.calls, ElementsAre("Release", "Release", "CoUninitialize"));
  }
}

// A failed BackupComplete returns at once: statuses are not gathered and nothing is logged.
TEST_F(Composite, CloseBackupStopsAtTheFirstFailure) {
  ScriptedProvider p("Windows 6.1");
  auto c = created(p);
  Result<VSS_SNAPSHOT_PROP> props = c->GetProps(p.snapshotId);
  ASSERT_TRUE(props);
  p.Script("BackupComplete", {0x80042315});
  EXPECT_EQ(c->CloseBackup(*props, kInfinite).Message(),
            "Could not mark backup complete: An unexpected error occurred during communication with writers.");
  EXPECT_EQ(p.Count("GatherWriterStatus"), 0);
  EXPECT_THAT(logs.Messages(), IsEmpty());
}

}  // namespace
}  // namespace ridover::vss
