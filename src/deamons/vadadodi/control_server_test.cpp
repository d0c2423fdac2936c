// The control server through real HTTP requests to a server on a free port.
#include "deamons/vadadodi/control_server.hpp"

#include <arpa/inet.h>
#include <crypt.h>
#include <netinet/in.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <thread>

#include "deamons/singleclient/testing.hpp"
#include "deamons/vadadodi/control_server_testing.hpp"
#include "deamons/vadadodi/settings.hpp"
#include "deamons/vadadodi/settings_testing.hpp"
#include "utils/fs/fault_fs.hpp"
#include "utils/fs/names.hpp"

namespace ridover::vadadodi {
namespace {

using nlohmann::json;

// A loopback listener on a free port, for a port that must be taken and for
// the companion program.
class Listener {
 public:
  // Binds a loopback socket whose port field stays zero from the value-initialised address, so the
  // kernel picks any free port. The port is then read back with getsockname. While this object
  // holds the socket, a server asked for that port fails to bind with EADDRINUSE. Bind and listen
  // failures only fail expectations; construction goes on with whatever the socket holds.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is left at zero here on purpose: bind then chooses the port, and getsockname below
    // tells which one.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A backlog of 4 is enough for the single connection the companion side of "/service/stop"
    // accepts.
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // getsockname wrote the chosen port in network byte order; ntohs turns it into the number the
    // server options and messages use.
    port_ = ntohs(a.sin_port);
  }
  // Closing in the destructor frees the port even for a test that never called release.
  ~Listener() { release(); }
  int port() const { return port_; }
  // Frees the port.
  void release() {
    // Setting fd_ to -1 makes release idempotent, so an explicit release followed by the
    // destructor closes the socket only once.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Accepts one connection and reads from it until it ends or holds a line.
  std::string readLine() {
    // Blocks until the server connects, which for the companion happens when "/service/stop" sends
    // its line.
    const int c = ::accept(fd_, nullptr, nullptr);
    // Reads in 64-byte chunks until the text holds a newline or the peer closes or fails. Bytes
    // that follow the newline in the same chunk are kept, so a caller comparing with "QUIT\n" also
    // sees anything sent after it.
    std::string got;
    char buf[64];
    ssize_t n;
    while (got.find('\n') == std::string::npos && (n = ::recv(c, buf, sizeof buf, 0)) > 0) got.append(buf, n);
    ::close(c);
    return got;
  }

 private:
  // -1 marks "no socket", which release checks before closing.
  int fd_ = -1;
  int port_ = 0;
};

// Waits (on real time, generously bounded) for what another task makes true.
template <class F>
bool eventually(F f) {
  // Measured on the real steady clock, not on a test's ManualClock, so a manual clock that stands
  // still cannot make this wait forever.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    // Polls every 2 ms; the work it waits on runs on the server's own threads.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last check after the 30 seconds, so a condition that became true just at the end still
  // counts as true.
  return f();
}

// One exchange on a connection of its own: sends `bytes` (then, with
// `halfClose`, ends the sending side) and reads until the server closes.
std::string rawExchange(int port, const std::string& bytes, bool halfClose = false) {
  // A bare socket lets tests send byte sequences that httplib never produces: two Content-Length
  // headers, a bare line feed, a request pipelined behind a refused one, or a half-closed
  // connection.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // A 30-second receive timeout makes recv fail instead of blocking forever when the server never
  // closes. The read loop then ends with what arrived so far.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  // When connect fails the answer stays empty, and the callers' starts-with checks report it as a
  // wrong status.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    size_t off = 0;
    while (off < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a connection the server already closed (for example after
      // refusing the head) into an error return rather than SIGPIPE, which would end the test
      // process. The loop then stops sending and still reads the answer.
      const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    // Shutting down only the write side sends end-of-stream to the server while this side can
    // still receive the answer.
    if (halfClose) ::shutdown(fd, SHUT_WR);
    char buf[4096];
    // recv returns 0 once the server closes and -1 on timeout; either ends the read loop below.
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

// A connection that sends the start of a request head and holds it open.
class SlowClient {
 public:
  // Sends the start of a head with no blank line after it, so the server stays in the state of
  // reading a request head. Nothing is read back until rest is called.
  SlowClient(int port, const std::string& start) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The connection must be up before the first send; a failed connect fails this expectation,
    // and the sends that follow fail theirs.
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    send(start);
  }
  ~SlowClient() { ::close(fd_); }
  // A single send is expected to take every byte. A short send fails the expectation rather than
  // being retried, which is enough for the small lines these tests drip.
  void send(const std::string& bytes) { EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
  // What the server sends until it closes.
  std::string rest() {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
  }

 private:
  int fd_ = -1;
};

// The header lines of an answer, names in lower case, in order.
std::vector<std::pair<std::string, std::string>> headerLines(const std::string& answer) {
  // Splits an answer's head into header lines. The search starts at the first CRLF so the status
  // line is skipped, and it stops at the CRLF that begins the blank line. For "HTTP/1.1 200
  // OK\r\nA: b\r\n\r\n": end is 21, at starts at 15, the line taken is "A: b" (bytes 17 to 20),
  // next is 21, and the loop stops.
  std::vector<std::pair<std::string, std::string>> out;
  // Without a blank line end is npos, and every line up to the last CRLF is taken.
  const size_t end = answer.find("\r\n\r\n");
  size_t at = answer.find("\r\n");
  while (at != std::string::npos && at < end) {
    const size_t next = answer.find("\r\n", at + 2);
    const std::string line = answer.substr(at + 2, next - at - 2);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      // Names are lower-cased so counts and lookups match whatever capitalisation the server
      // writes.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The value begins at the first non-space after the colon; trailing spaces stay.
      out.emplace_back(name, line.substr(line.find_first_not_of(' ', colon + 1)));
    }
    at = next;
  }
  return out;
}

// Counts every occurrence of a header, so a duplicated Connection header counts as 2 and fails the
// tests that expect exactly one.
size_t countHeader(const std::string& answer, const std::string& lowerName) {
  size_t n = 0;
  // The comparison adds 1 for a match and 0 otherwise.
  for (const auto& [k, v] : headerLines(answer)) n += k == lowerName;
  return n;
}

// Percent-encodes every byte that is not an ASCII letter or digit, including '/', space and '%'.
// For example, "/tmp" becomes "%2Ftmp" and "%ff" becomes "%25ff". That second form lets tests
// reach the route's own, second decoding.
std::string escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      // "%%" is a literal percent sign, followed by two upper-case hex digits of the byte.
      out += Format("%%%02X", static_cast<int>(c));
    }
  }
  return out;
}

// Joins the fields as name=value pairs separated by '&', in the order the Params container
// iterates, both sides escaped as above.
std::string query(const httplib::Params& fields) {
  std::string out;
  for (const auto& [k, v] : fields) out += (out.empty() ? "" : "&") + escape(k) + "=" + escape(v);
  return out;
}

// Produces a bcrypt hash ("$2b$" prefix) of the password. Such a hash is what the selection
// protection stores in CPassword. Cost 4 keeps the hashing quick in tests.
std::string bcryptHash(const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // The returned setting carries the algorithm, cost and salt. crypt_r below reads all three from
  // it.
  EXPECT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, setting, sizeof setting), nullptr);
  // crypt_data is large, so it lives on the heap rather than on the stack.
  auto data = std::make_unique<crypt_data>();
  return crypt_r(password.c_str(), setting, data.get());
}

// Runs each test against a real CRestServer on a free loopback port. The settings folder and its
// helpers (base_, dir_, settings(), read, write, logText) come from SettingsTest.
class ControlServerTest : public SettingsTest {
 protected:
  // The server is stopped first, so none of its tasks still touch the folders and logs that
  // SettingsTest's own teardown handles.
  void TearDown() override {
    stop();
    SettingsTest::TearDown();
  }

  // Options every test starts from. The server binds a free port, "/service/stop" reaches
  // companion_, and logins are recorded in passwords_. New repository ids are taken from nextId_,
  // exits are recorded instead of ending the test process, and request records are collected in
  // records_.
  ServerOptions options() {
    ServerOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.companionPort = companion_.port();
    o.login = RecordingLogin(mu_, passwords_);

    // Ignores the name and configuration and answers whatever nextId_ holds at the time of the
    // call. A test can change it between requests; the lock is needed because the call runs on a
    // server thread.
    o.newRepository = [this](const std::string& name, const std::string&, const conf::Config&) -> Result<std::string> {
      std::lock_guard g(mu_);
      return nextId_;
    };
    // Atomic because the server's thread writes the code while the test thread reads it.
    o.exitProcess = [this](int code) { exitCode_ = code; };
    // Appends under mu_, since the router calls this from its own threads once each answer has
    // gone out.
    o.requestLog = [this](std::string_view line) {
      std::lock_guard g(mu_);
      records_ += line;
    };
    return o;
  }

  // Run blocks until the server stops, so it gets its own thread. WaitListening must succeed
  // before Port() is read, because Port() is 0 until Run listens. The ASSERT returns from start on
  // failure, leaving http_ null.
  void start(ServerOptions o) {
    server_ = std::make_unique<CRestServer>(std::move(o));
    runner_ = std::thread([this] { server_->Run(); });
    ASSERT_TRUE(server_->WaitListening());
    http_ = std::make_unique<httplib::Client>("127.0.0.1", server_->Port());
  }
  void start() { start(options()); }
  // Safe to call twice: the first call clears server_. The client goes first so its kept-alive
  // connection closes. Stop ends Run, and the thread is joined before the server is destroyed,
  // because Run still uses it.
  void stop() {
    if (!server_) return;
    http_.reset();
    server_->Stop();
    if (runner_.joinable()) runner_.join();
    server_.reset();
  }

