// The ridoverctl executable: the process's streams, environment and working
// folder handed to the commands.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "standalone/ridoverctl/ctl.hpp"

// Hands the real streams, the address variable and the current folder to Run and returns its exit
// code.
int main(int argc, char** argv) {
  namespace ctl = ridover::ridoverctl;
  ctl::Context ctx;
  ctx.out = &std::cout;
  ctx.err = &std::cerr;
  ctx.in = &std::cin;
  // An unset variable leaves the environment address empty.
  if (const char* a = std::getenv(ctl::kAddressVariable)) ctx.addressFromEnvironment = a;
  std::error_code ec;
  // On failure the error is ignored and the working folder is empty.
  ctx.workingDirectory = std::filesystem::current_path(ec).string();
  // Interactive only when standard output is a terminal.
  ctx.interactive = ::isatty(STDOUT_FILENO) == 1;
  const int code = ctl::Run(std::vector<std::string>(argv + 1, argv + argc), ctx);
  std::cout.flush();
  return code;
}
