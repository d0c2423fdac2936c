// The commands of ridoverctl and their HTTP exchanges with the control API.
#include "standalone/ridoverctl/ctl.hpp"

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <variant>

#include "base/format.hpp"
#include "utils/fs/filesystem.hpp"

namespace ridover::ridoverctl {

using nlohmann::json;

namespace {

// ---------------------------------------------------------------------------
// Command lines

// A command-line mistake: exit code 2 and the text on standard error.
struct UsageError {
  // Printed after the "ridoverctl: " prefix, followed by a hint that points to the help.
  std::string message;
};

struct Option {
  const char* name;  // without the leading "--"
  // True when the option needs a value, given after "=" or as the next argument; false for a flag,
  // which may not take one.
  bool takesValue;
};

struct Parsed {
  // When an option is repeated, the last value wins.
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  // Kept in order; also holds a lone "-" and every argument after "--".
  std::vector<std::string> positional;
  // Set by "--help" or "-h" anywhere before "--"; Run checks it before the argument counts.
  bool help = false;
};

// Options may stand anywhere among the other arguments, as "--name value" or
// "--name=value"; "--" ends them.
std::variant<Parsed, UsageError> parseArguments(const std::vector<std::string>& args,
                                                const std::vector<Option>& options) {
  Parsed p;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" or any word not starting with "-" is positional; after "--" every word is.
    if (optionsEnded || a.size() < 2 || a[0] != '-') {
      p.positional.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnded = true;
      continue;
    }
    if (a == "--help" || a == "-h") {
      p.help = true;
      continue;
    }
    // Short options other than -h are refused, so "-x" is a usage error.
    if (!a.starts_with("--")) return UsageError{Format("unknown option %s", a)};
    std::string name = a.substr(2);
    std::optional<std::string> inlineValue;
    // Split at the first "=": "--name=a=b" gives the name "name" and the value "a=b".
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      inlineValue = name.substr(eq + 1);
      name.resize(eq);
    }
    const auto known = std::find_if(options.begin(), options.end(), [&](const Option& o) { return name == o.name; });
    if (known == options.end()) return UsageError{Format("unknown option --%s", name)};
    if (!known->takesValue) {
      if (inlineValue) return UsageError{Format("option --%s takes no value", name)};
      p.flags.insert(name);
      continue;
    }
    if (!inlineValue) {
      if (i + 1 >= args.size()) return UsageError{Format("option --%s needs a value", name)};
      // The next argument is taken as the value even when it starts with "-", so "--password -x"
      // sets the password to "-x".
      inlineValue = args[++i];
    }
    p.values[name] = *inlineValue;
  }
  return p;
}

std::optional<int64_t> parseInteger(std::string_view s, int64_t min, int64_t max) {
  // At most 18 digits, so v*10 plus one digit stays inside int64. Signs and spaces give nothing,
  // and leading zeros pass: "0080" is 80.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  // Both bounds are inclusive.
  if (v < min || v > max) return std::nullopt;
  return v;
}

// ---------------------------------------------------------------------------
// Talking to the agent

struct Reply {
  // Any HTTP status lands here; transport failures never become a Reply.
  int status = 0;
  std::string body;
};

class Api {
 public:
  // http_ is built from address_, which works because address_ is declared, and so initialized,
  // first. Connects wait up to 5 s; reads and writes use the context's request timeout.
  Api(Address address, const Context& ctx) : address_(std::move(address)), http_(address_.host, address_.port) {
    http_.set_connection_timeout(std::chrono::seconds(5));
    http_.set_read_timeout(ctx.requestTimeout);
    http_.set_write_timeout(ctx.requestTimeout);
  }

  Result<Reply> Get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& params = {}) {
    // Parameters become the query string: {{"id", "a b"}} gives "?id=a%20b".
    return exchange(http_.Get(path + query(params, true)));
  }

  // Fields go as a URL-encoded form: the control API reads POST inputs from
  // the body only.
  Result<Reply> Post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    // Same encoding as the query string, but without the leading "?".
    return exchange(http_.Post(path, query(fields, false), "application/x-www-form-urlencoded"));
  }

  // A JSON answer of status 200, or the API's error text.
  Result<json> GetJSON(const std::string& path, const std::vector<std::pair<std::string, std::string>>& params = {}) {
    auto r = Get(path, params);
    if (!r) return Fail(r.error());
    return expectJSON(*r);
  }
  Result<json> PostJSON(const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    auto r = Post(path, fields);
    if (!r) return Fail(r.error());
    return expectJSON(*r);
  }

  const Address& address() const { return address_; }

  // The checks run in order. A status of 200 with parseable JSON returns the body. Otherwise a
  // string "error" member of the body wins. After that come a 200 that is not JSON, a failing
  // empty body reported with its status, and finally the status with the first 200 characters of
  // the body.
  static Result<json> expectJSON(const Reply& r) {
    json body = json::parse(r.body, nullptr, false);
    if (r.status == 200 && !body.is_discarded()) return body;
    if (body.is_object() && body.contains("error") && body["error"].is_string()) {
      return Fail(Error::New(body["error"].get<std::string>()));
    }
    if (r.status == 200) return Fail(Error::New("the agent's answer is not JSON"));
    if (r.body.empty()) return Fail(NewError("the agent failed the request (status %d)", r.status));
    return Fail(NewError("the agent answered status %d: %s", r.status, r.body.substr(0, 200)));
  }

 private:
  static std::string query(const std::vector<std::pair<std::string, std::string>>& params, bool withMark) {
    std::string out;
    for (const auto& [k, v] : params) {
      // The first pair gets "?" (or nothing for a form body), every later pair "&".
      out += out.empty() ? (withMark ? "?" : "") : "&";
      out += QueryEscape(k) + "=" + QueryEscape(v);
    }
    return out;
  }

  // Only a transport failure is an error here, reported with host, port and the library's error
  // name; HTTP statuses are left to the callers.
  Result<Reply> exchange(const httplib::Result& r) {
    if (!r) {
      return Fail(NewError("cannot reach the agent at %s:%d (%s)", address_.host, address_.port,
                           httplib::to_string(r.error())));
    }
    return Reply{r->status, r->body};
  }

  Address address_;
  httplib::Client http_;
};