  // A logged-in user "ana" with a stored configuration and the repositories
  // given as {id: status}.
  void loggedIn(const conf::Config& config = {}, std::map<std::string, std::string> repos = {}) {
    // Each repository entry gets Name "Docs <id>" and Path "/data/<id>". Tests compare "/status"
    // lines and stored entries against exactly these values.
    json r = json::object();
    for (const auto& [id, status] : repos) {
      r[id] = {{"Id", id}, {"Name", "Docs " + id}, {"Path", "/data/" + id}, {"Status", status}};
    }
    // The settings name "ana" at backup server "h", port "1", with "first" false. This record is
    // what setup reads when the server starts.
    write(settings(), json{{"username", "ana"}, {"user", {{"serverIp", "h"}, {"serverPort", "1"}}},
                           {"repositories", r}, {"first", false}}
                          .dump());
    // The user folder must exist before its Files.conf can be stored.
    fs::create_directories(fs::path(base_) / "ana");
    conf::Config c = config;
    // StoreConfigInPath answers an error on failure, so ASSERT_FALSE means the store succeeded.
    ASSERT_FALSE(conf::StoreConfigInPath(c, (fs::path(base_) / "ana" / "Files.conf").string()));
  }

  // Copies what a test needs out of an httplib::Result, so the reply outlives it. Status 0 means
  // no answer came.
  struct Reply {
    int status = 0;
    std::string body;
    httplib::Headers headers;
    // json::parse throws on a body that is not JSON, which fails the test at that point.
    json parsed() const { return json::parse(body); }
  };
  // Answers an empty string when the header is absent, so comparisons stay one-liners.
  static std::string header(const Reply& r, const char* key) {
    const auto it = r.headers.find(key);
    return it == r.headers.end() ? std::string() : it->second;
  }
  // An empty Reply (status 0, empty body) is returned when the request failed outright. The test's
  // later expectations then fail with visible values instead of dereferencing nothing.
  static Reply reply(const httplib::Result& r) {
    EXPECT_TRUE(r) << "no answer";
    if (!r) return {};
    return Reply{r->status, r->body, r->headers};
  }
  // httplib sends Params as an application/x-www-form-urlencoded body, the form the routes read.
  Reply post(const std::string& path, const httplib::Params& fields = {}, const httplib::Headers& headers = {}) {
    return reply(http_->Post(path.c_str(), headers, fields));
  }
  Reply get(const std::string& target, const httplib::Headers& headers = {}) {
    return reply(http_->Get(target.c_str(), headers));
  }
  // Locked because the router appends from its threads.
  std::string records() {
    std::lock_guard g(mu_);
    return records_;
  }

  // Constructed before the server and alive for the whole test, so the companion port given in
  // options() is held by a listener.
  Listener companion_;
  // A clock handed to the server outlives it: the server's connection tasks
  // may still look at it until TearDown has stopped the server.
  ManualClock manualClock_;
  std::unique_ptr<CRestServer> server_;
  // Runs CRestServer::Run; joined in stop before server_ is destroyed.
  std::thread runner_;
  std::unique_ptr<httplib::Client> http_;
  // Guards passwords_, nextId_ and records_, which server threads write.
  std::mutex mu_;
  std::vector<std::string> passwords_;
  std::string nextId_ = "r1";
  std::string records_;
  // -1 means exitProcess has not been called yet.
  std::atomic<int> exitCode_{-1};
};

// GET on a POST route and POST on a GET route count as unmatched too. Only these unmatched answers
// carry the plain-text 404 and the wildcard origin header.
TEST_F(ControlServerTest, OnlyUnmatchedRequestsGetThePlainNotFoundAndTheOpenHeader) {
  start();
  for (auto r : {get("/repo/add"), get("/nothing/here"), post("/status")}) {
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found");
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "*");
  }
  // Route answers, failures included, never carry it and are compact JSON.
  for (auto r : {post("/ui/whois"), post("/repo/pause"), get("/lastmods")}) {
    EXPECT_FALSE(r.headers.count("Access-Control-Allow-Origin")) << r.body;
    EXPECT_EQ(header(r, "Content-Type"), kJSONContentType);
    EXPECT_FALSE(r.headers.count("X-Ridover-Answered"));
  }
  EXPECT_EQ(post("/ui/whois").body, R"({"result":"OK"})");
  EXPECT_EQ(post("/repo/pause").body, R"({"error":"Empty id"})");
  // Every request is recorded: method, path without query, status.
  get("/lastmods?id=zz");
  // Each record is written once its answer went out.
  ASSERT_TRUE(eventually([&] {
    const std::string r = records();
    return r.find("GET /lastmods 404 ") != std::string::npos && r.find("POST /ui/whois 200 ") != std::string::npos &&
           r.find("GET /repo/add 404 ") != std::string::npos;
  })) << records();
  const std::string rec = records();
  EXPECT_NE(rec.find("POST /ui/whois 200 "), std::string::npos) << rec;
  EXPECT_NE(rec.find("GET /repo/add 404 "), std::string::npos) << rec;
  EXPECT_NE(rec.find("GET /lastmods 404 "), std::string::npos) << rec;
  // The query "id=zz" must be dropped from the record, which keeps only method, path and status.
  EXPECT_EQ(rec.find("id=zz"), std::string::npos) << rec;
}

TEST_F(ControlServerTest, RequestsFromOtherOriginsAndHostsAreRefused) {
  loggedIn({}, {{"r1", "Idle"}});
  start();
  // Origins and hosts are admitted only with the server's own port, so the cases are built from
  // it.
  const std::string port = std::to_string(server_->Port());
  struct Case {
    const char* header;
    std::string value;
    bool refused;
  } cases[] = {
      {"Origin", "http://evil.example", true},
      {"Origin", "null", true},
      {"Origin", "http://127.0.0.1:" + port + ".evil.example", true},
      {"Origin", "https://127.0.0.1:" + port, true},
      {"Origin", "http://127.0.0.1:" + port, false},
      {"Origin", "http://localhost:" + port, false},
      {"Host", "evil.example:" + port, true},
      {"Host", "127.0.0.1.evil.example", true},
      {"Host", "localhost:" + port, false},
      {"Host", "LOCALHOST", false},
      {"Host", "127.1.2.3:" + port, false},
      {"Host", "[::1]:" + port, false},
  };
  // Every case is a pause of r1: a refused one must leave it Idle, and an admitted one pauses it.
  for (const auto& c : cases) {
    auto r = post("/repo/pause", {{"id", "r1"}}, {{c.header, c.value}});
    if (c.refused) {
      EXPECT_EQ(r.status, 403) << c.header << ": " << c.value;
      EXPECT_EQ(r.body, R"({"error":"Forbidden origin"})");
      // The state is checked after each refusal, so a route that ran before the refusal would show
      // here.
      EXPECT_EQ(server_->client("r1")->GetStatus(), "Idle") << "a refused request changed the state";
    } else {
      EXPECT_EQ(r.status, 200) << c.header << ": " << c.value << " " << r.body;
      // The admitted pause left r1 Paused; setting it Idle again lets the next case start from the
      // same state.
      server_->client("r1")->SetStatus("Idle");
    }
  }
  // A rebinding page reads nothing either, not even a 404.
  EXPECT_EQ(get("/user/key", {{"Host", "evil.example:" + port}}).status, 403);
  EXPECT_EQ(get("/nothing", {{"Origin", "http://evil.example"}}).status, 403);
}

// Each malformed request must be refused with its status while the client state and the settings
// file stay as they were.
TEST_F(ControlServerTest, MalformedInputIsRefusedAndChangesNothing) {
  loggedIn({}, {{"r1", "Idle"}});
  start();
  const std::string before = read(settings());
  struct Case {
    const char* name;
    httplib::Result result;
    int status;
  };
  // Every request is sent before any result is checked, so one failure does not hide the others.
  std::vector<Case> cases;
  // httplib passes "%zz" through unchanged; it is not a valid escape.
  cases.push_back({"bad query escape", http_->Get("/files?path=%zz"), 400});
  // A trailing '%' has no hex digits after it.
  cases.push_back({"bad form escape", http_->Post("/repo/pause", "id=r1%", "application/x-www-form-urlencoded"), 400});
  // "%FF" decodes to a byte that cannot begin valid UTF-8.
  cases.push_back({"invalid UTF-8", http_->Post("/repo/pause", "id=r1%FF", "application/x-www-form-urlencoded"), 400});
  // One byte over kMaxFieldSize in a single field answers 413. The same body stays far below
  // kMaxBodySize, so the field limit alone decides.
  cases.push_back({"field too large",
                   http_->Post("/repo/pause", "id=" + std::string(kMaxFieldSize + 1, 'a'),
                               "application/x-www-form-urlencoded"),
                   413});
  // The whole body is one byte past kMaxBodySize, so "/writelogs" never sees the message.
  cases.push_back({"body too large",
                   http_->Post("/writelogs", "msg=" + std::string(kMaxBodySize + 1, 'a'),
                               "application/x-www-form-urlencoded"),
                   413});
  // The part is never closed by a final boundary line.
  cases.push_back({"malformed multipart",
                   http_->Post("/repo/pause", "--xyz\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\nr1",
                               "multipart/form-data; boundary=xyz"),
                   400});
  for (auto& c : cases) {
    ASSERT_TRUE(c.result) << c.name;
    EXPECT_EQ(c.result->status, c.status) << c.name << ": " << c.result->body;
  }
  EXPECT_EQ(server_->client("r1")->GetStatus(), "Idle");
  // Compared byte for byte, so even a rewrite with the same content would show up here only if its
  // text differed.
  EXPECT_EQ(read(settings()), before);
  // A well-formed multipart form is read; query parameters of a POST are not.
  httplib::MultipartFormDataItems items = {{"id", "r1", "", ""}};
  auto r = http_->Post("/repo/pause", items);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(server_->client("r1")->GetStatus(), "Paused");
  // On a POST only the body is read, so the id in the query leaves the form's id empty.
  EXPECT_EQ(post("/repo/resume?id=r1").body, R"({"error":"Empty id"})");
}

