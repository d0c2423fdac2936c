// TLS over a TCP stream (OpenSSL): certificates, the client and the server side.
#include "protocol/stream.hpp"

#include <cstdint>
#include <mutex>
#include <optional>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/format.hpp"
#include "protocol/tcp.hpp"
#include "protocol/tls_client_key.hpp"
#include "protocol/trust_roots.hpp"

namespace ridover::protocol {

using detail::TCPStream;
using detail::Want;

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
    // Once connected, with nothing held inside OpenSSL, the bytes can only
    // come from the socket, and in a request and reply exchange they are
    // rarely there yet: wait for them first rather than find that out with a
    // receive that comes back empty. That wait fails at once on a deadline
    // already passed, yet a reply may have arrived before it did: one read is
    // still tried, and only when it finds nothing is the failure reported, as
    // a plain TCP stream does.
    Error waited;
    if (idle()) {
      waited = tcp_->Wait(Want::Read, tcp_->readDeadline(), "read");
      if (waited && tcp_->closed()) return Fail(waited);
    }
    std::optional<Want> want;
    for (;;) {
      if (want) {
        if (Error err = tcp_->Wait(*want, tcp_->readDeadline(), "read")) return Fail(err);
      }
      int code;
      size_t n = 0;
      {
        std::lock_guard lock(mu_);
        if (failed_) return Fail(failed_);
        ERR_clear_error();
        const int rc = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
        if (rc == 1) return n;
        code = SSL_get_error(ssl_, rc);
        // OpenSSL asks for more only when what it holds (read ahead or not)
        // is short of a whole record, whose rest has yet to come from the
        // socket: wait for the socket (and the deadline) rather than asking
        // again at once, which would spin for as long as the peer stalls.
        if (code == SSL_ERROR_ZERO_RETURN) return Fail(ErrorEOF);
        if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) return Fail(Failure(code, "read"));
      }
      if (waited) return Fail(waited);
      want = code == SSL_ERROR_WANT_READ ? Want::Read : Want::Write;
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
      const Want want = code == SSL_ERROR_WANT_READ ? Want::Read : Want::Write;
      if (Error err = tcp_->Wait(want, tcp_->writeDeadline(), "write")) return Fail(err);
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
  // Connected, holding no byte received, and not told by the peer that it
  // is done: after its close_notify every read ends at once, while the socket
  // it leaves open may never become readable.
  bool idle() {
    std::lock_guard lock(mu_);
    return !failed_ && SSL_is_init_finished(ssl_) == 1 && SSL_has_pending(ssl_) == 0 &&
           (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0;
  }
  // A TLS failure is final: the connection cannot be used again. Called with
  // mu_ held.
  Error Failure(int code, const char* op) {
    Error err;
    if (tcp_->closed()) {
      err = NewError("%s tls %s: %s", op, tcp_->RemoteAddr(), ErrorClosed.Message());
    } else if (const long v = SSL_get_verify_result(ssl_); v != X509_V_OK) {
      err = NewError("tls: failed to verify certificate: %s", X509_verify_cert_error_string(v));
    } else if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      const int sys = tcp_->LastError();
      err = sys != 0 ? NewError("%s tls %s: %s", op, tcp_->RemoteAddr(), detail::ErrnoText(sys))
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
// when the peer has gone; that would end the whole process. This BIO moves the
// bytes through the TCP stream's raw transfers instead, which never signal.
int SocketBioWrite(BIO* b, const char* data, int len) {
  auto* tcp = static_cast<TCPStream*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  const detail::RawIO io = tcp->RawSend(data, static_cast<size_t>(len));
  if (io.again) BIO_set_retry_write(b);
  return io.n > 0 ? static_cast<int>(io.n) : -1;
}

int SocketBioRead(BIO* b, char* data, int len) {
  auto* tcp = static_cast<TCPStream*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  const detail::RawIO io = tcp->RawRecv(data, static_cast<size_t>(len));
  if (io.n > 0) return static_cast<int>(io.n);
  if (io.eof) return 0;
  if (io.again) BIO_set_retry_read(b);
  return -1;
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

// Attaches `tcp` to `ssl` through the BIO above.
bool AttachSocket(SSL* ssl, TCPStream* tcp) {
  const BIO_METHOD* method = SocketBioMethod();
  if (!method) return false;
  BIO* bio = BIO_new(method);
  if (!bio) return false;
  BIO_set_data(bio, tcp);
  SSL_set_bio(ssl, bio, bio);  // one reference, owned by ssl from here
  // A record's header and body, and whatever follows them, come in one
  // receive instead of two: a request and its reply cost a system call less
  // on each side.
  SSL_set_read_ahead(ssl, 1);
  return true;
}

Result<std::unique_ptr<TCPStream>> AsTCP(std::unique_ptr<Stream> s) {
  auto* tcp = dynamic_cast<TCPStream*>(s.get());
  if (!tcp) return Fail(Error::New("tls: the underlying stream is not a TCP connection"));
  s.release();
  return std::unique_ptr<TCPStream>(tcp);
}

// A context for either side, TLS 1.2 or later. Neither side ever needs a
// renegotiation (TLS 1.2 has them), and one that the peer starts would run
// its handshake inside a read that may be waiting on the socket while a write
// runs beside it: the peer's request is turned down.
SSL_CTX* NewContext(const SSL_METHOD* method) {
  InitOpenSSL();
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  return ctx;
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

}  // namespace

Result<std::unique_ptr<Stream>> TLSClient(std::unique_ptr<Stream> tcpStream, const std::string& host,
                                          const Certificate* cert) {
  auto tcp = AsTCP(std::move(tcpStream));
  if (!tcp) return Fail(tcp.error());
  ERR_clear_error();
  SSL_CTX* ctx = NewContext(TLS_client_method());
  if (!ctx) return Fail(NewError("tls: %s", OpenSSLErrors()));
  // The system's trusted roots, and what SSL_CERT_FILE / SSL_CERT_DIR name.
  TrustSystemRoots(ctx);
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
  // An IPv6 address given in brackets is matched without them.
  const std::string name = detail::StripBrackets(host);
  const bool named = detail::IsIPLiteral(name)
                         ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1
                         : (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1 &&
                            SSL_set_tlsext_host_name(ssl, name.c_str()) == 1);
  if (!named || !AttachSocket(ssl, tcp->get())) {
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
  SSL_CTX* ctx = NewContext(TLS_server_method());
  if (!ctx) return Fail(NewError("tls: %s", OpenSSLErrors()));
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
  if (!ssl || !AttachSocket(ssl, tcp->get())) {
    Error err = NewError("tls: %s", OpenSSLErrors());
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return Fail(err);
  }
  SSL_set_accept_state(ssl);
  return std::unique_ptr<Stream>(std::make_unique<TLSStream>(std::move(*tcp), ctx, ssl));
}

}  // namespace ridover::protocol
