#include "conf/agent_context.hpp"

namespace ridover::conf {

void AgentContext::Reset() {
  baseConfigPath.Set(kSettingsFolder);
  configPath.Set({});
  ConfigHash.Set({});
  bootstrapCertFile.Set(kDefaultBootstrapCertFile);
  bootstrapKeyFile.Set(kDefaultBootstrapKeyFile);
  managementHost.Set(kDefaultManagementHost);
  controlGroup.Set(kDefaultControlGroup);
  controlUnidentified.Set({});
  settings.Set(nullptr);
}

AgentContext& Agent() {
  // Never destroyed: tasks may still read it while the process ends.
  static AgentContext* context = new AgentContext();
  return *context;
}

void ResetAgentForTest() { Agent().Reset(); }

}  // namespace ridover::conf
