#include "protocol/tls_client_key.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "base/format.hpp"
#include "protocol/stream.hpp"

namespace ridover::protocol {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A CA (2048-bit RSA) and RSA pairs of chosen sizes, made with the openssl
// command line; the process trusts the CA while the fixture lives.
class SmallKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / Format("ridover-smallkeys-%d-%x", static_cast<int64_t>(::getpid()),
                                              std::random_device{}());
    fs::create_directories(dir_);
    Run(Format("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=ca "
               "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign "
               "-keyout '%s/ca.key' -out '%s/ca.pem'",
               dir_.string(), dir_.string()));
    ::setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    fs::remove_all(dir_);
  }
  void Run(const std::string& cmd) {
    ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
  }
  // Issues `name`.pem/.key with an RSA key of `bits` for a server (127.0.0.1) or a client.
  void Issue(const std::string& name, int bits, bool server) {
    const std::string base = (dir_ / name).string();
    std::ofstream(base + ".ext") << (server ? "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n"
                                            : "extendedKeyUsage=clientAuth\n");
    Run(Format("openssl req -new -newkey rsa:%d -nodes -subj /CN=%s -keyout '%s.key' -out '%s.csr'", bits, name, base,
               base));
    Run(Format("openssl x509 -req -days 1 -in '%s.csr' -CA '%s/ca.pem' -CAkey '%s/ca.key' -CAcreateserial "
               "-extfile '%s.ext' -out '%s.pem'",
               base, dir_.string(), dir_.string(), base, base));
  }
  Certificate Pair(const std::string& name) {
    auto c = X509KeyPair(Slurp(dir_ / (name + ".pem")), Slurp(dir_ / (name + ".key")));
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return c.value_or(Certificate{});
  }
  fs::path dir_;
};

// Our client presents a 1024-bit bootstrap key to a server that asks for a
// client certificate and admits such keys; the exchange goes through.
TEST_F(SmallKeys, OurOwn1024BitClientKeyIsPresented) {
  Issue("server", 2048, true);
  Issue("client", 1024, false);
  auto listener = Listener::Listen("127.0.0.1", "0");
  ASSERT_TRUE(listener.has_value());
  TLSServerOptions options{.certificate = Pair("server"),
                           .clientCAPEM = Slurp(dir_ / "ca.pem"),
                           .requireClientCert = true,
                           .admitBootstrapClientKeys = true};
  std::string serverSaw;
  std::jthread server([&] {
    auto tcp = (*listener)->Accept();
    if (!tcp) return;
    auto tls = TLSServer(std::move(*tcp), options);
    if (!tls) return;
    char buf[16];
    auto n = (*tls)->Read(buf);
    if (!n) {
      serverSaw = n.error().Message();
      return;
    }
    serverSaw.assign(buf, *n);
    (void)(*tls)->Write("pong");
  });

  const Certificate client = Pair("client");
  auto tcp = DialTCP("127.0.0.1", (*listener)->Port(), std::chrono::seconds(10));
  ASSERT_TRUE(tcp.has_value()) << tcp.error().Message();
  auto tls = TLSClient(std::move(*tcp), "127.0.0.1", &client);
  ASSERT_TRUE(tls.has_value()) << tls.error().Message();  // was "ee key too small"
  auto w = (*tls)->Write("ping");
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  char buf[16];
  auto n = (*tls)->Read(buf);
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(std::string(buf, *n), "pong");
  server.join();
  EXPECT_EQ(serverSaw, "ping");
}

// A server whose own key is 1024 bits is refused: the exemption is for our
// key only. The peer runs at OpenSSL's lowest level so that it can offer it.
TEST_F(SmallKeys, AServerWith1024BitKeyIsStillRefused) {
  Issue("weak", 1024, true);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_NE(ctx, nullptr);
  SSL_CTX_set_security_level(ctx, 0);
  ASSERT_EQ(SSL_CTX_use_certificate_file(ctx, (dir_ / "weak.pem").c_str(), SSL_FILETYPE_PEM), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, (dir_ / "weak.key").c_str(), SSL_FILETYPE_PEM), 1);
  BIO* accept = BIO_new_accept("127.0.0.1:0");
  ASSERT_NE(accept, nullptr);
  ASSERT_GT(BIO_do_accept(accept), 0);  // binds and listens
  const std::string port = BIO_get_accept_port(accept);
  std::jthread server([&] {
    if (BIO_do_accept(accept) <= 0) return;
    BIO* conn = BIO_pop(accept);
    SSL* ssl = SSL_new(ctx);
    SSL_set_bio(ssl, conn, conn);
    (void)SSL_accept(ssl);  // the client aborts the handshake
    SSL_free(ssl);
  });

  auto tcp = DialTCP("127.0.0.1", port, std::chrono::seconds(10));
  ASSERT_TRUE(tcp.has_value()) << tcp.error().Message();
  auto tls = TLSClient(std::move(*tcp), "127.0.0.1", nullptr);
  ASSERT_TRUE(tls.has_value()) << tls.error().Message();
  auto w = (*tls)->Write("secret");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "tls: failed to verify certificate: EE certificate key too weak");
  (void)(*tls)->Close();
  server.join();
  BIO_free_all(accept);
  SSL_CTX_free(ctx);
}

// What the client's policy admits, asked the way the library asks it. Only
// our own end-entity key of 80 security bits (1024-bit RSA) gets below the
// default level; the peer's keys, CA keys, temporary keys and cipher suites
// are judged as before.
TEST(TLSClientKey, OnlyOurOwnLeafKeyGetsTheExemption) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  ASSERT_GE(SSL_CTX_get_security_level(ctx), 2);  // the exemption matters only above level 1
  AdmitOwnClientKey(ctx);
  SSL* ssl = SSL_new(ctx);
  ASSERT_NE(ssl, nullptr);
  auto policy = SSL_CTX_get_security_callback(ctx);
  int someoneElse = 0;  // stands for a certificate that is not ours

  struct Case {
    const char* name;
    const SSL* s;
    int op;
    int bits;
    void* other;
    int want;
  } cases[] = {
      {"own leaf loaded into the context, 1024-bit RSA", nullptr, SSL_SECOP_EE_KEY, 80, nullptr, 1},
      {"own leaf, 2048-bit RSA", nullptr, SSL_SECOP_EE_KEY, 112, nullptr, 1},
      {"own leaf, 768-bit RSA", nullptr, SSL_SECOP_EE_KEY, 79, nullptr, 0},
      {"server's leaf, flagged as the peer's", ssl, SSL_SECOP_EE_KEY | SSL_SECOP_PEER, 80, &someoneElse, 0},
      {"server's leaf, checked as an end entity", ssl, SSL_SECOP_EE_KEY, 80, &someoneElse, 0},
      {"a CA key", nullptr, SSL_SECOP_CA_KEY, 80, nullptr, 0},
      {"a temporary key", ssl, SSL_SECOP_TMP_DH, 80, nullptr, 0},
      {"a cipher suite of 80 bits", ssl, SSL_SECOP_CIPHER_SUPPORTED, 80, nullptr, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(policy(c.s, ctx, c.op, c.bits, 0, c.other, nullptr), c.want) << c.name;

  SSL_free(ssl);
  SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace ridover::protocol
