// TLS reads held to what a plain TCP read gives, and the peer's moves that
// our own streams never make (a close_notify, a renegotiation), played by a
// peer that drives OpenSSL directly.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <future>

#include "protocol/stream.hpp"
#include "protocol/tcp.hpp"
#include "protocol/testing.hpp"

namespace ridover::protocol {
namespace {

using namespace std::chrono_literals;
using testing::AdvanceWhileWaiting;

// Two connected loopback sockets: {ours, the peer's}. Ours is non-blocking,
// as our TCP stream wants it; the peer's blocks.
std::pair<int, int> SocketPair() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "no loopback listener: " << std::strerror(errno);
    if (listener >= 0) ::close(listener);
    return {-1, -1};
  }
  const int ours = ::socket(AF_INET, SOCK_STREAM, 0);
  const bool connected = ours >= 0 && ::connect(ours, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  const int theirs = connected ? ::accept(listener, nullptr, nullptr) : -1;
  ::close(listener);
  if (theirs < 0) {
    ADD_FAILURE() << "no loopback connection: " << std::strerror(errno);
    if (ours >= 0) ::close(ours);
    return {-1, -1};
  }
  ::fcntl(ours, F_SETFL, ::fcntl(ours, F_GETFL, 0) | O_NONBLOCK);
  return {ours, theirs};
}

// One loopback connection with our stream at this end. At the far end the
// test drives the socket by hand, bare or through OpenSSL, so that it can
// make the moves our streams never make.
class Link {
 public:
  enum class Kind {
    kTCP,        // our TCP stream; the peer's bare socket
    kTLSClient,  // our TLS client; the peer an OpenSSL server
    kTLSServer,  // our TLS server; the peer an OpenSSL client
  };

  // Connects and, for TLS, runs the handshake and one exchange each way, so
  // that nothing the handshake left (session tickets) waits in our socket.
  // `maxVersion` caps the peer's TLS version (0: none).
  static std::unique_ptr<Link> Open(Kind kind, Clock& clock, const testing::TestPKI& pki, int maxVersion = 0) {
    auto [ours, theirs] = SocketPair();
    if (ours < 0) return nullptr;
    std::unique_ptr<Link> link(new Link());
    link->fd_ = ours;
    link->peerFd_ = theirs;
    std::unique_ptr<Stream> tcp = std::make_unique<detail::TCPStream>(ours, clock);
    if (kind == Kind::kTCP) {
      link->ours_ = std::move(tcp);
      return link;
    }
    const bool peerServes = kind == Kind::kTLSClient;
    link->ctx_ = SSL_CTX_new(peerServes ? TLS_server_method() : TLS_client_method());
    if (maxVersion != 0) SSL_CTX_set_max_proto_version(link->ctx_, maxVersion);
    Result<std::unique_ptr<Stream>> tls = Fail(Error::New("unset"));
    if (peerServes) {
      if (!link->usePeerCertificate(pki.server)) return nullptr;
      tls = TLSClient(std::move(tcp), "127.0.0.1", nullptr);
    } else {
      auto cert = X509KeyPair(pki.server.cert, pki.server.key);
      if (!cert) return nullptr;
      TLSServerOptions options;
      options.certificate = *cert;
      tls = TLSServer(std::move(tcp), options);
    }
    if (!tls) {
      ADD_FAILURE() << tls.error().Message();
      return nullptr;
    }
    link->ours_ = std::move(*tls);
    link->ssl_ = SSL_new(link->ctx_);
    SSL_set_fd(link->ssl_, theirs);
    // Ours says hello, the peer answers; either may start the handshake.
    auto peer = std::async(std::launch::async, [&l = *link, peerServes] {
      if ((peerServes ? SSL_accept(l.ssl_) : SSL_connect(l.ssl_)) != 1) return std::string("handshake failed");
      std::string hello = l.PeerRead();
      return hello == "hello" && l.PeerWrite("ready") ? hello : "peer read " + hello;
    });
    auto wrote = link->ours_->Write("hello");
    if (!wrote) ADD_FAILURE() << "hello: " << wrote.error().Message();
    if (std::string said = peer.get(); said != "hello") {
      ADD_FAILURE() << said;
      return nullptr;
    }
    if (std::string ready = link->ReadOurs(); ready != "ready") {
      ADD_FAILURE() << "ready: " << ready;
      return nullptr;
    }
    return link;
  }

  ~Link() {
    ours_.reset();  // closes our socket
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (peerFd_ >= 0) ::close(peerFd_);
  }

  Stream& ours() { return *ours_; }
  SSL* peerSSL() { return ssl_; }

