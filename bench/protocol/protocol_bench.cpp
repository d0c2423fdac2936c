// Cost of the framed connection: 1 MiB SEND_BLOCK messages encoded, framed,
// sent over loopback TCP, echoed by a peer and read back and decoded, beside
// a plain socket copy of the same bytes in the same run, over plain TCP
// (the framing alone) and over TLS (what production pays). The budget is lifted
// on both ends so that the figure is the CPU cost of framing, not the
// product's pacing (about 2.56 MB/s with no limit set).
//
// Process CPU time is measured (both ends live in this process), so the
// reported CPU time per iteration is the cost of one 1 MiB round trip.
#include <benchmark/benchmark.h>

#include <cstring>
#include <thread>

#include "protocol/messages.hpp"
#include "protocol/stream.hpp"
#include "protocol/tracked_connection.hpp"
#ifdef RIDOVER_BENCH_TLS
#include "protocol/testing.hpp"
#endif

namespace {

using namespace ridover;
using namespace ridover::protocol;

constexpr size_t kBlock = 1 << 20;

struct Pair {
  std::unique_ptr<Stream> client;
  std::unique_ptr<Stream> server;
};

#ifdef RIDOVER_BENCH_TLS
// One test PKI for the whole run; the client trusts its CA through
// SSL_CERT_FILE, as the tests do.
const protocol::testing::TestPKI& PKI() {
  static protocol::testing::TestPKI pki = [] {
    auto p = protocol::testing::TestPKI::Make();
    if (!p) std::abort();
    p->TrustCA();
    return std::move(*p);
  }();
  return pki;
}
#endif

// A loopback connection, plain TCP or TLS (verified as in production).
Pair Connect(bool tls) {
  auto l = Listener::Listen("127.0.0.1", "0");
  if (!l) std::abort();
  Pair p;
  std::thread accept([&] {
    auto s = (*l)->Accept();
    if (!s) std::abort();
    p.server = std::move(*s);
  });
  auto c = DialTCP("127.0.0.1", (*l)->Port(), std::chrono::seconds(5));
  accept.join();
  if (!c) std::abort();
  p.client = std::move(*c);
#ifdef RIDOVER_BENCH_TLS
  if (tls) {
    auto cert = X509KeyPair(PKI().server.cert, PKI().server.key);
    if (!cert) std::abort();
    TLSServerOptions opts;
    opts.certificate = *cert;
    auto s = TLSServer(std::move(p.server), opts);
    auto cl = TLSClient(std::move(p.client), "127.0.0.1", nullptr);
    if (!s || !cl) std::abort();
    p.server = std::move(*s);
    p.client = std::move(*cl);
  }
#else
  if (tls) std::abort();
#endif
  return p;
}

Request Block() {
  Request r;
  r.set_msgtype(Request::SEND_BLOCK);
  r.mutable_block()->set_hash(std::string(64, 'a'));
  std::string content(kBlock, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 2654435761u >> 13);
  r.mutable_block()->set_content(std::move(content));
  r.mutable_block()->set_length(kBlock);
  return r;
}

void BM_TrackedConnectionRoundTrip(benchmark::State& state) {
  Pair p = Connect(state.range(0) != 0);
  auto client = NewTrackedConn(std::move(p.client));
  auto server = NewTrackedConn(std::move(p.server));
  client->LiftBudgetForTesting(true);
  server->LiftBudgetForTesting(true);
  std::thread echo([&] {
    Request req;
    while (!server->ReadMessage(req)) {
      if (server->SendMessage(req)) break;
    }
  });
  const Request block = Block();
  Request back;
  for (auto _ : state) {
    if (client->SendMessage(block) || client->ReadMessage(back)) {
      state.SkipWithError("exchange failed");
      break;
    }
    benchmark::DoNotOptimize(back.block().content().data());
  }
  client->Close();
  echo.join();
  server->Close();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(block.ByteSizeLong()));
  state.counters["MiB"] = benchmark::Counter(static_cast<double>(state.iterations()));
}
#ifdef RIDOVER_BENCH_TLS
#define TRANSPORTS ->ArgName("tls")->Arg(0)->Arg(1)
#else
#define TRANSPORTS ->ArgName("tls")->Arg(0)
#endif
BENCHMARK(BM_TrackedConnectionRoundTrip)
TRANSPORTS->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

bool ReadAll(Stream& s, char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = s.Read(std::span<char>(p + got, n - got));
    if (!r) return false;
    got += *r;
  }
  return true;
}

// The same bytes (prefix and encoded message) copied through the sockets
// with no encoding, decoding, chunking or accounting.
void BM_PlainSocketRoundTrip(benchmark::State& state) {
  Pair p = Connect(state.range(0) != 0);
  const std::string body = Block().SerializeAsString();
  std::string frame(4, '\0');
  const auto len = static_cast<uint32_t>(body.size());
  std::memcpy(frame.data(), &len, 4);
  frame += body;
  std::thread echo([&] {
    std::string buf(frame.size(), '\0');
    while (ReadAll(*p.server, buf.data(), buf.size())) {
      if (!p.server->Write(buf)) break;
    }
  });
  std::string back(frame.size(), '\0');
  for (auto _ : state) {
    if (!p.client->Write(frame) || !ReadAll(*p.client, back.data(), back.size())) {
      state.SkipWithError("copy failed");
      break;
    }
    benchmark::DoNotOptimize(back.data());
  }
  p.client->Close();
  echo.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
  state.counters["MiB"] = benchmark::Counter(static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PlainSocketRoundTrip)
TRANSPORTS->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
