/*
 * Checks CallerAllowed over a table of peer descriptions, each a standard user altered in one way,
 * comparing the verdict with the expected one. Also checks that GroupSids keeps a found SID for
 * good, answers an empty name without a lookup, and retries a missing name only once kRetryAfter
 * has passed on a manual clock.
 */
#include "deamons/vadadodi/caller_policy.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace ridover::vadadodi::net {
namespace {

// The agent's and caller's ids differ, so only the cases that set callerPid to kAgent take the
// own-process path.
constexpr uint32_t kAgent = 400;
constexpr uint32_t kCaller = 1234;
constexpr const char* kUser = "S-1-5-21-1004336348-1177238915-682003330-1001";
constexpr const char* kControlGroup = "S-1-5-21-1004336348-1177238915-682003330-1013";

// In force: holds counts it for administrators and the control group.
TokenGroup on(const char* sid) { return {sid, true}; }
// Not in force: holds ignores it, though a service SID here still marks the token as a service's.
TokenGroup denyOnly(const char* sid) { return {sid, false}; }

// A standard user's process on an established socket it opened after it
// started; each case changes what it needs.
PeerDescription standardUser() {
  PeerDescription p;
  p.callerPid = kCaller;
  p.agentPid = kAgent;
  p.userSid = kUser;
  // Among these only the interactive group matters to the rule; there is no administrators or
  // control group, so the plain user is refused.
  p.groups = {on("S-1-1-0"), on("S-1-5-4"), on("S-1-5-11"), on("S-1-5-32-545")};
  p.controlGroupSid = kControlGroup;
  p.established = true;
  p.processCreated = 133'000'000'000'000'000ULL;
  // The socket is 50,000,000 ticks younger than the process, so the reused-id check passes unless
  // a case changes it.
  p.socketCreated = p.processCreated + 50'000'000;
  return p;
}

TEST(CallerAllowed, WhoMayUseTheControlApi) {
  struct Case {
    const char* name;
    PeerDescription peer;
    bool allowed;
  };
  std::vector<Case> cases;
  // Each case starts from a fresh standard user and applies its change.
  auto add = [&](const char* name, bool allowed, auto change) {
    PeerDescription p = standardUser();
    change(p);
    cases.push_back({name, std::move(p), allowed});
  };
  add("a standard user", false, [](PeerDescription&) {});
  // Admitted by pid before the service check, although LocalSystem is a service identity.
  add("the agent itself, as LocalSystem", true, [](PeerDescription& p) {
    p.callerPid = kAgent;
    p.userSid = "S-1-5-18";
    p.groups = {on("S-1-5-32-544"), on("S-1-1-0"), on("S-1-5-11")};
  });
  add("an elevated administrator", true, [](PeerDescription& p) {
    p.groups.push_back(on("S-1-5-32-544"));
    p.elevated = true;
  });
  add("a non-elevated administrator (the group is for denying only)", false,
      [](PeerDescription& p) { p.groups.push_back(denyOnly("S-1-5-32-544")); });
  add("a member of the control group", true, [](PeerDescription& p) { p.groups.push_back(on(kControlGroup)); });
  add("a member of the control group kept for denying only", false,
      [](PeerDescription& p) { p.groups.push_back(denyOnly(kControlGroup)); });
  // An empty control group SID never matches, even a group with an empty SID in force.
  add("no control group set", false, [](PeerDescription& p) {
    p.controlGroupSid.clear();
    p.groups.push_back(on(""));
  });
  // A service with an elevated administrator in force, but its replaced groups drop the
  // interactive group.
  add("another process of LocalSystem (a service acting for a user)", false, [](PeerDescription& p) {
    p.userSid = "S-1-5-18";
    p.groups = {on("S-1-5-32-544"), on("S-1-1-0"), on("S-1-5-11")};
    p.elevated = true;
  });
  add("LocalService", false, [](PeerDescription& p) {
    p.userSid = "S-1-5-19";
    p.groups.push_back(on("S-1-5-6"));
  });
  add("NetworkService in the control group", false, [](PeerDescription& p) {
    p.userSid = "S-1-5-20";
    p.groups.push_back(on(kControlGroup));
  });
  add("a user's token holding the SERVICE group, in the control group", false, [](PeerDescription& p) {
    p.groups.push_back(on("S-1-5-6"));
    p.groups.push_back(on(kControlGroup));
  });
  // Replacing the groups drops the interactive group, so the service exception does not apply.
  add("an elevated administrator's service (NT SERVICE SID), not interactive", false, [](PeerDescription& p) {
    p.groups = {on("S-1-5-32-544"), on("S-1-5-6"), on("S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464")};
    p.elevated = true;
  });
  // standardUser's groups keep the interactive group, so the exception for an elevated interactive
  // administrator admits it.
  add("an interactive elevated administrator whose token holds SERVICE", true, [](PeerDescription& p) {
    p.groups.push_back(on("S-1-5-32-544"));
    p.groups.push_back(on("S-1-5-6"));
    p.elevated = true;
  });
  add("an interactive administrator with SERVICE, not elevated", false, [](PeerDescription& p) {
    p.groups.push_back(on("S-1-5-32-544"));
    p.groups.push_back(on("S-1-5-6"));
  });
  add("a row not ESTABLISHED", false, [](PeerDescription& p) {
    p.groups.push_back(on(kControlGroup));
    p.established = false;
  });
  add("the agent's id on a row not ESTABLISHED", false, [](PeerDescription& p) {
    p.callerPid = kAgent;
    p.established = false;
  });
  add("a process younger than its socket (a reused id)", false, [](PeerDescription& p) {
    p.groups.push_back(on("S-1-5-32-544"));
    p.elevated = true;
    p.processCreated = p.socketCreated + 1;
  });
  // The check refuses only a process strictly younger than its socket, so equal times pass.
  add("a process as old as its socket", true, [](PeerDescription& p) {
    p.groups.push_back(on(kControlGroup));
    p.processCreated = p.socketCreated;
  });
  add("the socket's creation time unknown", false, [](PeerDescription& p) {
    p.groups.push_back(on(kControlGroup));
    p.socketCreated = 0;
  });
  add("the process's creation time unknown", false, [](PeerDescription& p) {
    p.groups.push_back(on(kControlGroup));
    p.processCreated = 0;
  });
  // Equal ids of 0 must not count as the agent's own process; with no admin or control group the
  // caller is then refused.
  add("no owner named (pid 0) while the agent's id is unknown too", false, [](PeerDescription& p) {
    p.callerPid = 0;
    p.agentPid = 0;
  });
  for (const Case& c : cases) EXPECT_EQ(CallerAllowed(c.peer), c.allowed) << c.name;
}

// Each name is looked up once; a name that is no group is looked up again
// only after a minute (it may have been made meanwhile).
TEST(GroupSids, EachNameIsLookedUpOnceAndAMissingOneAtMostOnceAMinute) {
  ManualClock clock;
  std::vector<std::string> asked;
  std::map<std::string, std::string> groups = {{"ridover", kControlGroup}};
  GroupSids sids(
      [&](const std::string& name) {
        asked.push_back(name);
        auto it = groups.find(name);
        return it == groups.end() ? std::string() : it->second;
      },
      clock);
  // Three calls, one lookup.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sids.Get("ridover"), kControlGroup);
  EXPECT_EQ(sids.Get(""), "");
  // A missing name is looked up once and its empty answer kept; the second call within the minute
  // asks nothing.
  EXPECT_EQ(sids.Get("late"), "");
  EXPECT_EQ(sids.Get("late"), "");
  EXPECT_EQ(asked, (std::vector<std::string>{"ridover", "late"}));

  groups["late"] = "S-1-5-21-1-2-3-1020";
  clock.Advance(GroupSids::kRetryAfter - std::chrono::seconds(1));
  // One second short of kRetryAfter the empty entry still answers, without a lookup.
  EXPECT_EQ(sids.Get("late"), "");
  clock.Advance(std::chrono::seconds(1));
  // At exactly kRetryAfter the elapsed time is no longer below it, so the name is looked up again
  // and now found.
  EXPECT_EQ(sids.Get("late"), "S-1-5-21-1-2-3-1020");
  clock.Advance(GroupSids::kRetryAfter * 10);
  // A found SID is kept however much time passes; three lookups in all.
  EXPECT_EQ(sids.Get("late"), "S-1-5-21-1-2-3-1020");
  EXPECT_EQ(sids.Get("ridover"), kControlGroup);
  EXPECT_EQ(asked, (std::vector<std::string>{"ridover", "late", "late"}));
}

}  // namespace
}  // namespace ridover::vadadodi::net
