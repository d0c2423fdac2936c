#pragma once
// Runs the installation's update script once. The script belongs to the
// installation, not to the agent: whether it starts and how it ends is not
// the agent's concern, so nothing is reported.
#include <string>
#include <vector>

namespace ridover::updater {

// The command line that runs the script, relative to the working directory
// (the executable's folder): "/bin/sh update.sh" on this platform; on Windows
// the system folder's cmd.exe with "/c .\update_win.bat".
std::vector<std::string> Command();

// Runs the script with no input and its output discarded, inheriting the
// working directory and environment, and returns when it has ended.
void RunUpdater();

// Runs `argv` (its first element the program's path, which is never looked
// up on the search path) the way RunUpdater runs
// the script, and returns when it has ended. The program starts with no signal
// blocked and the stop signal at its default action, whatever the calling
// task has blocked: a service stop must be able to end it.
void RunCommand(const std::vector<std::string>& argv);

}  // namespace ridover::updater
