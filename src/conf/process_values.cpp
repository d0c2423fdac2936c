/*
 * Defines the three shared process values, starting the settings folder at kSettingsFolder, and a
 * reset back to those start values.
 */
#include "conf/process_values.hpp"

namespace ridover::conf {

Shared<std::string> baseConfigPath{std::string(kSettingsFolder)};
Shared<std::string> configPath;
Shared<std::string> ConfigHash;

void ResetProcessValuesForTest() {
  baseConfigPath.Set(kSettingsFolder);
  configPath.Set({});
  ConfigHash.Set({});
}

}  // namespace ridover::conf
