// The stored configuration record (CBOR, "Files.conf" of a user folder): any
// bytes either fail to read or give a record that can be stored again and
// reads back equal.
#include <sstream>

#include "conf/config.hpp"
#include "fuzz/fuzz_target.hpp"

namespace ridover::fuzz {

std::vector<std::string> Seeds() {
  std::vector<conf::Config> records(3);
  records[1].ServerIP = "backup.example";
  records[1].ServerPort = "4443";
  records[1].AuthToken = "token";
  records[1].RestApiAddr = "mgmt.example:8443";
  records[1].BlockSize = 1 << 20;
  records[1].ScanInterval = 240;
  records[1].NetworkMaxTime = -1;
  records[1].Throttling = true;
  records[1].Exclusions = {"*.tmp\n~*\nThumbs.db"};
  records[2] = records[1];
  records[2].Permissive = true;
  records[2].RestApiPort = -8443;
  records[2].Exclusions = {"", "caf\xc3\xa9", "\xf0\x9f\x98\x80"};
  records[2].ServiceStatus = "held";
  std::vector<std::string> seeds;
  for (auto& c : records) {
    std::ostringstream out;
    if (Error err = c.Store(out)) Broken("seed does not store", err.Message());
    seeds.push_back(out.str());
  }
  return seeds;
}

}  // namespace ridover::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ridover;
  std::istringstream in{std::string(fuzz::AsText(data, size))};
  auto c = conf::ReadConfig(in);
  if (!c) return 0;
  fuzz::Check(c->ToJSON().has_value(), "a record that loads encodes as JSON");
  conf::Config stored = *c;
  std::ostringstream out;
  if (Error err = stored.Store(out)) fuzz::Broken("a record that loads stores again", err.Message());
  std::istringstream again(out.str());
  auto back = conf::ReadConfig(again);
  fuzz::Check(back.has_value(), "a stored record reads back");
  fuzz::Check(*back == stored, "a stored record reads back equal");
  // The server's JSON form of the record decodes to the same record.
  auto fromJSON = conf::ConfigFromJSON(*c->ToJSON());
  fuzz::Check(fromJSON.has_value() && *fromJSON == *c, "the JSON form decodes to the same record");
  return 0;
}
