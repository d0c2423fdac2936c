#pragma once
// The byte stream under a TrackedConnection: a TCP socket, or TLS over one.
//
// Read and Write may be called from two tasks at once (a framed read beside a
// keep-alive write); everything else is for one task at a time. Deadlines are
// absolute times on the stream's clock; a zero TimePoint means no deadline.
// An operation that passes its deadline fails with ErrorTimeout and leaves the
// stream unusable for framing (the caller closes it).
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace ridover::protocol {

// The stream ended cleanly before the bytes asked for arrived.
inline const Error ErrorEOF = Error::New("EOF");
// A TLS peer closed the connection without close_notify. Where the data
// delimits itself (an HTTP response), the reader may take it as the end.
inline const Error ErrorUnexpectedEOF = Error::New("unexpected EOF");
// The read or write deadline passed.
inline const Error ErrorTimeout = Error::New("i/o timeout");
// The stream was closed by this side.
inline const Error ErrorClosed = Error::New("use of closed network connection");

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one and at most buf.size() bytes, or fails (ErrorEOF at the
  // end of the stream).
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Writes all of `data`, or fails; on failure nothing says how much went out.
  virtual Result<size_t> Write(std::string_view data) = 0;
  // Closes the stream; a blocked Read or Write returns with an error.
  virtual Error Close() = 0;

  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual Error SetDeadline(TimePoint t) = 0;
  virtual Error SetReadDeadline(TimePoint t) = 0;
  virtual Error SetWriteDeadline(TimePoint t) = 0;

  // True for a TLS stream (whose remote address GetIP reports).
  virtual bool IsTLS() const { return false; }
};

// ---- TCP ------------------------------------------------------------------

// Connects to host:port. The whole dial, name resolution included, ends
// within `timeout` measured on `clock`. An IPv6 address may come in brackets
// ("[::1]"), as it is written beside a port.
Result<std::unique_ptr<Stream>> DialTCP(const std::string& host, const std::string& port, Duration timeout,
                                        Clock& clock = RealClock());

// A listening TCP socket (for servers and test peers).
class Listener {
 public:
  Listener() = default;
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listens on host:port; port "0" picks a free port (see Port()).
  static Result<std::unique_ptr<Listener>> Listen(const std::string& host, const std::string& port);

  // Waits for the next connection; returns ErrorClosed once Close was called.
  Result<std::unique_ptr<Stream>> Accept(Clock& clock = RealClock());
  // Makes a blocked Accept return; idempotent.
  void Close();
  std::string Port() const;
  std::string Addr() const;

 private:
  int fd_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
};

// ---- TLS ------------------------------------------------------------------

// A client certificate (or a server's) with its private key and any
// intermediate certificates that followed the leaf in the PEM text.
class Certificate {
 public:
  struct Impl;
  std::shared_ptr<const Impl> impl;
};

// Parses one PEM certificate block (more blocks form the chain) and one PEM
// private-key block that belongs to it.
Result<Certificate> X509KeyPair(std::string_view certPEM, std::string_view keyPEM);

// Wraps an established stream in TLS as the client. The server's chain is
// verified against the system's trusted roots (which honour SSL_CERT_FILE and
// SSL_CERT_DIR) with `host` as the expected name (an IP literal is matched
// against the certificate's IP addresses). `cert` is offered as the client
// certificate when given. The handshake runs with the first Read or Write.
Result<std::unique_ptr<Stream>> TLSClient(std::unique_ptr<Stream> tcp, const std::string& host,
                                          const Certificate* cert);

// Server side of TLS, for the reference server and test peers.
struct TLSServerOptions {
  Certificate certificate;
  // PEM of the CAs whose client certificates are accepted; empty means no
  // client certificate is asked for.
  std::string clientCAPEM;
  // With clientCAPEM: refuse clients that present no certificate.
  bool requireClientCert = false;
  // With clientCAPEM: accept client keys down to 1024-bit RSA, the size of
  // the bootstrap pairs the backup server issues.
  bool admitBootstrapClientKeys = false;
};
Result<std::unique_ptr<Stream>> TLSServer(std::unique_ptr<Stream> tcp, const TLSServerOptions& options);

}  // namespace ridover::protocol
