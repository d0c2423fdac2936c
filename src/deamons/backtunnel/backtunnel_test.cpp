/*
 * Drives RunTunnel on a Task with a ManualClock. Peers plays the backup server, giving the test
 * the server end of each dial, and LocalAPI answers on a real loopback listener in place of the
 * control API. A test calls start(), then connect(n, sleeps), which waits until the tunnel sleeps,
 * advances past the 1 s wait, reads the OFFER_TUNNEL and answers it. It then sends messages on the
 * server end and checks the answers and the cached log lines. Most ordering between the threads
 * rests on waitForSleep, and on answers being read in the order they were sent.
 */
#include "deamons/backtunnel/backtunnel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/task.hpp"
#include "log/log.hpp"
#include "protocol/messages.hpp"
#include "protocol/testing.hpp"

namespace ridover::backtunnel {
namespace {

using namespace std::chrono_literals;
using protocol::Request;
using protocol::Response;
using protocol::TrackedConnection;

constexpr const char* kServerIP = "backup.example";
constexpr const char* kServerPort = "4433";

template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 10s) {
  // Polls every 2 ms, and checks once more after the limit, so a condition that turns true right
  // at the end still counts.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return f();
}

// Log lines at `level` ("3" technical, "9" error) whose message starts with
// `prefix`, messages only.
std::vector<std::string> Logged(const std::string& level, const std::string& prefix) {
  std::vector<std::string> out;
  // A missing cache is treated as empty.
  for (const auto& line : log::GetCache().value_or(std::vector<std::string>{})) {
    // rfind(x, 0) == 0 is a starts-with test.
    if (line.rfind(level + ";", 0) != 0) continue;
    size_t pos = 0;
    // The message follows the fourth ';' of the line; for example, "9;a;b;c;msg" gives "msg".
    for (int i = 0; i < 4 && pos != std::string::npos; ++i) pos = line.find(';', pos + 1);
    if (pos == std::string::npos) continue;
    std::string message = line.substr(pos + 1);
    // Only a trailing newline is dropped; the newline inside a reconnect message stays.
    if (!message.empty() && message.back() == '\n') message.pop_back();
    if (message.rfind(prefix, 0) == 0) out.push_back(message);
  }
  return out;
}

// The backup server's side of every dial the tunnel makes: an in-memory
// connection the test drives by hand. Dials can be refused as an unreachable
// server would refuse them.
class Peers final : public protocol::Connector {
 public:
  ~Peers() override {
    std::lock_guard g(mu_);
    // Closing every server end makes the agent's blocked reads fail.
    for (auto& s : servers_) s->Close();
  }

  void Refuse(Error err, int times) {
    std::lock_guard g(mu_);
    // Queued errors are used up one per dial, oldest first.
    for (int i = 0; i < times; ++i) refusals_.push_back(err);
  }

  Result<std::shared_ptr<TrackedConnection>> Connect(const std::string& host, const std::string& port,
                                                     const protocol::Certificate*,
                                                     const std::string& authToken) override {
    std::unique_ptr<protocol::Stream> agentEnd;
    {
      std::lock_guard g(mu_);
      // Every dial is recorded, whether it is refused or not.
      dials_.push_back(host + ":" + port);
      if (!refusals_.empty()) {
        Error err = refusals_.front();
        refusals_.pop_front();
        return Fail(err);
      }
      auto [a, b] = protocol::testing::Pipe(RealClock());
      agentEnd = std::move(a);
      auto server = protocol::NewTrackedConn(std::move(b), RealClock());
      server->LiftBudgetForTesting(true);
      servers_.push_back(server);
    }
    // The notify comes after the unlock and wakes any Accepted waiter.
    cv_.notify_all();
    // The agent end is set up outside mu_, so Accepted and Dials are not held up while it runs.
    return protocol::EstablishConnection(std::move(agentEnd), authToken, RealClock());
  }

