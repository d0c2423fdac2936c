/*
 * Gives each settings test a folder of its own below the temporary folder, named by process id and
 * test name, with a ".Fendro" settings folder inside it and the log written to a file there. SetUp
 * resets the logger and agent before building the folder, and TearDown resets them again before
 * removing it, so no test sees another's state.
 */
#pragma once
// The fixture of the settings tests: a settings folder of its own below a
// temporary folder, and the log going to a file the test can read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "conf/agent_context.hpp"
#include "log/log.hpp"

namespace ridover::vadadodi {

namespace fs = std::filesystem;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::ResetForTest();
    conf::ResetAgentForTest();
    // The process id and test name keep concurrent test runs and distinct tests apart; any
    // leftover folder of the same name is removed next.
    dir_ = fs::temp_directory_path() / ("ridover-settings-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    sink_ = (dir_ / "log").string();
    sinkFd_ = ::open(sink_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Both the logger's console and its output write to this descriptor, so "Error opening" lines
    // also land in the file logText reads.
    log::SetOutputForTest(sinkFd_);
    base_ = (dir_ / ".Fendro").string();
    fs::create_directory(base_);
    conf::Agent().baseConfigPath.Set(base_);
  }
  void TearDown() override {
    // The logger goes back to standard output before the descriptor is closed, so no line is
    // written to a closed descriptor.
    log::ResetForTest();
    ::close(sinkFd_);
    conf::ResetAgentForTest();
    fs::remove_all(dir_);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  std::string logText() const { return read(sink_); }
  fs::path settings() const { return fs::path(base_) / "Files.conf"; }

  fs::path dir_;
  std::string sink_;
  int sinkFd_ = -1;
  std::string base_;
};

}  // namespace ridover::vadadodi
