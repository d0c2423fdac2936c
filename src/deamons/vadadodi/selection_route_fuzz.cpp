// The selection JSON as the control API receives it, through the route's own
// handler and a real repository client: a selection the handler accepts is
// the one the client then holds and shows; anything else is a 400 that
// changes nothing.
#include <chrono>
#include <filesystem>
#include <thread>

#include "deamons/singleclient/client.hpp"
#include "deamons/vadadodi/routes.hpp"
#include "base/task.hpp"
#include "fuzz/fuzz_target.hpp"
#include "log/log.hpp"

namespace ridover::fuzz {
namespace {

// The push to the management service goes nowhere.
class NoManagement final : public filesutils::Management {
 public:
  Error ReportVersion(const conf::Config&, Clock&, std::stop_token) override { return {}; }
  Error SendGreylist(const std::string&, const conf::Config&) override { return {}; }
  Error MarkFullScan(const std::string&, const conf::Config&) override { return {}; }
};

// The same in every process, so that the seeds name it: only the name is
// compared; the folder itself is never needed.
const std::string& RepoPath() {
  static const std::string path = "/ridover-fuzz/repo";
  return path;
}

singleclient::SingleClient& Client() {
  static ManualClock clock;
  static NoManagement management;
  static const std::shared_ptr<singleclient::SingleClient> client = [] {
    log::SetOutputForTest([](std::string_view) {});
    std::filesystem::create_directories(ScratchDir() + "/user");
    singleclient::Environment env;
    env.clock = &clock;
    env.management = &management;
    return singleclient::SingleClient::New("repo-1", RepoPath(), ScratchDir() + "/user", conf::Config{}, env);
  }();
  return *client;
}

// An accepted selection starts short tasks (the push to the server, a step
// request). Each input waits for them: the fuzzer may end the process after
// any input, and a task still running then would meet statics already
// destroyed.
void WaitForShortTasks() {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    bool running = false;
    for (const TaskInfo& t : RunningTasks()) running = running || t.name == "selection push" || t.name == "step request";
    if (!running) return;
    Check(std::chrono::steady_clock::now() < limit, "the selection's short tasks end");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

std::vector<std::string> Seeds() {
  using greylist::GreyList;
  GreyList root(RepoPath(), false);
  root.SubTreesRoot = std::make_unique<GreyList>("docs", true);
  root.SubTreesRoot->Next = std::make_unique<GreyList>("music", false);
  return {greylist::Encode(root), greylist::Encode(GreyList(RepoPath(), true)),
          greylist::Encode(GreyList("/elsewhere", true))};
}

}  // namespace ridover::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ridover;
  auto& client = fuzz::Client();
  const auto before = client.GetGreylist();
  const std::string json(fuzz::AsText(data, size));
  const vadadodi::Answer answer = vadadodi::routes::setSelection(client, json);
  fuzz::WaitForShortTasks();
  fuzz::Check(answer.body.has_value(), "the route always answers with a body");
  if (answer.status != 200) {
    fuzz::Check(answer.status == 400, "a refused selection is a 400", std::to_string(answer.status));
    fuzz::Check(answer.body->find("Request did not contain a valid JSON") != std::string::npos,
                "a refusal says why", *answer.body);
    fuzz::Check(greylist::Equal(client.GetGreylist().get(), before.get()), "a refused selection changes nothing");
    return 0;
  }
  auto want = greylist::ParseSelection(json, fuzz::RepoPath());
  fuzz::Check(want.has_value(), "the route accepts only what parses");
  auto held = client.GetGreylist();
  fuzz::Check(held && greylist::Equal(held.get(), want->get()), "the client holds the accepted selection");
  const vadadodi::Answer shown = vadadodi::routes::getSelection(client);
  fuzz::Check(shown.status == 200 && shown.body.has_value(), "the selection is shown");
  const std::string prefix = "{\"greylist\":";
  fuzz::Check(shown.body->starts_with(prefix) && shown.body->ends_with("}"), "the shown form", *shown.body);
  auto back = greylist::Decode(std::string_view(*shown.body).substr(prefix.size(), shown.body->size() - prefix.size() - 1));
  fuzz::Check(back && greylist::Equal(back->get(), held.get()), "the shown selection decodes to the held one");
  return 0;
}