  // The server end of the i-th accepted dial (0 first); waits for it, bounded.
  std::shared_ptr<TrackedConnection> Accepted(size_t i) {
    std::unique_lock g(mu_);
    // Returns null after 10 s without an i-th connection; connect() turns that into a failed
    // assertion.
    cv_.wait_for(g, 10s, [&] { return servers_.size() > i; });
    return servers_.size() > i ? servers_[i] : nullptr;
  }
  std::vector<std::string> Dials() const {
    std::lock_guard g(mu_);
    return dials_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Error> refusals_;
  std::vector<std::string> dials_;
  std::vector<std::shared_ptr<TrackedConnection>> servers_;
};

// A stand-in for the local control API: reads one request head per
// connection, records it and answers with what `answer` gives, then closes.
// No answer (nullopt) holds the connection open until the test ends; with
// the gate closed, answers wait for Open().
class LocalAPI {
 public:
  using AnswerFn = std::function<std::optional<std::string>(const std::string& request)>;

  explicit LocalAPI(AnswerFn answer) : answer_(std::move(answer)) {
    // Port "0" lets the system pick a free port, which Port() then reports.
    auto l = protocol::Listener::Listen("127.0.0.1", "0");
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    task_ = Task("local api", [this](std::stop_token stop) { serve(stop); });
  }
  ~LocalAPI() {
    {
      std::lock_guard g(mu_);
      closing_ = true;
      if (current_) current_->Close();
    }
    cv_.notify_all();
    listener_->Close();
    task_.RequestStop();
    task_.Join();
  }

  std::string Port() const { return listener_->Port(); }
  void CloseGate() {
    std::lock_guard g(mu_);
    gateOpen_ = false;
  }
  void Open() {
    {
      std::lock_guard g(mu_);
      gateOpen_ = true;
    }
    cv_.notify_all();
  }
  std::vector<std::string> Requests() const {
    std::lock_guard g(mu_);
    return requests_;
  }
  bool WaitForRequests(size_t n) {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, 10s, [&] { return requests_.size() >= n; });
  }

 private:
  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto accepted = listener_->Accept();
      if (!accepted) return;
      std::shared_ptr<protocol::Stream> s(std::move(*accepted));
      {
        std::lock_guard g(mu_);
        // Checked after Accept returns, since the destructor may have run while Accept was
        // waiting.
        if (closing_) return;
        current_ = s;
      }
      std::string request;
      char buf[1024];
      // Reads only up to the end of the headers; none of the requests in these tests has a body.
      while (request.find("\r\n\r\n") == std::string::npos) {
        auto n = s->Read(buf);
        if (!n) break;
        request.append(buf, *n);
      }
      // answer_ runs without mu_ held; the tests' answer functions take their own locks.
      std::optional<std::string> answer = answer_(request);
      std::unique_lock g(mu_);
      // The request is recorded before the gate wait, so WaitForRequests sees it while the answer
      // is still held back.
      requests_.push_back(request);
      cv_.notify_all();
      // A nullopt answer waits only for closing_; a closed gate waits for Open().
      cv_.wait(g, [&] { return closing_ || (answer && gateOpen_); });
      if (closing_) return;
      g.unlock();
      (void)s->Write(*answer);
      s->Close();
    }
  }

  AnswerFn answer_;
  std::unique_ptr<protocol::Listener> listener_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<protocol::Stream> current_;
  std::vector<std::string> requests_;
  bool gateOpen_ = true;
  bool closing_ = false;
  Task task_;
};

Request Message(int32_t type) {
  Request r;
  r.set_msgtype(type);
  return r;
}

Request Tunnelled(std::string http) {
  Request r = Message(Request::REVERSE_TUNNEL);
  r.set_restdata(std::move(http));
  return r;
}

