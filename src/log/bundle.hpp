#pragma once
// Support bundles: the cached log lines with a fresh stack dump and heap
// profile, sent to the management service on request, on a failure and when
// memory runs high.
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ridover::log {

namespace detail {
Error SendLogsLabel(std::string_view login, std::string_view restApiAddr, std::string_view authToken,
                    std::string_view label);
void Recover(std::string_view restApiAddr, std::string_view authToken);
}  // namespace detail

// Sends one support bundle to the management service. `config` is any record
// with `RestApiAddr` and `AuthToken` members (the configuration record).
template <class Config>
Error SendLogsLabel(std::string_view login, const Config& config, std::string_view label) {
  return detail::SendLogsLabel(login, config.RestApiAddr, config.AuthToken, label);
}

// The first call closes the output and sends a "[TICKET]" bundle; later calls
// do nothing.
template <class Config>
void Recover(const Config& config) {
  detail::Recover(config.RestApiAddr, config.AuthToken);
}

// The bundle text and its JSON body, exactly as they are sent.
std::string BundleText(std::string_view login, std::string_view authToken);
std::string BundleBody(std::string_view text, std::string_view label);

// The transport for support bundles: POST of `body` to the management host's
// support route with `authToken` as the agent key. Installed by the management
// web API client; until then a bundle cannot be sent and says so.
using SupportSender =
    std::function<Error(std::string_view restApiAddr, std::string_view authToken, std::string_view body)>;
void SetSupportSender(SupportSender sender);

// The processor architecture named in bundles ("x86_64" on this build).
std::string_view Architecture();

}  // namespace ridover::log