// ---------------------------------------------------------------------------
// Commands

struct Command;

// One run of a command: the context, the connection, the parsed arguments it owns and its table
// entry.
struct Invocation {
  Context& ctx;
  Api& api;
  Parsed args;
  const Command& command;
  std::ostream& out() { return *ctx.out; }
  std::ostream& err() { return *ctx.err; }
};

using Handler = int (*)(Invocation&);

struct Command {
  const char* name;
  const char* synopsis;  // after "ridoverctl [--address HOST:PORT] NAME"
  const char* summary;
  const char* details;   // options and notes, may be empty
  std::vector<Option> options;
  // Run checks these bounds before calling the handler, so a handler with a minimum of 1 can read
  // positional[0] directly.
  size_t minArgs;
  size_t maxArgs;  // SIZE_MAX: any number
  Handler run;
};

// Exit code 1, with the message on standard error.
int fail(Invocation& in, const Error& err) {
  in.err() << "ridoverctl: " << err.Message() << "\n";
  return kExitFailure;
}

// Exit code 2; the hint names the command's own help when a command is given.
int usage(Context& ctx, const std::string& message, const char* command = nullptr) {
  *ctx.err << "ridoverctl: " << message << "\n";
  *ctx.err << (command ? Format("Try 'ridoverctl %s --help'.\n", command) : std::string("Try 'ridoverctl --help'.\n"));
  return kExitUsage;
}

// The repositories of "/status", each with its uploads in progress.
struct StatusView {
  json raw;
  std::vector<RepoStatus> repos;
  // Paired by index with repos; an empty array when the agent sent none for that repository.
  std::vector<json> uploads;
};

Result<StatusView> fetchStatus(Api& api) {
  auto status = api.GetJSON("/status");
  if (!status) return Fail(status.error());
  StatusView v;
  v.raw = *status;
  const json& repos = (*status)["repos"];
  const json& uploads = (*status)["uploads"];
  // Entries that are not strings, or whose line cannot be parsed, are skipped together with their
  // uploads, so repos[k] and uploads[k] still match.
  if (!repos.is_array()) return Fail(Error::New("the agent's status has no repository list"));
  for (size_t i = 0; i < repos.size(); ++i) {
    if (!repos[i].is_string()) continue;
    auto ways = ParseStatusLine(repos[i].get<std::string>());
    if (ways.empty()) continue;
    // The first reading of the line, which is one with an absolute path whenever any reading has
    // one.
    v.repos.push_back(ways.front());
    v.uploads.push_back(uploads.is_array() && i < uploads.size() && uploads[i].is_array() ? uploads[i]
                                                                                       : json::array());
  }
  return v;
}

// The repository a command names, or the only one there is.
Result<std::string> repositoryId(Invocation& in, size_t index = 0) {
  // An id that is given is used as is, without asking the agent.
  if (in.args.positional.size() > index) return in.args.positional[index];
  auto status = fetchStatus(in.api);
  if (!status) return Fail(status.error());
  if (status->repos.size() == 1) return status->repos.front().id;
  if (status->repos.empty()) return Fail(Error::New("the agent has no repository; add one first"));
  std::string ids;
  for (const auto& r : status->repos) ids += " " + r.id;
  return Fail(NewError("the agent has several repositories, name one:%s", ids));
}

int cmdLogin(Invocation& in) {
  const auto& v = in.args.values;
  // Checked in this order, so the first missing option is the one reported.
  for (const char* required : {"user", "server", "port"}) {
    if (!v.contains(required)) return usage(in.ctx, Format("login needs --%s", required), "login");
  }
  if (v.contains("password") && v.contains("password-file")) {
    return usage(in.ctx, "give --password or --password-file, not both", "login");
  }
  // With neither password option, an empty password is sent.
  std::string password = v.contains("password") ? v.at("password") : std::string();
  if (v.contains("password-file")) {
    const std::string& file = v.at("password-file");
    std::string text;
    if (file == "-") {
      if (in.ctx.in == nullptr) return fail(in, Error::New("no standard input to read the password from"));
      // Only the first line is read; empty input gives an empty password.
      std::getline(*in.ctx.in, text);
    } else {
      std::ifstream f(file);
      if (!f) return fail(in, NewError("cannot read %s", file));
      std::getline(f, text);
    }
    // Drops the carriage return left by a file with CRLF line ends.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    password = text;
  }
  auto r = in.api.PostJSON("/user/login",
                           {{"user", v.at("user")}, {"pass", password}, {"server", v.at("server")}, {"port", v.at("port")}});
  if (!r) return fail(in, r.error());
  in.out() << "Logged in as " << v.at("user") << " at " << v.at("server") << ":" << v.at("port") << "\n";
  return kExitOK;
}

