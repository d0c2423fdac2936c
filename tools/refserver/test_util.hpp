/*
 * Gives each test its own scratch folder, plus helpers that read a whole file or replace its
 * contents in binary mode.
 */
#pragma once
// Helpers shared by the reference server's tests.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace ridover::refserver::testing {

// A fresh folder for one test, removed afterwards.
class TempDir {
 public:
  // The name joins the process id with the suite and test names, so concurrent runs and different
  // tests get separate folders; any leftover with the same name is wiped first. It must be built
  // inside a running test, because it reads that test's names.
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            ("ridover-rs-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates any existing contents and writes the bytes with no newline translation.
inline void WriteText(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace ridover::refserver::testing