TEST_F(ControlServerTest, RequestHeadsAreBoundedAndReadOneWayOnly) {
  loggedIn({}, {{"r1", "Idle"}});
  start();
  const int port = server_->Port();
  // The head is left open so each case adds its own length headers and blank line.
  const std::string pause = "POST /repo/pause HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "Content-Type: application/x-www-form-urlencoded\r\n";
  std::string manyLines = pause + "Content-Length: 5\r\n";
  // 5000 small header lines keep the byte count modest, so only the line count can trip the limit.
  for (int i = 0; i < 5000; ++i) manyLines += "X-Filler-" + std::to_string(i) + ": 1\r\n";
  manyLines += "\r\nid=r1";
  std::string manyBytes = pause + "Content-Length: 5\r\n";
  // Twenty lines of about 8000 bytes each make a head of roughly 160000 bytes, so only the byte
  // count can trip the limit.
  for (int i = 0; i < 20; ++i) manyBytes += "X-Big: " + std::string(8000, 'a') + "\r\n";
  manyBytes += "\r\nid=r1";
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"too many header lines", manyLines, 431},
      {"too many header bytes", manyBytes, 431},
      {"conflicting lengths", pause + "Content-Length: 5\r\nContent-Length: 9\r\n\r\nid=r1&x=y", 400},
      {"conflicting lengths in one field", pause + "Content-Length: 5, 9\r\n\r\nid=r1&x=y", 400},
      {"bare line feed", "POST /repo/pause HTTP/1.1\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nid=r1", 400},
  };
  for (const auto& c : cases) {
    const std::string answer = rawExchange(port, c.request);
    // rfind with position 0 can only match at the start, so this checks that the answer begins
    // with the expected status line.
    EXPECT_EQ(answer.rfind(Format("HTTP/1.1 %d ", c.status), 0), 0u) << c.name << ": " << answer.substr(0, 200);
    // Exactly one Connection header: each of these answers ends the connection.
    EXPECT_EQ(countHeader(answer, "connection"), 1u) << c.name;
    EXPECT_EQ(server_->client("r1")->GetStatus(), "Idle") << c.name;
  }
  // The same length twice is one length.
  const std::string same = rawExchange(port, pause + "Content-Length: 5\r\nContent-Length: 5\r\nConnection: close\r\n\r\nid=r1");
  EXPECT_EQ(same.rfind("HTTP/1.1 200 ", 0), 0u) << same;
  EXPECT_EQ(server_->client("r1")->GetStatus(), "Paused");
}

// A refusal must be the only answer on its connection. The refused request's unread body and a
// second, well-formed request sent behind it are never processed.
TEST_F(ControlServerTest, ARefusalIsOneCleanAnswerThatEndsTheConnection) {
  loggedIn({}, {{"r1", "Idle"}});
  start();
  // A refused request, its unread body and a request behind it.
  const std::string answer = rawExchange(
      server_->Port(),
      "POST /repo/pause HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 5\r\n\r\nid=r1"
      "POST /repo/pause HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 5\r\n\r\nid=r1");
  EXPECT_EQ(answer.rfind("HTTP/1.1 403 ", 0), 0u) << answer;
  EXPECT_EQ(countHeader(answer, "connection"), 1u) << answer;
  EXPECT_EQ(countHeader(answer, "keep-alive"), 0u) << answer;
  // Whatever its capitalisation, the single connection header must say close.
  for (const auto& [k, v] : headerLines(answer)) {
    if (k == "connection") {
      EXPECT_EQ(v, "close");
    }
  }
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), R"({"error":"Forbidden origin"})");
  // A second status line anywhere after the start would mean the pipelined request was answered.
  EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "the request behind was served";
  // Neither the refused pause nor the one behind it ran.
  EXPECT_EQ(server_->client("r1")->GetStatus(), "Idle");
}

// The request is 13 bytes long: "msg=half+shut". Form decoding turns '+' into a space, so the log
// line reads "half shut". The server must answer even though it already saw end-of-stream on
// reading.
TEST_F(ControlServerTest, AClientThatClosedItsSendingSideGetsItsAnswer) {
  start();
  const std::string answer = rawExchange(server_->Port(),
                                         "POST /writelogs HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 13\r\n\r\n"
                                         "msg=half+shut",
                                         /*halfClose=*/true);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
  // "/writelogs" answers an empty JSON object.
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "{}");
  EXPECT_NE(logText().find("INTERFACE: half shut"), std::string::npos);
}

