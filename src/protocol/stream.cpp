#include "protocol/stream.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/format.hpp"
#include "protocol/tls_client_key.hpp"

namespace ridover::protocol {

// ---- socket helpers ---------------------------------------------------------

namespace {

std::string Errno(int e) { return std::strerror(e); }

std::string SockAddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return Format("%s:%d", host, ntohs(in->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return Format("[%s]:%d", host, ntohs(in6->sin6_port));
  }
  return "";
}

std::string LocalText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockAddrText(ss);
}

std::string PeerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockAddrText(ss);
}

bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// A deadline as nanoseconds on the clock's monotonic reading; 0 = none.
using DeadlineRep = std::atomic<int64_t>;

int64_t ToRep(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// ---- TCP --------------------------------------------------------------------

class TCPStream final : public Stream {
 public:
  TCPStream(int fd, Clock& clock) : fd_(fd), clock_(clock), local_(LocalText(fd)), remote_(PeerText(fd)) {}
  ~TCPStream() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    for (;;) {
      if (closed_.load()) return Fail(Op("read", ErrorClosed.Message()));
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return closed_.load() ? Fail(Op("read", ErrorClosed.Message())) : Fail(ErrorEOF);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Op("read", Errno(errno)));
      if (Error err = Wait(POLLIN, readDeadline_, "read")) return Fail(err);
    }
  }

  Result<size_t> Write(std::string_view data) override {
    size_t done = 0;
    while (done < data.size()) {
      if (closed_.load()) return Fail(Op("write", ErrorClosed.Message()));
      const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Op("write", Errno(errno)));
      if (Error err = Wait(POLLOUT, writeDeadline_, "write")) return Fail(err);
    }
    return done;
  }

  Error Close() override {
    // The descriptor stays open until destruction so that a task still
    // polling it never sees a reused number; shutdown wakes that task.
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
    return {};
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  Error SetDeadline(TimePoint t) override {
    const int64_t d = DeadlineFrom(t);
    readDeadline_.store(d);
    writeDeadline_.store(d);
    return {};
  }
  Error SetReadDeadline(TimePoint t) override {
    readDeadline_.store(DeadlineFrom(t));
    return {};
  }
  Error SetWriteDeadline(TimePoint t) override {
    writeDeadline_.store(DeadlineFrom(t));
    return {};
  }

  int fd() const { return fd_; }
  bool closed() const { return closed_.load(); }
  Clock& clock() const { return clock_; }

  // Waits until the socket is ready for `events` or the deadline passes.
  Error Wait(short events, const DeadlineRep& deadline, const char* op) {
    for (;;) {
      if (closed_.load()) return Op(op, ErrorClosed.Message());
      int timeoutMs = -1;
      if (const int64_t d = deadline.load(); d != 0) {
        const int64_t left = d - ToRep(clock_.Monotonic());
        if (left <= 0) return Op(op, ErrorTimeout.Message());
        timeoutMs = static_cast<int>(std::min<int64_t>((left + 999'999) / 1'000'000, 1'000'000));
      }
      // On any clock but the real one, time moves by hand: look at it again
      // every few milliseconds so that a deadline passed by the test is seen.
      if (&clock_ != &RealClock()) timeoutMs = timeoutMs < 0 ? 5 : std::min(timeoutMs, 5);
      pollfd p{fd_, events, 0};
      const int r = ::poll(&p, 1, timeoutMs);
      if (r > 0) return {};
      if (r < 0 && errno != EINTR) return Op(op, Errno(errno));
    }
  }
  const DeadlineRep& readDeadline() const { return readDeadline_; }
  const DeadlineRep& writeDeadline() const { return writeDeadline_; }

 private:
  Error Op(const char* op, const std::string& what) const {
    return NewError("%s tcp %s->%s: %s", op, local_, remote_, what);
  }

  // Callers give deadlines in wall time; they are kept on the monotonic
  // reading, so that setting the wall clock afterwards moves neither.
  int64_t DeadlineFrom(TimePoint t) const {
    if (t == TimePoint{}) return 0;
    const int64_t d = ToRep(clock_.Monotonic() + (t - clock_.Now()));
    return d == 0 ? 1 : d;
  }

  int fd_;
  Clock& clock_;
  std::string local_;
  std::string remote_;
  std::atomic<bool> closed_{false};
  DeadlineRep readDeadline_{0};
  DeadlineRep writeDeadline_{0};
};

Result<std::unique_ptr<Stream>> DialTCP(const std::string& host, const std::string& port, Duration timeout,
                                        Clock& clock) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string addr = host + ":" + port;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0)
    return Fail(NewError("dial tcp %s: %s", addr, gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, &freeaddrinfo);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Error last = NewError("dial tcp %s: no address", addr);
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = NewError("dial tcp %s: %s", addr, Errno(errno));
      continue;
    }
    if (!SetNonBlocking(fd)) {
      last = NewError("dial tcp %s: %s", addr, Errno(errno));
      ::close(fd);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          errno = ETIMEDOUT;
          rc = -1;
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        const int pr = ::poll(&p, 1, static_cast<int>(left.count()));
        if (pr < 0 && errno == EINTR) continue;
        if (pr == 0) continue;  // re-check the deadline
        int soErr = 0;
        socklen_t len = sizeof soErr;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
        rc = soErr == 0 ? 0 : -1;
        errno = soErr;
        break;
      }
    }
    if (rc == 0) {
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return std::unique_ptr<Stream>(std::make_unique<TCPStream>(fd, clock));
    }
    last = NewError("dial tcp %s: %s", addr, errno == ETIMEDOUT ? std::string("i/o timeout") : Errno(errno));
    ::close(fd);
  }
  return Fail(last);
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
  if (wakeRead_ >= 0) ::close(wakeRead_);
  if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list); rc != 0)
    return Fail(NewError("listen tcp %s:%s: %s", host, port, gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, &freeaddrinfo);
  auto l = std::make_unique<Listener>();
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 128) == 0) {
      l->fd_ = fd;
      break;
    }
    ::close(fd);
  }
  if (l->fd_ < 0) return Fail(NewError("listen tcp %s:%s: %s", host, port, Errno(errno)));
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(NewError("listen: %s", Errno(errno)));
  l->wakeRead_ = pipeFds[0];
  l->wakeWrite_ = pipeFds[1];
  return l;
}

