/*
 * Builds and sends support bundles: the cached log text framed by login, token and architecture,
 * with a stack dump and heap profile logged into the cache just before. A process-wide state under
 * a mutex holds the installed sender and whether Recover already ran. The logger's test reset
 * clears both through a registered hook.
 */
#include "log/bundle.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "log/diagnostics.hpp"
#include "log/log.hpp"
#include "log/platform.hpp"

namespace ridover::log {
namespace {

struct BundleState {
  std::mutex mu;
  bool recovered = false;
  SupportSender sender;
};

BundleState& B() {
  static BundleState b;
  return b;
}

void ResetBundle() {
  std::lock_guard lock(B().mu);
  B().recovered = false;
  B().sender = nullptr;
}

// Registering during static initialization makes log::ResetForTest clear the sender and the
// recovered flag as well.
[[maybe_unused]] const bool resetRegistered = (detail::RegisterReset(&ResetBundle), true);

}  // namespace

namespace detail {

Error SendLogsLabel(std::string_view login, std::string_view restApiAddr, std::string_view authToken,
                    std::string_view label) {
  // The traces are logged first so they land in the cache that BundleText reads next; with the
  // cache off, the bundle is only "NO LOGS".
  StackTrace();
  MemTrace();
  std::string body = BundleBody(BundleText(login, authToken), label);
  SupportSender sender;
  {
    std::lock_guard lock(B().mu);
    // The sender is copied out under the lock and called without it, so a slow send does not hold
    // up SetSupportSender or Recover.
    sender = B().sender;
  }
  if (!sender) return Error::New("Cannot send logs: the management service is not configured");
  return sender(restApiAddr, authToken, body);
}

void Recover(std::string_view restApiAddr, std::string_view authToken) {
  {
    std::lock_guard lock(B().mu);
    // The flag is set under the lock before anything else, so of repeated or concurrent calls only
    // the first closes the output and sends.
    if (B().recovered) return;
    B().recovered = true;
  }
  // After Close, the send's own log lines can still reach the cache but are no longer written out.
  Close();
  (void)SendLogsLabel("PANIC", restApiAddr, authToken, "[TICKET]");
}

}  // namespace detail

std::string BundleText(std::string_view login, std::string_view authToken) {
  // A copy taken under the logger's lock: the bundle sees one consistent cache.
  const auto cache = GetCache();
  if (!cache) return "NO LOGS";
  std::string text = "USERNAME: ";
  text += login;
  text += "\nAUTHTOKEN: ";
  text += authToken;
  text += "\nOS: (";
  text += Architecture();
  text += ")\n";
  for (const auto& line : *cache) {
    text += line;
    text += "\n";
  }
  return text;
}

std::string BundleBody(std::string_view text, std::string_view label) {
  nlohmann::ordered_json j;
  j["msg"] = std::string(text);
  j["label"] = std::string(label);
  // Invalid UTF-8 in log lines is replaced instead of throwing; ordered_json keeps "msg" before
  // "label".
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void SetSupportSender(SupportSender sender) {
  std::lock_guard lock(B().mu);
  B().sender = std::move(sender);
}

std::string_view Architecture() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__i386__) || defined(_M_IX86)
  return "x86";
#else
  // The machine name is looked up once and kept for later calls.
  static const std::string machine = platform::MachineName();
  return machine;
#endif
}

}  // namespace ridover::log
