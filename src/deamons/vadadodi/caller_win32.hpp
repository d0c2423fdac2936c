#pragma once
// The two halves of the caller lookup on Windows, apart so that each can be
// tested where the other is missing (Wine names no owner of a socket).
#include <cstdint>
#include <optional>
#include <string>

#include "deamons/vadadodi/connection.hpp"

namespace ridover::vadadodi::net {

// The row of the peer's socket in the system's TCP table.
struct PeerSocket {
  // 0 when the system does not attribute the socket to a process.
  uint32_t pid = 0;
  bool established = false;
  // When the socket was made, in FILETIME ticks; 0 when the system does not
  // tell.
  uint64_t created = 0;
};

// The row that the system's TCP table holds for the peer's socket of `conn`:
// nothing when no row is the peer's.
std::optional<PeerSocket> PeerSocketOf(const Connection& conn);

// The process id of that row: nothing when no row is the peer's, 0 when the
// system does not attribute the socket to a process.
std::optional<uint32_t> PeerOwner(const Connection& conn);

// The account of the process that owns `peer` and whether it may use the
// control API (CallerAllowed); an empty account when the process or its token
// cannot be opened, or when the system did not tell when the socket was made.
Caller CallerOfProcess(const PeerSocket& peer, const std::string& group);

}  // namespace ridover::vadadodi::net
