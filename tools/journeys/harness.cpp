/*
 * Drives whole processes for the journey tests. It provides temporary folders, and file-tree
 * snapshots that Diff compares. It starts child processes with fork and execve or with
 * posix_spawn, and reaps them through waitpid. The reference peers print key=value lines that give
 * their addresses and file paths. Agents are reached over a loopback control port. An Agent takes
 * its CA, bootstrap files and management host from a started Peers, so Peers must come first and
 * should be checked with ok(). Timed waits poll through Eventually, and failures are reported with
 * ADD_FAILURE instead of stopping the test.
 */
#include "tools/journeys/harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <httplib.h>

#include "conf/config.hpp"
#include "data/greylist/greylist.hpp"
#include "deamons/singleclient/journals.hpp"
#include "deamons/singleclient/tree.hpp"
#include "deamons/vadadodi/settings.hpp"
#include "protocol/testing.hpp"
#include "utils/forgetfulCache/forgetfulCache.hpp"

// Read to build child environments, and passed as is to posix_spawn.
extern char** environ;

namespace ridover::journeys {

TempDir::TempDir(const std::string& label) {
  // mkdtemp replaces the trailing XXXXXX in place, so the template must sit in a writable buffer
  // such as tmpl.data().
  std::string tmpl = (fs::temp_directory_path() / ("ridover-journey-" + label + "-XXXXXX")).string();
  // On failure the test goes on, with path_ holding the unreplaced template, which does not exist.
  if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << tmpl;
  path_ = tmpl;
}

TempDir::~TempDir() {
  if (std::getenv("RIDOVER_KEEP_JOURNEYS") != nullptr) {
    std::fprintf(stderr, "kept %s\n", path_.c_str());
    return;
  }
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing, and a failed removal is ignored.
  fs::remove_all(path_, ec);
}

// A file that is missing or cannot be opened gives an empty string.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// For example, by = 2s makes the file look two seconds newer than it is; the path must exist.
void Touch(const fs::path& p, std::chrono::seconds by) { fs::last_write_time(p, fs::last_write_time(p) + by); }

std::map<std::string, std::string> Contents(const fs::path& root) {
  std::map<std::string, std::string> out;
  // The iterator does not follow folder links, and skipping every link entry also keeps links to
  // files out of the map; keys are relative, such as "a/b.txt".
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink()) continue;
    out[fs::relative(it->path(), root).string()] = it->is_directory() ? "/" : Slurp(it->path());
  }
  return out;
}

// Both maps are ordered, so lines come by path: first the missing and differing entries, then the
// extra ones. For example, expected {a:"x"} and actual {a:"xy", b:"/"} give "differs a (1 bytes,
// restored 2)" and then "extra b".
std::string Diff(const std::map<std::string, std::string>& expected, const std::map<std::string, std::string>& actual) {
  std::string out;
  for (const auto& [path, content] : expected) {
    auto it = actual.find(path);
    if (it == actual.end()) out += "missing " + path + "\n";
    else if (it->second != content)
      out += "differs " + path + " (" + std::to_string(content.size()) + " bytes, restored " +
             std::to_string(it->second.size()) + ")\n";
  }
  for (const auto& [path, content] : actual)
    if (!expected.contains(path)) out += "extra " + path + "\n";
  return out;
}

// ---- processes ----

