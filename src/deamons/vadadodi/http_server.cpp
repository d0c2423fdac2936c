/*
 * Serves control-server connections, reading each request head itself before the HTTP library's
 * router sees the connection. process_and_close_socket first admits the connection against a
 * per-caller count kept in callers_. For each request, HeadReader reads and checks the head within
 * a total deadline, and the optional check runs. The library then gets a FrontStream that replays
 * the bytes already read, head included, before it reads the socket. A refusal writes a JSON
 * answer and ends the connection.
 */
#include "deamons/vadadodi/http_server.hpp"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include "base/ascii.hpp"
#include "base/format.hpp"

namespace ridover::vadadodi {

namespace {

// A task for each connection, up to a number; connections beyond it wait for
// a task to finish. The library's own pool has a few workers that a handful
// of slow clients can hold for good.
class ConnectionTasks final : public httplib::TaskQueue {
 public:
  // A limit of zero is raised to one, so queued tasks always have a thread to run them.
  explicit ConnectionTasks(size_t max) : max_(max == 0 ? 1 : max) {}
  ~ConnectionTasks() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock g(mu_);
    // Over the limit the task is queued. No new thread starts for it; a running thread takes it
    // when its own task ends.
    if (running_ >= max_) {
      pending_.push_back(std::move(fn));
      return;
    }
    ++running_;
    g.unlock();
    // The thread is detached; shutdown waits for it through running_.
    std::thread([this, fn = std::move(fn)]() mutable { work(std::move(fn)); }).detach();
  }

  // Returns once every connection, the waiting ones included, was served.
  void shutdown() override {
    std::unique_lock g(mu_);
    done_.wait(g, [&] { return running_ == 0; });
  }

 private:
  void work(std::function<void()> fn) {
    for (;;) {
      fn();
      fn = nullptr;
      std::lock_guard g(mu_);
      if (pending_.empty()) {
        // Nothing of this object is touched once the lock is released.
        if (--running_ == 0) done_.notify_all();
        return;
      }
      // A thread keeps serving queued tasks in arrival order. running_ drops only when the queue
      // is empty.
      fn = std::move(pending_.front());
      pending_.pop_front();
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable done_;
  size_t running_ = 0;
  std::deque<std::function<void()>> pending_;
};

enum class HeadOutcome { kRead, kEnded, kRefused };

// Reason phrases for the statuses the front sends itself; any other status reads "Error".
const char* statusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

std::string errorBody(std::string_view message) {
  // The messages are ours and need no escaping.
  return Format("{\"error\":\"%s\"}", message);
}

// The library's stream over our connection: the bytes already read come
// first, then the socket, each transfer bounded by the I/O timeout. Unlike
// the library's own, it can still answer a client that has finished sending
// and closed its half of the connection.
class FrontStream final : public httplib::Stream {
 public:
  FrontStream(net::Connection& conn, std::string& buffered, Clock& clock, Duration timeout)
      : conn_(conn), buffered_(buffered), clock_(clock), timeout_(timeout) {}

  // Buffered bytes make the stream readable at once; only when they are used up does it wait on
  // the socket, for up to the timeout.
  bool is_readable() const override {
    return offset_ < buffered_.size() || conn_.WaitReadable(clock_.Now() + timeout_);
  }
  bool is_writable() const override { return conn_.WaitWritable(clock_.Now() + timeout_); }
  ssize_t read(char* ptr, size_t size) override {
    // Serves buffered bytes first, at most `size` at a time, and reads the socket only once
    // offset_ reaches their end. A failed socket read is reported to the library as -1.
    if (offset_ < buffered_.size()) {
      const size_t n = std::min(size, buffered_.size() - offset_);
      std::memcpy(ptr, buffered_.data() + offset_, n);
      offset_ += n;
      return static_cast<ssize_t>(n);
    }
    auto n = conn_.Read(ptr, size, clock_.Now() + timeout_);
    return n ? static_cast<ssize_t>(*n) : -1;
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (conn_.Write(std::string_view(ptr, size), clock_.Now() + timeout_)) return -1;
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = conn_.RemoteIP();
    port = conn_.RemotePort();
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = conn_.LocalIP();
    port = conn_.LocalPort();
  }
  socket_t socket() const override { return static_cast<socket_t>(conn_.handle()); }

  // Drops what the library has consumed; what is left belongs to the next
  // request on the connection.
  void keepUnread() { buffered_.erase(0, offset_); }

 private:
  net::Connection& conn_;
  std::string& buffered_;
  Clock& clock_;
  Duration timeout_;
  size_t offset_ = 0;
};

}  // namespace

std::vector<std::string> RequestHead::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

// With no '?', find gives npos and the whole target is the path.
std::string RequestHead::Path() const { return target.substr(0, target.find('?')); }

HTTPFront::HTTPFront(FrontOptions options) : options_(std::move(options)) {
  // A missing clock falls back to the real one. A missing identify gives an empty caller, whose
  // connections are then counted by remote address.
  if (!options_.clock) options_.clock = &RealClock();
  if (!options_.identify) {
    options_.identify = [](const net::Connection&) { return net::Caller{}; };
  }
  const size_t max = options_.maxConnections;
  // The library makes its task queue through this, so connections run on ConnectionTasks with the
  // configured limit.
  new_task_queue = [max] { return new ConnectionTasks(max); };
  set_socket_options([](socket_t sock) { net::ListenerOptions(static_cast<net::Handle>(sock)); });
}

HTTPFront::~HTTPFront() = default;

bool HTTPFront::stopping() const { return svr_sock_.load() == INVALID_SOCKET; }

namespace {

struct HeadReader {
  net::Connection& conn;
  std::string& buffer;  // bytes read and not yet used
  const FrontOptions& options;
  RequestHead head;
  // Starts as a 400 with no body. Only refuse sets it, and it is read only after a kRefused
  // outcome.
  Refusal refusal{400, ""};

