// The control API's inputs as the router hands them over: a GET query, a
// URL-encoded form and a multipart form, sent over loopback to an HTTP server
// of the same library the control server uses, whose routes take their
// fields with the control server's own functions. The first byte picks the
// kind of request; the rest is the query or the body. Whatever arrives, the
// answer is the fields or a refusal, and the URL-encoded kinds decode exactly
// as the query decoder does.
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/format.hpp"
#include "deamons/vadadodi/request_fields.hpp"
#include "fuzz/fuzz_target.hpp"
#include "protocol/stream.hpp"

namespace ridover::fuzz {
namespace {

constexpr std::string_view kBoundary = "RidoverFuzzBoundary";

// The fields as JSON (bytes that are not UTF-8 replaced), or the refusal.
void Answer(httplib::Response& res, const std::optional<vadadodi::Fields>& fields, const vadadodi::Answer& refusal) {
  if (!fields) {
    res.status = refusal.status;
    res.set_content(refusal.body.value_or(""), "application/json");
    return;
  }
  if (auto refused = vadadodi::checkFields(*fields, nullptr)) {
    res.status = refused->status;
    res.set_content(refused->body.value_or(""), "application/json");
    return;
  }
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, value] : fields->All()) out[name] = value;
  res.set_content(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

int Port() {
  static httplib::Server server;
  static const int port = [] {
    server.set_payload_max_length(vadadodi::kMaxBodySize);
    server.Get("/query", [](const httplib::Request& req, httplib::Response& res) {
      vadadodi::Answer refusal = vadadodi::Answer::Error(400, "Malformed request: invalid escape");
      Answer(res, vadadodi::queryFields(req), refusal);
    });
    server.Post("/form", [](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
      vadadodi::Answer refusal;
      auto fields = vadadodi::formFields(req, res, reader, refusal);
      Answer(res, fields, refusal);
    });
    const int p = server.bind_to_any_port("127.0.0.1");
    if (p <= 0) Broken("cannot bind a loopback port");
    // Bound already: connections wait in the backlog until the loop accepts.
    std::thread([] { server.listen_after_bind(); }).detach();
    return p;
  }();
  return port;
}

// One request on a connection of its own; the whole answer.
std::string Exchange(const std::string& request) {
  auto conn = protocol::DialTCP("127.0.0.1", std::to_string(Port()), std::chrono::seconds(5));
  if (!conn) Broken("cannot reach the loopback server", conn.error().Message());
  (void)(*conn)->SetDeadline(RealClock().Now() + std::chrono::seconds(20));
  if (auto w = (*conn)->Write(request); !w) Broken("cannot send", w.error().Message());
  std::string answer;
  char buf[8192];
  for (;;) {
    auto n = (*conn)->Read(buf);
    if (!n || *n == 0) break;
    answer.append(buf, *n);
  }
  (void)(*conn)->Close();
  return answer;
}

int StatusOf(const std::string& answer) {
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::atoi(answer.substr(9, 3).c_str());
}

std::string BodyOf(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

std::string Post(std::string_view contentType, std::string_view body) {
  return Format("POST /form HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: %s\r\nContent-Length: %d\r\n"
                "Connection: close\r\n\r\n",
                contentType, body.size()) +
         std::string(body);
}

std::string Part(std::string_view disposition, std::string_view value) {
  return Format("--%s\r\nContent-Disposition: form-data; %s\r\n\r\n%s\r\n", kBoundary, disposition, value);
}

}  // namespace

std::vector<std::string> Seeds() {
  const std::string multipart = Part("name=\"id\"", "repo-1") + Part("name=\"path\"", "C:\\Data\\caf\xc3\xa9") +
                                Part("name=\"file\"; filename=\"a.txt\"", "not a field") +
                                Format("--%s--\r\n", kBoundary);
  return {
      std::string(1, '\0') + "id=repo-1&path=%2Fdata%2Fcaf%C3%A9&flag",
      std::string(1, '\1') + "user=ana&password=p%26ss+word&user=again",
      std::string(1, '\2') + multipart,
      std::string(1, '\2') + Part("name=\"json\"", "{\"name\":\"/data\"}") + Format("--%s--\r\n", kBoundary),
      std::string(1, '\3') + "any body at all",
  };
}

}  // namespace ridover::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ridover;
  if (size == 0) return 0;
  const std::string_view rest = fuzz::AsText(data + 1, size - 1);
  std::string request;
  const int kind = data[0] % 4;
  switch (kind) {
    case 0:
      // A request line carries printable ASCII without spaces; "#" would
      // start a fragment.
      for (char c : rest) {
        if (c <= ' ' || c > '~' || c == '#') return 0;
      }
      request = "GET /query?" + std::string(rest) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      break;
    case 1:
      request = fuzz::Post("application/x-www-form-urlencoded", rest);
      break;
    case 2:
      request = fuzz::Post(Format("multipart/form-data; boundary=%s", fuzz::kBoundary), rest);
      break;
    default:
      request = fuzz::Post("text/plain", rest);
      break;
  }
  const std::string answer = fuzz::Exchange(request);
  const int status = fuzz::StatusOf(answer);
  fuzz::Check(status == 200 || status == 400 || status == 413, "the answer is the fields or a refusal",
              answer.substr(0, 80));
  // The HTTP library refuses some request lines itself (a '"' in the
  // target among them) with an empty 400, before any route runs.
  if (kind == 0 && status == 400 && fuzz::BodyOf(answer).empty()) return 0;
  if (kind == 0 || kind == 1) {
    // A query and a URL-encoded body decode as the query decoder does.
    const auto want = vadadodi::ParseQuery(rest);
    if (!want) {
      fuzz::Check(status == 400, "a bad escape is refused");
    } else if (!vadadodi::checkFields(*want, nullptr)) {
      fuzz::Check(status == 200, "a good query is taken", answer.substr(0, 200));
      nlohmann::json got = nlohmann::json::parse(fuzz::BodyOf(answer), nullptr, false);
      fuzz::Check(got.is_object() && got.size() == want->All().size(), "every field arrives");
      for (const auto& [name, value] : want->All()) {
        fuzz::Check(got.contains(name) && got[name] == value, "a field arrives unchanged", name);
      }
    }
  }
  if (kind == 3) {
    fuzz::Check(status == 200 && fuzz::BodyOf(answer) == "{}", "a body of another type carries no fields");
  }
  return 0;
}