namespace {

// Drops every inherited entry whose key is overridden, then appends the overrides, so each key
// appears once; an entry without '=' uses the whole text as its key.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    const std::string key = kv.substr(0, kv.find('='));
    if (!env.contains(key)) out.push_back(kv);
  }
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The pointers point into the strings of v, so v must outlive the result and must not be resized;
// the trailing nullptr ends the list as execve and posix_spawn expect.
std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const fs::path& cwd,
                 const std::map<std::string, std::string>& env, const fs::path& output) {
  // Copied because pointers needs writable strings, and these copies must live until execve.
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = environmentWith(env);
  auto argp = pointers(args);
  auto envp = pointers(envs);
  // O_APPEND lets each restart of an agent add to the same console file; a descriptor made by dup2
  // does not carry O_CLOEXEC, so only standard output and error reach the program.
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // All allocation happens before the fork, so the child only calls chdir, dup2, execve and _exit.
  pid_ = ::fork();
  if (pid_ == 0) {
    // Exit code 126 means the folder change failed and 127 that execve returned; both show up
    // through Wait as exit statuses.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  // A failed fork leaves pid_ negative, which Running, Kill and the destructor treat as nothing to
  // do.
  if (pid_ < 0) ADD_FAILURE() << "fork failed";
}

Process::~Process() {
  // Skipped once status_ is set: the child is already reaped and its pid may belong to another
  // process.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

// Only sends the signal; reaping is left to Running, Wait or the destructor.
void Process::Kill(int signal) {
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

// Checks Running every 20 ms; gives nullopt while the child still runs after limit.
std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
  Eventually([&] { return !Running(); }, limit, 20ms);
  return status_;
}

bool Process::Running() {
  // The status is cached because a child can be reaped only once, and a second waitpid would fail.
  if (status_ || pid_ <= 0) return false;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    status_ = st;
    return false;
  }
  return true;
}

// Separate pipes keep standard output and error apart; both are read until end of file or the
// deadline, and then the child gets up to 5 s more to exit.
Ran RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  Ran r;
  int out[2], err[2];
  // CLOEXEC on all four ends means the child keeps only the copies on descriptors 1 and 2. If a
  // pipe cannot be made, the result has exitCode -1 and empty output.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> args = argv;
  auto argp = pointers(args);
  pid_t pid = 0;
  // posix_spawn returns an error number instead of setting errno, and since it does not search
  // PATH, argv[0] must be a path.
  const int spawned = ::posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), environ);
  // The parent then closes its write ends, because its own copies would otherwise keep the pipes
  // open and read would never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(out[0]);
    ::close(err[0]);
    r.err = "could not start " + argv[0];
    return r;
  }
  // One deadline covers the whole read loop, however many rounds poll takes.
  const auto end = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // A timeout or an interrupted poll goes round again, and the recomputed time left ends the
    // loop once the deadline has passed.
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      // One read of up to 4096 bytes per ready stream each round; 0 (end of file, also after
      // POLLHUP) or an error closes that stream.
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        // A negative descriptor makes poll ignore this entry from now on.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Only streams still open after a timeout are closed here.
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int st = 0;
  // If a stream is still open, the child is killed at once; otherwise it has up to 5 s, polled
  // every 10 ms, to exit after closing its output.
  if (open > 0 || !Eventually([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, 5s, 10ms)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
    // exitCode stays -1 here, as it does for a child ended by a signal.
    r.err += "\n(killed: did not end in time)";
    return r;
  }
  if (WIFEXITED(st)) r.exitCode = WEXITSTATUS(st);
  return r;
}

json Answer::Json() const {
  // Parsed with no callback and exceptions off: an invalid or empty body, which includes a failed
  // request, becomes null.
  auto j = json::parse(body, nullptr, false);
  return j.is_discarded() ? json() : j;
}

// ---- peers ----

