/*
 * Maps each network state to its display text; FormatValue copies that text into an owned string.
 */
#include "deamons/singleclient/state.hpp"

namespace ridover::singleclient {

std::string_view DisplayString(NetworkState s) {
  switch (s) {
    case NetworkState::Connected:
      return "Connected";
    case NetworkState::Reconnecting:
      return "Reconnecting";
    case NetworkState::Disconnected:
      return "Disconnected";
  }
  // Values outside the enum, such as 0 or 4, fall through to here.
  return "Error";
}

std::string FormatValue(NetworkState s) { return std::string(DisplayString(s)); }

}  // namespace ridover::singleclient