Result<std::unique_ptr<Stream>> Listener::Accept(Clock& clock) {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    const int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(NewError("accept: %s", Errno(errno)));
    if (p[1].revents != 0) return Fail(ErrorClosed);
    if (p[0].revents == 0) continue;
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return Fail(NewError("accept: %s", Errno(errno)));
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::unique_ptr<Stream>(std::make_unique<TCPStream>(fd, clock));
  }
}

void Listener::Close() {
  if (wakeWrite_ >= 0) {
    const char c = 'x';
    [[maybe_unused]] auto n = ::write(wakeWrite_, &c, 1);
  }
}

std::string Listener::Port() const {
  const std::string a = Addr();
  const auto colon = a.rfind(':');
  return colon == std::string::npos ? "" : a.substr(colon + 1);
}

std::string Listener::Addr() const { return fd_ < 0 ? "" : LocalText(fd_); }

// ---- certificates -------------------------------------------------------------

struct Certificate::Impl {
  X509* leaf = nullptr;
  STACK_OF(X509)* chain = nullptr;
  EVP_PKEY* key = nullptr;
  ~Impl() {
    X509_free(leaf);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
  }
};

namespace {

std::string OpenSSLErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

}  // namespace

Result<Certificate> X509KeyPair(std::string_view certPEM, std::string_view keyPEM) {
  ERR_clear_error();
  auto impl = std::make_shared<Certificate::Impl>();
  {
    BIO* bio = BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size()));
    if (!bio) return Fail(Error::New("tls: out of memory"));
    impl->leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (impl->leaf) {
      impl->chain = sk_X509_new_null();
      while (X509* extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) sk_X509_push(impl->chain, extra);
    }
    BIO_free(bio);
    ERR_clear_error();  // the end of the PEM text reads as an error
    if (!impl->leaf) return Fail(Error::New("tls: failed to find any PEM data in certificate input"));
  }
  {
    BIO* bio = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
    if (!bio) return Fail(Error::New("tls: out of memory"));
    impl->key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!impl->key) {
      ERR_clear_error();
      return Fail(Error::New("tls: failed to find any PEM data in key input"));
    }
  }
  if (X509_check_private_key(impl->leaf, impl->key) != 1) {
    ERR_clear_error();
    return Fail(Error::New("tls: private key does not match public key"));
  }
  Certificate c;
  c.impl = std::move(impl);
  return c;
}

