/*
 * A fixed-capacity FIFO shared between threads. One mutex guards the deque, and one condition
 * variable serves waiters on both sides, so every push and pop notifies all waiters and each
 * rechecks its own condition. Push and Pop wait and honour a stop token; TryPush and TryPop never
 * wait.
 */
#pragma once
// A bounded queue between tasks: Push blocks while it is full, Pop while it is
// empty; both give up when their stop token fires.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace ridover {

template <class T>
class Channel {
 public:
  // A capacity of zero is raised to one, so Push can always succeed once an item is popped.
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  bool Push(T value, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    // The wait returns false only when stop fires while the channel is still full; the value is
    // then not queued.
    if (!cv_.wait(lock, stop, [&] { return items_.size() < capacity_; })) return false;
    items_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }

  bool TryPush(T value) {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }

  std::optional<T> Pop(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return !items_.empty(); })) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return v;
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return v;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
};

}  // namespace ridover
