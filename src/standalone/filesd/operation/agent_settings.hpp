#pragma once
// The installation's own settings, read once at start from
// "ridover.settings.json" in the executable's folder. Every member is
// optional; a missing file leaves every setting at its default.
//
//   {"bootstrapCertFile": "...", "bootstrapKeyFile": "...", "managementHost": "host[:port]",
//    "controlGroup": "ridover", "controlUnidentified": ""}
//
// The bootstrap files are the client certificate and key presented at a
// user's first login; a relative name is taken inside the settings folder.
// The control group's members may call the control API (beside the superuser
// and the agent's own account); an empty text admits nobody else. A caller
// whose account cannot be found is refused unless controlUnidentified is
// "admit" (for systems that do not name a socket's owner, such as Wine).
#include <string>

#include "base/error.hpp"
#include "utils/fs/filesystem.hpp"

namespace ridover::operation {

inline constexpr const char* kAgentSettingsFile = "ridover.settings.json";

// The largest installation settings file that is read.
inline constexpr size_t kMaxAgentSettingsSize = 1 << 20;

// Applies the settings in `path`. A missing file is not an error; a file that
// cannot be read (a named pipe among them, which is never waited on) or is not
// a JSON object of texts is, and then nothing is applied.
Error LoadAgentSettings(const std::string& path, fs::FileSystem& files = fs::Default());

// The user name of the settings folder's "Files.conf", for the memory
// watchdog: empty when the file cannot be read, an error when it cannot be
// decoded.
Result<std::string> ReadSettingsUserName();
// The same, read through `files`.
Result<std::string> ReadSettingsUserNameIn(fs::FileSystem& files);

}  // namespace ridover::operation