  HeadOutcome refuse(int status, std::string_view message) {
    refusal = Refusal{status, errorBody(message)};
    return HeadOutcome::kRefused;
  }

  // Reads up to the blank line that ends the head.
  HeadOutcome read() {
    // One deadline covers the whole head, however many reads it takes, so a client that sends a
    // byte at a time still runs out of time.
    const TimePoint deadline = options.clock->Now() + options.headDeadline;
    size_t scanned = 0;
    size_t end;
    for (;;) {
      end = buffer.find("\r\n\r\n", scanned);
      if (end != std::string::npos) break;
      // The next search starts three bytes back, so a terminator split across two reads is still
      // found. With "...\r\n\r" buffered and "\n" arriving next, the search from size - 3 covers
      // all four bytes.
      scanned = buffer.size() < 3 ? 0 : buffer.size() - 3;
      // This is checked before each read, so the buffer exceeds the limit by at most one 4096-byte
      // chunk.
      if (buffer.size() > options.maxHeadBytes) return refuse(431, "Request header too large");
      char chunk[4096];
      auto n = conn.Read(chunk, sizeof chunk, deadline);
      if (!n) {
        if (n.error() == net::ErrorTimeout) return refuse(408, "Request header not received in time");
        // Any other read failure, or the peer closing, ends the connection with no answer.
        return HeadOutcome::kEnded;
      }
      if (*n == 0) return HeadOutcome::kEnded;
      buffer.append(chunk, *n);
    }
    // The terminator can arrive in a last chunk that took the buffer past the limit, so the head's
    // full length is checked again.
    if (end + 4 > options.maxHeadBytes) return refuse(431, "Request header too large");
    // Ending the view at end + 2 keeps the CRLF of the last header line, so every line parse sees
    // ends in CRLF. The head itself stays in buffer, and the library reads it again from there.
    return parse(std::string_view(buffer).substr(0, end + 2));
  }

