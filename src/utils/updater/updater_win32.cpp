// Stub until the Windows platform layer lands: the update script is not run.
#include "utils/updater/updater.hpp"

namespace ridover::updater {

std::vector<std::string> Command() { return {"cmd.exe", "/c", "update_win.bat"}; }

void RunUpdater() { RunCommand(Command()); }

void RunCommand(const std::vector<std::string>&) {}

}  // namespace ridover::updater
