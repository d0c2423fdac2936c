// The settings file ("Files.conf" of the settings folder, JSON): whatever
// decodes, even in part, can be saved and decodes back to the same record.
#include "deamons/vadadodi/settings.hpp"
#include "fuzz/fuzz_target.hpp"

namespace ridover::fuzz {

// Two seeds are given: the encoding of an empty record, and the encoding of a record that uses
// every member, with a two-byte UTF-8 name and a backslashed path. The fuzzer therefore starts
// from documents that decode fully.
std::vector<std::string> Seeds() {
  std::vector<std::string> seeds;
  vadadodi::FilesConfig empty;
  seeds.push_back(*empty.toJSON());
  vadadodi::FilesConfig full;
  full.Username = "ana";
  full.User = {"login.example", "443"};
  full.Repos["repo-1"] = {"repo-1", "Documents", "/home/ana/docs", "active"};
  full.Repos["repo-2"] = {"repo-2", "caf\xc3\xa9", "C:\\Data", "paused"};
  full.FirstStart = true;
  seeds.push_back(*full.toJSON());
  return seeds;
}

}  // namespace ridover::fuzz

// Whatever part of arbitrary bytes decodes must encode, decode again without error, and compare
// equal member by member. The first decode's own error is ignored, because a partial decode is
// expected there.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ridover;
  vadadodi::FilesConfig settings;
  const Error err = vadadodi::decodeFilesConfig(fuzz::AsText(data, size), settings);
  auto text = settings.toJSON();
  if (!text) fuzz::Broken("a decoded record encodes", text.error().Message());
  vadadodi::FilesConfig back;
  if (Error again = vadadodi::decodeFilesConfig(*text, back)) fuzz::Broken("a saved record decodes", again.Message());
  fuzz::Check(back.Username == settings.Username && back.User == settings.User && back.Repos == settings.Repos &&
                  back.FirstStart == settings.FirstStart,
              "a saved record decodes to the same record", *text);
  (void)err;
  return 0;
}