// ---- TLS ----------------------------------------------------------------------

namespace {

// Reads and writes may come from two tasks at once; OpenSSL's connection
// object is not safe for that, so each SSL call runs under one lock and the
// waits for the socket happen outside it.
class TLSStream final : public Stream {
 public:
  TLSStream(std::unique_ptr<TCPStream> tcp, SSL_CTX* ctx, SSL* ssl) : tcp_(std::move(tcp)), ctx_(ctx), ssl_(ssl) {}
  ~TLSStream() override {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }

  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    for (;;) {
      int code;
      size_t n = 0;
      {
        std::lock_guard lock(mu_);
        if (failed_) return Fail(failed_);
        ERR_clear_error();
        const int rc = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
        if (rc == 1) return n;
        code = SSL_get_error(ssl_, rc);
        // Without read-ahead, bytes buffered inside OpenSSL at this point are
        // only the start of a record whose rest has yet to come from the
        // socket: wait for the socket (and the deadline) rather than asking
        // again at once, which would spin for as long as the peer stalls.
        if (code == SSL_ERROR_ZERO_RETURN) return Fail(ErrorEOF);
        if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) return Fail(Failure(code, "read"));
      }
      const short events = code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      if (Error err = tcp_->Wait(events, tcp_->readDeadline(), "read")) return Fail(err);
    }
  }

  Result<size_t> Write(std::string_view data) override {
    size_t done = 0;
    while (done < data.size()) {
      int code;
      {
        std::lock_guard lock(mu_);
        if (failed_) return Fail(failed_);
        ERR_clear_error();
        size_t n = 0;
        const int rc = SSL_write_ex(ssl_, data.data() + done, data.size() - done, &n);
        if (rc == 1) {
          done += n;
          continue;
        }
        code = SSL_get_error(ssl_, rc);
        if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) return Fail(Failure(code, "write"));
      }
      const short events = code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      if (Error err = tcp_->Wait(events, tcp_->writeDeadline(), "write")) return Fail(err);
    }
    return done;
  }

  Error Close() override { return tcp_->Close(); }
  std::string LocalAddr() const override { return tcp_->LocalAddr(); }
  std::string RemoteAddr() const override { return tcp_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return tcp_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return tcp_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return tcp_->SetWriteDeadline(t); }
  bool IsTLS() const override { return true; }

 private:
  // A TLS failure is final: the connection cannot be used again. Called with
  // mu_ held.
  Error Failure(int code, const char* op) {
    Error err;
    if (tcp_->closed()) {
      err = NewError("%s tls %s: %s", op, tcp_->RemoteAddr(), ErrorClosed.Message());
    } else if (const long v = SSL_get_verify_result(ssl_); v != X509_V_OK) {
      err = NewError("tls: failed to verify certificate: %s", X509_verify_cert_error_string(v));
    } else if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      err = errno != 0 ? NewError("%s tls %s: %s", op, tcp_->RemoteAddr(), Errno(errno))
                       : NewError("%s tls %s: %v", op, tcp_->RemoteAddr(), ErrorUnexpectedEOF);
    } else {
      err = NewError("%s tls %s: %s", op, tcp_->RemoteAddr(), OpenSSLErrors());
    }
    ERR_clear_error();
    failed_ = err;
    return err;
  }

  std::unique_ptr<TCPStream> tcp_;
  SSL_CTX* ctx_;
  SSL* ssl_;
  std::mutex mu_;
  Error failed_;
};

// OpenSSL's own socket BIO writes with plain send(), which raises SIGPIPE
// when the peer has gone; that would end the whole process. This BIO does the
// same I/O with MSG_NOSIGNAL.
int SocketBioWrite(BIO* b, const char* data, int len) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  const ssize_t n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int SocketBioRead(BIO* b, char* data, int len) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  const ssize_t n = ::recv(fd, data, static_cast<size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

long SocketBioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int SocketBioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ridover socket");
    if (m) {
      BIO_meth_set_write(m, SocketBioWrite);
      BIO_meth_set_read(m, SocketBioRead);
      BIO_meth_set_ctrl(m, SocketBioCtrl);
      BIO_meth_set_create(m, SocketBioCreate);
    }
    return m;
  }();
  return method;
}

