// The selection steps of the greylist routes.
#include "base/format.hpp"
#include "data/greylist/greylist.hpp"
#include "deamons/vadadodi/routes.hpp"
#include "log/log.hpp"

namespace ridover::vadadodi::routes {

Answer setSelection(singleclient::SingleClient& client, const std::string& json) {
  // The root must name the repository's own folder: the selection's size is
  // computed by listing it.
  auto selection = greylist::ParseSelection(json, client.repoPath());
  if (!selection) return Answer::Error(400, Format("Request did not contain a valid JSON: %v", selection.error()));
  log::Technical("SetGreyList %v", (*selection)->String());
  client.SetGreylist(std::shared_ptr<const greylist::GreyList>(std::move(*selection)));
  return Answer::JSON(200, nlohmann::ordered_json::object());
}

Answer getSelection(singleclient::SingleClient& client) {
  auto selection = client.GetGreylist();
  // The encoder walks the tree without recursion; its text goes in as it is.
  return Answer{200, "{\"greylist\":" + (selection ? greylist::Encode(*selection) : std::string("null")) + "}"};
}

}  // namespace ridover::vadadodi::routes