int cmdKey(Invocation& in) {
  auto r = in.api.GetJSON("/user/key");
  if (!r) return fail(in, r.error());
  if (in.args.flags.contains("json")) {
    in.out() << r->dump() << "\n";
  } else {
    // Without the flag, only the key is printed, or an empty line when the answer has none.
    in.out() << r->value("key", "") << "\n";
  }
  return kExitOK;
}

int cmdAdd(Invocation& in) {
  if (!in.args.values.contains("name")) return usage(in.ctx, "add needs --name", "add");
  // A relative path is resolved against the context's working directory before it is sent.
  const std::string path = AbsolutePath(in.args.positional[0], in.ctx.workingDirectory);
  // The agent decodes the name and the path once more after the form's own
  // decoding, so they travel escaped twice.
  auto r = in.api.PostJSON("/repo/add", {{"name", QueryEscape(in.args.values.at("name"))}, {"path", QueryEscape(path)}});
  if (!r) return fail(in, r.error());
  if (!r->contains("id") || !(*r)["id"].is_string()) return fail(in, Error::New("the agent's answer has no id"));
  in.out() << (*r)["id"].get<std::string>() << "\n";
  return kExitOK;
}

int cmdSelect(Invocation& in) {
  const bool none = in.args.flags.contains("none");
  if (in.args.positional.empty()) return usage(in.ctx, "select needs a repository id", "select");
  const std::string id = in.args.positional[0];
  std::vector<std::string> paths;
  for (size_t i = 1; i < in.args.positional.size(); ++i) {
    paths.push_back(AbsolutePath(in.args.positional[i], in.ctx.workingDirectory));
  }
  // Usage error when --none comes with paths, and when neither is given.
  if (none == !paths.empty()) return usage(in.ctx, "select needs paths, or --none and no paths", "select");

  // The root of the selection is the repository's folder as the agent has it.
  std::vector<std::string> roots;
  if (in.args.values.contains("root")) {
    roots.push_back(in.args.values.at("root"));
  } else {
    auto status = in.api.GetJSON("/status");
    if (!status) return fail(in, status.error());
    for (const auto& line : (*status)["repos"]) {
      if (!line.is_string()) continue;
      for (const auto& way : ParseStatusLine(line.get<std::string>())) {
        // One status line may have several readings of where the name ends and the path begins, so
        // several candidate roots can match one id.
        if (way.id == id) roots.push_back(way.path);
      }
    }
    if (roots.empty()) return fail(in, NewError("no repository %s in the agent's status", id));
  }
  // Entries of the folders selected in part are read here, beside the agent:
  // those not chosen are sent as deselected.
  const FolderLister list = [&in](const std::string& folder) {
    std::vector<std::string> names;
    auto entries = fs::Default().ReadDir(folder);
    if (!entries) {
      in.err() << "ridoverctl: warning: " << entries.error().Message()
               << "; what the agent backed up there before stays backed up unless named\n";
      // An unreadable folder is listed as empty, after a warning on standard error.
      return names;
    }
    for (const auto& e : *entries) names.push_back(e.Name);
    return names;
  };
  Result<std::unique_ptr<greylist::GreyList>> selection = Fail(Error::New("no root"));
  for (const auto& root : roots) {
    // Each candidate root is tried in turn; the first that builds a selection wins, otherwise the
    // last error is reported.
    selection = BuildSelection(root, paths, list);
    if (selection) break;
  }
  if (!selection) return fail(in, selection.error());
  const std::string text = greylist::Encode(**selection);
  // A dry run prints the encoded selection and sends nothing.
  if (in.args.flags.contains("dry-run")) {
    in.out() << text << "\n";
    return kExitOK;
  }
  std::vector<std::pair<std::string, std::string>> fields{{"id", id}, {"path", text}};
  if (in.args.values.contains("cpass")) fields.emplace_back("cpass", in.args.values.at("cpass"));
  auto r = in.api.PostJSON("/repo/greylist/set", fields);
  if (!r) return fail(in, r.error());
  return kExitOK;
}

int cmdGreylist(Invocation& in) {
  std::vector<std::pair<std::string, std::string>> params{{"id", in.args.positional[0]}};
  if (in.args.values.contains("cpass")) params.emplace_back("cpass", in.args.values.at("cpass"));
  auto r = in.api.Get("/repo/greylist/get", params);
  if (!r) return fail(in, r.error());
  // Used only to turn a failing answer into its error text.
  if (auto checked = Api::expectJSON(*r); !checked) return fail(in, checked.error());
  // Printed in the agent's own member order.
  const auto body = nlohmann::ordered_json::parse(r->body, nullptr, false);
  // Prints "null" when the answer has no greylist member.
  in.out() << (body.is_object() && body.contains("greylist") ? body["greylist"].dump() : "null") << "\n";
  return kExitOK;
}