  // Reads once from our stream: the bytes, or the error's text.
  std::string ReadOurs() {
    char buf[64];
    auto n = ours_->Read(buf);
    return n ? std::string(buf, *n) : n.error().Message();
  }
  bool PeerWrite(std::string_view data) {
    if (ssl_) return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
    return ::send(peerFd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  std::string PeerRead() {
    char buf[64];
    const int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::recv(peerFd_, buf, sizeof buf, 0));
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  // The peer says it is done, and keeps its socket open: a close_notify
  // under TLS, the end of its sending side under TCP.
  void PeerEnd() {
    if (ssl_) {
      SSL_shutdown(ssl_);
    } else {
      ::shutdown(peerFd_, SHUT_WR);
    }
  }
  // Waits (real time, bounded) until our socket holds bytes to read.
  bool OursReadable() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 10'000) == 1;
  }

 private:
  Link() = default;
  bool usePeerCertificate(const testing::PemPair& pair) {
    BIO* certBio = BIO_new_mem_buf(pair.cert.data(), static_cast<int>(pair.cert.size()));
    BIO* keyBio = BIO_new_mem_buf(pair.key.data(), static_cast<int>(pair.key.size()));
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    const bool ok = cert && key && SSL_CTX_use_certificate(ctx_, cert) == 1 && SSL_CTX_use_PrivateKey(ctx_, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(certBio);
    BIO_free(keyBio);
    EXPECT_TRUE(ok) << "the peer's certificate";
    return ok;
  }

  int fd_ = -1;
  int peerFd_ = -1;
  std::unique_ptr<Stream> ours_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

using Kind = Link::Kind;

// The contract cases: a TLS stream, on either side, reads as a TCP one does.
constexpr struct {
  Kind kind;
  const char* name;
} kEveryKind[] = {{Kind::kTCP, "tcp"}, {Kind::kTLSClient, "our tls client"}, {Kind::kTLSServer, "our tls server"}};

class TLSStreamTest : public testing::PKISuite {};

// A reply that arrived before its deadline passed is handed over by the read
// that comes after: only a read that finds nothing reports the timeout.
TEST_F(TLSStreamTest, AReplyAlreadyReceivedIsReadAfterTheDeadlinePassed) {
  for (const auto& [kind, name] : kEveryKind) {
    SCOPED_TRACE(name);
    ManualClock clock(std::chrono::system_clock::now());
    auto link = Link::Open(kind, clock, *pki_);
    ASSERT_TRUE(link);
    ASSERT_TRUE(link->PeerWrite("reply"));
    ASSERT_TRUE(link->OursReadable());
    ASSERT_FALSE(link->ours().SetReadDeadline(clock.Now() - 1s));
    EXPECT_EQ(link->ReadOurs(), "reply");
    const std::string nothing = link->ReadOurs();
    EXPECT_NE(nothing.find("i/o timeout"), std::string::npos) << nothing;
  }
}

// Once the peer has said it is done, every read ends at once with EOF, even
// though the peer keeps its socket open and the deadline is far off: no read
// waits for bytes that cannot come.
TEST_F(TLSStreamTest, ReadsAfterThePeerEndedReturnEOFAtOnce) {
  for (const auto& [kind, name] : kEveryKind) {
    SCOPED_TRACE(name);
    ManualClock clock(std::chrono::system_clock::now());
    auto link = Link::Open(kind, clock, *pki_);
    ASSERT_TRUE(link);
    link->PeerEnd();
    ASSERT_TRUE(link->OursReadable());
    ASSERT_FALSE(link->ours().SetReadDeadline(clock.Now() + 5s));
    EXPECT_EQ(link->ReadOurs(), ErrorEOF.Message());
    // The clock moves only if the next read waits on the socket, which it
    // must not: a read that did would end at the deadline.
    auto again = std::async(std::launch::async, [&] { return link->ReadOurs(); });
    const int seconds =
        AdvanceWhileWaiting(clock, 1s, 10, [&] { return again.wait_for(0s) == std::future_status::ready; });
    EXPECT_EQ(again.get(), ErrorEOF.Message());
    EXPECT_EQ(seconds, 0) << "the second read waited";
  }
}

// A renegotiation asked for by the peer, while our side waits in a read, is
// turned down: the peer sees its request refused.
TEST_F(TLSStreamTest, APeerCannotRenegotiate) {
  // The reason the peer's OpenSSL gives for its last failure, on the thread
  // that met it.
  auto peerFailure = [] { return ERR_GET_REASON(ERR_peek_last_error()); };
  struct Case {
    const char* name;
    Kind kind;
    // Asks for the renegotiation while our side reads; returns the peer's
    // failure reason (0: it went through).
    std::function<int(Link&)> renegotiate;
  } cases[] = {
      {"the server asks our client", Kind::kTLSClient,
       [&](Link& link) {
         auto read = std::async(std::launch::async, [&] { return link.ReadOurs(); });
         EXPECT_EQ(SSL_renegotiate(link.peerSSL()), 1);
         EXPECT_EQ(SSL_do_handshake(link.peerSSL()), 1);  // sends the request only
         EXPECT_TRUE(link.PeerWrite("pong"));
         EXPECT_EQ(read.get(), "pong");
         // The peer learns the answer with its next read. Our write lets a
         // renegotiation that went ahead complete, rather than leave both
         // sides waiting.
         auto answer = std::async(std::launch::async, [&] { return link.PeerRead() == "more" ? 0 : peerFailure(); });
         (void)link.ours().Write("more");
         return answer.get();
       }},
      {"our server is asked by the client", Kind::kTLSServer,
       [&](Link& link) {
         auto read = std::async(std::launch::async, [&] { return link.ReadOurs(); });
         const int rc = SSL_renegotiate(link.peerSSL()) == 1 ? SSL_do_handshake(link.peerSSL()) : 0;
         const int reason = rc == 1 ? 0 : peerFailure();
         if (rc == 1) {
           EXPECT_TRUE(link.PeerWrite("more"));  // ends our read
         }
         (void)read.get();
         return reason;
       }},
  };
  for (const auto& c : cases) {
    auto link = Link::Open(c.kind, RealClock(), *pki_, TLS1_2_VERSION);
    ASSERT_TRUE(link) << c.name;
    ERR_clear_error();
    EXPECT_EQ(c.renegotiate(*link), SSL_R_NO_RENEGOTIATION) << c.name;
  }
}

}  // namespace
}  // namespace ridover::protocol
