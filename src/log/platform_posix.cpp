/*
 * Supplies the logger's platform calls on POSIX: descriptors wrapped as outputs, file size and
 * removal through stat and unlink, local time, and diagnostics from glibc's backtrace and
 * malloc_info. An output closes and syncs only a descriptor it was created to own, which
 * OpenAppend alone sets.
 */
#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/format.hpp"
#include "log/platform.hpp"

namespace ridover::log::platform {
namespace {

class FdOutput final : public Output {
 public:
  FdOutput(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdOutput() override {
    if (owned_) ::close(fd_);
  }
  void Write(std::string_view text) override {
    // write may take fewer bytes than asked, so the rest is retried; an interrupted call is
    // repeated, while any other error or a zero-byte write drops the rest silently.
    while (!text.empty()) {
      ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text.remove_prefix(static_cast<size_t>(n));
    }
  }
  void Sync() override {
    // Standard output and test descriptors are never synced.
    if (owned_) ::fsync(fd_);
  }

 private:
  int fd_;
  bool owned_;
};

}  // namespace

std::unique_ptr<Output> StandardOutput() { return std::make_unique<FdOutput>(STDOUT_FILENO, false); }

std::unique_ptr<Output> DescriptorOutput(int fd) { return std::make_unique<FdOutput>(fd, false); }

Result<std::unique_ptr<Output>> OpenAppend(const std::string& filename) {
  // O_APPEND puts every write at the end even when others grow the file; 0600 applies only when
  // the file is created; O_CLOEXEC keeps the descriptor out of child processes.
  int fd = ::open(filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(NewError("open %s: %v", filename, SystemError(errno)));
  return std::make_unique<FdOutput>(fd, true);
}

std::optional<int64_t> FileSize(const std::string& filename) {
  struct stat st {};
  if (::stat(filename.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

void RemoveFile(const std::string& filename) { ::unlink(filename.c_str()); }

std::tm LocalCalendarTime(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

std::string CurrentBacktrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  std::string text;
  // backtrace_symbols returns one allocated block for all names, freed once; if it fails the text
  // stays empty.
  if (char** symbols = ::backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) {
      text += symbols[i];
      text += '\n';
    }
    std::free(symbols);
  }
  return text;
}

std::string HeapProfile() {
  char* buf = nullptr;
  size_t size = 0;
  std::string text;
  if (FILE* f = ::open_memstream(&buf, &size)) {
    ::malloc_info(0, f);
    std::fclose(f);
    text.assign(buf, size);
  }
  // Needed after fclose even when open_memstream failed, since buf then stays null.
  std::free(buf);
  return text;
}

std::string MachineName() {
  struct utsname u {};
  return ::uname(&u) == 0 ? std::string(u.machine) : std::string("unknown");
}

}  // namespace ridover::log::platform