int simplePost(Invocation& in, const char* path) {
  // Every command that uses this has a minimum of one argument, so positional[0] exists.
  auto r = in.api.PostJSON(path, {{"id", in.args.positional[0]}});
  if (!r) return fail(in, r.error());
  return kExitOK;
}

int cmdPause(Invocation& in) { return simplePost(in, "/repo/pause"); }
int cmdResume(Invocation& in) { return simplePost(in, "/repo/resume"); }

int cmdStatus(Invocation& in) {
  auto r = in.api.GetJSON("/status");
  if (!r) return fail(in, r.error());
  in.out() << (in.args.flags.contains("json") ? r->dump() + "\n" : StatusTable(*r));
  return kExitOK;
}

// How many recent files the agent lists.
constexpr size_t kModificationsShown = 30;

// Path, date and size joined by newlines identify one sending; the same file sent again with a new
// date counts as new.
std::string modKey(const json& m) {
  return m.value("path", "") + "\n" + m.value("date", "") + "\n" + std::to_string(m.value("size", int64_t{0}));
}

std::string percent(int64_t part, int64_t whole) {
  // A zero or negative total counts as complete. Otherwise the ratio is truncated and clamped: 512
  // of 2048 gives "25%".
  if (whole <= 0) return "100%";
  return std::to_string(std::clamp<int64_t>(part * 100 / whole, 0, 100)) + "%";
}

int cmdWatch(Invocation& in) {
  using namespace std::chrono;
  auto interval = milliseconds(1000);
  if (in.args.values.contains("interval")) {
    // Tenths of a second are enough for a display.
    const std::string& s = in.args.values.at("interval");
    char* end = nullptr;
    const double secs = std::strtod(s.c_str(), &end);
    // The whole text must be a number, and the negated range check also refuses NaN. For example
    // "0.25" becomes 250 ms.
    if (end == s.c_str() || *end != '\0' || !(secs >= 0.1 && secs <= 3600)) {
      return usage(in.ctx, "--interval takes seconds between 0.1 and 3600", "watch");
    }
    interval = milliseconds(static_cast<int64_t>(secs * 1000));
  }
  std::optional<seconds> timeout;
  if (in.args.values.contains("timeout")) {
    // From 1 s up to one week.
    auto t = parseInteger(in.args.values.at("timeout"), 1, 7 * 24 * 3600);
    if (!t) return usage(in.ctx, "--timeout takes whole seconds", "watch");
    timeout = seconds(*t);
  }
  auto id = repositoryId(in);
  if (!id) return fail(in, id.error());

  auto mods = in.api.GetJSON("/lastmods", {{"id", *id}});
  if (!mods) return fail(in, mods.error());
  // Files sent before the watch began are not counted; the agent keeps only
  // the last few, so a burst between two looks can be missed: the count is a
  // floor.
  std::set<std::string> known;
  // The baseline: files the agent lists now are never counted as sent by this watch.
  for (const auto& m : (*mods)["mods"]) known.insert(modKey(m));
  // Set when a look found only new entries in a full list: files may have
  // come and gone between two looks.
  bool missed = false;

  const auto start = in.ctx.now();
  int64_t files = 0;
  int64_t bytes = 0;
  // Set by any new file, a Working state or an upload in progress. The finish test needs it, so a
  // repository that stays idle with nothing new never ends with success.
  bool seenWork = false;
  std::string previous;
  // Closes a line left open by interactive redrawing before any final message.
  auto finishLine = [&] {
    if (in.ctx.interactive && !previous.empty()) in.out() << "\n";
  };
  for (;;) {
    auto status = fetchStatus(in.api);
    if (!status) {
      finishLine();
      return fail(in, status.error());
    }
    const auto repo = std::find_if(status->repos.begin(), status->repos.end(),
                                   [&](const RepoStatus& r) { return r.id == *id; });
    if (repo == status->repos.end()) {
      finishLine();
      return fail(in, NewError("no repository %s in the agent's status", *id));
    }
    // A repository's index in repos is its index in uploads, because fetchStatus keeps the two
    // paired.
    const json& uploads = status->uploads[repo - status->repos.begin()];
    auto toUpload = in.api.GetJSON("/repo/toupload", {{"id", *id}});
    auto latest = in.api.GetJSON("/lastmods", {{"id", *id}});
    if (!toUpload || !latest) {
      finishLine();
      return fail(in, !toUpload ? toUpload.error() : latest.error());
    }
    size_t fresh = 0;
    for (const auto& m : (*latest)["mods"]) {
      if (known.insert(modKey(m)).second) {
        ++fresh;
        ++files;
        bytes += m.value("size", int64_t{0});
        seenWork = true;
      }
    }
    // When every listed entry is new and the list is full (30 or more), earlier sendings may have
    // dropped out unseen. The totals are then shown as floors, for example "42+ files, over 10.0
    // MiB".
    if (fresh > 0 && fresh == (*latest)["mods"].size() && fresh >= kModificationsShown) missed = true;
    const std::string sent = Format("%d%s files, %s%s", files, missed ? "+" : "", missed ? "over " : "", HumanBytes(bytes));
    if (repo->state == "Working" || !uploads.empty()) seenWork = true;

    std::string line = Format("%s | to upload %s | sent %s", repo->state,
                              HumanBytes(toUpload->value("toupload", int64_t{0})), sent);
    if (!uploads.empty()) {
      const json& u = uploads.front();
      line += Format(" | %d in progress: %s %s", static_cast<int64_t>(uploads.size()), u.value("path", ""),
                     percent(u.value("uploaded", int64_t{0}), u.value("size", int64_t{0})));
    }
    line += Format(" | %s %s/s", repo->network, HumanBytes(static_cast<int64_t>(repo->speed)));
    const auto elapsed = duration_cast<seconds>(in.ctx.now() - start);
    // A terminal gets the line redrawn in place (carriage return, erase to end of line) with the
    // elapsed seconds. Other output gets a new line only when the text changes, which is why the
    // elapsed time is kept out of it.
    if (in.ctx.interactive) {
      in.out() << "\r\033[K" << line << Format(" | %ds", static_cast<int64_t>(elapsed.count())) << std::flush;
      previous = line;
    } else if (line != previous) {
      in.out() << line << "\n" << std::flush;
      previous = line;
    }

    // Checked first, so a paused repository fails even after work was seen.
    if (repo->state == "Paused") {
      finishLine();
      return fail(in, Error::New("the repository is paused"));
    }
    // Finished only once work was seen and the repository is idle with no upload left.
    if (seenWork && repo->state == "Idle" && uploads.empty()) {
      finishLine();
      in.out() << Format("Scan finished: sent %s in %ds\n", sent, static_cast<int64_t>(elapsed.count()));
      return kExitOK;
    }
    // Checked after the display, so the last state is printed before the timeout error.
    if (timeout && elapsed >= *timeout) {
      finishLine();
      return fail(in, NewError("no end of scan within %ds", static_cast<int64_t>(timeout->count())));
    }
    // Sleeps through the context, so tests can run the loop without real waits.
    in.ctx.sleep(interval);
  }
}

