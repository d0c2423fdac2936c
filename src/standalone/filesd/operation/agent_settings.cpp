/*
 * Reads the installation settings file into the shared agent context, and reads the user name from
 * the settings folder's configuration file for the memory watchdog. LoadAgentSettings checks every
 * known member before it sets any, so a refused file leaves the context as it was.
 */
#include "standalone/filesd/operation/agent_settings.hpp"

#include "base/format.hpp"
#include "conf/bounded_json.hpp"
#include "conf/agent_context.hpp"
#include "deamons/vadadodi/settings.hpp"
#include "utils/filesutils/bootstrap.hpp"
#include "utils/filesutils/webapi.hpp"

namespace ridover::operation {
Error LoadAgentSettings(const std::string& path, fs::FileSystem& files) {
  auto text = files.ReadFile(path, kMaxAgentSettingsSize);
  if (!text) {
    // A missing file leaves all settings at their defaults; any other read failure, a named pipe
    // among them, is returned to the caller.
    if (fs::IsNotExist(text.error())) return {};
    return text.error();
  }
  auto doc = conf::ParseJSON(*text);
  if (!doc) return NewError("%s: %v", path, doc.error());
  if (!doc->is_object()) return NewError("%s: not a JSON object", path);
  struct Member {
    const char* key;
    conf::Shared<std::string>* value;
  } members[] = {{"bootstrapCertFile", &conf::Agent().bootstrapCertFile},
                 {"bootstrapKeyFile", &conf::Agent().bootstrapKeyFile},
                 {"managementHost", &conf::Agent().managementHost},
                 {"controlGroup", &conf::Agent().controlGroup},
                 {"controlUnidentified", &conf::Agent().controlUnidentified}};
  // This first pass only checks types. Setting values in the same loop would leave earlier members
  // applied when a later one is not a string: {"bootstrapCertFile":"c.pem","managementHost":443}
  // must change nothing.
  for (const auto& m : members) {
    auto it = doc->find(m.key);
    if (it != doc->end() && !it->is_string()) return NewError("%s: %s is not a text", path, m.key);
  }
  for (const auto& m : members) {
    auto it = doc->find(m.key);
    if (it != doc->end()) m.value->Set(it->get<std::string>());
  }
  return {};
}

Result<std::string> ReadSettingsUserName() { return ReadSettingsUserNameIn(fs::Default()); }

Result<std::string> ReadSettingsUserNameIn(fs::FileSystem& files) {
  auto text = files.ReadFile(conf::Agent().baseConfigPath.Get() + "/" + conf::kConfigFileName, vadadodi::kMaxSettingsSize);
  // Any read failure, missing file or not, gives an empty name rather than an error; only contents
  // that do not decode fail.
  if (!text) return std::string();
  vadadodi::FilesConfig settings;
  if (Error err = vadadodi::decodeFilesConfig(*text, settings)) return Fail(err);
  return settings.Username;
}

}  // namespace ridover::operation
