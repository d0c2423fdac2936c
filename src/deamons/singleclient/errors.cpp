/*
 * Defines each client error object once; code detects one of these conditions by comparing against
 * these objects, not their text.
 */
#include "deamons/singleclient/errors.hpp"

namespace ridover::singleclient {

const Error errFileChanged = Error::New("File changed while sending the blocks");
const Error errFileExclusiveAccess = Error::New("File is under exclusive access");
const Error errServerError = Error::New("Server returned SERVER_ERROR to request");
const Error errEmptyFileName = Error::New("Empty file name");
const Error errClientPaused = Error::New("Client is now paused");

}  // namespace ridover::singleclient