Response Only(Response::ResponseType t) {
  Response r;
  r.set_responsetype(t);
  return r;
}

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::ResetForTest();
    log::SetOutputForTest([](std::string_view) {});
    log::SetCache(true);
    env_.clock = &clock_;
    env_.connector = &peers_;
    // Queued draws come back in order; once the queue is empty, each call returns 30.
    env_.random = [this] {
      std::lock_guard g(randomMu_);
      const int64_t v = draws_.empty() ? 30 : draws_.front();
      if (!draws_.empty()) draws_.pop_front();
      return v;
    };
    // Guarded because the tunnel thread reads the port on each request while the test may change
    // it.
    env_.localPort = [this] {
      std::lock_guard g(randomMu_);
      return localPort_;
    };
  }
  void TearDown() override {
    tunnel_ = {};
    log::ResetForTest();
  }

  void start() {
    tunnel_ = Task("tunnel", [this](std::stop_token stop) {
      RunTunnel(kServerIP, kServerPort, "", protocol::Certificate{}, env_, stop);
    });
  }
  void setLocalPort(std::string port) {
    std::lock_guard g(randomMu_);
    localPort_ = std::move(port);
  }
  // Blocks (bounded) until the tunnel has begun its n-th wait on the clock.
  bool waitForSleep(size_t n) {
    // Requiring a current sleeper as well ensures the tunnel is really blocked in Sleep before the
    // test advances the clock.
    return Eventually([&] { return clock_.SleepLog().size() >= n && clock_.Sleepers() > 0; });
  }
  // Lets the n-th connection (0 first) through its 1-second wait and checks
  // that it announces itself with a bare OFFER_TUNNEL, which is then answered.
  std::shared_ptr<TrackedConnection> connect(size_t n, size_t sleepsBefore) {
    // sleepsBefore counts the earlier waits. Each new connection starts with a fresh 1 s wait,
    // because reconnect starts over at kFirstReconnectWait every time.
    EXPECT_TRUE(waitForSleep(sleepsBefore + 1));
    EXPECT_EQ(clock_.SleepLog().back(), Duration(1s));
    clock_.Advance(1s);
    auto server = peers_.Accepted(n);
    if (!server) return nullptr;
    Request offer;
    // ReadMessage returns an Error, which is false on success.
    EXPECT_FALSE(server->ReadMessage(offer));
    // Comparing serialized forms also proves that no field besides msgtype was set.
    EXPECT_EQ(offer.SerializeAsString(), Message(Request::OFFER_TUNNEL).SerializeAsString());
    EXPECT_FALSE(server->SendMessage(Only(Response::OK)));
    return server;
  }
  static Response Answer(TrackedConnection& server) {
    Response r;
    Error err = server.ReadMessage(r);
    EXPECT_FALSE(err) << err.Message();
    return r;
  }
  // The tunnel is up: a KEEP_ALIVE gets a bare OK, and nothing came before it.
  static void ExpectKeepAliveAnswered(TrackedConnection& server) {
    ASSERT_FALSE(server.SendMessage(Message(Request::KEEP_ALIVE)));
    EXPECT_EQ(Answer(server).SerializeAsString(), Only(Response::OK).SerializeAsString());
  }

  ManualClock clock_;
  Peers peers_;
  Environment env_;
  std::mutex randomMu_;
  std::deque<int64_t> draws_;
  std::string localPort_ = "1";
  // Declared last, so it is destroyed first, before the clock, the peers and the environment it
  // uses.
  Task tunnel_;
};

TEST_F(TunnelTest, KeepAliveIsAnsweredWithABareOKAndTheTunnelReadsOn) {
  start();
  auto server = connect(0, 0);
  ASSERT_TRUE(server);
  for (int i = 0; i < 3; ++i) ExpectKeepAliveAnswered(*server);
  // A single dial: answering KEEP_ALIVE never rebuilt the tunnel.
  EXPECT_EQ(peers_.Dials(), std::vector<std::string>{"backup.example:4433"});
  EXPECT_EQ(Logged("3", "Connecting to backtunnel server").size(), 1u);
  EXPECT_EQ(Logged("3", "BackTunnel Connected").size(), 1u);
  EXPECT_TRUE(Logged("9", "").empty());
}

TEST_F(TunnelTest, AnyOtherTypeIsRefusedAndTheTunnelRebuilt) {
  start();
  auto first = connect(0, 0);
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->SendMessage(Message(Request::ECHO)));
  EXPECT_EQ(Answer(*first).SerializeAsString(), Only(Response::SERVER_ERROR).SerializeAsString());
  Request none;
  // Reading fails because the agent closed its end after the refusal.
  EXPECT_TRUE(first->ReadMessage(none));  // the agent closed this connection
  EXPECT_EQ(Logged("9", "Wrong msg type was"), std::vector<std::string>{"Wrong msg type was 14"});

  // After 1 s a new connection announces itself; a type outside the table
  // is refused the same way.
  auto second = connect(1, 1);
  ASSERT_TRUE(second);
  // 99 is a type outside the table, and it takes the same default path.
  ASSERT_FALSE(second->SendMessage(Message(99)));
  EXPECT_EQ(Answer(*second).SerializeAsString(), Only(Response::SERVER_ERROR).SerializeAsString());
  auto third = connect(2, 2);
  ASSERT_TRUE(third);
  ExpectKeepAliveAnswered(*third);
  EXPECT_EQ(Logged("9", "Wrong msg type was"),
            (std::vector<std::string>{"Wrong msg type was 14", "Wrong msg type was 99"}));
  EXPECT_EQ(Logged("3", "BackTunnel Connected").size(), 3u);
}

