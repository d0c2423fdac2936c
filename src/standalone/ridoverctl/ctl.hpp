#pragma once
// ridoverctl: the command-line client of the agent's control API. The agent's
// own executable takes any unknown argument as a stop request, so the client
// is a program of its own. Everything but the process entry lives here, so the
// commands run in-process in tests against a real control server.
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "data/greylist/greylist.hpp"

namespace ridover::ridoverctl {

inline constexpr const char* kDefaultAddress = "127.0.0.1:56001";
// The environment variable that names another address.
inline constexpr const char* kAddressVariable = "RIDOVER_ADDRESS";

// Exit codes.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// What the commands use of the world around them. The process entry fills it
// from the real process; tests give their own streams, folder and clock.
struct Context {
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  // Value of RIDOVER_ADDRESS; empty when unset.
  std::string addressFromEnvironment;
  // Relative paths on the command line are taken from here.
  std::string workingDirectory;
  // Standard input, for "--password-file -".
  std::istream* in = nullptr;
  // Whether the output is a terminal: watch redraws one line instead of
  // printing a line per change.
  bool interactive = false;
  // Pacing of watch and stop. Tests pass a function that returns at once.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Elapsed time for watch's timeout and summary.
  std::function<std::chrono::steady_clock::time_point()> now;
  // How long one request may take before the client gives up; a login dials
  // the backup server and may take a while.
  std::chrono::seconds requestTimeout{120};
};

// Runs one command line (without the program name) and gives the exit code.
int Run(const std::vector<std::string>& args, Context& ctx);

// ---- pieces of the commands, open to tests ----

// "host:port" or "[v6]:port" into its parts; nothing when malformed.
struct Address {
  std::string host;
  int port = 0;
};
std::optional<Address> ParseAddress(std::string_view text);

// URL-query escaping of one value: everything but letters, digits and "-._~"
// as "%XX".
std::string QueryEscape(std::string_view value);

// An absolute, lexically cleaned path: `path` taken from `workingDirectory`
// when it is relative.
std::string AbsolutePath(std::string_view path, std::string_view workingDirectory);

// The names of the entries of a folder; none when it cannot be listed.
using FolderLister = std::function<std::vector<std::string>(const std::string& folder)>;

// The selection that backs up exactly `paths` below the repository folder
// `root`: the root is the repository's path; a path equal to the root selects
// it whole; any other path selects its folder or file whole and the folders
// on the way to it in part. A path below one already selected adds nothing.
// With `list`, every other entry of a folder selected in part is listed as
// deselected, so that what was backed up before and is not chosen now is
// taken out. Names are in composed form, siblings in ascending byte order.
// Fails for a path outside `root`.
Result<std::unique_ptr<greylist::GreyList>> BuildSelection(std::string_view root, const std::vector<std::string>& paths,
                                                           const FolderLister& list = nullptr);

// One repository of "/status": the status line "id;name;path;state;network;speed".
struct RepoStatus {
  std::string id;
  std::string name;
  std::string path;
  std::string state;
  std::string network;
  uint64_t speed = 0;
};
// The ways a status line can be read: a name or a path holding ";" makes the
// line ambiguous, so every split of the middle into name and path is given,
// those whose path is absolute first. Empty when the line is malformed.
std::vector<RepoStatus> ParseStatusLine(std::string_view line);

// The human-readable form of a "/status" answer.
std::string StatusTable(const nlohmann::json& status);

// "1.5 MiB" and the like.
std::string HumanBytes(int64_t bytes);

}  // namespace ridover::ridoverctl
