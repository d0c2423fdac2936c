#include "deamons/singleclient/journals.hpp"

#include <ctime>
#include <nlohmann/json.hpp>

#include "base/format.hpp"
#include "log/log.hpp"
#include "log/platform.hpp"
#include "utils/fakedir/path.hpp"

namespace ridover::singleclient {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads a JSON text into `value`, or says why it cannot.
Result<json> parse(std::string_view text) {
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Fail(Error::New("invalid JSON"));
  return value;
}

}  // namespace

std::string ModificationDate(TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  const std::tm tm = log::platform::LocalCalendarTime(secs);
  return Format("%02d:%02d %02d %s %04d", tm.tm_hour, tm.tm_min, tm.tm_mday, kMonths[tm.tm_mon % 12],
                tm.tm_year + 1900);
}

std::string EncodeModifications(const std::deque<FolderModification>& mods) {
  json arr = json::array();
  for (const auto& m : mods) arr.push_back(json{{"path", m.Path}, {"size", m.Size}, {"date", m.Date}});
  return arr.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<std::vector<FolderModification>> DecodeModifications(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return Fail(parsed.error());
  const json& v = *parsed;
  std::vector<FolderModification> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail(NewError("cannot unmarshal %s into a list of modifications", v.type_name()));
  for (const json& e : v) {
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_object()) return Fail(NewError("cannot unmarshal %s into a modification", e.type_name()));
    FolderModification m;
    for (const auto& [key, val] : e.items()) {
      if (val.is_null()) continue;
      if (key == "path" || key == "date") {
        if (!val.is_string()) return Fail(NewError("cannot unmarshal %s into field %s", val.type_name(), key));
        (key == "path" ? m.Path : m.Date) = val.get<std::string>();
      } else if (key == "size") {
        if (!val.is_number_integer()) return Fail(NewError("cannot unmarshal %s into field size", val.type_name()));
        if (val.is_number_unsigned() && val.get<uint64_t>() > uint64_t(INT64_MAX))
          return Fail(Error::New("size out of range"));
        m.Size = val.get<int64_t>();
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::string EncodePaths(const std::vector<std::string>& paths) {
  return json(paths).dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<std::vector<std::string>> DecodePaths(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return Fail(parsed.error());
  const json& v = *parsed;
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail(NewError("cannot unmarshal %s into a list of texts", v.type_name()));
  for (const json& e : v) {
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_string()) return Fail(NewError("cannot unmarshal %s into a text", e.type_name()));
    out.push_back(e.get<std::string>());
  }
  return out;
}

CoalescingWriter::CoalescingWriter(std::string name, std::function<void(bool durable)> save)
    : name_(std::move(name)), save_(std::move(save)) {}

CoalescingWriter::~CoalescingWriter() {
  // The task drains what was asked before it sees the stop.
  task_ = Task();
}

uint64_t CoalescingWriter::Schedule(bool durable) {
  std::lock_guard g(mu_);
  if (!task_.Joinable()) task_ = Task(name_, [this](std::stop_token stop) { run(stop); });
  durable_ = durable_ || durable;
  const uint64_t ticket = ++requested_;
  changed_.notify_all();
  return ticket;
}

void CoalescingWriter::Wait(uint64_t ticket) {
  std::unique_lock l(mu_);
  changed_.wait(l, [&] { return served_ >= ticket; });
}

void CoalescingWriter::WaitAll() {
  std::unique_lock l(mu_);
  const uint64_t last = requested_;
  changed_.wait(l, [&] { return served_ >= last; });
}

uint64_t CoalescingWriter::Saves() const {
  std::lock_guard g(mu_);
  return saves_;
}

void CoalescingWriter::run(std::stop_token stop) {
  std::unique_lock l(mu_);
  for (;;) {
    changed_.wait(l, stop, [&] { return requested_ > served_; });
    if (requested_ == served_) return;  // stopped with nothing asked
    // Every ticket handed out so far was asked before this save begins.
    const uint64_t upTo = requested_;
    const bool durable = durable_;
    durable_ = false;
    l.unlock();
    save_(durable);
    l.lock();
    served_ = upTo;
    ++saves_;
    changed_.notify_all();
  }
}

Journals::Journals(fs::FileSystem& files, std::string installPath, std::string repoID)
    : files_(files),
      installPath_(std::move(installPath)),
      repoID_(std::move(repoID)),
      modsWriter_("mods log writer", [this](bool durable) { writeModsLog(durable); }),
      flogWriter_("files log writer", [this](bool) {
        Error result = writeFilesLog();
        std::lock_guard g(flogMu_);
        flogResult_ = std::move(result);
      }) {}

std::string Journals::statePath(std::string_view suffix) const {
  return fakedir::Join({installPath_, repoID_ + std::string(suffix)});
}

void Journals::loadModsLog() {
  std::lock_guard g(modsLock_);
  modCache_.clear();
  auto text = files_.ReadFile(statePath(".mods"), kMaxModsLogSize);
  if (!text) {
    log::Errorf("Could not read mods log: %v", text.error());
    return;
  }
  auto mods = DecodeModifications(*text);
  if (!mods) {
    log::Errorf("Could not unmarshal mods log: %v", mods.error());
    return;
  }
  modCache_.assign(std::make_move_iterator(mods->begin()), std::make_move_iterator(mods->end()));
}

void Journals::saveModsLog(bool durable) { modsWriter_.Flush(durable); }

void Journals::scheduleModsSave() { (void)modsWriter_.Schedule(false); }

void Journals::writeModsLog(bool durable) {
  // Only the copy is made under the lock: neither a reader of the list nor
  // the next upload's record waits for the disk.
  std::string content;
  {
    std::lock_guard g(modsLock_);
    content = EncodeModifications(modCache_);
  }
  const std::string final = statePath(".mods");
  const std::string tmp = final + ".tmp";
  auto file = files_.NewWritableFile(tmp, 0600);
  if (!file) {
    log::Errorf("Could not open modslog file for writing: %v", file.error());
    return;
  }
  if (Error err = (*file)->Append(content)) {
    log::Errorf("Could not write to modslog file: %v", err);
    (*file)->Close();
    return;
  }
  if (Error err = durable ? (*file)->Sync() : Error()) {
    log::Errorf("No se pudo sincronizar el modslog: %v", err);
    (*file)->Close();
    return;
  }
  if (Error err = (*file)->Close()) {
    log::Errorf("No se pudo cerrar el estado del modslog: %v", err);
    return;
  }
  if (Error err = files_.Remove(final)) log::Errorf("No se pudo eliminar el estado del modslog: %v", err);
  if (Error err = files_.Rename(tmp, final)) log::Errorf("Could not move modslog file: %v", err);
}

void Journals::recordModification(FolderModification m) {
  std::lock_guard g(modsLock_);
  modCache_.push_front(std::move(m));
  while (modCache_.size() > kMaxModifications) modCache_.pop_back();
}

std::vector<FolderModification> Journals::GetLastMods() const {
  std::lock_guard g(modsLock_);
  return {modCache_.begin(), modCache_.end()};
}

void Journals::loadFilesLog() {
  pending.clear();
  const std::string final = statePath(".flog");
  {
    // A crash between the removal of the old log and the rename leaves the
    // new one, synced before the removal, under its temporary name: without
    // it, whatever the server recorded since the last tree save would be
    // forgotten. A temporary that does not decode was cut short before the
    // old file was touched, and the old file is the one to read.
    const std::string tmp = final + ".tmp";
    if (!files_.Stat(final) && files_.Stat(tmp)) {
      auto text = files_.ReadFile(tmp, kMaxFilesLogSize);
      if (text && DecodePaths(*text)) (void)files_.Rename(tmp, final);
    }
  }
  auto text = files_.ReadFile(final, kMaxFilesLogSize);
  if (!text) {
    log::Errorf("Could not read files log: %v", text.error());
    return;
  }
  auto paths = DecodePaths(*text);
  if (!paths) {
    log::Errorf("Could not unmarshal files log: %v", paths.error());
    return;
  }
  pending = std::move(*paths);
}

Error Journals::saveFilesLog() {
  scheduleFilesLogSave();
  return waitFilesLog();
}

void Journals::scheduleFilesLogSave() {
  {
    std::lock_guard g(flogMu_);
    flogContent_ = pending;
  }
  (void)flogWriter_.Schedule(true);
}

Error Journals::waitFilesLog() {
  flogWriter_.WaitAll();
  // The last save wrote everything asked before it began: its result speaks
  // for every request made so far.
  std::lock_guard g(flogMu_);
  return flogResult_;
}

Error Journals::writeFilesLog() {
  std::string content;
  {
    std::lock_guard g(flogMu_);
    content = EncodePaths(flogContent_);
  }
  const std::string final = statePath(".flog");
  const std::string tmp = final + ".tmp";
  auto file = files_.NewWritableFile(tmp, 0600);
  // The open and the write fail silently here; the caller hears of it.
  if (!file) return file.error();
  if (Error err = (*file)->Append(content)) {
    (*file)->Close();
    return err;
  }
  if (Error err = (*file)->Sync()) {
    log::Errorf("No se pudo sincronizar el flog: %v", err);
    (*file)->Close();
    return err;
  }
  if (Error err = (*file)->Close()) {
    log::Errorf("No se pudo cerrar el flog: %v", err);
    return err;
  }
  if (Error err = files_.Remove(final)) log::Errorf("No se pudo eliminar el flog antiguo: %v", err);
  if (Error err = files_.Rename(tmp, final)) {
    log::Errorf("No se pudo actualizar el flog: %v", err);
    return err;
  }
  return {};
}

void Journals::saveBlocksCache(const forgetfulCache::ForgetfulCache& cache) {
  // Silent by design: a failed store leaves no cache or a partial one, and an
  // unreadable cache only means block keys are asked of the server again.
  const std::string final = statePath(".bcache");
  const std::string tmp = final + ".tmp";
  (void)cache.Store(tmp);
  (void)files_.Remove(final);
  (void)files_.Rename(tmp, final);
}

}  // namespace ridover::singleclient
