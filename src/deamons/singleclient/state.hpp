#pragma once
// A client's status text and its connection state.
#include <cstdint>
#include <string>
#include <string_view>

namespace ridover::singleclient {

// A status text. The agent settings may store any text for a repository (an
// empty one included); such a value is none of the known states in every test.
using State = std::string;

inline constexpr std::string_view kIdle = "Idle";
inline constexpr std::string_view kWorking = "Working";
inline constexpr std::string_view kPaused = "Paused";
inline constexpr std::string_view kConfigChanged = "ConfigChanged";
inline constexpr std::string_view kGreyListChanged = "GreyListChanged";

// Walks and uploads stop at their next check in these states.
inline bool StopsWork(std::string_view s) { return s == kPaused || s == kConfigChanged || s == kGreyListChanged; }

enum class NetworkState : int32_t {
  Connected = 1,
  Reconnecting = 2,
  Disconnected = 3,
};

// "Connected", "Reconnecting", "Disconnected", "Error" for any other value.
std::string_view DisplayString(NetworkState s);
std::string FormatValue(NetworkState s);

}  // namespace ridover::singleclient
