// The installation's settings file ("ridover.settings.json"): a file is
// applied whole or not at all.
#include <nlohmann/json.hpp>

#include "conf/agent_context.hpp"
#include "fuzz/fuzz_target.hpp"
#include "standalone/filesd/operation/agent_settings.hpp"

namespace ridover::fuzz {

std::vector<std::string> Seeds() {
  using nlohmann::ordered_json;
  return {
      ordered_json{{"bootstrapCertFile", "bootstrap.crt"},
                   {"bootstrapKeyFile", "/etc/ridover/bootstrap.key"},
                   {"managementHost", "mgmt.example:8443"}}
          .dump(),
      ordered_json{{"managementHost", "[::1]:443"}, {"other", {1, 2, nullptr}}}.dump(2),
      ordered_json::object().dump(),
  };
}

}  // namespace ridover::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ridover;
  static const std::string path = fuzz::ScratchDir() + "/" + operation::kAgentSettingsFile;
  auto& agent = conf::Agent();
  // Marks that no decoded text can hold, so that a partial apply shows.
  const std::string kUnset = std::string("\xff unset", 7);
  agent.bootstrapCertFile.Set(kUnset);
  agent.bootstrapKeyFile.Set(kUnset);
  agent.managementHost.Set(kUnset);
  fuzz::WriteScratchFile(operation::kAgentSettingsFile, fuzz::AsText(data, size));
  const Error err = operation::LoadAgentSettings(path);
  const int changed = (agent.bootstrapCertFile.Get() != kUnset) + (agent.bootstrapKeyFile.Get() != kUnset) +
                      (agent.managementHost.Get() != kUnset);
  if (err) fuzz::Check(changed == 0, "a refused file applies nothing", err.Message());
  return 0;
}
