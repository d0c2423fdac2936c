/*
 * Runs each task on its own jthread and keeps a process-wide map from task id to its name, state
 * and start time. A task's entry is added before its thread starts, and the thread removes it once
 * the body returns. A thread-local id lets SetTaskState find the calling task's entry, and every
 * access to the map holds the one registry mutex.
 */
#include "base/task.hpp"

#include <atomic>
#include <map>
#include <mutex>

namespace ridover {
namespace {

// Never destroyed: a task may still end, and take itself off the registry,
// after a process that returns from main has run its static destructors.
std::mutex& RegistryMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::map<uint64_t, TaskInfo>& Registry() {
  static auto* r = new std::map<uint64_t, TaskInfo>;
  return *r;
}
std::atomic<uint64_t> nextId{1};
thread_local uint64_t currentTask = 0;

}  // namespace

Task::Task(std::string name, std::function<void(std::stop_token)> body) {
  const uint64_t id = nextId++;
  {
    std::lock_guard lock(RegistryMutex());
    Registry()[id] = TaskInfo{id, name, "running", std::chrono::system_clock::now()};
  }
  // The thread erases its own entry after the body, so a detached task also leaves the registry
  // when it ends.
  thread_ = std::jthread([id, body = std::move(body)](std::stop_token st) {
    currentTask = id;
    body(st);
    std::lock_guard lock(RegistryMutex());
    Registry().erase(id);
  });
}

// Stops and joins the thread this handle already held, as the destructor would, before taking over
// the other handle's thread.
Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Task::~Task() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void Task::Join() {
  if (thread_.joinable()) thread_.join();
}

void Task::Detach() {
  if (thread_.joinable()) thread_.detach();
}

std::vector<TaskInfo> RunningTasks() {
  std::lock_guard lock(RegistryMutex());
  std::vector<TaskInfo> out;
  out.reserve(Registry().size());
  for (const auto& [id, info] : Registry()) out.push_back(info);
  return out;
}

void SetTaskState(std::string state) {
  // Threads not started by a Task keep id 0 and change nothing.
  if (currentTask == 0) return;
  std::lock_guard lock(RegistryMutex());
  auto it = Registry().find(currentTask);
  if (it != Registry().end()) it->second.state = std::move(state);
}

}  // namespace ridover
