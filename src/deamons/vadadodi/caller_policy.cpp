#include "deamons/vadadodi/caller_policy.hpp"

#include <algorithm>
#include <string_view>

namespace ridover::vadadodi::net {
namespace {

constexpr std::string_view kLocalSystem = "S-1-5-18";
constexpr std::string_view kLocalService = "S-1-5-19";
constexpr std::string_view kNetworkService = "S-1-5-20";
constexpr std::string_view kServiceGroup = "S-1-5-6";
constexpr std::string_view kInteractiveGroup = "S-1-5-4";
constexpr std::string_view kAdministrators = "S-1-5-32-544";
// The per-service SIDs of "NT SERVICE\name".
constexpr std::string_view kServiceSidPrefix = "S-1-5-80-";

bool isServiceSid(std::string_view sid) {
  return sid == kLocalSystem || sid == kLocalService || sid == kNetworkService || sid == kServiceGroup ||
         sid.starts_with(kServiceSidPrefix);
}

bool holds(const PeerDescription& peer, std::string_view sid) {
  return !sid.empty() && std::ranges::any_of(peer.groups, [&](const TokenGroup& g) { return g.inForce && g.sid == sid; });
}

}  // namespace

bool CallerAllowed(const PeerDescription& peer) {
  if (!peer.established) return false;
  // The id in the table is the socket creator's; a process that started
  // after the socket took over the id of one that has ended.
  if (peer.socketCreated == 0 || peer.processCreated == 0 || peer.processCreated > peer.socketCreated) return false;
  if (peer.callerPid != 0 && peer.callerPid == peer.agentPid) return true;
  const bool admin = holds(peer, kAdministrators);
  // A service identity counts whether or not the group is in force: a
  // group kept for denying still marks the token as a service's.
  const bool service = isServiceSid(peer.userSid) ||
                       std::ranges::any_of(peer.groups, [](const TokenGroup& g) { return isServiceSid(g.sid); });
  if (service && !(admin && peer.elevated && holds(peer, kInteractiveGroup))) return false;
  return admin || holds(peer, peer.controlGroupSid);
}

std::string GroupSids::Get(const std::string& name) {
  if (name.empty()) return "";
  std::lock_guard g(mu_);
  const TimePoint now = clock_.Monotonic();
  auto it = known_.find(name);
  if (it != known_.end() && (!it->second.sid.empty() || now - it->second.lookedUp < kRetryAfter))
    return it->second.sid;
  // Under the lock: callers that come meanwhile wait for this answer instead
  // of asking the domain controller as well.
  Entry e{lookup_(name), now};
  known_[name] = e;
  return e.sid;
}

}  // namespace ridover::vadadodi::net