  // The request line and the header lines, each ending in CRLF.
  HeadOutcome parse(std::string_view text) {
    size_t lines = 0;
    bool first = true;
    while (!text.empty()) {
      const size_t eol = text.find("\r\n");
      std::string_view line = text.substr(0, eol);
      // Every line ends in CRLF, so eol is never npos here.
      text.remove_prefix(eol + 2);
      // A bare line feed or carriage return inside a line would be read one
      // way here and another by the router.
      if (line.find_first_of("\r\n") != std::string_view::npos || line.find('\0') != std::string_view::npos) {
        return refuse(400, "Malformed request header");
      }
      if (first) {
        first = false;
        // The line must hold exactly two spaces. "GET /x HTTP/1.1" gives method "GET" and target
        // "/x"; the version is not kept.
        const size_t sp1 = line.find(' ');
        const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
        if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
          return refuse(400, "Malformed request line");
        }
        head.method = std::string(line.substr(0, sp1));
        head.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
        continue;
      }
      if (++lines > options.maxHeaderLines) return refuse(431, "Too many request header fields");
      const size_t colon = line.find(':');
      // A header name must be non-empty. A line that begins with a space or tab, a folded
      // continuation, is refused.
      if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' || line.front() == '\t') {
        return refuse(400, "Malformed request header");
      }
      head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(TrimBlanks(line.substr(colon + 1))));
    }
    // Two lengths that disagree make two readings of where the body ends.
    std::string length;
    // Every value of every Content-Length header, comma lists included, must equal the first one.
    // "5" with "5, 5" passes; "5" with "6" is a 400.
    for (const std::string& value : head.Values("Content-Length")) {
      std::string_view rest = value;
      while (true) {
        const size_t comma = rest.find(',');
        const std::string_view one = TrimBlanks(rest.substr(0, comma));
        if (length.empty()) {
          length = std::string(one);
        } else if (one != length) {
          return refuse(400, "Conflicting Content-Length");
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    return HeadOutcome::kRead;
  }
};

// Counts a caller's connections while it is held.
class CallerSlot {
 public:
  CallerSlot(std::mutex& mu, std::map<std::string, size_t>& callers, std::string key, size_t max)
      : mu_(mu), callers_(callers), key_(std::move(key)) {
    // The count rises even past the limit, so a refused connection holds its place until the
    // destructor gives it back. With maxPerCaller 16, the 17th open connection sees 17 and is
    // refused.
    std::lock_guard g(mu_);
    size_t& n = callers_[key_];
    ++n;
    admitted_ = n <= max;
  }
  ~CallerSlot() {
    std::lock_guard g(mu_);
    auto it = callers_.find(key_);
    // A caller's last connection removes its entry, so the map holds only callers with open
    // connections.
    if (--it->second == 0) callers_.erase(it);
  }
  bool admitted() const { return admitted_; }

 private:
  std::mutex& mu_;
  std::map<std::string, size_t>& callers_;
  std::string key_;
  bool admitted_ = false;
};

}  // namespace

bool HTTPFront::process_and_close_socket(socket_t sock) {
  Clock& clock = *options_.clock;
  net::Connection conn(static_cast<net::Handle>(sock), clock, [this] { return stopping(); });
  const net::Caller caller = options_.identify(conn);
  CallerSlot slot(callersMu_, callers_, caller.account.empty() ? "address " + conn.RemoteIP() : caller.account,
                  options_.maxPerCaller);

  // Writes the refusal as a complete answer that tells the client the connection closes. It then
  // reports it to record, with the time since the request began.
  auto answer = [&](const RequestHead& head, const Refusal& r, std::chrono::steady_clock::time_point start) {
    const std::string text =
        Format("HTTP/1.1 %d %s\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: %d\r\n"
               "Connection: close\r\n\r\n",
               r.status, statusText(r.status), static_cast<int64_t>(r.body.size())) +
        r.body;
    if (!conn.Write(text, clock.Now() + options_.ioTimeout)) {
      conn.Linger(1u << 20, clock.Now() + options_.ioTimeout);
    }
    if (options_.record) {
      options_.record(head, r.status,
                      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start),
                      conn);
    }
  };

  if (!slot.admitted()) {
    // A connection over the caller limit is answered before any request is read, with an empty
    // head.
    answer(RequestHead{}, Refusal{503, errorBody("Too many connections")}, std::chrono::steady_clock::now());
    return false;
  }

  std::string buffered;
  bool ok = true;
  const Duration keepAlive = std::chrono::seconds(keep_alive_timeout_sec_);
  for (size_t count = keep_alive_max_count_; count > 0 && !stopping(); --count) {
    // Bytes left from a pipelined request skip the idle wait. Otherwise the loop ends if nothing
    // arrives within the keep-alive time.
    if (buffered.empty() && !conn.WaitReadable(clock.Now() + keepAlive)) break;
    const auto start = std::chrono::steady_clock::now();
    HeadReader reader{conn, buffered, options_, {}, {}};
    ++headsWaiting_;
    const HeadOutcome outcome = reader.read();
    --headsWaiting_;
    if (outcome == HeadOutcome::kEnded) break;
    if (outcome == HeadOutcome::kRefused) {
      answer(reader.head, reader.refusal, start);
      ok = false;
      break;
    }
    if (options_.check) {
      if (auto refusal = options_.check(reader.head, caller, conn)) {
        answer(reader.head, *refusal, start);
        ok = false;
        break;
      }
    }
    FrontStream stream(conn, buffered, clock, options_.ioTimeout);
    bool closed = false;
    // The last request the loop allows is passed as the connection's last, so the library closes
    // after answering it.
    ok = process_request(stream, count == 1, closed, nullptr);
    // Keeps only what the library left unread, so the next head starts at the next request's first
    // byte.
    stream.keepUnread();
    if (!ok || closed) break;
  }
  return ok;
}

}  // namespace ridover::vadadodi
