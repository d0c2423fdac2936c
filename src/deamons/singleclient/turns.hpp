#pragma once
// The ticket queue in front of a client's one connection: requests use the
// connection strictly in the order their tickets were taken, whatever the
// scheduler does.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <stop_token>

namespace ridover::singleclient {

class NetworkTurns {
 public:
  // Takes the next ticket.
  uint64_t getNetworkTurn();
  // Waits until `ticket` is served. False when `stop` fired first; the ticket
  // is then given up, so the tickets behind it are not held up for ever.
  bool waitForTurn(uint64_t ticket, std::stop_token stop = {});
  // Takes a ticket and waits for it. False when stopped while waiting.
  bool getNetworkLock(std::stop_token stop = {});
  // Passes the turn on to the next ticket. Call once per served ticket.
  void releaseNetworkLock();

  // The ticket now served.
  uint64_t current() const;
  // How many tickets have been taken so far.
  uint64_t taken() const;

  // Holds one turn for its lifetime, so a turn is passed on exactly once on
  // every way out, exceptions and stops included.
  class Turn {
   public:
    explicit Turn(NetworkTurns& turns, std::stop_token stop = {}) : turns_(turns), held_(turns.getNetworkLock(stop)) {}
    ~Turn() {
      if (held_) turns_.releaseNetworkLock();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    // False when the wait was stopped; the connection must not be used then.
    bool held() const { return held_; }

   private:
    NetworkTurns& turns_;
    bool held_;
  };

 private:
  // Moves past tickets whose holders gave up. Caller holds queueMu_.
  void skipAbandoned();

  mutable std::mutex networkTurnLock_;
  uint64_t nextNetworkTurn_ = 0;

  mutable std::mutex queueMu_;
  std::condition_variable_any networkQueue_;
  uint64_t currentNetworkTurn_ = 0;
  std::set<uint64_t> abandoned_;
};

}  // namespace ridover::singleclient
