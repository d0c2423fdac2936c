// The client's selection: stored, applied at the next scan, pushed with the
// size it selects.
#include "deamons/singleclient/selection.hpp"

#include "deamons/singleclient/client.hpp"
#include "log/log.hpp"

namespace ridover::singleclient {

// The largest selection file read back.
inline constexpr size_t kMaxSelectionFileSize = 256u << 20;

void SingleClient::SetGreylist(std::shared_ptr<const greylist::GreyList> root) {
  log::Technical("Setting new greylist");
  std::lock_guard g(greylistLock_);
  nextGreylist_ = root;
  changeStatus({kIdle, kWorking}, kGreyListChanged);
  if (!root) {
    log::Errorf("Could not marshal greylist: %v", Error::New("no selection"));
    return;
  }
  const std::string text = greylist::Encode(*root);
  log::Technical("GREYLIST: %s", text);
  saveGreylist(text);
  startShortTask("selection push", [this, root](std::stop_token) { sendGreyList(root); });
  startShortTask("step request", [this](std::stop_token) { pleaseDoStep(); });
}

void SingleClient::updateGreylist() {
  std::lock_guard g(greylistLock_);
  if (nextGreylist_) greylist_ = std::move(nextGreylist_);
  nextGreylist_.reset();
}

std::shared_ptr<const greylist::GreyList> SingleClient::greylist() const {
  std::lock_guard g(const_cast<std::mutex&>(greylistLock_));
  return greylist_;
}

std::shared_ptr<const greylist::GreyList> SingleClient::GetGreylist() {
  auto text = env_.files->ReadFile(journals_.statePath(".glist"), kMaxSelectionFileSize);
  if (!text) {
    log::Errorf("Could not read greylist file: %v", text.error());
    return nullptr;
  }
  auto root = greylist::ParseSelection(*text, repoPath_);
  if (!root) {
    log::Errorf("Could not unmarshal greylist: %v", root.error());
    return nullptr;
  }
  return std::move(*root);
}

void SingleClient::loadGreylist() {
  // Held across the file operations: a selection set through the control API
  // while the client starts is saved under the same lock, so its temporary
  // is never taken for one left by a stop.
  std::lock_guard g(greylistLock_);
  const std::string path = journals_.statePath(".glist");
  // Stopped between removing the old file and renaming the new one into
  // place: the temporary was written whole and synced before the removal, so
  // it holds the selection last set. A partial one (a first save cut short)
  // does not parse and is left alone.
  if (!env_.files->Stat(path) && env_.files->Stat(path + ".tmp")) {
    auto pending = env_.files->ReadFile(path + ".tmp", kMaxSelectionFileSize);
    if (pending && greylist::ParseSelection(*pending, repoPath_)) (void)env_.files->Rename(path + ".tmp", path);
  }
  auto text = env_.files->ReadFile(path, kMaxSelectionFileSize);
  if (!text) {
    log::Errorf("Could not read greylist: %v", text.error());
    return;
  }
  auto root = greylist::ParseSelection(*text, repoPath_);
  if (!root) {
    log::Errorf("Could not unmarshal greylist: %v", root.error());
    return;
  }
  greylist_ = std::move(*root);
}

void SingleClient::saveGreylist(const std::string& text) {
  const std::string final = journals_.statePath(".glist");
  const std::string tmp = final + ".tmp";
  auto file = env_.files->NewWritableFile(tmp, 0600);
  if (!file) return;
  if ((*file)->Append(text)) {
    (*file)->Close();
    return;
  }
  if (Error err = (*file)->Sync()) {
    log::Errorf("No se pudo sincronizar el glist: %v", err);
    (*file)->Close();
    return;
  }
  if (Error err = (*file)->Close()) {
    log::Errorf("No se pudo cerrar el glist: %v", err);
    return;
  }
  if (Error err = env_.files->Remove(final)) log::Errorf("No se pudo eliminar el glist: %v", err);
  if (Error err = env_.files->Rename(tmp, final)) log::Errorf("No se pudo actualizar el glist: %v", err);
}

void SingleClient::sendGreyList(std::shared_ptr<const greylist::GreyList> root) {
  if (!root) return;
  // A push runs beside a scan, so it has a normaliser and a cursor of its own.
  exclusions::Normalizer normalizer;
  std::shared_ptr<const exclusions::List> list;
  {
    std::lock_guard g(configMu_);
    list = exclusions_;
  }
  fakedir::Path cursor;
  const int64_t size = getSize(*env_.files, root->Name, root.get(), cursor, [&](std::string_view name) {
    return exclusions::IsExcluded(name, normalizer, *list);
  });
  greylist::RepositoryGreyList record;
  record.RepoId = repoID_;
  record.GreyList = root;
  record.Size = size;
  env_.management->SendGreylist(greylist::Encode(record), *config());
}

bool SingleClient::isExcluded(std::string_view name) {
  std::shared_ptr<const exclusions::List> list;
  {
    std::lock_guard g(configMu_);
    list = exclusions_;
  }
  return exclusions::IsExcluded(name, deTilder_, *list);
}

void SingleClient::rebuildExclusions() {
  auto list = std::make_shared<const exclusions::List>(exclusions::List::Build(config()->Exclusions));
  std::lock_guard g(configMu_);
  exclusions_ = std::move(list);
}

int64_t getSize(fs::FileSystem& files, const std::string& name, const greylist::GreyList* sel, fakedir::Path& cursor,
                const std::function<bool(std::string_view)>& excluded) {
  const std::string folder = fakedir::Join({cursor.Val(), name});
  auto entries = files.ReadDir(folder);
  if (!entries) {
    log::Errorf("Could not read %s: %v", folder, entries.error());
    return 0;
  }
  cursor.Down(name);
  int64_t sum = 0;
  const greylist::GreyList* selCursor = sel ? sel->SubTreesRoot.get() : nullptr;
  for (const auto& entry : *entries) {
    if (entry.IsSymlink()) continue;
    const std::string composed = ComposedName(entry.Name);
    // Only the entry's own node applies; any other follows the folder's choice.
    const greylist::GreyList* own = nullptr;
    if (sel) {
      if (!selCursor && !sel->ScanFolder) continue;
      while (selCursor && selCursor->Name < composed) selCursor = selCursor->Next.get();
      if (selCursor && selCursor->Name == composed) own = selCursor;
      if (!own && !sel->ScanFolder) continue;
    }
    if (!entry.IsDir()) {
      if ((own && !own->ScanFolder) || excluded(composed)) continue;
      const std::string path = fakedir::Join({cursor.Val(), entry.Name});
      auto st = files.Stat(path);
      if (!st) {
        log::Errorf("Could not read file %s: %v", path, st.error());
        continue;
      }
      sum += st->Size;
    } else if (!own || own->ScanFolder || own->SubTreesRoot) {
      sum += getSize(files, entry.Name, own, cursor, excluded);
    }
  }
  cursor.Up();
  return sum;
}

}  // namespace ridover::singleclient
