#include "deamons/singleclient/turns.hpp"

namespace ridover::singleclient {

uint64_t NetworkTurns::getNetworkTurn() {
  std::lock_guard g(networkTurnLock_);
  return nextNetworkTurn_++;
}

uint64_t NetworkTurns::taken() const {
  std::lock_guard g(networkTurnLock_);
  return nextNetworkTurn_;
}

bool NetworkTurns::waitForTurn(uint64_t ticket, std::stop_token stop) {
  std::unique_lock lock(queueMu_);
  if (networkQueue_.wait(lock, stop, [&] { return currentNetworkTurn_ == ticket; })) return true;
  if (currentNetworkTurn_ == ticket) {
    // Served at the very moment of the stop: pass the turn on at once.
    ++currentNetworkTurn_;
    skipAbandoned();
  } else {
    abandoned_.insert(ticket);
  }
  lock.unlock();
  networkQueue_.notify_all();
  return false;
}

bool NetworkTurns::getNetworkLock(std::stop_token stop) { return waitForTurn(getNetworkTurn(), stop); }

void NetworkTurns::releaseNetworkLock() {
  {
    std::lock_guard g(queueMu_);
    ++currentNetworkTurn_;
    skipAbandoned();
  }
  // Every waiter checks its own ticket; only the one now served proceeds.
  networkQueue_.notify_all();
}

uint64_t NetworkTurns::current() const {
  std::lock_guard g(queueMu_);
  return currentNetworkTurn_;
}

void NetworkTurns::skipAbandoned() {
  for (auto it = abandoned_.find(currentNetworkTurn_); it != abandoned_.end();
       it = abandoned_.find(currentNetworkTurn_)) {
    abandoned_.erase(it);
    ++currentNetworkTurn_;
  }
}

}  // namespace ridover::singleclient
