#include "protocol/testing.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "base/format.hpp"

namespace ridover::protocol::testing {
namespace fs = std::filesystem;

namespace {

Result<std::string> ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return Fail(NewError("cannot read %s", p.string()));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Error Run(const std::string& cmd) {
  const std::string full = cmd + " >/dev/null 2>&1";
  if (std::system(full.c_str()) != 0) return NewError("command failed: %s", cmd);
  return {};
}

Error WriteText(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
  return out ? Error() : NewError("cannot write %s", p.string());
}

// Makes a CA named `name` in dir: name.pem and name.key.
Error MakeCA(const fs::path& dir, const std::string& name) {
  const std::string base = (dir / name).string();
  return Run(Format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj '/CN=%s' "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign "
      "-keyout '%s.key' -out '%s.pem'",
      name, base, base));
}

// Issues a certificate signed by CA `ca` with the given extensions.
Result<PemPair> Issue(const fs::path& dir, const std::string& ca, const std::string& name, const std::string& cn,
                      const std::string& extensions, const std::string& keyOpts) {
  const std::string base = (dir / name).string();
  const std::string caBase = (dir / ca).string();
  if (Error err = WriteText(base + ".ext", extensions)) return Fail(err);
  if (Error err = Run(Format("openssl req -new %s -nodes -subj '/CN=%s' -keyout '%s.key' -out '%s.csr'", keyOpts,
                             cn, base, base)))
    return Fail(err);
  if (Error err = Run(Format("openssl x509 -req -days 1 -in '%s.csr' -CA '%s.pem' -CAkey '%s.key' "
                             "-CAcreateserial -extfile '%s.ext' -out '%s.pem'",
                             base, caBase, caBase, base, base)))
    return Fail(err);
  PemPair p;
  auto cert = ReadText(base + ".pem");
  if (!cert) return Fail(cert.error());
  auto key = ReadText(base + ".key");
  if (!key) return Fail(key.error());
  p.cert = *cert;
  p.key = *key;
  return p;
}

constexpr const char* kEC = "-newkey ec -pkeyopt ec_paramgen_curve:P-256";
constexpr const char* kRSA = "-newkey rsa:2048";
constexpr const char* kServerExt =
    "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n";
constexpr const char* kServerIPOnlyExt =
    "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n";
constexpr const char* kClientExt = "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n";

}  // namespace

Result<TestPKI> TestPKI::Make() {
  TestPKI pki;
  std::random_device rd;
  pki.dir = fs::temp_directory_path() / Format("ridover-pki-%d-%x", static_cast<int64_t>(::getpid()), rd());
  std::error_code ec;
  fs::create_directories(pki.dir, ec);
  if (ec) return Fail(NewError("cannot create %s: %s", pki.dir.string(), ec.message()));
  fs::permissions(pki.dir, fs::perms::owner_all, ec);
  if (Error err = MakeCA(pki.dir, "ca")) return Fail(err);
  if (Error err = MakeCA(pki.dir, "otherca")) return Fail(err);
  auto ca = ReadText(pki.dir / "ca.pem");
  if (!ca) return Fail(ca.error());
  pki.caPEM = *ca;
  struct Item {
    PemPair* out;
    const char* ca;
    const char* name;
    const char* cn;
    const char* ext;
    const char* key;
  } items[] = {
      {&pki.server, "ca", "server", "127.0.0.1", kServerExt, kEC},
      {&pki.serverIPOnly, "ca", "serverip", "127.0.0.1", kServerIPOnlyExt, kEC},
      {&pki.serverUntrusted, "otherca", "rogue", "127.0.0.1", kServerExt, kEC},
      {&pki.client, "ca", "client", "agent", kClientExt, kRSA},
      {&pki.otherClient, "otherca", "otherclient", "agent", kClientExt, kEC},
  };
  for (const auto& it : items) {
    auto p = Issue(pki.dir, it.ca, it.name, it.cn, it.ext, it.key);
    if (!p) return Fail(p.error());
    *it.out = *p;
  }
  return pki;
}

void TestPKI::TrustCA() const { ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1); }

TestPKI::~TestPKI() {
  if (!dir.empty()) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

Result<std::unique_ptr<TestPeer>> TestPeer::Start(const PemPair& serverPair, Handler handler, std::string clientCAPEM,
                                                  bool requireClientCert) {
  auto cert = X509KeyPair(serverPair.cert, serverPair.key);
  if (!cert) return Fail(cert.error());
  std::unique_ptr<TestPeer> peer(new TestPeer());
  peer->options_.certificate = *cert;
  peer->options_.clientCAPEM = std::move(clientCAPEM);
  peer->options_.requireClientCert = requireClientCert;
  peer->handler_ = std::move(handler);
  auto l = Listener::Listen("127.0.0.1", "0");
  if (!l) return Fail(l.error());
  peer->listener_ = std::move(*l);
  TestPeer* self = peer.get();
  peer->acceptTask_ = Task("test peer", [self](std::stop_token st) { self->acceptLoop(st); });
  return peer;
}

TestPeer::~TestPeer() {
  listener_->Close();
  acceptTask_.RequestStop();
  acceptTask_.Join();
  std::vector<std::unique_ptr<Task>> sessions;
  {
    std::lock_guard lock(mu_);
    sessions.swap(sessions_);
  }
  sessions.clear();  // stops and joins each session
}

void TestPeer::acceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto tcp = listener_->Accept();
    if (!tcp) {
      if (tcp.error() != ErrorClosed) AddError(tcp.error().Message());
      return;
    }
    auto tls = TLSServer(std::move(*tcp), options_);
    if (!tls) {
      AddError(tls.error().Message());
      continue;
    }
    ++accepted_;
    std::shared_ptr<TrackedConnection> conn = NewTrackedConn(std::move(*tls));
    conn->LiftBudgetForTesting(true);
    auto session = std::make_unique<Task>("test peer session", [this, conn](std::stop_token st) {
      // Closing on stop makes a read blocked in the handler return.
      std::stop_callback onStop(st, [conn] { conn->Close(); });
      handler_(*conn, st);
      conn->Close();
    });
    std::lock_guard lock(mu_);
    sessions_.push_back(std::move(session));
  }
}

std::vector<std::string> TestPeer::Errors() const {
  std::lock_guard lock(mu_);
  return errors_;
}

void TestPeer::AddError(std::string e) {
  std::lock_guard lock(mu_);
  errors_.push_back(std::move(e));
}

void ServeRequests(TrackedConnection& conn, const std::function<Response(const Request&)>& handler) {
  for (;;) {
    Request req;
    if (Error err = conn.ReadMessage(req)) return;
    if (Error err = conn.SendMessage(handler(req))) return;
  }
}

TestPKI* PKISuite::pki_ = nullptr;

void PKISuite::SetUpTestSuite() {
  auto p = TestPKI::Make();
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  pki_ = new TestPKI(std::move(*p));
  pki_->TrustCA();
}

void PKISuite::TearDownTestSuite() {
  delete pki_;
  pki_ = nullptr;
}

}  // namespace ridover::protocol::testing