int cmdLastMods(Invocation& in) {
  auto id = repositoryId(in);
  if (!id) return fail(in, id.error());
  auto r = in.api.GetJSON("/lastmods", {{"id", *id}});
  if (!r) return fail(in, r.error());
  if (in.args.flags.contains("json")) {
    in.out() << r->dump() << "\n";
    return kExitOK;
  }
  for (const auto& m : (*r)["mods"]) {
    // The date, the size right-aligned in 10 columns, then the path.
    in.out() << m.value("date", "") << Format("  %10s  ", HumanBytes(m.value("size", int64_t{0})))
             << m.value("path", "") << "\n";
  }
  return kExitOK;
}

int cmdLogs(Invocation& in) {
  auto r = in.api.Get("/logs");
  if (!r) return fail(in, r.error());
  // Status 204 means the agent has no log lines to give.
  if (r->status == 204) return fail(in, Error::New("the agent keeps no log lines"));
  auto body = Api::expectJSON(*r);
  if (!body) return fail(in, body.error());
  for (const auto& line : (*body)["logs"]) {
    // Each line is printed as it comes, with no newline added.
    if (line.is_string()) in.out() << line.get<std::string>();
  }
  return kExitOK;
}

const char* fileStatusText(int status) {
  switch (status) {
    case 0: return "ok";
    case 1: return "empty";
    case 2: return "link";
    case 3: return "denied";
    // Unknown codes, and a child with no status (which defaults to 4), show as "error".
    default: return "error";
  }
}

int cmdFiles(Invocation& in) {
  const std::string path = AbsolutePath(in.args.positional[0], in.ctx.workingDirectory);
  // Decoded once more by the agent, like the paths of "/repo/add".
  auto r = in.api.GetJSON("/files", {{"path", QueryEscape(path)}});
  if (!r) return fail(in, r.error());
  if (in.args.flags.contains("json")) {
    in.out() << r->dump() << "\n";
  } else {
    for (const auto& c : (*r)["children"]) {
      const bool dir = c.value("IsDir", false);
      char size[32];
      std::snprintf(size, sizeof size, "%12lld", static_cast<long long>(c.value("Size", int64_t{0})));
      // Folders get a blank 12-column size so the names line up.
      in.out() << (dir ? "dir " : "file") << "  " << Format("%-6s", fileStatusText(c.value("Status", 4))) << "  "
               << (dir ? std::string(12, ' ') : std::string(size)) << "  " << c.value("Name", "") << "\n";
    }
  }
  // An error member is reported after the children sent with it have been printed, and it makes
  // the exit code 1.
  if (r->contains("error") && (*r)["error"].is_string()) {
    return fail(in, Error::New((*r)["error"].get<std::string>()));
  }
  return kExitOK;
}