Peers::Peers(const fs::path& data) {
  fs::create_directories(data);
  // The output file sits beside the data folder, so data /tmp/j/peers prints to /tmp/j/peers.out.
  const fs::path printed = data.parent_path() / (data.filename().string() + ".out");
  process_ = std::make_unique<Process>(std::vector<std::string>{RIDOVER_REFSERVER_BINARY, "run", "--data", data.string()},
                                       data, std::map<std::string, std::string>{}, printed);
  std::map<std::string, std::string> seen;
  // Each round rereads the whole file and rebuilds seen; polling ends on a "ready" line, or early
  // when the program has ended, within 60 s at the default 100 ms.
  const bool ready = Eventually(
      [&] {
        seen.clear();
        std::istringstream in(Slurp(printed));
        for (std::string line; std::getline(in, line);) {
          if (line == "ready") return true;
          if (auto eq = line.find('='); eq != std::string::npos) seen[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return !process_->Running();
      },
      60s);
  // ready is also true when the program ended, so Running is checked again. On failure printed_
  // stays empty, ok() is false, and the accessors that use at() would throw.
  if (!ready || !process_->Running() || !seen.contains("admin")) {
    ADD_FAILURE() << "the peers did not start:\n" << Slurp(printed);
    return;
  }
  printed_ = std::move(seen);
  // The token file's path is one of the printed values; the trailing CR and LF are cut so they do
  // not go into the Authorization header.
  token_ = Slurp(printed_.at("admin_token_file"));
  while (!token_.empty() && (token_.back() == '\n' || token_.back() == '\r')) token_.pop_back();
}

std::string Peers::backupHost() const {
  const std::string& b = printed_.at("backup");
  return b.substr(0, b.rfind(':'));
}

std::string Peers::backupPort() const {
  const std::string& b = printed_.at("backup");
  return b.substr(b.rfind(':') + 1);
}

std::string Peers::managementHost() const {
  std::string m = printed_.at("management");
  const std::string scheme = "https://";
  return m.starts_with(scheme) ? m.substr(scheme.size()) : m;
}

Answer Peers::Call(const std::string& method, const std::string& path, const std::string& body) {
  // A new client for each call, built from the printed admin address, with a 60 s read timeout for
  // slow operations such as restores.
  httplib::Client admin(printed_.at("admin"));
  admin.set_bearer_token_auth(token_.c_str());
  admin.set_read_timeout(60, 0);
  // A request with no result becomes status 0 and an empty body.
  auto answer = [](const httplib::Result& r) { return r ? Answer{r->status, r->body} : Answer{}; };
  if (method == "GET") return answer(admin.Get(path.c_str()));
  if (method == "POST") return answer(admin.Post(path.c_str(), body, "application/json"));
  if (method == "PUT") return answer(admin.Put(path.c_str(), body, "application/json"));
  if (method == "DELETE") return answer(admin.Delete(path.c_str()));
  ADD_FAILURE() << "no such method " << method;
  return {};
}

json Peers::CreateAccount(const std::string& login, const std::string& password) {
  // Creation must answer 201. The account list is then searched by login, because the
  // configuration is read back from there.
  const Answer a = Call("POST", "/admin/accounts", json{{"login", login}, {"password", password}}.dump());
  if (a.status != 201) {
    ADD_FAILURE() << "account " << login << ": " << a.status << " " << a.body;
    return {};
  }
  // A failed or unparsable list is null, which iterates as empty and leads to the "not listed"
  // failure.
  for (const auto& account : Call("GET", "/admin/accounts").Json()) {
    if (account.value("login", "") != login) continue;
    const json& c = account["config"];
    // The configuration may come as an object or as JSON text; the text is parsed with exceptions
    // off.
    return c.is_string() ? json::parse(c.get<std::string>(), nullptr, false) : c;
  }
  ADD_FAILURE() << "account " << login << " not listed";
  return {};
}

bool Peers::PutConfig(const std::string& login, const json& config) {
  const Answer a = Call("PUT", "/admin/accounts/" + login + "/config", config.dump());
  // EXPECT_EQ records a failure but lets the test go on; the return value tells the caller.
  EXPECT_EQ(a.status, 200) << a.body;
  return a.status == 200;
}

std::map<std::string, json> Peers::Files(const std::string& repo) {
  std::map<std::string, json> out;
  const Answer a = Call("GET", "/admin/repositories/" + repo + "/files");
  const json j = a.Json();
  // Accepts a list wrapped as {"files": [...]} as well as a bare array.
  const json& list = j.is_object() && j.contains("files") ? j["files"] : j;
  if (a.status != 200 || !list.is_array()) {
    ADD_FAILURE() << "files of " << repo << ": " << a.status << " " << a.body.substr(0, 500);
    return out;
  }
  // Keyed by "path": an entry without one goes under "", and of two entries with the same path the
  // last one is kept.
  for (const auto& f : list) out[f.value("path", "")] = f;
  return out;
}

std::vector<json> Peers::Versions(const std::string& repo, const std::string& path) {
  // The path is encoded so characters that are special in a query string reach the server
  // unchanged.
  const Answer a = Call("GET", "/admin/repositories/" + repo + "/versions?path=" + httplib::detail::encode_query_param(path));
  const json j = a.Json();
  const json& list = j.is_object() && j.contains("versions") ? j["versions"] : j;
  if (a.status != 200 || !list.is_array()) {
    ADD_FAILURE() << "versions of " << path << ": " << a.status << " " << a.body.substr(0, 500);
    return {};
  }
  return list.get<std::vector<json>>();
}

json Peers::Restore(const std::string& repo, const fs::path& target) {
  const Answer a = Call("POST", "/admin/repositories/" + repo + "/restore", json{{"target", target.string()}}.dump());
  if (a.status != 200) {
    ADD_FAILURE() << "restore of " << repo << ": " << a.status << " " << a.body.substr(0, 2000);
    return {};
  }
  // The report, which is null when the body does not parse.
  return a.Json();
}

// ---- agent ----

Agent::Agent(const fs::path& dir, const Peers& peers)
    : dir_(dir), ca_(peers.ca()), controlPort_(protocol::testing::UnusedLoopbackPort()), companionPort_(protocol::testing::UnusedLoopbackPort()) {
  // The executable is copied into the agent's own folder and run from there; overwrite lets a
  // folder be used again. Both ports are picked once, at construction, and kept across restarts.
  fs::create_directories(dir_);
  fs::copy_file(RIDOVER_AGENT_BINARY, dir_ / "ridover", fs::copy_options::overwrite_existing);
  WriteFile(dir_ / "ridover.settings.json", json{{"bootstrapCertFile", peers.bootstrapCert()},
                                                 {"bootstrapKeyFile", peers.bootstrapKey()},
                                                 {"managementHost", peers.managementHost()}}
                                                .dump());
}

void Agent::Start() {
  // The agent trusts the peers' CA through the system's trust settings; the
  // test ports keep agents of tests running side by side apart.
  // The agent ends on a stop order with its tasks still alive, on purpose:
  // under ThreadSanitizer only races count, not those threads.
  const char* tsan = std::getenv("TSAN_OPTIONS");
  // The option is appended after any existing TSAN_OPTIONS, so those options are kept.
  const std::string tsanOptions = std::string(tsan != nullptr ? tsan : "") + " report_thread_leaks=0";
  // Start may follow Kill: replacing process_ destroys the old Process, which kills and reaps a
  // child that is not yet reaped, and console.out keeps growing across runs.
  process_ = std::make_unique<Process>(std::vector<std::string>{(dir_ / "ridover").string(), "debug"}, dir_,
                                       std::map<std::string, std::string>{
                                           {"TSAN_OPTIONS", tsanOptions},
                                           {"SSL_CERT_FILE", ca_},
                                           {"RIDOVER_TEST_CONTROL_PORT", std::to_string(controlPort_)},
                                           {"RIDOVER_TEST_COMPANION_PORT", std::to_string(companionPort_)},
                                       },
                                       dir_ / "console.out");
}

bool Agent::WaitControl(std::chrono::milliseconds limit) {
  // Stops early if the agent dies, and the final Running check makes a dead agent count as
  // failure; Post gives status 0 until the port listens.
  return Eventually([&] { return !Running() || Post("/ui/whois").status == 200; }, limit, 200ms) && Running();
}

void Agent::Kill() {
  // Does nothing before Start.
  if (!process_) return;
  process_->Kill(SIGKILL);
  // Waits so the killed agent is reaped before any restart.
  process_->Wait(30s);
}

std::optional<int> Agent::WaitExit(std::chrono::milliseconds limit) {
  if (!process_) return std::nullopt;
  auto st = process_->Wait(limit);
  // nullopt both on timeout and on death by a signal.
  if (!st || !WIFEXITED(*st)) return std::nullopt;
  return WEXITSTATUS(*st);
}

namespace {

// A 2 s connect timeout keeps each polling attempt short while nothing listens on the port.
httplib::Client control(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(2, 0);
  c.set_read_timeout(30, 0);
  return c;
}

}  // namespace

Answer Agent::Post(const std::string& path, const std::map<std::string, std::string>& form) {
  auto c = control(controlPort_);
  httplib::Params params(form.begin(), form.end());
  auto r = c.Post(path.c_str(), params);
  if (!r) return {};
  return {r->status, r->body};
}

Answer Agent::Get(const std::string& path, const std::map<std::string, std::string>& query) {
  auto c = control(controlPort_);
  httplib::Params params(query.begin(), query.end());
  auto r = c.Get(path.c_str(), params, httplib::Headers{});
  if (!r) return {};
  return {r->status, r->body};
}

std::string Agent::Log() const { return Slurp(dir_ / "ridover.log"); }

int Agent::Count(const std::string& text) const {
  std::istringstream in(Log());
  int n = 0;
  // Counts lines, not matches: a line holding the text twice counts once.
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
  return n;
}

bool Agent::WaitLog(const std::string& text, int n, std::chrono::milliseconds limit) {
  // Rereads the whole log every 250 ms.
  return Eventually([&] { return Count(text) >= n; }, limit, 250ms);
}

std::vector<std::string> Agent::CheckStateFiles(const std::string& user, const std::vector<std::string>& repos) const {
  std::vector<std::string> failures;
  // Every failure is collected as "path: reason" instead of stopping at the first.
  auto fail = [&](const fs::path& p, const std::string& why) { failures.push_back(p.string() + ": " + why); };
  const fs::path base = dir_ / ".Fendro";
  const fs::path settings = base / "Files.conf";
  {
    vadadodi::FilesConfig record;
    // The checks are chained, so repositories are looked up only when decoding worked and the user
    // matches.
    if (Error err = vadadodi::decodeFilesConfig(Slurp(settings), record)) fail(settings, err.Message());
    else if (record.Username != user) fail(settings, "names user '" + record.Username + "'");
    else
      for (const auto& id : repos)
        if (!record.Repos.contains(id)) fail(settings, "lacks repository " + id);
  }
  const fs::path folder = base / user;
  if (auto config = conf::LoadConfig((folder / "Files.conf").string()); !config)
    fail(folder / "Files.conf", config.error().Message());
  for (const auto& id : repos) {
    fs::path tree = folder / (id + ".tree.gob");
    // Killed between removing the old tree and renaming the new one into
    // place: the agent takes the complete temporary at its next start.
    if (!fs::exists(tree) && fs::exists(tree.string() + ".tmp")) tree += ".tmp";
    // A load that succeeds but yields nothing is a separate failure.
    if (auto t = singleclient::LoadTree(::ridover::fs::Default(), tree.string()); !t) fail(tree, t.error().Message());
    else if (!*t) fail(tree, "no tree");
    const fs::path glist = folder / (id + ".glist");
    // Unlike the journals below, the greylist is decoded even when the file is absent, in which
    // case Slurp gives empty text.
    if (auto g = greylist::Decode(Slurp(glist)); !g) fail(glist, g.error().Message());
    // The journals are written as the work goes; one that exists must load.
    if (const fs::path p = folder / (id + ".flog"); fs::exists(p))
      if (auto d = singleclient::DecodePaths(Slurp(p)); !d) fail(p, d.error().Message());
    if (const fs::path p = folder / (id + ".mods"); fs::exists(p))
      if (auto d = singleclient::DecodeModifications(Slurp(p)); !d) fail(p, d.error().Message());
    // The cache file is optional; only whether Load reports an error matters.
    if (const fs::path p = folder / (id + ".bcache"); fs::exists(p)) {
      forgetfulCache::BasicFCache cache(1 << 20);
      if (Error err = cache.Load(p.string())) fail(p, err.Message());
    }
  }
  return failures;
}

json Selection(const std::string& root, const std::optional<std::map<std::string, bool>>& children) {
  // Without children the root is scanned whole and has no subtree.
  json node = {{"name", root}, {"next", nullptr}, {"subtree", nullptr}, {"scanfolder", !children.has_value()}};
  if (!children) return node;
  // Siblings in ascending byte order, as the agent walks them.
  json next = nullptr;
  // Built back to front so each node's next holds the sibling after it: {"a":true,"b":false} makes
  // b first with next null, then a with next b, and a becomes the subtree.
  for (auto it = children->rbegin(); it != children->rend(); ++it)
    next = json{{"name", it->first}, {"next", next}, {"subtree", nullptr}, {"scanfolder", it->second}};
  node["subtree"] = next;
  return node;
}

}  // namespace ridover::journeys
