#pragma once
// Faults the operator can plant in the reference server so that tests see the
// agent cope with a server that drops connections, refuses requests or is
// slow. Each fault lasts for a number of requests (or until cleared).
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "protocol/messages.hpp"

namespace ridover::refserver {

class FaultPlan {
 public:
  // What the server does with one received request.
  struct Decision {
    bool drop = false;                                 // close the connection, answer nothing
    std::optional<protocol::ResponseType> answer;      // answer only this type, do nothing else
    std::chrono::milliseconds stall{0};                // wait this long before handling
    int64_t emptyFrames = 0;                           // zero-length frames written before the reply
    bool garbageLength = false;                        // a length prefix no agent accepts, then close
  };

  // The `frames`-th request frame from now (counted over all connections)
  // gets no answer and its connection is closed. 0 turns the fault off.
  void DropAfterFrames(int64_t frames);
  // The `frames`-th request frame from now is answered with a length prefix
  // above any message the agent accepts, and the connection is closed. 0
  // turns the fault off.
  void GarbageLengthAfterFrames(int64_t frames);
  // The next `times` requests of `request` get no answer and their
  // connections are closed (times < 0: until cleared).
  void Drop(protocol::RequestType request, int64_t times = 1);
  // Answers the next `times` requests of `request` with just `response`
  // (times < 0: until cleared).
  void Override(protocol::RequestType request, protocol::ResponseType response, int64_t times = -1);
  // Waits `delay` before handling the next `times` requests of `request`
  // (every type when absent; times < 0: until cleared).
  void Stall(std::optional<protocol::RequestType> request, std::chrono::milliseconds delay, int64_t times = -1);
  // Writes `count` zero-length (keep-alive) frames before the reply to the
  // next `times` requests of `request` (every type when absent).
  void EmptyFrames(std::optional<protocol::RequestType> request, int64_t count, int64_t times = -1);
  void Clear();

  // Consumes the faults that apply to one request of type `t`.
  Decision OnRequest(protocol::RequestType t);

  // {"dropAfterFrames": N, "garbageLengthAfterFrames": N,
  //  "drop": [{"request": "SEND_FILE", "times": 1}],
  //  "override": [{"request": "SEND_BLOCK", "response": "SERVER_ERROR", "times": 1}],
  //  "stall": [{"request": "KEEP_ALIVE", "ms": 2000, "times": 1}],
  //  "emptyFrames": [{"request": "KEEP_ALIVE", "count": 3, "times": 1}]}
  // Enum values by name or number; "request" may be left out of a stall or
  // of emptyFrames.
  Error Apply(const nlohmann::json& j);
  nlohmann::json ToJSON() const;

 private:
  struct OverrideEntry {
    protocol::ResponseType response;
    int64_t remaining;
  };
  struct StallEntry {
    std::chrono::milliseconds delay;
    int64_t remaining;
  };
  mutable std::mutex mu_;
  int64_t dropCountdown_ = 0;
  int64_t garbageCountdown_ = 0;
  struct DropEntry {
    int64_t remaining;
  };
  std::map<int, DropEntry> drops_;
  std::map<int, OverrideEntry> overrides_;
  std::map<int, StallEntry> stalls_;  // key -1: every type
  struct EmptyEntry {
    int64_t count;
    int64_t remaining;
  };
  std::map<int, EmptyEntry> empties_;  // key -1: every type
};

}  // namespace ridover::refserver
