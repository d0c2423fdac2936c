#pragma once
// Test support (linked only into test programs): a throw-away PKI made with
// the openssl command line in a temporary folder, and a loopback TLS peer
// that answers framed messages with a handler.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/task.hpp"
#include "protocol/stream.hpp"
#include "protocol/tracked_connection.hpp"

namespace ridover::protocol::testing {

struct PemPair {
  std::string cert;
  std::string key;
};

// A CA and the certificates the tests need, all valid for one day.
struct TestPKI {
  std::filesystem::path dir;
  std::string caPEM;       // the trusted test CA
  PemPair server;          // signed by the CA, names 127.0.0.1 and localhost
  PemPair serverIPOnly;    // signed by the CA, names 127.0.0.1 only
  PemPair serverUntrusted; // names 127.0.0.1 and localhost, signed by another CA
  PemPair client;          // client certificate signed by the CA (PKCS#8 key)
  PemPair otherClient;     // client certificate signed by the other CA

  // Makes a new PKI under a fresh temporary folder.
  static Result<TestPKI> Make();
  // Points SSL_CERT_FILE at the CA, which is how the client learns to trust it.
  void TrustCA() const;
  ~TestPKI();
  TestPKI() = default;
  TestPKI(TestPKI&&) = default;
  TestPKI& operator=(TestPKI&&) = default;
};

// A test suite whose tests share one throw-away PKI, trusted by the process.
class PKISuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  static TestPKI* pki_;
};


// A TLS server on 127.0.0.1 with an ephemeral port. Each accepted connection
// is wrapped in a TrackedConnection (budget lifted) and handed to the handler
// on a task of its own.
class TestPeer {
 public:
  using Handler = std::function<void(TrackedConnection&, std::stop_token)>;

  static Result<std::unique_ptr<TestPeer>> Start(const PemPair& serverPair, Handler handler,
                                                 std::string clientCAPEM = "", bool requireClientCert = false);
  ~TestPeer();

  std::string Port() const { return listener_->Port(); }
  // Errors the peer met (accept, TLS, reads), for assertions.
  std::vector<std::string> Errors() const;
  void AddError(std::string e);
  int Accepted() const { return accepted_.load(); }

 private:
  TestPeer() = default;
  void acceptLoop(std::stop_token stop);

  TLSServerOptions options_;
  Handler handler_;
  std::unique_ptr<Listener> listener_;
  mutable std::mutex mu_;
  std::vector<std::string> errors_;
  std::vector<std::unique_ptr<Task>> sessions_;
  std::atomic<int> accepted_{0};
  Task acceptTask_;
};

// Answers every request read from `conn` with handler(request) until the
// stream ends; the usual body of a TestPeer handler.
void ServeRequests(TrackedConnection& conn, const std::function<Response(const Request&)>& handler);

}  // namespace ridover::protocol::testing