TEST_F(TunnelTest, ABrokenConnectionIsReplacedAfterOneSecond) {
  struct Case {
    const char* what;
    std::function<void(TrackedConnection&)> breakIt;  // acts on an announced connection
    const char* logged;
  };
  const Case cases[] = {
      {"the stream ends", [](TrackedConnection& s) { s.Close(); }, "Error reading message: RM:R1::EOF"},
      {"a length no frame may have",
       [](TrackedConnection& s) { ASSERT_TRUE(s.Write(std::string("\xff\xff\xff\xff", 4)).has_value()); },
       "Error reading message: RM:Illegal message length"},
      {"a body that does not decode",
       [](TrackedConnection& s) { ASSERT_TRUE(s.Write(std::string("\x02\0\0\0\xff\xff", 6)).has_value()); },
       "Error reading message: "},
  };
  start();
  size_t n = 0;
  for (const Case& c : cases) {
    auto server = connect(n, n);
    ASSERT_TRUE(server) << c.what;
    c.breakIt(*server);
    ++n;
    // The n-th break makes the tunnel start its next 1 s wait, which is sleep number n + 1.
    ASSERT_TRUE(waitForSleep(n + 1)) << c.what;
    const auto lines = Logged("9", "Error reading message: ");
    ASSERT_EQ(lines.size(), n) << c.what;
    // Only a prefix is compared; the third case checks just the common opening, as the decoding
    // error may vary.
    EXPECT_EQ(lines.back().rfind(c.logged, 0), 0u) << c.what << ": " << lines.back();
  }

  // The announcement itself fails: the connection is given up as well.
  EXPECT_TRUE(waitForSleep(n + 1));
  clock_.Advance(1s);
  auto server = peers_.Accepted(n);
  ASSERT_TRUE(server);
  Request offer;
  ASSERT_FALSE(server->ReadMessage(offer));
  // The OFFER_TUNNEL is read but never answered, so the agent's SendRequest fails and the
  // connection is given up.
  server->Close();
  auto next = connect(n + 1, n + 1);
  ASSERT_TRUE(next);
  ExpectKeepAliveAnswered(*next);
  const auto lines = Logged("9", "Error identifying our connection: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Error identifying our connection: SRR:OFFER_TUNNEL:RM:R1::", 0), 0u) << lines[0];
}

TEST_F(TunnelTest, AnUnreachableServerIsRetriedWithGrowingThenRandomWaits) {
  // Nine refusals: dials 1 to 9 fail and the tenth succeeds.
  peers_.Refuse(Error::New("connection refused"), 9);
  draws_ = {20, 50};
  start();
  // Doubling stops past 64 s: a random wait follows, doubled while it stays
  // at or under 64 s, then drawn anew.
  const std::vector<int64_t> waits = {1, 2, 4, 8, 16, 32, 64, 20, 40, 50};
  for (size_t i = 0; i < waits.size(); ++i) {
    ASSERT_TRUE(waitForSleep(i + 1)) << i;
    ASSERT_EQ(clock_.SleepLog()[i], Duration(std::chrono::seconds(waits[i]))) << i;
    clock_.Advance(std::chrono::seconds(waits[i]));
  }
  auto server = peers_.Accepted(0);
  ASSERT_TRUE(server);
  Request offer;
  ASSERT_FALSE(server->ReadMessage(offer));
  EXPECT_EQ(protocol::GetMsgType(offer), Request::OFFER_TUNNEL);

  std::vector<std::string> failures;
  // The list starts from the second wait, because each failure logs the wait that follows it.
  for (size_t i = 1; i < waits.size(); ++i) {
    failures.push_back(Format(
        "Could not reconnect to backtunnel server backup.example:4433 because: connection refused\nWaiting for %d "
        "seconds.",
        waits[i]));
  }
  EXPECT_EQ(Logged("3", "Could not reconnect to backtunnel server"), failures);
  EXPECT_EQ(Logged("3", "Connecting to backtunnel server").size(), waits.size());
  EXPECT_EQ(Logged("3", "BackTunnel Connected").size(), 1u);
  EXPECT_EQ(peers_.Dials().size(), waits.size());
}

