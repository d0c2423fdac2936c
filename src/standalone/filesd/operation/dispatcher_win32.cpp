// Stub until the Windows platform layer lands: service mode fails at once,
// as it does when the process was not started by the service manager.
#include "standalone/filesd/operation/service.hpp"

namespace ridover::operation {
namespace {

class UnsupportedDispatcher final : public ServiceDispatcher {
 public:
  Error Run(const std::string&, myservice&) override {
    return Error::New("service dispatcher: not supported on Windows yet");
  }
};

}  // namespace

std::unique_ptr<ServiceDispatcher> PlatformDispatcher() { return std::make_unique<UnsupportedDispatcher>(); }

}  // namespace ridover::operation
