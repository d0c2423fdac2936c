#pragma once
// Who may use the control API on Windows, decided over a plain description of
// the peer so that every host can test the rule; caller_win32.cpp gathers the
// description from the system.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.hpp"

namespace ridover::vadadodi::net {

// One group of a token.
struct TokenGroup {
  std::string sid;  // "S-1-5-32-544"
  // Enabled and not kept for denying only: the group grants what it grants.
  bool inForce = false;
};

// What the system tells about the process at the other end of a connection.
struct PeerDescription {
  uint32_t callerPid = 0;  // the owner of the peer's socket
  uint32_t agentPid = 0;   // this process
  std::string userSid;     // the user of the caller's token
  std::vector<TokenGroup> groups;
  // The SID of the group the settings name; empty when none or unknown.
  std::string controlGroupSid;
  // The token is elevated (a system without elevation gives every token its
  // full rights and counts as elevated).
  bool elevated = false;
  // The table row of the peer's socket is in the ESTABLISHED state.
  bool established = false;
  // FILETIME ticks; 0 when the system did not tell.
  uint64_t socketCreated = 0;
  uint64_t processCreated = 0;
};

// Whether the caller may use the control API. The agent's own process is
// admitted by its id, the account it runs as admits nobody else: services run
// as LocalSystem make requests for other users. Service identities (the
// LocalSystem, LocalService and NetworkService accounts, the SERVICE group,
// per-service "NT SERVICE\..." SIDs) are refused unless the token is also an
// elevated administrator's logged on interactively. Then an administrator
// whose group is in force, or a member of the control group, is admitted. A
// row that is not ESTABLISHED, a creation time not known, or a process
// created after the socket (its id was reused) refuses the caller.
bool CallerAllowed(const PeerDescription& peer);

// The SIDs of groups by name, each looked up once: a lookup may take seconds
// when the domain controller is far away, and every connection needs it. A
// name that was not found is looked up again at most once a minute, so a
// group made after the agent started is seen without a restart.
class GroupSids {
 public:
  // The SID's text form, empty when the name is not a group.
  using Lookup = std::function<std::string(const std::string& name)>;
  GroupSids(Lookup lookup, Clock& clock) : lookup_(std::move(lookup)), clock_(clock) {}
  // Empty for an empty name, without a lookup.
  std::string Get(const std::string& name);

  static constexpr Duration kRetryAfter = std::chrono::minutes(1);

 private:
  struct Entry {
    std::string sid;
    TimePoint lookedUp{};
  };
  Lookup lookup_;
  Clock& clock_;
  std::mutex mu_;
  std::map<std::string, Entry> known_;
};

}  // namespace ridover::vadadodi::net