int cmdRoots(Invocation& in) {
  auto r = in.api.Get("/roots");
  if (!r) return fail(in, r.error());
  if (r->status != 200) {
    json body = json::parse(r->body, nullptr, false);
    // A non-200 answer whose body is a bare JSON string is replaced by a fixed message; other
    // answers go through expectJSON.
    if (body.is_string()) return fail(in, Error::New("the agent cannot list the drives"));
  }
  auto body = Api::expectJSON(*r);
  if (!body) return fail(in, body.error());
  for (const auto& root : (*body)["roots"]) {
    if (root.is_string()) in.out() << root.get<std::string>() << "\n";
  }
  return kExitOK;
}

// Whether anything accepts connections at the address.
bool listening(const Address& a) {
  // A separate client with short timeouts: 1 s to connect, 2 s to read.
  httplib::Client probe(a.host, a.port);
  probe.set_connection_timeout(std::chrono::seconds(1));
  probe.set_read_timeout(std::chrono::seconds(2));
  // Any answer at all, even a refusal, means the agent is still there.
  return static_cast<bool>(probe.Post("/ui/whois"));
}

int cmdStop(Invocation& in) {
  using namespace std::chrono;
  int64_t wait = 15;
  if (in.args.values.contains("wait")) {
    // From 0 to 3600 seconds; 0 returns right after the request.
    auto w = parseInteger(in.args.values.at("wait"), 0, 3600);
    if (!w) return usage(in.ctx, "--wait takes whole seconds", "stop");
    wait = *w;
  }
  const Address& a = in.api.address();
  // Checked before the request, so an agent that was never reachable is an error and not mistaken
  // for a lost answer.
  if (!listening(a)) return fail(in, NewError("cannot reach the agent at %s:%d", a.host, a.port));
  // The agent may end before its answer is delivered, so a lost answer is not
  // a failure; whether the agent went away is what counts.
  auto r = in.api.Post("/service/stop");
  // A transport failure is ignored. Only an HTTP status other than 200 fails, with the agent's
  // error text when it sent one.
  if (r && r->status != 200) {
    auto body = Api::expectJSON(*r);
    return fail(in, body ? NewError("the agent answered status %d", r->status) : body.error());
  }
  if (wait == 0) {
    in.out() << "Agent stopping\n";
    return kExitOK;
  }
  const auto deadline = in.ctx.now() + seconds(wait);
  // Probes every 200 ms until nothing answers or the deadline passes.
  while (listening(in.api.address())) {
    if (in.ctx.now() >= deadline) return fail(in, NewError("the agent still answers after %ds", wait));
    in.ctx.sleep(milliseconds(200));
  }
  in.out() << "Agent stopped\n";
  return kExitOK;
}

const std::vector<Command>& commands() {
  // Built once; the order here is the order of the help listing. Each entry holds the name,
  // synopsis, summary, details, options, the minimum and maximum positional count, and the
  // handler.
  static const std::vector<Command> table = {
      {"login", "login --user U [--password P | --password-file F] --server HOST --port N",
       "log the agent in to the backup service", "  --password-file F  read the password from the first line of F ('-': standard input)\n",
       {{"user", true}, {"password", true}, {"password-file", true}, {"server", true}, {"port", true}}, 0, 0,
       cmdLogin},
      {"key", "key [--json]", "print the agent's key (--json: key and user)", "", {{"json", false}}, 0, 0, cmdKey},
      {"add", "add --name NAME PATH", "add a repository over a folder; prints its id",
       "  The repository starts paused: resume it, then select what it backs up.\n", {{"name", true}}, 1, 1, cmdAdd},
      {"select", "select [--cpass X] [--root DIR] [--dry-run] ID (PATH... | --none)",
       "back up exactly these folders and files of a repository",
       "  Paths are inside the repository's folder; one equal to it selects everything.\n"
       "  The other entries of the folders on the way are sent as deselected, so that\n"
       "  what was backed up before and is not named now is removed at the server.\n"
       "  --none     select nothing\n"
       "  --root DIR the repository's folder as the agent names it (default: from the status)\n"
       "  --dry-run  print the selection JSON instead of sending it\n"
       "  --cpass X  the selection password, when the account protects the selection\n",
       {{"cpass", true}, {"root", true}, {"dry-run", false}, {"none", false}}, 1, SIZE_MAX, cmdSelect},
      {"greylist", "greylist [--cpass X] ID", "print a repository's selection as JSON", "", {{"cpass", true}}, 1, 1,
       cmdGreylist},
      {"pause", "pause ID", "pause a repository", "", {}, 1, 1, cmdPause},
      {"resume", "resume ID", "resume a repository", "", {}, 1, 1, cmdResume},
      {"status", "status [--json]", "show the repositories and their uploads", "", {{"json", false}}, 0, 0, cmdStatus},
      {"watch", "watch [--interval SECONDS] [--timeout SECONDS] [ID]",
       "show the progress of a repository's uploads until its scan ends",
       "  Ends (exit 0) once the repository has sent something and is idle again; exit 1 when\n"
       "  it is paused or the timeout passes. A scan with nothing to send is not seen: give\n"
       "  --timeout. ID may be left out when there is one repository.\n",
       {{"interval", true}, {"timeout", true}}, 0, 1, cmdWatch},
      {"lastmods", "lastmods [--json] [ID]", "list the files a repository sent last", "", {{"json", false}}, 0, 1,
       cmdLastMods},
      {"logs", "logs", "print the agent's recent log lines", "", {}, 0, 0, cmdLogs},
      {"files", "files [--json] PATH", "list a folder as the selection editor sees it", "", {{"json", false}}, 1, 1,
       cmdFiles},
      {"roots", "roots", "list the machine's fixed drives", "", {}, 0, 0, cmdRoots},
      {"stop", "stop [--wait SECONDS]", "stop the agent",
       "  Waits up to --wait seconds (default 15, 0: do not wait) until the agent is gone.\n", {{"wait", true}}, 0,
       0, cmdStop},
  };
  return table;
}

