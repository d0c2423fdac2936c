// The selection steps of the greylist routes.
#include "deamons/vadadodi/routes.hpp"

namespace ridover::vadadodi::routes {

// The client's selection operations are not in this build yet: the routes
// check everything up to the selection itself and then refuse.
Answer setSelection(singleclient::SingleClient&, const std::string&) {
  return Answer::Error(501, "Selection is not available in this build");
}

Answer getSelection(singleclient::SingleClient&) {
  return Answer::Error(501, "Selection is not available in this build");
}

}  // namespace ridover::vadadodi::routes
