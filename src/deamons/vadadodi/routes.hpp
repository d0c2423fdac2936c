#pragma once
// The handlers of the control API's routes (package-internal). Each takes the
// server and the request's named inputs and returns the answer; the router
// around them applies the shared conventions.
#include "deamons/vadadodi/control_server.hpp"

namespace ridover::vadadodi::routes {

using Handler = Answer (*)(CRestServer&, const Fields&);

// Account and repository routes.
Answer login(CRestServer&, const Fields&);
Answer key(CRestServer&, const Fields&);
Answer add(CRestServer&, const Fields&);
Answer pause(CRestServer&, const Fields&);
Answer resume(CRestServer&, const Fields&);
Answer setGreylist(CRestServer&, const Fields&);
Answer getGreylist(CRestServer&, const Fields&);
Answer uploaded(CRestServer&, const Fields&);
Answer toUpload(CRestServer&, const Fields&);
Answer migrateConfigDir(CRestServer&, const Fields&);
Answer protectionHash(CRestServer&, const Fields&);

// Status, browsing and service routes.
Answer status(CRestServer&, const Fields&);
Answer logs(CRestServer&, const Fields&);
Answer lastMods(CRestServer&, const Fields&);
Answer files(CRestServer&, const Fields&);
Answer roots(CRestServer&, const Fields&);
Answer serviceStop(CRestServer&, const Fields&);
Answer whoIs(CRestServer&, const Fields&);
Answer writeLogs(CRestServer&, const Fields&);

// The selection steps of the two greylist routes, once the id, the
// protection and the running client are checked.
Answer setSelection(singleclient::SingleClient& client, const std::string& json);
Answer getSelection(singleclient::SingleClient& client);

// Tells the program listening on localhost:`port` "QUIT\n", when one listens.
void sendQuit(int port);

}  // namespace ridover::vadadodi::routes
