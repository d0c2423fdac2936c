/*
 * OpenVss runs the snapshot steps in order: initialize, discover the volume, pre-backup, read the
 * snapshot's properties, then open the file's copy at the path built by the platform's
 * snapshotTarget and snapshotPath. A failure before the open terminates the components and returns
 * none; once the properties are read, the components and props are returned even if the open
 * failed, for CloseVss to release.
 */
#include "utils/fs/vss_open.hpp"

#include <vector>

#include "log/log.hpp"
#include "utils/fs/names.hpp"

namespace ridover::fs {
namespace {

bool isSep(char c) { return c == '/' || c == '\\'; }

}  // namespace

SnapshotTarget WindowsSnapshotTarget(std::string_view name) {
  const std::string_view volume = VolumeName(name);
  // below is the rest of name as given, leading separator included; WindowsSnapshotPath drops that
  // separator as an empty element.
  return {std::string(volume) + "\\", std::string(name.substr(volume.size()))};
}

std::string WindowsSnapshotPath(std::string_view root, std::string_view below) {
  std::vector<std::string_view> kept;
  size_t i = 0;
  while (i < below.size()) {
    size_t end = i;
    while (end < below.size() && !isSep(below[end])) ++end;
    const std::string_view elem = below.substr(i, end - i);
    // Skips the separator; past the last element i exceeds the size and the loop ends.
    i = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Never above the snapshot's root.
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    // For example, below "\a\.\b\..\c" keeps a and c, giving root + "\a\c".
    kept.push_back(elem);
  }
  std::string out(root);
  for (std::string_view e : kept) {
    out.push_back('\\');
    out.append(e);
  }
  return out;
}

VssOpen OpenVss(const std::string& name, Clock& clock, const FileStat* listed) {
  VssOpen out;
  const SnapshotTarget target = snapshotTarget(name);
  Result<std::unique_ptr<vss::IVssBackupComponents>> init = vss::Initialize(clock);
  if (!init) {
    log::Errorf("Could not initialize%s", init.error().Message());
    out.err = init.error();
    return out;
  }
  std::unique_ptr<vss::IVssBackupComponents> components = std::move(*init);
  // A snapshot that cannot be used is released at once rather than left to
  // the caller, who gets nothing to close.
  auto abandon = [&](const char* what, const Error& err) {
    log::Errorf("%s%s", what, err.Message());
    (void)components->Terminate();
    out.err = err;
    return std::move(out);
  };
  log::Technical("Discovering %v", target.volume);
  Result<vss::GUID> id = components->Discovery(target.volume);
  if (!id) return abandon("Could not discover", id.error());
  if (Error err = components->PreBackup(vss::kInfinite)) return abandon("Could not pre-backup", err);
  Result<vss::VSS_SNAPSHOT_PROP> props = components->GetProps(*id);
  if (!props) return abandon("Could not get properties", props.error());
  out.path = snapshotPath(vss::GetPrefix(*props), target);
  Result<File> file = openSnapshotCopy(out.path, listed);
  if (file) {
    out.file = std::move(*file);
  } else {
    out.err = file.error();
  }
  out.components = std::move(components);
  out.props = *props;
  return out;
}

Error CloseVss(vss::IVssBackupComponents& components, vss::VSS_SNAPSHOT_PROP& props) {
  log::Technical("Closing VSS");
  if (Error err = components.CloseBackup(props, vss::kInfinite)) {
    log::Errorf("Could not CloseBackup%s", err.Message());
    return err;
  }
  if (Error err = components.Terminate()) {
    log::Errorf("Could not Terminate%s", err.Message());
    return err;
  }
  return Error();
}

}  // namespace ridover::fs
