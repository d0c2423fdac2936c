#pragma once
// Named, stoppable tasks. Production never stops most of its tasks, but every
// task honours its stop token so that tests can shut a component down and the
// sanitizers see a clean exit. Every running task is listed in a process-wide
// registry, which the stack dump of the support bundle prints.
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace ridover {

class Task {
 public:
  Task() = default;
  Task(std::string name, std::function<void(std::stop_token)> body);
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept;
  ~Task();  // requests a stop and joins

  void RequestStop() { thread_.request_stop(); }
  void Join();
  bool Joinable() const { return thread_.joinable(); }
  // Lets the task run on after this handle is gone (production's "for ever").
  void Detach();
  std::stop_token StopToken() const { return thread_.get_stop_token(); }

 private:
  std::jthread thread_;
};

struct TaskInfo {
  uint64_t id = 0;
  std::string name;
  std::string state;
  std::chrono::system_clock::time_point started;
};

// A snapshot of the tasks that run now.
std::vector<TaskInfo> RunningTasks();
// Sets the calling task's state text ("waiting for ticket", ...), shown in dumps.
void SetTaskState(std::string state);

}  // namespace ridover
