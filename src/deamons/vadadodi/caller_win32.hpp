#pragma once
// The two halves of the caller lookup on Windows, apart so that each can be
// tested where the other is missing (Wine names no owner of a socket).
#include <cstdint>
#include <optional>
#include <string>

#include "deamons/vadadodi/connection.hpp"

namespace ridover::vadadodi::net {

// The process id that the system's TCP table gives for the peer's socket of
// `conn`: nothing when no row is the peer's, 0 when the system does not
// attribute the socket to a process.
std::optional<uint32_t> PeerOwner(const Connection& conn);

// The account of process `pid` and whether it may use the control API; an
// empty account when the process or its token cannot be opened.
Caller CallerOfProcess(uint32_t pid, const std::string& group);

}  // namespace ridover::vadadodi::net