// Twelve connections sit in their request heads while a fresh request must still be served.
TEST_F(ControlServerTest, SlowClientsDoNotHoldTheServer) {
  ServerOptions o = options();
  // Long enough that no slow client is cut off while the test runs: the
  // answer below must not come from a freed connection.
  o.headDeadline = std::chrono::minutes(10);
  // Raised well above the 13 connections this test opens from one account, so the per-caller limit
  // cannot be what refuses the fresh request.
  o.maxConnectionsPerCaller = 64;
  start(std::move(o));
  std::vector<std::unique_ptr<SlowClient>> slow;
  for (int i = 0; i < 12; ++i) {
    slow.push_back(std::make_unique<SlowClient>(server_->Port(), "POST /ui/whois HTTP/1.1\r\nX-Slow: 1\r\n"));
  }
  // The fresh request is sent only once the server is reading all twelve heads, so it competes
  // with them.
  ASSERT_TRUE(eventually([&] { return server_->headsWaiting() == slow.size(); }));
  std::atomic<bool> done{false};
  // They go on sending a line now and then, as a client that never ends its
  // head does.
  std::thread drip([&] {
    while (!done) {
      for (auto& c : slow) c->send("X-More: 1\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  // A 30-second read timeout bounds the wait if the server were held up by the slow heads.
  httplib::Client fresh("127.0.0.1", server_->Port());
  fresh.set_read_timeout(30, 0);
  auto r = fresh.Post("/ui/whois");
  // Set before the join, so the drip loop sees it and ends.
  done = true;
  drip.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// The head deadline counts from the first byte, and later header lines do not restart it. The
// manual clock decides exactly when it passes.
TEST_F(ControlServerTest, ARequestHeadMustArriveWithinItsDeadline) {
  ManualClock& clock = manualClock_;
  ServerOptions o = options();
  o.clock = &clock;
  // Read before the options are moved into the server.
  const Duration deadline = o.headDeadline;
  start(std::move(o));
  SlowClient slow(server_->Port(), "POST /ui/whois HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  // The clock must move only while the server waits on this head, otherwise the deadline would
  // start after the advance.
  ASSERT_TRUE(eventually([&] { return server_->headsWaiting() == 1; }));
  // One second short of the deadline (10 seconds by default) the head is still waited for, and the
  // line sent now must not restart the count.
  clock.Advance(deadline - std::chrono::seconds(1));
  slow.send("X-Late: 1\r\n");  // a line now and then does not reset it
  // The last second completes the full deadline, so the server answers 408 and closes, which lets
  // rest return.
  clock.Advance(std::chrono::seconds(1));
  const std::string answer = slow.rest();
  EXPECT_EQ(answer.rfind("HTTP/1.1 408 ", 0), 0u) << answer;
  // After cutting off one head the server still serves a new request.
  EXPECT_EQ(post("/ui/whois").status, 200);
}

TEST_F(ControlServerTest, TheAddressIsNotShared) {
  start();
  // Another listener that asks to share the port is refused, whoever runs it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Asking for both SO_REUSEPORT and SO_REUSEADDR is the strongest request to share a port; the
  // server's listener must still refuse the bind.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(server_->Port()));
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // errno is saved at once, because close could change it.
  const int err = errno;
  ::close(fd);
  EXPECT_EQ(bound, -1);
  EXPECT_EQ(err, EADDRINUSE);
}

// Form values are decoded twice, once by the router and once by the route, and the UTF-8 check
// must follow the second decoding.
TEST_F(ControlServerTest, ValuesDecodedTwiceAreCheckedAfterTheSecondDecoding) {
  loggedIn();
  // Counts calls to newRepository; it must stay 0 for the refused names.
  std::atomic<int> created{0};
  ServerOptions o = options();
  o.newRepository = [&](const std::string&, const std::string&, const conf::Config&) -> Result<std::string> {
    ++created;
    return std::string("r1");
  };
  start(std::move(o));
  const std::string before = read(settings());
  // "%25ff" is "%ff" after the router's decoding and a lone 0xFF byte after
  // the route's own.
  struct Case {
    const char* route;
    httplib::Params fields;
  } cases[] = {
      {"/repo/add", {{"name", "%ff"}, {"path", "/data"}}},
      {"/repo/add", {{"name", "n"}, {"path", "/data/%c3"}}},
      {"/files", {{"path", "/tmp/%fe"}}},
  };
  for (const auto& c : cases) {
    // "/files" is a GET with a query; the other routes take a POST form. escape turns "%ff" into
    // "%25ff", so the router's decoding yields "%ff" and the route's yields the byte 0xFF.
    Reply r = std::string(c.route) == "/files" ? get(std::string(c.route) + "?" + query(c.fields))
                                               : post(c.route, c.fields);
    // "%c3" in the path decodes to a UTF-8 lead byte with nothing after it, which is refused the
    // same way.
    EXPECT_EQ(r.status, 400) << c.route << ": " << r.body;
    EXPECT_EQ(r.body, R"({"error":"Malformed request: invalid UTF-8"})");
  }
  EXPECT_EQ(created.load(), 0) << "a name that is not text reached the backup server";
  EXPECT_EQ(read(settings()), before);
  // The double decoding itself stays: "%2541" is "A".
  auto r = post("/repo/add", {{"name", "%41%C3%A9"}, {"path", "/data"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(read(settings()))["repositories"]["r1"]["Name"], "A\xC3\xA9");
}

// While the port is taken, Run keeps trying to bind and the repositories start anyway. The tunnel
// waits until the address is this server's.
TEST_F(ControlServerTest, ATakenPortIsLoggedTheRepositoriesRunOnAndTheServerListensOnceItIsFree) {
  loggedIn({}, {{"r1", "Idle"}});
  Listener taken;
  ServerOptions o = options();
  // The port the Listener holds, so the first bind fails with EADDRINUSE.
  o.port = taken.port();
  o.clock = &manualClock_;
  std::atomic<int> tunnels{0};
  o.startTunnel = [&] {
    ++tunnels;
    return Task();
  };
  server_ = std::make_unique<CRestServer>(std::move(o));
  runner_ = std::thread([this] { server_->Run(); });
  // A sleep call means Run failed its bind and is waiting before the next try.
  ASSERT_TRUE(manualClock_.WaitForSleepCalls(1)) << "the server did not wait to bind again";
  // A short wait suffices: Run cannot be listening while it sleeps between binds.
  EXPECT_FALSE(server_->WaitListening(std::chrono::milliseconds(10)));
  // The tunnel would relay the backup server's requests to whoever holds
  // the address.
  EXPECT_EQ(tunnels.load(), 0);
  const std::string text = logText();
  EXPECT_NE(text.find(Format("Could not start CREST server at 127.0.0.1:%d: %v", taken.port(), SystemError(EADDRINUSE))),
            std::string::npos)
      << text;
  // setup ran even though the API has no address, so r1 has a running client.
  ASSERT_NE(server_->client("r1"), nullptr);
  EXPECT_EQ(server_->client("r1")->GetStatus(), "Idle");

  taken.release();
  // One second is the first wait between binds, so this lets exactly the second bind happen, which
  // now finds the port free.
  manualClock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(server_->WaitListening());
  // The server takes the requested port, not any free one.
  EXPECT_EQ(server_->Port(), taken.port());
  EXPECT_EQ(tunnels.load(), 1);
  http_ = std::make_unique<httplib::Client>("127.0.0.1", server_->Port());
  EXPECT_EQ(post("/ui/whois").body, R"({"result":"OK"})");
  // Stopped here, not in TearDown, so the going-down line can be checked.
  stop();
  EXPECT_NE(logText().find("CRest server is going down"), std::string::npos);
}

// The first nine binds fail. The tenth uses the production binding on a free port.
TEST_F(ControlServerTest, ABindThatFailsIsTriedAgainWithLongerWaitsAndLoggedOnceAMinute) {
  constexpr int kFailures = 9;
  std::atomic<int> binds{0};
  std::atomic<int> tunnels{0};
  std::atomic<int> bindsBeforeTunnel{-1};
  ServerOptions o = options();
  o.clock = &manualClock_;
  o.bind = [&](httplib::Server& http, const std::string& host, int port) -> Result<int> {
    // Counts every attempt, failed or not; the tenth reaches bindAddress.
    if (++binds <= kFailures) return Fail(Error::New("the port is held"));
    return bindAddress(http, host, port);
  };
  o.startTunnel = [&] {
    // Records how many binds had been tried when the tunnel was started, to show it came only
    // after the successful one.
    bindsBeforeTunnel = binds.load();
    ++tunnels;
    return Task();
  };
  server_ = std::make_unique<CRestServer>(std::move(o));
  runner_ = std::thread([this] { server_->Run(); });
  // Each failed bind must be followed by exactly one sleep. Advancing by the length just requested
  // releases exactly that sleep and so exactly one more bind.
  for (size_t waits = 1; waits <= kFailures; ++waits) {
    ASSERT_TRUE(manualClock_.WaitForSleepCalls(waits)) << "no wait after bind " << waits;
    EXPECT_EQ(binds.load(), static_cast<int>(waits));
    EXPECT_EQ(tunnels.load(), 0) << "a tunnel started before the address was bound";
    manualClock_.Advance(manualClock_.SleepLog().back());
  }
  ASSERT_TRUE(server_->WaitListening());
  // The tunnel starts only after the tenth bind, the first that succeeded.
  EXPECT_EQ(bindsBeforeTunnel.load(), kFailures + 1);
  EXPECT_EQ(tunnels.load(), 1);
  http_ = std::make_unique<httplib::Client>("127.0.0.1", server_->Port());
  EXPECT_EQ(post("/ui/whois").body, R"({"result":"OK"})");

  using std::chrono::seconds;
  const std::vector<Duration> waits = manualClock_.SleepLog();
  ASSERT_GE(waits.size(), static_cast<size_t>(kFailures));
  // The wait doubles from one second (1, 2, 4, 8, 16) until it reaches the 30-second cap.
  EXPECT_EQ(std::vector<Duration>(waits.begin(), waits.begin() + kFailures),
            (std::vector<Duration>{seconds(1), seconds(2), seconds(4), seconds(8), seconds(16), seconds(30),
                                   seconds(30), seconds(30), seconds(30)}));
  // The failures came at 0, 1, 3, 7, 15, 31, 61, 91 and 121 seconds: the
  // first is logged, then one a minute or more after the last logged.
  const std::string text = logText();
  // The message names port 0 because the options asked for any free port.
  const std::string line = "Could not start CREST server at 127.0.0.1:0: the port is held";
  size_t logged = 0;
  // Each search resumes one byte after the previous match, so every occurrence is counted once.
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++logged;
  // Logged at 0, at 61 (60 or more after 0) and at 121 (60 after 61). The one at 31 is too soon
  // after 0, and 91 is too soon after 61.
  EXPECT_EQ(logged, 3u) << text;
}

// With a bind that never succeeds and a clock that never moves, only Stop can end Run.
TEST_F(ControlServerTest, StopEndsTheWaitForAnAddressThatIsNeverFree) {
  std::atomic<int> tunnels{0};
  ServerOptions o = options();
  o.clock = &manualClock_;
  // Fails every time; the retry loop never reaches a real bind.
  o.bind = [](httplib::Server&, const std::string&, int) -> Result<int> {
    return Fail(Error::New("the port is held"));
  };
  o.startTunnel = [&] {
    ++tunnels;
    return Task();
  };
  server_ = std::make_unique<CRestServer>(std::move(o));
  runner_ = std::thread([this] { server_->Run(); });
  ASSERT_TRUE(manualClock_.WaitForSleepCalls(1));
  // The clock never moves: only the stop can end the wait.
  server_->Stop();
  runner_.join();
  // Run has ended without listening, so WaitListening answers false at once even with no time to
  // wait.
  EXPECT_FALSE(server_->WaitListening(std::chrono::milliseconds(0)));
  // The first sleep never finished, so no second attempt happened.
  EXPECT_EQ(manualClock_.SleepCalls(), 1u);
  EXPECT_EQ(tunnels.load(), 0);
  EXPECT_NE(logText().find("CRest server is going down"), std::string::npos);
}

// Resume defers to the stored ServiceStatus. Pause and resume of an unknown id answer 500. A
// running client that has no settings entry is paused but the answer reports the failed store.
TEST_F(ControlServerTest, PauseAndResume) {
  conf::Config held;
  held.ServiceStatus = "HOLD";
  // ServiceStatus "HOLD" in ana's stored configuration.
  loggedIn(held, {{"r1", "Paused"}});
  start();
  auto c = server_->client("r1");
  ASSERT_NE(c, nullptr);
  // The service holds the repository: resume answers 200 and changes nothing.
  EXPECT_EQ(post("/repo/resume", {{"id", "r1"}}).body, "{}");
  EXPECT_EQ(c->GetStatus(), "Paused");
  EXPECT_NE(logText().find("Not resuming because of serviceStatus"), std::string::npos);

  conf::Config free;
  // A default configuration replaces the held one; resume reads it afresh.
  ASSERT_FALSE(conf::StoreConfigInPath(free, (fs::path(base_) / "ana" / "Files.conf").string()));
  EXPECT_EQ(post("/repo/resume", {{"id", "r1"}}).status, 200);
  EXPECT_EQ(c->GetStatus(), "Idle");
  // Resume changes the running client only; the stored status stays "Paused".
  EXPECT_EQ(json::parse(read(settings()))["repositories"]["r1"]["Status"], "Paused");

  auto r = post("/repo/pause", {{"id", "nope"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"Could not pause repository: Client was not running"})");
  EXPECT_EQ(post("/repo/resume", {{"id", "nope"}}).body,
            R"({"error":"Could not resume repository: Client was not running"})");

  // A client that runs without a settings entry is paused all the same.
  ASSERT_FALSE(server_->startRepo("r2", "/data/r2", "Idle"));
  r = post("/repo/pause", {{"id", "r2"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"Could not set state PAUSED for repository"})");
  // The client was paused before storing the state failed, so the 500 does not mean the pause
  // itself was undone.
  EXPECT_EQ(server_->client("r2")->GetStatus(), "Paused");
}

// Resuming a paused client requests a scan step. Resuming one that was not paused requests
// nothing.
TEST_F(ControlServerTest, ResumingAStoppedClientAsksForAScan) {
  loggedIn({}, {{"r1", "Paused"}, {"r2", "Idle"}});
  // The clients' clock stands still: no tick takes the request away.
  ManualClock& clock = manualClock_;
  ServerOptions o = options();
  // Only the clients get the manual clock. With no tick, the requested step stays pending where
  // the test can see it.
  o.clientEnv.clock = &clock;
  start(std::move(o));
  auto paused = server_->client("r1");
  auto idle = server_->client("r2");
  ASSERT_TRUE(paused && idle);
  // A paused client starts with no step requested.
  EXPECT_FALSE(paused->steps().gonnaDoStep());
  EXPECT_EQ(post("/repo/resume", {{"id", "r1"}}).status, 200);
  EXPECT_EQ(paused->GetStatus(), "Idle");
  EXPECT_TRUE(paused->steps().gonnaDoStep());
  // A client that was not stopped has nothing to catch up on.
  EXPECT_EQ(post("/repo/resume", {{"id", "r2"}}).status, 200);
  // r2 was Idle, so its resume requests no step.
  EXPECT_FALSE(idle->steps().gonnaDoStep());
}

// Running setup a second time must keep the log lines already cached and the client already
// registered under r1.
TEST_F(ControlServerTest, SetupTwiceKeepsTheLineCacheAndTheRegisteredClients) {
  loggedIn({}, {{"r1", "Idle"}});
  start();
  auto first = server_->client("r1");
  log::Technical("a line before the second setup");
  server_->setup();
  // Compared by pointer: an id that has a client keeps that very client.
  EXPECT_EQ(server_->client("r1"), first);
  auto lines = log::GetCache();
  ASSERT_TRUE(lines.has_value());
  bool kept = false;
  // Any cached line holding the text counts.
  for (const auto& l : *lines) kept |= l.find("a line before the second setup") != std::string::npos;
  EXPECT_TRUE(kept);
}

// Missing fields answer 400 and a refused login answers 403. Names that are not plain folder names
// are refused before any login call. A good login stores the certificate, key and settings and
// leaves the password nowhere but in the login call.
TEST_F(ControlServerTest, Login) {
  start();
  struct Case {
    httplib::Params fields;
    int status;
    const char* body;
  } cases[] = {
      {{{"pass", "pw"}, {"port", "1"}}, 400, R"({"error":"Empty user"})"},
      {{{"user", "ana"}, {"port", "1"}}, 400, R"({"error":"Empty server"})"},
      {{{"user", "ana"}, {"server", "h"}}, 400, R"({"error":"Empty port"})"},
      {{{"user", "ana"}, {"pass", "wrong"}, {"server", "h"}, {"port", "1"}}, 403,
       R"({"error":"Could not login to remote server: Login error code 1"})"},
  };
  for (const auto& c : cases) {
    auto r = post("/user/login", c.fields);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // A name that would leave the settings folder, or that names another entry
  // of it (a file, a link), is refused before anything is asked or stored.
  write(fs::path(base_) / "bootstrap-cert.pem", "PEM");
  fs::create_directory_symlink(dir_, fs::path(base_) / "elsewhere");
  // Logins recorded so far; none of the refused names may add one.
  const size_t triedBefore = passwords_.size();
  for (const char* bad : {"..", "bootstrap-cert.pem", "elsewhere", "Files.conf"}) {
    auto r = post("/user/login", {{"user", bad}, {"server", "h"}, {"port", "1"}});
    EXPECT_EQ(r.status, 400) << bad << ": " << r.body;
    // settings() names the settings file; none of these attempts may create it.
    EXPECT_FALSE(fs::exists(settings())) << bad;
  }
  EXPECT_EQ(passwords_.size(), triedBefore);
  // The file named like the user was not overwritten.
  EXPECT_EQ(read(fs::path(base_) / "bootstrap-cert.pem"), "PEM");

  auto r = post("/user/login", {{"user", "ana"}, {"pass", "s3cret-pw"}, {"server", "h"}, {"port", "7"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{}");
  const fs::path user = fs::path(base_) / "ana";
  // CERT and KEY are what RecordingLogin hands back for a successful login.
  EXPECT_EQ(read(user / "cert.pem"), "CERT");
  EXPECT_EQ(read(user / "key.pem"), "KEY");
  // Only the owner may read or write the stored certificate and key.
  EXPECT_EQ(mode(user / "cert.pem"), 0600u);
  EXPECT_EQ(mode(user / "key.pem"), 0600u);
  EXPECT_EQ(json::parse(read(settings()))["username"], "ana");
  auto k = get("/user/key").parsed();
  EXPECT_EQ(k, (json{{"key", "token-ana"}, {"user", "ana"}}));
  // The password reached the login and nothing else.
  EXPECT_EQ(passwords_.back(), "s3cret-pw");
  EXPECT_EQ(logText().find("s3cret-pw"), std::string::npos);
  // Every regular file under the settings folder is searched for the password.
  for (const auto& e : fs::recursive_directory_iterator(base_)) {
    if (e.is_regular_file()) {
      EXPECT_EQ(read(e.path()).find("s3cret-pw"), std::string::npos) << e.path();
    }
  }
}

// A stand-in for the tunnel's set-up: records the account and backup server
// it would serve, read as the real one reads them, and runs until stopped.
struct FakeTunnels {
  std::mutex mu;
  std::vector<std::string> started;  // "user@server:port"
  // Shared with the running task, so the flag survives however long the Task object lives and can
  // be read after the stop.
  std::vector<std::shared_ptr<std::atomic<bool>>> stopped;

  // Each start reads the logged-in user and that user's stored configuration at that moment, as
  // the real set-up would. It records "user@server:port", or "user@" when no configuration loads,
  // and returns a task that runs until its stop is requested.
  std::function<Task()> starter() {
    return [this] {
      const std::string user = currentFilesConfig()->getUsername();
      auto config = loadUserConfig(ridover::fs::Default());
      auto stop = std::make_shared<std::atomic<bool>>(false);
      {
        std::lock_guard g(mu);
        // With nobody logged in the user is empty and no configuration loads, so the record is
        // "@".
        started.push_back(config ? user + "@" + config->ServerIP + ":" + config->ServerPort : user + "@");
        stopped.push_back(stop);
      }
      return Task("fake tunnel", [stop](std::stop_token st) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock l(m);
        // condition_variable_any's wait that takes a stop_token returns when a stop is requested.
        // The predicate is never true, so nothing else ends the wait.
        cv.wait(l, st, [] { return false; });
        *stop = true;
      });
    };
  }
  std::vector<std::string> list() {
    std::lock_guard g(mu);
    return started;
  }
  // at throws for an index that was never started, which fails the test.
  bool isStopped(size_t i) {
    std::lock_guard g(mu);
    return stopped.at(i)->load();
  }
};

// Each login that changes the account or the backup server stops the running tunnel and starts a
// new one. A repeated login keeps it, a failed login changes nothing, and stopping the server
// stops the last one.
TEST_F(ControlServerTest, ALoginForAnotherAccountOrServerStartsTheTunnelAgain) {
  FakeTunnels tunnels;
  ServerOptions o = options();
  o.startTunnel = tunnels.starter();
  start(std::move(o));
  // The tunnel starts once the server listens, before anyone logs in, hence the empty user.
  ASSERT_EQ(tunnels.list(), (std::vector<std::string>{"@"}));
  auto login = [&](const char* user, const char* server, const char* port) {
    auto r = post("/user/login", {{"user", user}, {"server", server}, {"port", port}});
    EXPECT_EQ(r.status, 200) << r.body;
  };
  login("ana", "server1", "1");
  EXPECT_EQ(tunnels.list(), (std::vector<std::string>{"@", "ana@server1:1"}));
  // The first tunnel was stopped when the new account's tunnel started.
  EXPECT_TRUE(tunnels.isStopped(0));
  // The same account at the same server keeps its tunnel.
  login("ana", "server1", "1");
  EXPECT_EQ(tunnels.list().size(), 2u);
  EXPECT_FALSE(tunnels.isStopped(1));
  login("bo", "server1", "1");
  login("bo", "server2", "2");
  EXPECT_EQ(tunnels.list(), (std::vector<std::string>{"@", "ana@server1:1", "bo@server1:1", "bo@server2:2"}));
  EXPECT_TRUE(tunnels.isStopped(1));
  EXPECT_TRUE(tunnels.isStopped(2));
  EXPECT_FALSE(tunnels.isStopped(3));
  // A failed login changes nothing.
  EXPECT_EQ(post("/user/login", {{"user", "cy"}, {"pass", "wrong"}, {"server", "s"}, {"port", "3"}}).status, 403);
  EXPECT_EQ(tunnels.list().size(), 4u);
  stop();
  // Stopping the server stops the tunnel it owns.
  EXPECT_TRUE(tunnels.isStopped(3));
}

// A login replaces four files. A kill just before any one of the renames must leave either bo's
// complete old login or ana's complete new one.
TEST_F(ControlServerTest, AKillDuringLoginLeavesTheOldLoginOrTheNewOne) {
  const fs::path base(base_);
  // The process dies just before each replacement of the login in turn.
  const fs::path targets[] = {base / "ana" / "cert.pem", base / "ana" / "key.pem", base / "ana" / "Files.conf",
                              base / "Files.conf"};
  // The four targets are taken in turn, each with a fresh folder and a fresh server.
  for (const fs::path& target : targets) {
    SCOPED_TRACE(target.string());
    // Starts every round from nothing, so an earlier round's files cannot decide the outcome.
    fs::remove_all(base);
    fs::create_directories(base / "bo");
    write(base / "bo" / "cert.pem", "OLD CERT");
    write(base / "bo" / "key.pem", "OLD KEY");
    conf::Config old;
    old.AuthToken = "token-bo";
    ASSERT_FALSE(conf::StoreConfigInPath(old, (base / "bo" / "Files.conf").string()));
    write(settings(), json{{"username", "bo"}, {"user", {{"serverIp", "h"}, {"serverPort", "1"}}},
                           {"repositories", json::object()}, {"first", false}}
                          .dump());
    // Cleared before each start; another test sets it to a user folder directly.
    conf::Agent().configPath.Set("");
    ridover::fs::FaultFileSystem faults;
    ServerOptions o = options();
    o.files = &faults;
    start(std::move(o));
    // The crash is injected only after start, so setup's own reads and writes go through.
    faults.Inject(target.string(), ridover::fs::Fault::kCrashBeforeRename);
    (void)post("/user/login", {{"user", "ana"}, {"server", "h"}, {"port", "1"}});
    // Confirms the injected crash really happened before the rename.
    EXPECT_TRUE(faults.Crashed());
    stop();

    // The next start.
    auto loaded = loadFilesConfig(ridover::fs::Default());
    const std::string user = loaded->Username;
    ASSERT_TRUE(user == "bo" || user == "ana") << user;
    const fs::path folder = base / user;
    // The certificate and key must belong to the same login as the user the settings name.
    EXPECT_EQ(read(folder / "cert.pem"), user == "bo" ? "OLD CERT" : "CERT");
    EXPECT_EQ(read(folder / "key.pem"), user == "bo" ? "OLD KEY" : "KEY");
    auto config = conf::LoadConfig((folder / "Files.conf").string(), ridover::fs::Default());
    ASSERT_TRUE(config.has_value()) << config.error().Message();
    EXPECT_EQ(config->AuthToken, "token-" + user);
  }
}

// A newline in a UI message or in a request path must not start a new log line or a new request
// record. A long message is cut to kMaxInterfaceMessage bytes.
TEST_F(ControlServerTest, OutsideTextCannotForgeLogLinesOrRecords) {
  start();
  const std::string forged = "hello\n9;2026-01-01 00:00:00;x.cpp;1;FORGED ERROR LINE";
  EXPECT_EQ(post("/writelogs", {{"msg", forged}}).status, 200);
  get("/nothing%0AGET%20/forged%20200");
  const std::string text = logText();
  EXPECT_EQ(text.find("\n9;2026-01-01"), std::string::npos) << text;
  // The newline is written as the two characters backslash and n, and the message stays on the
  // INTERFACE line.
  EXPECT_NE(text.find("INTERFACE: hello\\n9;2026-01-01 00:00:00;x.cpp;1;FORGED ERROR LINE\n"), std::string::npos);
  // The record is written once the answer went out.
  ASSERT_TRUE(eventually([&] { return records().find("GET /nothing") != std::string::npos; })) << records();
  const std::string rec = records();
  EXPECT_EQ(rec.find("\nGET /forged"), std::string::npos) << rec;
  // The whole decoded path, escaped, is followed by the real status 404.
  EXPECT_NE(rec.find("GET /nothing\\nGET /forged 200 404 "), std::string::npos) << rec;
  // A message is capped; the line stays one line of text.
  EXPECT_EQ(post("/writelogs", {{"msg", std::string(100000, 'y')}}).status, 200);
  // Only log text written after the earlier check is searched.
  const std::string after = logText().substr(text.size());
  const size_t at = after.find("INTERFACE: yyy");
  ASSERT_NE(at, std::string::npos);
  // The message's line runs from its start to the next newline.
  const std::string line = after.substr(at, after.find('\n', at) - at);
  // 100000 bytes are cut to kMaxInterfaceMessage (8 KiB), and " [truncated]" is appended.
  EXPECT_EQ(line, "INTERFACE: " + std::string(kMaxInterfaceMessage, 'y') + " [truncated]");
}

// The status of POST "/ui/whois" sent from a child process running as
// `uid`:`gid` with no other groups; 0 when no answer came.
int whoisAs(int port, uid_t uid, gid_t gid) {
  // Connection: close makes the server close after its answer.
  const char request[] = "POST /ui/whois HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const pid_t child = ::fork();
  if (child == 0) {
    // Only system calls from here: the parent has other threads.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(90);
    // Plain socket calls are all the child uses after the fork.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(91);
    if (::send(fd, request, sizeof request - 1, 0) != static_cast<ssize_t>(sizeof request - 1)) ::_exit(92);
    // The buffer is zeroed and one byte longer than the 12 read ("HTTP/1.1 200"), so it always
    // ends in NUL.
    char head[13] = {};
    size_t got = 0;
    // Keeps reading until exactly 12 bytes have arrived; a closed or failed connection exits 93.
    while (got < 12) {
      const ssize_t n = ::recv(fd, head + got, 12 - got, 0);
      if (n <= 0) ::_exit(93);
      got += static_cast<size_t>(n);
    }
    // "HTTP/1.1 200": the status as three digits, told in the exit code.
    const int status = (head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0');
    ::_exit(status == 200 ? 2 : status == 403 ? 3 : 94);
  }
  int wstatus = 0;
  // 0 when the fork failed, the wait failed, or the child ended by a signal.
  if (child < 0 || ::waitpid(child, &wstatus, 0) != child || !WIFEXITED(wstatus)) return 0;
  switch (WEXITSTATUS(wstatus)) {
    case 2: return 200;
    case 3: return 403;
    // Other exit codes come back negative, so a failure such as connect (91) shows up as -91 and
    // the failing step can be read off the test output.
    default: return -WEXITSTATUS(wstatus);
  }
}

// The server admits the superuser whatever group is configured, and admits any other account only
// through the configured group. A refusal is logged with the account's name, or its uid when the
// system cannot name it.
TEST_F(ControlServerTest, OnlyTheSuperuserTheAgentsAccountAndTheGroupMayCall) {
  // Switching to other accounts in the child needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "calling as other accounts needs root";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no account nobody";
  const uid_t nobodyUid = nobody->pw_uid;
  const gid_t nobodyGid = nobody->pw_gid;
  const group* primary = ::getgrgid(nobodyGid);
  ASSERT_NE(primary, nullptr);
  const std::string nobodyGroup = primary->gr_name;
  // An account the system does not know at all.
  const uid_t stranger = 3'999'001;
  ASSERT_EQ(::getpwuid(stranger), nullptr);
  start();
  struct Case {
    const char* who;
    uid_t uid;
    gid_t gid;
    std::string group;
    int status;
  } cases[] = {
      {"the superuser", 0, 0, "ridover-test-none", 200},
      {"an account outside the group", nobodyUid, nobodyGid, "ridover-test-none", 403},
      {"a member of the group", nobodyUid, nobodyGid, nobodyGroup, 200},
      {"an account the system does not know", stranger, stranger, nobodyGroup, 403},
      {"anyone but the superuser, with no group", nobodyUid, nobodyGid, "", 403},
  };
  for (const auto& c : cases) {
    // The admitted group is set before each call; "ridover-test-none" is used as a group the
    // calling accounts are not in.
    conf::Agent().controlGroup.Set(c.group);
    EXPECT_EQ(whoisAs(server_->Port(), c.uid, c.gid), c.status) << c.who;
  }
  const std::string text = logText();
  // The known account is named in the log line.
  EXPECT_NE(text.find("Refused a control API request from nobody: POST /ui/whois"), std::string::npos) << text;
  // The unknown account is named by its numeric uid.
  EXPECT_NE(text.find(Format("Refused a control API request from uid %d: POST /ui/whois", stranger)),
            std::string::npos)
      << text;
}

// A caller identified and refused gets 403 for every request, even one that no route matches, and
// the refused pause still produces a request record.
TEST_F(ControlServerTest, AnUnidentifiedOrRefusedCallerChangesNothing) {
  loggedIn({}, {{"r1", "Idle"}});
  ServerOptions o = options();
  // Every connection is attributed to an account that is identified and not admitted.
  o.identify = [](const net::Connection&) { return net::Caller{"mallory", false}; };
  start(std::move(o));
  for (auto r : {post("/repo/pause", {{"id", "r1"}}), get("/user/key"), get("/nothing")}) {
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, R"({"error":"Forbidden caller"})");
  }
  // The refused pause never reached the client.
  EXPECT_EQ(server_->client("r1")->GetStatus(), "Idle");
  EXPECT_TRUE(eventually([&] { return records().find("POST /repo/pause 403 ") != std::string::npos; })) << records();
}

// Where the system names no socket's owner, the installation may admit the
// callers nobody could identify; a caller identified and refused stays
// refused.
TEST_F(ControlServerTest, UnidentifiedCallersAreAdmittedOnlyWhenTheSettingSaysSo) {
  // false: the default Caller, someone nobody could identify; true: an identified account that is
  // refused.
  std::atomic<bool> identified{false};
  ServerOptions o = options();
  o.identify = [&](const net::Connection&) {
    return identified ? net::Caller{"mallory", false} : net::Caller{};
  };
  start(std::move(o));
  struct Case {
    const char* setting;
    bool identified;
    int status;
  } cases[] = {
      {"", false, 403},
      {"yes", false, 403},
      {"admit", false, 200},
      {"admit", true, 403},
  };
  // Only the exact setting "admit" lets an unidentified caller in; it never overrides a refusal of
  // an identified one.
  for (const auto& c : cases) {
    conf::Agent().controlUnidentified.Set(c.setting);
    identified = c.identified;
    EXPECT_EQ(post("/ui/whois").status, c.status) << c.setting << " " << c.identified;
  }
}

// With no user logged in there is no stored configuration: "/user/key" answers 404 with the load
// error, and "/protectionhash" answers 500.
TEST_F(ControlServerTest, KeyAndProtectionHashNeedTheStoredConfiguration) {
  start();
  auto r = get("/user/key");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.parsed()["error"].get<std::string>().rfind("Could not load config: ", 0), 0u) << r.body;
  EXPECT_EQ(get("/protectionhash").status, 500);
}

// "My%20Docs" is sent as "My%2520Docs" and both decodings make "My Docs" of it. The path
// "/data//x/../y/" is cleaned to "/data/y": the double slash collapses, "x/.." goes and the
// trailing slash is dropped.
TEST_F(ControlServerTest, AddCleansThePathAndStartsPaused) {
  loggedIn();
  start();
  auto r = post("/repo/add", {{"name", "My%20Docs"}, {"path", "/data//x/../y/"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"id":"r1"})");
  auto stored = json::parse(read(settings()))["repositories"]["r1"];
  EXPECT_EQ(stored, (json{{"Id", "r1"}, {"Name", "My Docs"}, {"Path", "/data/y"}, {"Status", "Paused"}}));
  ASSERT_NE(server_->client("r1"), nullptr);
  // A new repository's client starts paused.
  EXPECT_EQ(server_->client("r1")->GetStatus(), "Paused");
  EXPECT_EQ(server_->client("r1")->repoPath(), "/data/y");
  // The Windows build's rule, which the same route applies there.
  EXPECT_EQ(ridover::fs::CleanWindowsPath("C:/Data//x/../y/"), "C:\\Data\\y");

  EXPECT_EQ(post("/repo/add", {{"path", "/d"}}).body, R"({"error":"Empty name"})");
  EXPECT_EQ(post("/repo/add", {{"name", "n"}}).body, R"({"error":"Empty path"})");
  // An id that would name files outside the user folder is never used.
  nextId_ = "../../escape";
  r = post("/repo/add", {{"name", "n"}, {"path", "/d"}});
  EXPECT_EQ(r.status, 500);
  // Only the r1 added earlier is in the settings.
  EXPECT_EQ(json::parse(read(settings()))["repositories"].size(), 1u);
}

// A failed write of the settings file ends the handler. The answer is 500 with no body, and the
// next request is served.
TEST_F(ControlServerTest, AFatalFailureInsideAHandlerAnswers500AndTheServerRunsOn) {
  loggedIn();
  ridover::fs::FaultFileSystem faults;
  ServerOptions o = options();
  o.files = &faults;
  start(std::move(o));
  // Every write of the settings file now fails as if the disk were full.
  faults.Inject(settingsFile(), ridover::fs::Fault::kDiskFull);
  auto r = post("/repo/add", {{"name", "n"}, {"path", "/d"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(post("/ui/whois").status, 200);
}

// Checks run in a fixed order. An empty id answers 400 first. A wrong or missing password answers
// 403 before the repository is looked up or the selection parsed. Only the right password reaches
// the "not running" 404.
TEST_F(ControlServerTest, SelectionProtectionComesBeforeTheRunningCheck) {
  conf::Config protectedConfig;
  // A bcrypt hash of the password the requests give as "cpass".
  protectedConfig.CPassword = bcryptHash("open sesame");
  loggedIn(protectedConfig, {{"r1", "Idle"}});
  start();
  struct Case {
    bool post;
    httplib::Params fields;
    int status;
    const char* error;
  } cases[] = {
      {true, {{"path", "{}"}}, 400, "Empty id"},
      {true, {{"id", "r1"}, {"path", "{}"}}, 403, "Wrong password"},
      {false, {{"id", "r1"}}, 403, "Wrong password"},
      {true, {{"id", "gone"}, {"cpass", "nope"}, {"path", "not json"}}, 403, "Wrong password"},
      {false, {{"id", "gone"}, {"cpass", "nope"}}, 403, "Wrong password"},
      {true, {{"id", "gone"}, {"cpass", "open sesame"}, {"path", "not json"}}, 404, "Repository is not running"},
      {false, {{"id", "gone"}, {"cpass", "open sesame"}}, 404, "Repository is not running"},
  };
  for (const auto& c : cases) {
    // Set is a POST form, get a GET with the same fields in its query.
    Reply r = c.post ? post("/repo/greylist/set", c.fields)
                     : get("/repo/greylist/get?" + query(c.fields));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.parsed()["error"], c.error);
  }
  // "/protectionhash" hands back the stored hash itself.
  EXPECT_EQ(get("/protectionhash").parsed()["hash"], protectedConfig.CPassword);
}

// A selection set on a running repository reads back equal. Input that is not JSON, a root other
// than the repository's path, or a child named "../up" answers 400 and leaves the selection as it
// was.
TEST_F(ControlServerTest, SetAndGetTheSelection) {
  loggedIn({}, {{"r1", "Idle"}});
  singleclient::testing::RecordingManagement management;
  ServerOptions o = options();
  // The clients reach this recorder instead of a real management service.
  o.clientEnv.management = &management;
  start(std::move(o));
  // Before any set, the selection reads back as null.
  EXPECT_EQ(get("/repo/greylist/get?id=r1").body, R"({"greylist":null})");
  const std::string selection =
      R"({"name":"/data/r1","next":null,"subtree":{"name":"docs","next":null,"subtree":null,"scanfolder":true},"scanfolder":false})";
  auto r = post("/repo/greylist/set", {{"id", "r1"}, {"path", selection}});
  EXPECT_EQ(r.status, 200) << r.body;
  // Compared as parsed JSON, so key order and spacing do not matter.
  EXPECT_EQ(get("/repo/greylist/get?id=r1").parsed()["greylist"], json::parse(selection));
  // Bad selections change nothing.
  for (const std::string& bad : {std::string("not json"), std::string(R"({"name":"/elsewhere"})"),
                                std::string(R"({"name":"/data/r1","subtree":{"name":"../up"}})")}) {
    r = post("/repo/greylist/set", {{"id", "r1"}, {"path", bad}});
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.parsed()["error"].get<std::string>().rfind("Request did not contain a valid JSON: ", 0), 0u) << r.body;
  }
  EXPECT_EQ(get("/repo/greylist/get?id=r1").parsed()["greylist"], json::parse(selection));
}

// With no CPassword stored, any password passes, so a missing repository answers 404 before the
// selection is parsed.
TEST_F(ControlServerTest, AnUnprotectedSelectionIgnoresThePassword) {
  loggedIn({}, {});
  start();
  auto r = post("/repo/greylist/set", {{"id", "gone"}, {"cpass", "anything"}, {"path", "not json"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(get("/protectionhash").body, R"({"hash":""})");
}

// The counters start at 0 for a running repository. A missing id answers "Empty id" and an unknown
// one "Repository is not running". "/lastmods" without an id answers the 404 "not running"
// instead.
TEST_F(ControlServerTest, CountersAndLastModsNeedARunningRepository) {
  loggedIn({}, {{"r1", "Idle"}});
  start();
  EXPECT_EQ(get("/repo/uploaded?id=r1").body, R"({"uploaded":0})");
  EXPECT_EQ(get("/repo/toupload?id=r1").body, R"({"toupload":0})");
  EXPECT_EQ(get("/repo/uploaded").body, R"({"error":"Empty id"})");
  EXPECT_EQ(get("/repo/toupload?id=x").body, R"({"error":"Repository is not running"})");
  EXPECT_EQ(get("/lastmods?id=r1").body, R"({"mods":[]})");
  auto r = get("/lastmods");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"Repository is not running"})");
}

// Each repository shows as "id;name;path;status;connection;count". A running client's state wins
// over the stored one. A repository without a client shows its stored state with an empty
// connection field, and each repository has one list of uploads.
TEST_F(ControlServerTest, StatusShowsTheClientsStateOverTheStoredOne) {
  conf::Config c;
  c.ServiceStatus = "HOLD";
  loggedIn(c, {{"r1", "Paused"}});
  start();
  EXPECT_EQ(get("/status").parsed(),
            (json{{"user", "ana"}, {"service_status", "HOLD"}, {"repos", {"r1;Docs r1;/data/r1;Paused;Disconnected;0"}},
                  {"uploads", {json::array()}}}));
  // The client says Idle while the settings still say Paused; "/status" shows Idle.
  server_->client("r1")->SetStatus("Idle");
  // A repository in the settings without a client shows its stored state.
  // Names are shown escaped.
  currentFilesConfig()->addRepo("r0", "Old \"q\"\t\\ \xC3\xA9", "/old", "Paused");
  auto s = get("/status").parsed();
  // r0 comes before r1, and its name comes back with its quote, tab, backslash and UTF-8 bytes
  // intact once the JSON is parsed.
  EXPECT_EQ(s["repos"], (json{"r0;Old \"q\"\t\\ \xC3\xA9;/old;Paused;;0", "r1;Docs r1;/data/r1;Idle;Disconnected;0"}));
  EXPECT_EQ(s["uploads"], (json{json::array(), json::array()}));
}

// "/status" rereads the service status after every store of the logged-in user's record, and only
// that user's record counts.
TEST_F(ControlServerTest, StatusFollowsEveryStoreOfTheRecordAndTheLoggedInUser) {
  conf::Config c;
  c.ServiceStatus = "HOLD";
  loggedIn(c, {});
  start();
  const auto serviceStatus = [&] { return get("/status").parsed()["service_status"]; };
  EXPECT_EQ(serviceStatus(), "HOLD");
  c.ServiceStatus = "";
  ASSERT_FALSE(conf::StoreConfigInPath(c, (fs::path(base_) / "ana" / "Files.conf").string()));
  // The new store is seen even though "/status" was answered from a decoded copy just before.
  EXPECT_EQ(serviceStatus(), "");

  // Another user's record, stored before it becomes the logged-in one.
  fs::create_directories(fs::path(base_) / "bo");
  conf::Config other;
  other.ServiceStatus = "STOP";
  ASSERT_FALSE(conf::StoreConfigInPath(other, (fs::path(base_) / "bo" / "Files.conf").string()));
  // bo's record does not count while ana is the logged-in user.
  EXPECT_EQ(serviceStatus(), "");
  conf::Agent().configPath.Set((fs::path(base_) / "bo").string());
  // Pointing the configuration path at bo's folder makes bo's record the one read.
  EXPECT_EQ(serviceStatus(), "STOP");
}

// With nobody logged in every field is empty, in the fixed key order of the compact answer.
TEST_F(ControlServerTest, StatusWithoutRepositoriesHasEmptyLists) {
  start();
  EXPECT_EQ(get("/status").body, R"({"user":"","service_status":"","repos":[],"uploads":[]})");
}

// Each "/logs" call adds a stack trace and a memory trace to the cached log, so the second answer
// holds two of each. With the cache off the answer is 204 with no body.
TEST_F(ControlServerTest, LogsAndWriteLogs) {
  start();
  EXPECT_EQ(post("/writelogs", {{"msg", "hello from the UI"}}).body, "{}");
  auto first = get("/logs").parsed()["logs"];
  auto second = get("/logs").parsed()["logs"];
  auto count = [](const json& lines, const char* text) {
    int n = 0;
    for (const auto& l : lines) n += l.get<std::string>().find(text) != std::string::npos;
    return n;
  };
  EXPECT_EQ(count(first, "INTERFACE: hello from the UI"), 1);
  // The first answer already holds the stack trace its own call added.
  EXPECT_EQ(count(first, "Stack trace:"), 1);
  EXPECT_EQ(count(second, "Stack trace:"), 2);
  EXPECT_EQ(count(second, "Mem trace:"), 2);
  // Cached lines keep their trailing newline.
  EXPECT_EQ(first.back().get<std::string>().back(), '\n');
  log::SetCache(false);
  auto r = get("/logs");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
}

// A folder with children has Status 0, an empty folder 1, a symbolic link 2, and a folder that
// cannot be listed 3. A path that is a file, missing, or cannot be examined answers Status 4 with
// an error and no children.
TEST_F(ControlServerTest, Files) {
  const fs::path tree = dir_ / "tree";
  fs::create_directories(tree / "only" / "empty");
  fs::create_directories(tree / "denied");
  write(tree / "file.txt", "12345");
  fs::create_directory_symlink(tree / "only", tree / "link");
  ridover::fs::FaultFileSystem faults;
  // Listing "denied" fails with a permission error from the FaultFileSystem.
  faults.Inject((tree / "denied").string(), ridover::fs::Fault::kPermission);
  ServerOptions o = options();
  o.files = &faults;
  start(std::move(o));
  // escape encodes the slashes too, so the whole path is one query value.
  auto files = [&](const std::string& path) { return get("/files?path=" + escape(path)).parsed(); };

  auto f = files(tree.string());
  EXPECT_EQ(f["file"]["Name"], "tree");
  EXPECT_EQ(f["file"]["IsDir"], true);
  EXPECT_EQ(f["file"]["Status"], 0);
  EXPECT_FALSE(f.contains("error"));
  std::vector<std::pair<std::string, int>> children;
  for (const auto& c : f["children"]) children.emplace_back(c["Name"], c["Status"]);
  // Children come back ordered by name.
  EXPECT_EQ(children, (std::vector<std::pair<std::string, int>>{{"denied", 3}, {"file.txt", 0}, {"link", 2}, {"only", 0}}));
  // The second child is file.txt, whose five bytes "12345" give the size.
  EXPECT_EQ(f["children"][1]["Size"], 5);

  f = files((tree / "only").string());
  EXPECT_EQ(f["file"]["Status"], 0);
  ASSERT_EQ(f["children"].size(), 1u);
  EXPECT_EQ(f["children"][0]["Name"], "empty");
  EXPECT_EQ(f["children"][0]["IsDir"], true);
  EXPECT_EQ(f["children"][0]["Status"], 1);
  EXPECT_EQ(files((tree / "only" / "empty").string())["file"]["Status"], 1);

  f = files((tree / "file.txt").string());
  // Asking for a file answers the file itself, not its folder, with Status 4.
  EXPECT_EQ(f["file"], (json{{"Name", "file.txt"}, {"IsDir", false}, {"Size", 5}, {"Status", 4}}));
  EXPECT_EQ(f["children"], json::array());
  EXPECT_FALSE(f["error"].get<std::string>().empty());

  f = files((tree / "missing").string());
  EXPECT_EQ(f["file"], (json{{"Name", "missing"}, {"IsDir", false}, {"Size", 0}, {"Status", 4}}));
  EXPECT_TRUE(f.contains("error"));
  // The name follows this platform's separators: here a backslash is part of
  // a name, on Windows it separates.
  EXPECT_EQ(files((tree / "missing\\x").string())["file"]["Name"], "missing\\x");

  f = files((tree / "denied").string());
  EXPECT_EQ(f["file"]["Status"], 4) << "the folder itself cannot be examined";

  // The root folder's name is empty.
  EXPECT_EQ(files("/")["file"]["Name"], "");
  EXPECT_EQ(get("/files").body, R"({"error":"Empty path"})");
}

// The roots come from the options. When they cannot be listed the answer is 500 with a JSON empty
// string as its body.
TEST_F(ControlServerTest, Roots) {
  ServerOptions o = options();
  std::atomic<bool> fail{false};
  o.roots = [&]() -> std::optional<std::vector<std::string>> {
    if (fail) return std::nullopt;
    return std::vector<std::string>{"/", "/home"};
  };
  start(std::move(o));
  EXPECT_EQ(get("/roots").body, R"({"roots":["/","/home"]})");
  fail = true;
  auto r = get("/roots");
  EXPECT_EQ(r.status, 500);
  // The body is a JSON string holding nothing, not an empty body.
  EXPECT_EQ(r.body, R"("")");
}

// "/service/stop" first tells the companion "QUIT\n", then waits kStopDelay on the server's clock,
// then ends the process with code 0 and answers 200.
TEST_F(ControlServerTest, ServiceStopTellsTheCompanionWaitsAndEnds) {
  ManualClock& clock = manualClock_;
  ServerOptions o = options();
  o.clock = &clock;
  start(std::move(o));
  Reply answer;
  // The request blocks through the wait, so it is sent from its own thread.
  std::thread caller([&] { answer = post("/service/stop"); });
  EXPECT_EQ(companion_.readLine(), "QUIT\n");
  // A sleeper on the manual clock shows the server is in its wait.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(exitCode_.load(), -1) << "ended before the wait";
  // 1500 ms is exactly kStopDelay, which lets the wait end.
  clock.Advance(std::chrono::milliseconds(1500));
  caller.join();
  EXPECT_EQ(exitCode_.load(), 0);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{}");
}

// The companion port is free (its Listener has gone), so nothing answers the QUIT line. The stop
// still waits and ends the process with code 0.
TEST_F(ControlServerTest, ServiceStopWithoutACompanion) {
  ManualClock& clock = manualClock_;
  ServerOptions o = options();
  o.clock = &clock;
  int freePort;
  {
    Listener gone;
    // The Listener closes at the end of this block, leaving the port free.
    freePort = gone.port();
  }
  o.companionPort = freePort;
  start(std::move(o));
  std::thread caller([&] { EXPECT_EQ(post("/service/stop").status, 200); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(kStopDelay);
  caller.join();
  EXPECT_EQ(exitCode_.load(), 0);
}

// "/migrate" copies an old settings folder and starts its repositories only while nobody is logged
// in. Without a folder it answers success false, and once logged in it answers 500 and copies
// nothing.
TEST_F(ControlServerTest, MigrateOnlyWhenNobodyIsLoggedIn) {
  const fs::path old = dir_ / "old";
  fs::create_directories(old / "ana");
  // The old settings name ana and a paused repository r9.
  write(old / "Files.conf", json{{"username", "ana"}, {"repositories", {{"r9", {{"Id", "r9"}, {"Name", "N"}, {"Path", "/p"}, {"Status", "Paused"}}}}}}.dump());
  conf::Config c;
  ASSERT_FALSE(conf::StoreConfigInPath(c, (old / "ana" / "Files.conf").string()));
  start();
  EXPECT_EQ(post("/migrate").body, R"({"success":false})");
  auto r = post("/migrate", {{"folder", old.string()}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"success":true})");
  // The migrated repository runs at once.
  ASSERT_NE(server_->client("r9"), nullptr);
  EXPECT_EQ(currentFilesConfig()->getUsername(), "ana");

  // Logged in now: nothing is copied.
  write(old / "marker", "x");
  r = post("/migrate", {{"folder", old.string()}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"success":false})");
  // The marker never reached the current settings folder.
  EXPECT_FALSE(fs::exists(fs::path(base_) / "marker"));
}

}  // namespace
}  // namespace ridover::vadadodi
