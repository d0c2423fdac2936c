// The frame reader and message decoding over an in-memory stream: lengths,
// keep-alive frames, bodies cut into reads of any size, messages that do not
// decode and enum values outside their tables. The first byte picks the read
// size and whether the frames carry responses (what the agent reads) or
// requests; the rest is what the peer sent.
#include <google/protobuf/stubs/logging.h>

#include <algorithm>

#include "base/clock.hpp"
#include "fuzz/fuzz_target.hpp"
#include "protocol/memory_stream.hpp"
#include "protocol/messages.hpp"
#include "protocol/tracked_connection.hpp"

namespace ridover::fuzz {
namespace {

// Hands out the peer's bytes in reads of at most `step` bytes, then the end
// of the stream; keeps what the connection writes.
ManualClock& Clock() {
  static ManualClock clock;
  return clock;
}

// The frames the connection itself writes for `messages`.
std::string Frames(const std::vector<const google::protobuf::MessageLite*>& messages) {
  std::string out;
  auto stream = std::make_unique<protocol::MemoryStream>("", 1);
  protocol::MemoryStream* sent = stream.get();
  protocol::TrackedConnection conn(std::move(stream), Clock());
  conn.LiftBudgetForTesting(true);
  for (const auto* m : messages) {
    if (Error err = conn.SendMessage(*m)) Broken("seed frame does not send", err.Message());
    out += sent->written;
    sent->written.clear();
    out.append(4, '\0');  // a keep-alive frame between messages
  }
  return out;
}

}  // namespace

std::vector<std::string> Seeds() {
  using protocol::Response;
  using protocol::Request;
  Response ok;
  ok.set_responsetype(Response::OK);
  ok.set_configuration("{\"server\":\"backup.example\",\"scan_interval\":240}");
  ok.set_maxbps(1 << 20);
  ok.set_sendlogs(Response::SEND_AND_UTICKET);
  ok.set_fullrescan(true);
  Response block;
  block.set_responsetype(Response::RECEIVE_BLOCK);
  block.mutable_block()->set_hash("0123456789abcdef");
  block.mutable_block()->set_length(5);
  block.mutable_block()->set_content("hello");
  Response strange;
  strange.set_responsetype(12);  // outside the table
  strange.set_sendlogs(9);
  strange.set_freemsg("free");
  Request req;
  req.set_msgtype(Request::KEEP_ALIVE);
  req.set_confighash("d41d8cd98f00b204e9800998ecf8427e");
  req.add_command("status");
  Request odd;
  odd.set_msgtype(99);
  odd.mutable_logininformation()->set_login("ana");
  return {
      std::string(1, '\x00') + Frames({&ok, &block, &strange}),
      std::string(1, '\x07') + Frames({&block}),
      std::string(1, '\x80') + Frames({&req, &odd}),
      std::string(1, '\x81') + Frames({&req}),
  };
}

}  // namespace ridover::fuzz

namespace {

template <class Message>
void ReadAll(ridover::protocol::TrackedConnection& conn) {
  using namespace ridover;
  for (int i = 0; i < 64; ++i) {
    Message m;
    const Error err = conn.ReadMessage(m);
    if (err) {
      fuzz::Check(!err.Message().empty(), "a failed read says why");
      if (err.Message().starts_with("RM:")) return;  // the stream is done or broken
      continue;                                      // the frame did not decode; the next one may
    }
    (void)protocol::FormatValue(m);
    std::string bytes;
    fuzz::Check(m.SerializePartialToString(&bytes), "a decoded message encodes");
    Message again;
    fuzz::Check(again.ParsePartialFromString(bytes), "an encoded message decodes");
    std::string twice;
    fuzz::Check(again.SerializePartialToString(&twice) && twice == bytes, "encoding is stable");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ridover;
  // Text fields that are not UTF-8 decode, with a complaint on standard error
  // for each; the complaints would only slow the campaign down.
  static const bool quiet = [] {
    google::protobuf::SetLogHandler(nullptr);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const size_t step = (data[0] & 0x7f) == 0 ? SIZE_MAX : (data[0] & 0x7f);
  auto stream = std::make_unique<protocol::MemoryStream>(std::string(fuzz::AsText(data + 1, size - 1)), step);
  const std::string& written = stream->written;
  protocol::TrackedConnection conn(std::move(stream), fuzz::Clock());
  conn.LiftBudgetForTesting(true);
  if (data[0] & 0x80) {
    ReadAll<protocol::Request>(conn);
  } else {
    ReadAll<protocol::Response>(conn);
  }
  fuzz::Check(written.empty(), "reading writes nothing");
  return 0;
}
