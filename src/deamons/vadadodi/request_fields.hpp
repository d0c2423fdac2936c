#pragma once
// How the control server takes a request's named inputs from the router
// (package-internal): the query of a GET, the URL-encoded or multipart form of
// a POST, and the checks every input passes before a handler sees it.
#include <optional>

#include "deamons/vadadodi/control_server.hpp"
#include "deamons/vadadodi/forms.hpp"

namespace httplib {
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace ridover::vadadodi {

// The query's fields; nothing when an escape is bad.
std::optional<Fields> queryFields(const httplib::Request& req);

// The form fields of a POST body, URL-encoded or multipart (uploaded files
// are not form values); other bodies carry none. Nothing when the body is
// malformed or too large, and then `refusal` says which.
std::optional<Fields> formFields(const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader, Answer& refusal);

// A reason to refuse the inputs as a whole (a field too large, a text that
// is not UTF-8), or nothing. `largeField` names the one field that may exceed
// the field limit.
std::optional<Answer> checkFields(const Fields& fields, const char* largeField);

}  // namespace ridover::vadadodi