void printHelp(std::ostream& out) {
  out << "Usage: ridoverctl [--address HOST:PORT] COMMAND [ARGS]\n\n"
         "The command-line client of the Ridover agent's control API.\n\n"
         "Commands:\n";
  for (const auto& c : commands()) {
    out << Format("  %-10s %s\n", c.name, c.summary);
  }
  out << "\nOptions:\n"
         "  --address HOST:PORT  the agent's control API (default "
      << kDefaultAddress << ", or $" << kAddressVariable
      << ")\n"
         "  --help               this text; 'ridoverctl COMMAND --help' for a command\n\n"
         "Exit status: 0 success, 1 failure (the agent's error text on standard error), 2 usage.\n";
}

void printCommandHelp(std::ostream& out, const Command& c) {
  out << "Usage: ridoverctl [--address HOST:PORT] " << c.synopsis << "\n\n" << c.summary << ".\n";
  // Empty details print nothing.
  if (*c.details) out << "\n" << c.details;
}

}  // namespace

std::optional<Address> ParseAddress(std::string_view text) {
  Address a;
  std::string_view port;
  // Bracketed form for IPv6: "[::1]:8080" gives host "::1" and port 8080, and the "]" must be
  // followed by ":".
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    a.host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    // Unbracketed text must hold exactly one colon, so an unbracketed IPv6 address such as
    // "::1:80" is refused.
    if (colon == std::string_view::npos || text.find(':') != colon) return std::nullopt;
    a.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  // The port must be plain digits from 1 to 65535; an empty host, as in "[]:80" or ":80", is
  // refused.
  auto p = parseInteger(port, 1, 65535);
  if (a.host.empty() || !p) return std::nullopt;
  a.port = static_cast<int>(*p);
  return a;
}

std::string QueryEscape(std::string_view value) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    // Only unreserved characters pass. Every other byte becomes %XX in upper-case hex, so a space
    // is "%20" and "/" is "%2F".
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::vector<RepoStatus> ParseStatusLine(std::string_view line) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t semi = line.find(';', start);
    // Empty fields are kept: "a;;b" gives three parts.
    parts.emplace_back(line.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  // Needs at least id, name, path, state, network and speed.
  if (parts.size() < 6) return {};
  RepoStatus base;
  base.id = parts[0];
  const size_t n = parts.size();
  // State, network and speed are taken from the end, because the name and the path may themselves
  // contain ";".
  base.state = parts[n - 3];
  base.network = parts[n - 2];
  auto speed = parseInteger(parts[n - 1], 0, INT64_MAX);
  if (!speed) {
    // The speed is unsigned 64-bit; anything that does not fit an int64 is
    // shown as its largest value rather than refused.
    if (parts[n - 1].empty() || parts[n - 1].find_first_not_of("0123456789") != std::string::npos) return {};
    speed = INT64_MAX;
  }
  base.speed = static_cast<uint64_t>(*speed);
  // parts[1 .. n-4] hold the name and the path, joined by ";".
  std::vector<RepoStatus> absolute, other;
  // Tries every place the boundary between name and path could fall. For
  // "7;My;Docs;C:\x;Idle;wifi;0" (n = 7), split 2 gives name "My" and path "Docs;C:\x", while
  // split 3 gives name "My;Docs" and path "C:\x". Only the second path is absolute, so that
  // reading comes first.
  for (size_t split = 2; split <= n - 4; ++split) {
    RepoStatus r = base;
    for (size_t i = 1; i < split; ++i) r.name += (i > 1 ? ";" : "") + parts[i];
    for (size_t i = split; i <= n - 4; ++i) r.path += (i > split ? ";" : "") + parts[i];
    // Absolute means starting with "/" or "\", or with a drive letter followed by a colon.
    const bool abs = r.path.starts_with('/') || r.path.starts_with('\\') ||
                     (r.path.size() >= 2 && std::isalpha(static_cast<unsigned char>(r.path[0])) && r.path[1] == ':');
    (abs ? absolute : other).push_back(std::move(r));
  }
  // Absolute readings come first, each group kept in split order.
  absolute.insert(absolute.end(), other.begin(), other.end());
  return absolute;
}

std::string HumanBytes(int64_t bytes) {
  // Values under 1024, negative ones included, print as plain bytes.
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(bytes);
  int unit = -1;
  // At least one division, stopping at EiB: 1536 gives "1.5 KiB" and 1048576 gives "1.0 MiB".
  while (v >= 1024 && unit < 5) {
    v /= 1024;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[unit]);
  return buf;
}

