// The status, browsing and service routes.
#include "base/format.hpp"
#include "conf/agent_context.hpp"
#include "deamons/vadadodi/routes.hpp"
#include "deamons/vadadodi/settings.hpp"
#include "log/diagnostics.hpp"
#include "log/log.hpp"
#include "utils/fs/fs.hpp"
#include "utils/fs/names.hpp"

namespace ridover::vadadodi::routes {

namespace {

using nlohmann::ordered_json;

// Listing codes of a folder entry.
enum FileStatus : int {
  kStatusOK = 0,       // a file, or a folder with at least one entry
  kStatusEmpty = 1,    // a folder without entries
  kStatusReparse = 2,  // a link (a reparse point): not looked into
  kStatusDenied = 3,   // a folder whose listing is refused
  kStatusFailed = 4,   // a folder whose listing fails otherwise, or a path that cannot be examined
};

ordered_json fileInfo(const std::string& name, bool isDir, int64_t size, int status) {
  return ordered_json{{"Name", name}, {"IsDir", isDir}, {"Size", size}, {"Status", status}};
}

int listingFailure(const Error& err) { return fs::IsPermission(err) ? kStatusDenied : kStatusFailed; }

// "/status" is polled by the user interface, so its answer is written out
// directly instead of through a JSON tree. Texts that need any escaping go
// through the library's own writer, so the bytes are the same either way.
void appendString(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      out += ordered_json(std::string(text)).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
      return;
    }
  }
  out += '"';
  out += text;
  out += '"';
}

}  // namespace

Answer status(CRestServer& s, const Fields&) {
  auto settings = currentFilesConfig();
  std::string repos = "[";
  std::string uploads = "[";
  for (const ConfigRepository& repo : settings->getRepositories()) {
    std::string state = repo.Status;
    std::string netState;
    uint64_t speed = 0;
    if (repos.size() > 1) {
      repos += ',';
      uploads += ',';
    }
    uploads += '[';
    if (auto client = s.client(repo.Id)) {
      state = client->GetStatus();
      std::tie(netState, speed) = client->GetNetStatus();
      bool first = true;
      for (const auto& u : client->GetUploads()) {
        uploads += first ? "{\"path\":" : ",{\"path\":";
        first = false;
        appendString(uploads, u.Path);
        uploads += ",\"uploaded\":" + std::to_string(u.Uploaded) + ",\"size\":" + std::to_string(u.Size) + "}";
      }
    }
    uploads += ']';
    appendString(repos, repo.Id + ';' + repo.Name + ';' + repo.Path + ';' + state + ';' + netState + ';' +
                            std::to_string(speed));
  }
  std::string body = "{\"user\":";
  appendString(body, settings->getUsername());
  body += ",\"service_status\":";
  appendString(body, s.storedServiceStatus());
  body += ",\"repos\":" + repos + "],\"uploads\":" + uploads + "]}";
  return Answer{200, std::move(body)};
}

Answer lastMods(CRestServer& s, const Fields& f) {
  auto client = s.client(f.Get("id"));
  if (!client) return Answer::Error(404, "Repository is not running");
  ordered_json mods = ordered_json::array();
  for (const auto& m : client->GetLastMods()) {
    mods.push_back(ordered_json{{"path", m.Path}, {"size", m.Size}, {"date", m.Date}});
  }
  return Answer::JSON(200, ordered_json{{"mods", std::move(mods)}});
}

Answer logs(CRestServer&, const Fields&) {
  log::StackTrace();
  log::MemTrace();
  auto lines = log::GetCache();
  if (!lines) return Answer::Empty(204);
  return Answer::JSON(200, ordered_json{{"logs", *lines}});
}

Answer writeLogs(CRestServer&, const Fields& f) {
  std::string msg = f.Get("msg");
  if (msg.size() > kMaxInterfaceMessage) {
    // Cut on a character boundary: the line stays text.
    size_t cut = kMaxInterfaceMessage;
    while (cut > 0 && (static_cast<unsigned char>(msg[cut]) & 0xC0) == 0x80) --cut;
    msg.resize(cut);
    msg += " [truncated]";
  }
  log::Technical("INTERFACE: %s", msg);
  return Answer::JSON(200, ordered_json::object());
}

Answer files(CRestServer& s, const Fields& f) {
  if (f.Get("path").empty()) return Answer::Error(400, "Empty path");
  const std::string path = DecodeAgain(f.Get("path"));
  if (!ValidUTF8(path)) return Answer::Error(400, kInvalidUTF8);
  const std::string name(fs::LastElement(path));
  fs::FileSystem& files = *s.options().files;
  ordered_json children = ordered_json::array();

  auto st = files.Stat(path);
  if (!st) {
    return Answer::JSON(200, ordered_json{{"file", fileInfo(name, false, 0, kStatusFailed)},
                                          {"children", std::move(children)},
                                          {"error", st.error().Message()}});
  }
  auto entries = files.ReadDir(path);
  if (!entries) {
    return Answer::JSON(200, ordered_json{{"file", fileInfo(name, st->IsDir(), st->Size, listingFailure(entries.error()))},
                                          {"children", std::move(children)},
                                          {"error", entries.error().Message()}});
  }
  for (const fs::FileStat& e : *entries) {
    int code = kStatusOK;
    if (e.IsSymlink()) {
      code = kStatusReparse;
    } else if (e.IsDir()) {
      auto inner = files.ReadDir(fs::CleanRepositoryPath(path + "/" + e.Name));
      code = !inner ? listingFailure(inner.error()) : inner->empty() ? kStatusEmpty : kStatusOK;
    }
    children.push_back(fileInfo(e.Name, e.IsDir(), e.Size, code));
  }
  const int own = entries->empty() ? kStatusEmpty : kStatusOK;
  return Answer::JSON(200, ordered_json{{"file", fileInfo(name, st->IsDir(), st->Size, own)},
                                        {"children", std::move(children)}});
}

Answer roots(CRestServer& s, const Fields&) {
  auto list = s.options().roots();
  if (!list) return Answer::JSON(500, ordered_json(""));
  return Answer::JSON(200, ordered_json{{"roots", *list}});
}

Answer serviceStop(CRestServer& s, const Fields&) {
  sendQuit(s.options().companionPort);
  s.options().clock->Sleep(kStopDelay);
  // The caller cannot count on this answer: the process ends first.
  s.options().exitProcess(0);
  return Answer::JSON(200, ordered_json::object());
}

Answer whoIs(CRestServer&, const Fields&) { return Answer::JSON(200, ordered_json{{"result", "OK"}}); }

}  // namespace ridover::vadadodi::routes