// Attaches `fd` to `ssl` through the BIO above.
bool AttachSocket(SSL* ssl, int fd) {
  const BIO_METHOD* method = SocketBioMethod();
  if (!method) return false;
  BIO* bio = BIO_new(method);
  if (!bio) return false;
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  SSL_set_bio(ssl, bio, bio);  // one reference, owned by ssl from here
  return true;
}

Result<std::unique_ptr<TCPStream>> AsTCP(std::unique_ptr<Stream> s) {
  auto* tcp = dynamic_cast<TCPStream*>(s.get());
  if (!tcp) return Fail(Error::New("tls: the underlying stream is not a TCP connection"));
  s.release();
  return std::unique_ptr<TCPStream>(tcp);
}

Error UseCertificate(SSL_CTX* ctx, const Certificate& cert) {
  if (!cert.impl) return Error::New("tls: empty certificate");
  if (SSL_CTX_use_certificate(ctx, cert.impl->leaf) != 1 || SSL_CTX_use_PrivateKey(ctx, cert.impl->key) != 1)
    return NewError("tls: cannot use certificate: %s", OpenSSLErrors());
  for (int i = 0; cert.impl->chain && i < sk_X509_num(cert.impl->chain); ++i) {
    X509* extra = sk_X509_value(cert.impl->chain, i);
    X509_up_ref(extra);
    if (SSL_CTX_add_extra_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      return NewError("tls: cannot use certificate chain: %s", OpenSSLErrors());
    }
  }
  return {};
}

bool IsIPLiteral(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

}  // namespace

Result<std::unique_ptr<Stream>> TLSClient(std::unique_ptr<Stream> tcpStream, const std::string& host,
                                          const Certificate* cert) {
  auto tcp = AsTCP(std::move(tcpStream));
  if (!tcp) return Fail(tcp.error());
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return Fail(NewError("tls: %s", OpenSSLErrors()));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // The system's trusted roots; SSL_CERT_FILE / SSL_CERT_DIR override them.
  SSL_CTX_set_default_verify_paths(ctx);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  AdmitOwnClientKey(ctx);
  if (cert) {
    if (Error err = UseCertificate(ctx, *cert)) {
      SSL_CTX_free(ctx);
      return Fail(err);
    }
  }
  SSL* ssl = SSL_new(ctx);
  if (!ssl) {
    SSL_CTX_free(ctx);
    return Fail(NewError("tls: %s", OpenSSLErrors()));
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const bool named = IsIPLiteral(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                                       : (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1 &&
                                          SSL_set_tlsext_host_name(ssl, host.c_str()) == 1);
  if (!named || !AttachSocket(ssl, (*tcp)->fd())) {
    Error err = NewError("tls: cannot set up the connection to %q: %s", host, OpenSSLErrors());
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return Fail(err);
  }
  SSL_set_connect_state(ssl);
  return std::unique_ptr<Stream>(std::make_unique<TLSStream>(std::move(*tcp), ctx, ssl));
}

Result<std::unique_ptr<Stream>> TLSServer(std::unique_ptr<Stream> tcpStream, const TLSServerOptions& options) {
  auto tcp = AsTCP(std::move(tcpStream));
  if (!tcp) return Fail(tcp.error());
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return Fail(NewError("tls: %s", OpenSSLErrors()));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (Error err = UseCertificate(ctx, options.certificate)) {
    SSL_CTX_free(ctx);
    return Fail(err);
  }
  if (!options.clientCAPEM.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    BIO* bio = BIO_new_mem_buf(options.clientCAPEM.data(), static_cast<int>(options.clientCAPEM.size()));
    int added = 0;
    while (X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(store, ca) == 1) ++added;
      X509_free(ca);
    }
    BIO_free(bio);
    ERR_clear_error();
    if (added == 0) {
      SSL_CTX_free(ctx);
      return Fail(Error::New("tls: no CA certificate in the client CA text"));
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | (options.requireClientCert ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                       nullptr);
  }
  if (options.admitBootstrapClientKeys) AdmitPeerClientKey(ctx);
  SSL* ssl = SSL_new(ctx);
  if (!ssl || !AttachSocket(ssl, (*tcp)->fd())) {
    Error err = NewError("tls: %s", OpenSSLErrors());
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return Fail(err);
  }
  SSL_set_accept_state(ssl);
  return std::unique_ptr<Stream>(std::make_unique<TLSStream>(std::move(*tcp), ctx, ssl));
}

}  // namespace ridover::protocol