std::string StatusTable(const json& status) {
  std::ostringstream out;
  const std::string user = status.value("user", "");
  const std::string service = status.value("service_status", "");
  out << "User: " << (user.empty() ? "(nobody logged in)" : user);
  if (!service.empty()) out << "    Service status: " << service;
  out << "\n";
  std::vector<std::vector<std::string>> rows{{"ID", "NAME", "STATE", "NETWORK", "SPEED", "PATH"}};
  std::vector<json> uploads;
  // Missing members read as empty arrays.
  const json& repos = status.contains("repos") ? status["repos"] : json::array();
  const json& ups = status.contains("uploads") ? status["uploads"] : json::array();
  for (size_t i = 0; repos.is_array() && i < repos.size(); ++i) {
    if (!repos[i].is_string()) continue;
    auto ways = ParseStatusLine(repos[i].get<std::string>());
    if (ways.empty()) {
      // A line that cannot be parsed still gets a row, with its raw text under ID.
      rows.push_back({repos[i].get<std::string>(), "", "", "", "", ""});
      uploads.push_back(json::array());
      continue;
    }
    const RepoStatus& r = ways.front();
    rows.push_back({r.id, r.name, r.state, r.network.empty() ? "-" : r.network,
                    HumanBytes(static_cast<int64_t>(std::min<uint64_t>(r.speed, INT64_MAX))) + "/s", r.path});
    uploads.push_back(ups.is_array() && i < ups.size() ? ups[i] : json::array());
  }
  if (rows.size() == 1) {
    out << "No repositories.\n";
    return out.str();
  }
  // Each column is as wide as its longest cell, header included. Cells are padded to that width
  // plus two spaces, and the last column is not padded.
  std::vector<size_t> width(rows[0].size(), 0);
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string line;
    for (size_t c = 0; c < rows[i].size(); ++c) {
      line += rows[i][c];
      if (c + 1 < rows[i].size()) line += std::string(width[c] - rows[i][c].size() + 2, ' ');
    }
    out << line << "\n";
    // uploads[i-1] belongs to row i, because row 0 is the header.
    if (i == 0 || !uploads[i - 1].is_array()) continue;
    for (const auto& u : uploads[i - 1]) {
      const int64_t done = u.value("uploaded", int64_t{0});
      const int64_t size = u.value("size", int64_t{0});
      out << "  uploading " << u.value("path", "") << "  " << HumanBytes(done) << " of " << HumanBytes(size) << " ("
          << percent(done, size) << ")\n";
    }
  }
  return out.str();
}

int Run(const std::vector<std::string>& args, Context& ctx) {
  // Uses a real sleep and the steady clock unless the caller injected its own.
  if (!ctx.sleep) ctx.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!ctx.now) ctx.now = [] { return std::chrono::steady_clock::now(); };

  // Options before the command.
  std::string addressText = ctx.addressFromEnvironment.empty() ? kDefaultAddress : ctx.addressFromEnvironment;
  size_t i = 0;
  // Every argument starting with "-" before the command name is a global option; only --help, -h
  // and --address are known here.
  for (; i < args.size() && args[i].starts_with("-"); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      printHelp(*ctx.out);
      return kExitOK;
    }
    if (a == "--address") {
      if (i + 1 >= args.size()) return usage(ctx, "option --address needs a value");
      addressText = args[++i];
    } else if (a.starts_with("--address=")) {
      // 10 is the length of "--address=".
      addressText = a.substr(10);
    } else {
      return usage(ctx, Format("unknown option %s", a));
    }
  }
  if (i >= args.size()) return usage(ctx, "no command given");
  const std::string name = args[i];
  // "help" as the command word prints the general help.
  if (name == "help") {
    printHelp(*ctx.out);
    return kExitOK;
  }
  const auto& table = commands();
  const auto command = std::find_if(table.begin(), table.end(), [&](const Command& c) { return name == c.name; });
  if (command == table.end()) return usage(ctx, Format("unknown command '%s'", name));

  auto parsed = parseArguments(std::vector<std::string>(args.begin() + static_cast<ptrdiff_t>(i) + 1, args.end()),
                               command->options);
  if (auto* e = std::get_if<UsageError>(&parsed)) return usage(ctx, e->message, command->name);
  Parsed& p = std::get<Parsed>(parsed);
  // Help comes before the argument count checks, so "add --help" works without a path.
  if (p.help) {
    printCommandHelp(*ctx.out, *command);
    return kExitOK;
  }
  if (p.positional.size() < command->minArgs) {
    return usage(ctx, Format("%s needs more arguments: %s", command->name, command->synopsis), command->name);
  }
  if (p.positional.size() > command->maxArgs) {
    return usage(ctx, Format("too many arguments for %s", command->name), command->name);
  }
  // The address is checked only after the command line passes, so usage mistakes are reported
  // first.
  auto address = ParseAddress(addressText);
  if (!address) return usage(ctx, Format("bad address '%s' (expected HOST:PORT)", addressText));

  Api api(*address, ctx);
  // The parsed arguments move into the Invocation, and the handler's return value becomes the exit
  // code.
  Invocation in{ctx, api, std::move(p), *command};
  return command->run(in);
}

}  // namespace ridover::ridoverctl