TEST_F(TunnelTest, ARelayedRequestGoesOutUnchangedAndItsAnswerComesBack) {
  // The %20, the doubled space and the trailing space check that the request is passed on byte for
  // byte.
  const std::string get = "GET /status?x=%20y HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Odd:  spaced \r\n\r\n";
  struct Case {
    const char* what;
    std::string request;
    std::string local;  // what the control API writes
    std::string relayed;
  };
  const std::string json = "{\"repositories\":[]}";
  // The chunked case joins 4 + 0xE = 18 body bytes, hence Content-Length: 18.
  const Case cases[] = {
      {"an answer with a length goes back byte for byte", get,
       "HTTP/1.1 200 OK\r\nContent-Length: 19\r\nContent-Type: application/json; charset=utf-8\r\n\r\n" + json,
       "HTTP/1.1 200 OK\r\nContent-Length: 19\r\nContent-Type: application/json; charset=utf-8\r\n\r\n" + json},
      {"a chunked answer goes back joined, with its length", get,
       "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n404 \r\nE\r\npage not found\r\n0\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 18\r\n\r\n404 page not found"},
      // The length describes the body a GET would get; none follows.
      {"the answer to HEAD ends with its headers", "HEAD /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 19\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 19\r\n\r\n"},
  };
  // Atomic because LocalAPI's thread reads it to pick the answer for the current case.
  std::atomic<size_t> i = 0;
  LocalAPI api([&](const std::string&) -> std::optional<std::string> { return cases[i.load()].local; });
  setLocalPort(api.Port());
  start();
  auto server = connect(0, 0);
  ASSERT_TRUE(server);
  for (; i < std::size(cases); ++i) {
    ASSERT_FALSE(server->SendMessage(Tunnelled(cases[i].request)));
    const Response answer = Answer(*server);
    EXPECT_EQ(protocol::GetResponseType(answer), Response::OK) << cases[i].what;
    EXPECT_EQ(answer.restdata(), cases[i].relayed) << cases[i].what;
    ASSERT_EQ(api.Requests().size(), i + 1);
    EXPECT_EQ(api.Requests()[i], cases[i].request) << cases[i].what;
  }
  ExpectKeepAliveAnswered(*server);
  EXPECT_TRUE(Logged("9", "").empty());
}

