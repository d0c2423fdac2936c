#pragma once
// The server messages (generated from messages.proto) and what the rest of the
// agent needs around them: the package's error values, the text form of the
// enumerations, a one-line rendering for logs and enum decoding from JSON.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/format.hpp"
#include "protocol/messages.pb.h"

namespace ridover::protocol {

using RequestType = Request_RequestType;
using ResponseType = Response_ResponseType;
using SendLogsType = Response_SendLogsType;
using LoginRequest = Request_LoginRequest;

// Typed readers of the enum-valued fields, which the schema declares as int32
// so that a value outside the table is kept (see messages.proto). The enums
// have int as their underlying type, so every int32 value is representable
// and "%v" prints a name or, outside the table, the number. The generated
// setters take the enum constants as they are.
inline RequestType GetMsgType(const Request& m) { return static_cast<RequestType>(m.msgtype()); }
inline ResponseType GetResponseType(const Response& m) { return static_cast<ResponseType>(m.responsetype()); }
inline SendLogsType GetSendLogs(const Response& m) { return static_cast<SendLogsType>(m.sendlogs()); }

// Package errors, compared by identity.
inline const Error ErrorNilConnection = Error::New("Connection is nil");
inline const Error ErrorMessageLength = Error::New("Illegal message length");
inline const Error ErrorAuth = Error::New("Auth failed");

// Text form of an enum value: its name, or its decimal number when the value is
// outside the table.
std::string FormatValue(Request_RequestType v);
std::string FormatValue(Response_ResponseType v);
std::string FormatValue(Response_SendLogsType v);

// Name and value tables of an enumeration, looked up by its registered name
// ("Request_RequestType", "Response_ResponseType", "Response_SendLogsType").
// Unknown names give empty tables.
const std::map<int32_t, std::string>& EnumNameTable(std::string_view registeredName);
const std::map<std::string, int32_t>& EnumValueTable(std::string_view registeredName);

// Decodes an enum value from JSON holding either its name or its number. A
// number outside the table is kept as it is (the text form prints it in
// decimal); an unknown name, a non-integer or a value of another JSON type
// fails.
Result<Request_RequestType> RequestTypeFromJSON(const nlohmann::json& j);
Result<Response_ResponseType> ResponseTypeFromJSON(const nlohmann::json& j);
Result<Response_SendLogsType> SendLogsTypeFromJSON(const nlohmann::json& j);

// One-line rendering of a message for logs: present fields only, as
// `name:value` pairs, nested messages in braces. The login password and the
// account token are masked; the configuration (it holds the token), the
// certificate and key texts and byte fields (block content, tunnelled HTTP)
// are shown by their length, so a log line never carries a secret or a
// megabyte of data.
std::string CompactText(const google::protobuf::Message& m);

// "%v" of a message is its compact text.
std::string FormatValue(const Request& m);
std::string FormatValue(const Response& m);
std::string FormatValue(const Block& m);
std::string FormatValue(const FileVersion& m);
std::string FormatValue(const Repository& m);
std::string FormatValue(const Request_LoginRequest& m);

}  // namespace ridover::protocol
