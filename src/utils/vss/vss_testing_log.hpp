#pragma once
// Log capture for the snapshot tests: the messages of the lines written while
// a LogCapture lives, without level, time and source.
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace ridover::vss {

class LogCapture {
 public:
  LogCapture() {
    log::ResetForTest();
    log::SetOutputForTest([this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~LogCapture() { log::ResetForTest(); }

  void Clear() { lines_.clear(); }

  // "level;message" of every line, the line break removed.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const std::string& l : lines_) {
      size_t at = 0;
      for (int i = 0; i < 4 && at != std::string::npos; ++i) at = l.find(';', at + (i ? 1 : 0));
      std::string msg = at == std::string::npos ? l : l.substr(at + 1);
      if (!msg.empty() && msg.back() == '\n') msg.pop_back();
      out.push_back(l.substr(0, 1) + ";" + msg);
    }
    return out;
  }

 private:
  std::vector<std::string> lines_;
};

}  // namespace ridover::vss