// Every failure of the local side is logged and left unanswered; the tunnel
// stays up, so the KEEP_ALIVE after it gets the next answer.
TEST_F(TunnelTest, AFailedLocalExchangeIsLoggedAndLeftUnanswered) {
  std::optional<std::string> local;
  std::mutex localMu;
  // Each LocalAPI connection reads `local` under localMu, while the test changes it between cases.
  LocalAPI api([&](const std::string&) {
    std::lock_guard g(localMu);
    return local;
  });
  auto answerWith = [&](std::optional<std::string> a) {
    std::lock_guard g(localMu);
    local = std::move(a);
  };
  // A port nobody listens on: the control API is not up yet.
  std::string closedPort;
  {
    auto l = protocol::Listener::Listen("127.0.0.1", "0");
    ASSERT_TRUE(l.has_value());
    closedPort = (*l)->Port();
  }
  setLocalPort(closedPort);
  start();
  auto server = connect(0, 0);
  ASSERT_TRUE(server);

  ASSERT_FALSE(server->SendMessage(Tunnelled("GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  // The KEEP_ALIVE's OK is the next answer on the connection, which shows the failed relay sent no
  // answer of its own.
  ExpectKeepAliveAnswered(*server);
  ASSERT_EQ(Logged("9", "Could not establish local connection: ").size(), 1u);
  EXPECT_EQ(Logged("9", "Could not establish local connection: ")[0].rfind(
                "Could not establish local connection: dial tcp 127.0.0.1:" + closedPort, 0),
            0u)
      << Logged("9", "Could not establish local connection: ")[0];

  setLocalPort(api.Port());
  // A message without request bytes never reaches the control API.
  ASSERT_FALSE(server->SendMessage(Message(Request::REVERSE_TUNNEL)));
  ExpectKeepAliveAnswered(*server);
  EXPECT_EQ(Logged("9", "Could not fulfill request: "),
            std::vector<std::string>{"Could not fulfill request: the message carries no HTTP request"});
  EXPECT_TRUE(api.Requests().empty());

  struct Case {
    const char* what;
    std::string local;
    std::string logged;
  };
  // 52428800 body bytes pass the read limit, but the wrapped Response goes over the frame limit;
  // 52428801 bytes are already refused while reading.
  const Case cases[] = {
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", "Could not read local response: malformed HTTP response"},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "Could not read local response: "},
      {"a coding that cannot be undone",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n",
       "Could not read local response: unsupported transfer coding \"gzip, chunked\""},
      {"a body that fills a whole frame",
       "HTTP/1.1 200 OK\r\nContent-Length: 52428800\r\n\r\n" + std::string(52428800, 'x'),
       "Local response too large to relay: answer of "},
      {"a body over the frame limit",
       "HTTP/1.1 200 OK\r\nContent-Length: 52428801\r\n\r\n" + std::string(52428801, 'x'),
       "Local response too large to relay: body over 52428800 bytes"},
  };
  // Counts every error line so far; each case must add exactly one.
  size_t errors = Logged("9", "").size();
  for (const Case& c : cases) {
    answerWith(c.local);
    ASSERT_FALSE(server->SendMessage(Tunnelled("GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    ExpectKeepAliveAnswered(*server);
    const auto lines = Logged("9", "");
    ASSERT_EQ(lines.size(), errors + 1) << c.what;
    EXPECT_EQ(lines.back().rfind(c.logged, 0), 0u) << c.what << ": " << lines.back();
    errors = lines.size();
  }

  // A handler that never answers is given up at the deadline.
  answerWith(std::nullopt);
  const size_t before = api.Requests().size();
  ASSERT_FALSE(server->SendMessage(Tunnelled("GET /files HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  ASSERT_TRUE(api.WaitForRequests(before + 1));
  // One second short of the deadline, and then 50 ms of real time, gives a premature timeout the
  // chance to show in the log.
  clock_.Advance(kLocalExchangeDeadline - 1s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Logged("9", "").size(), errors);  // not yet
  clock_.Advance(1s);
  ExpectKeepAliveAnswered(*server);
  const auto lines = Logged("9", "");
  ASSERT_EQ(lines.size(), errors + 1);
  EXPECT_EQ(lines.back().rfind("Could not read local response: ", 0), 0u) << lines.back();
  EXPECT_NE(lines.back().find("i/o timeout"), std::string::npos) << lines.back();
  // Still one dial: none of the local failures rebuilt the tunnel.
  EXPECT_EQ(peers_.Dials().size(), 1u);
}

TEST_F(TunnelTest, AnAnswerThatCannotBeSentReplacesTheConnection) {
  std::atomic<bool> readable = false;
  LocalAPI api([&](const std::string&) -> std::optional<std::string> {
    // The first answer is not HTTP, so the first relay fails.
    return readable ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}" : "not HTTP\r\n\r\n";
  });
  // With the gate closed, LocalAPI holds its answer while the server queues a KEEP_ALIVE and
  // closes.
  api.CloseGate();
  setLocalPort(api.Port());
  start();

  // While the agent waits for the control API, the server queues a
  // KEEP_ALIVE and goes away: the relay fails unanswered, the KEEP_ALIVE is
  // still read, and its answer cannot be sent.
  auto first = connect(0, 0);
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->SendMessage(Tunnelled("GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  ASSERT_TRUE(api.WaitForRequests(1));
  ASSERT_FALSE(first->SendMessage(Message(Request::KEEP_ALIVE)));
  first->Close();
  // Opening the gate lets the relay fail. The tunnel then reads the queued KEEP_ALIVE, its OK
  // cannot be sent, and netError rebuilds the tunnel.
  api.Open();
  auto second = connect(1, 1);
  ASSERT_TRUE(second);
  auto lines = Logged("9", "Error replying to KEEP_ALIVE: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Error replying to KEEP_ALIVE: SM:", 0), 0u) << lines[0];

  // The same for the relayed answer itself.
  readable = true;
  api.CloseGate();
  ASSERT_FALSE(second->SendMessage(Tunnelled("GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  ASSERT_TRUE(api.WaitForRequests(2));
  second->Close();
  api.Open();
  auto third = connect(2, 2);
  ASSERT_TRUE(third);
  ExpectKeepAliveAnswered(*third);
  lines = Logged("9", "Error replying to message: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Error replying to message: SM:", 0), 0u) << lines[0];
}

}  // namespace
}  // namespace ridover::backtunnel
