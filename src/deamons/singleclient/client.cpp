/*
 * Builds one repository client and runs it. Construction wires the connection, journals, steps and
 * blocks cache from the Environment. Run then loads the certificate pair, tree and journals,
 * connects, starts the background tasks, and scans each time the stepper grants a step. The
 * configuration is a shared pointer to a const record under configMu_: readers keep their snapshot
 * while writers swap in a new one. Setting any status other than kWorking zeroes the to-upload
 * count. An exception escaping Run writes a recovery log and ends the process with code 2.
 */
#include "deamons/singleclient/client.hpp"

#include <algorithm>
#include <exception>

#include "base/fatal.hpp"
#include "base/memory.hpp"
#include "deamons/singleclient/errors.hpp"
#include "log/bundle.hpp"
#include "log/log.hpp"
#include "utils/fs/fs.hpp"

namespace ridover::singleclient {
namespace {

// Around storing the user's configuration, whoever stores it.
std::mutex configStoreLock;

}  // namespace

// Both the path assignment and the store happen under the file-wide lock, so stores from several
// clients never interleave on the one user file.
Error StoreConfig(conf::Config& config, conf::AgentContext& agent, fs::FileSystem& files) {
  std::lock_guard g(configStoreLock);
  config.ConfigPath = fakedir::Join({agent.configPath.Get(), conf::kConfigFileName});
  return conf::StoreConfig(config, files);
}

std::shared_ptr<SingleClient> SingleClient::New(std::string repoID, std::string repoPath, std::string installPath,
                                                conf::Config config, Environment env) {
  return std::shared_ptr<SingleClient>(
      new SingleClient(std::move(repoID), std::move(repoPath), std::move(installPath), std::move(config), env));
}

// A connector is built only when the Environment supplies none, and link_ uses whichever exists;
// this relies on env_ and ownConnector_ being declared before link_. The endpoint callback reads
// the configuration each time it is called, so the link follows later setConfig calls.
SingleClient::SingleClient(std::string repoID, std::string repoPath, std::string installPath, conf::Config config,
                           Environment env)
    : env_(std::move(env)),
      ownConnector_(env_.connector ? nullptr : std::make_unique<protocol::TLSConnector>(*env_.clock)),
      installPath_(std::move(installPath)),
      repoPath_(std::move(repoPath)),
      repoID_(std::move(repoID)),
      treePath_(fakedir::Join({installPath_, repoID_ + ".tree.gob"})),
      fileHasher_(std::make_unique<murmur3::digest128>()),
      link_(env_.connector ? *env_.connector : *ownConnector_, *env_.clock, [this] { return endpoint(); },
            env_.random),
      journals_(*env_.files, installPath_, repoID_),
      steps_(*env_.clock),
      blocksCache_(kBlocksCacheCapacity, *env_.files) {
  // A packet size of 0 becomes 20480 before the record is frozen as const.
  if (config.NetworkPacketSize == 0) config.NetworkPacketSize = kDefaultNetworkPacketSize;
  config_ = std::make_shared<const conf::Config>(std::move(config));
  // The hash is copied once from the agent context here and is not refreshed in this file.
  configHash_ = env_.agent->ConfigHash.Get();
}

SingleClient::~SingleClient() = default;

std::shared_ptr<const conf::Config> SingleClient::config() const {
  std::lock_guard g(configMu_);
  return config_;
}

void SingleClient::setConfig(conf::Config config) {
  // The new record is built before the lock is taken, which keeps the hold short. Callers still
  // holding the old pointer keep reading the old record.
  auto next = std::make_shared<const conf::Config>(std::move(config));
  std::lock_guard g(configMu_);
  config_ = std::move(next);
}

std::string SingleClient::configHash() const {
  std::lock_guard g(configMu_);
  return configHash_;
}

Endpoint SingleClient::endpoint() const {
  const auto c = config();
  return Endpoint{c->ServerIP, c->ServerPort, c->AuthToken};
}

int32_t SingleClient::scanInterval() {
  std::lock_guard g(configMu_);
  // The record is never edited in place: a copy gets the default and replaces it. For example,
  // ScanInterval 0 stores kDefaultScanInterval, later calls return it without copying, and older
  // snapshots still read 0.
  if (config_->ScanInterval == 0) {
    auto fixed = std::make_shared<conf::Config>(*config_);
    fixed->ScanInterval = kDefaultScanInterval;
    config_ = std::move(fixed);
  }
  return config_->ScanInterval;
}

void SingleClient::SetStatus(const State& s) {
  log::Technical("Setting status to %v", s);
  std::lock_guard g(statusLock_);
  status_ = s;
  if (s != kWorking) toUpload_.store(0);
}

bool SingleClient::changeStatus(std::initializer_list<std::string_view> from, std::string_view to) {
  {
    std::lock_guard g(statusLock_);
    // For example, from {working, idle} while the status is paused returns false and leaves paused
    // in place. The log line is written after the lock is released.
    if (std::find(from.begin(), from.end(), std::string_view(status_)) == from.end()) return false;
    status_ = std::string(to);
    if (to != kWorking) toUpload_.store(0);
  }
  log::Technical("Setting status to %v", std::string(to));
  return true;
}

State SingleClient::GetStatus() const {
  std::lock_guard g(statusLock_);
  return status_;
}

std::optional<State> SingleClient::stoppingStatus() {
  std::lock_guard g(statusLock_);
  // Only a status that stops work is counted, so workStops tells a caller whether work actually
  // saw its change.
  if (!StopsWork(status_)) return std::nullopt;
  ++workStops_;
  return status_;
}

uint64_t SingleClient::workStops() const {
  std::lock_guard g(statusLock_);
  return workStops_;
}

std::pair<std::string, uint64_t> SingleClient::GetNetStatus() const {
  return {std::string(DisplayString(link_.netStatus())), link_.upSpeed()};
}

std::vector<UploadDescriptor> SingleClient::GetUploads() const {
  // While disconnected, this returns an empty list without taking uploadsLock_.
  if (link_.netStatus() == NetworkState::Disconnected) return {};
  std::lock_guard g(uploadsLock_);
  std::vector<UploadDescriptor> out;
  out.reserve(uploads_.size());
  for (const auto& [path, u] : uploads_) out.push_back(u);
  return out;
}

Error SingleClient::startUp() {
  log::Technical("FendroVersion: %s", conf::KVersion);
  log::Technical("OSVersion: %s (%s)", fs::GetVersion(), log::Architecture());
  auto cert = env_.files->ReadFile(fakedir::Join({installPath_, "cert.pem"}), kMaxPEMSize);
  if (!cert) {
    log::Errorf("Could not read cert file: %v", cert.error());
    return cert.error();
  }
  auto key = env_.files->ReadFile(fakedir::Join({installPath_, "key.pem"}), kMaxPEMSize);
  if (!key) {
    log::Errorf("Could not read key file: %v", key.error());
    return key.error();
  }
  auto pair = protocol::X509KeyPair(*cert, *key);
  if (!pair) {
    log::Errorf("Could not parse tls certificates: %v", pair.error());
    return pair.error();
  }
  link_.setCertificate(std::make_shared<const protocol::Certificate>(std::move(*pair)));
  {
    // A crash between the removal of the old tree file and the rename leaves
    // the complete new tree in the temporary file: take it rather than send
    // everything again.
    if (!env_.files->Stat(treePath_) && env_.files->Stat(treePath_ + ".tmp")) {
      // The temporary file is renamed only when it loads; otherwise it is left in place and a
      // fresh tree is used.
      auto recovered = LoadTree(*env_.files, treePath_ + ".tmp");
      if (recovered) env_.files->Rename(treePath_ + ".tmp", treePath_);
    }
    auto tree = LoadTree(*env_.files, treePath_);
    std::lock_guard g(treeLock_);
    // A missing or undecodable tree becomes an empty tree rooted at repoPath_.
    repoTree_ = tree ? std::move(*tree) : nullptr;
    if (!repoTree_) repoTree_ = std::make_unique<Tree>(repoPath_);
  }
  journals_.loadFilesLog();
  loadGreylist();
  journals_.loadModsLog();
  return {};
}

Error SingleClient::Run(std::stop_token stop) {
  try {
    if (Error err = startUp()) return err;
    {
      std::lock_guard g(link_.networkLock);
      // If reconnect returns false, Run ends with an error before any task starts or any scan
      // runs.
      if (!link_.reconnect(stop)) return Error::New("stopped before connecting");
    }
    // Declared after everything they use; destroyed (stopped and joined)
    // first when a stopped Run returns.
    std::vector<Task> tasks;
    tasks.emplace_back("version report", [this](std::stop_token st) { reportVersion(st); });
    tasks.emplace_back("selection pusher", [this](std::stop_token st) {
      // Sleep returning false means stop was requested, which ends the task. Otherwise the first
      // push comes after 30 minutes and then every 24 hours.
      if (!env_.clock->Sleep(kFirstSelectionPush, st)) return;
      do {
        sendGreyList(GetGreylist());
      } while (env_.clock->Sleep(kSelectionPushPeriod, st));
    });
    tasks.emplace_back("keep-alive", [this](std::stop_token st) { keepAlive(st); });
    tasks.emplace_back("first scan timer", [this](std::stop_token st) {
      // Hands the step machinery a function that sleeps for kFirstScanDelay (one hour) or until
      // stop.
      pleaseDoStepWithFunc([&] { env_.clock->Sleep(kFirstScanDelay, st); });
    });
    tasks.emplace_back("stepper", [this](std::stop_token st) { steps_.stepper([this] { return scanInterval(); }, st); });
    // Each granted step runs one scan and then returns freed memory. When takeStep returns false
    // the loop ends, and tasks is destroyed before Run returns.
    while (steps_.takeStep(stop)) {
      scan(stop);
      ReturnFreedMemory();
    }
    return {};
  } catch (const std::exception& e) {
    // The recovery log uses a snapshot of the configuration in force at the time of the failure.
    log::Errorf("Repository client %s failed: %s", repoID_, e.what());
    log::Recover(*config());
    ExitProcess(2);
  }
}

}  // namespace ridover::singleclient
