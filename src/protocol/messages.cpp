/*
 * Renders protocol messages and enum values as compact log text and decodes enum values from JSON,
 * all through protobuf descriptors and reflection. CompactText walks the set fields of a message,
 * recursing into submessages and handing each scalar to ScalarText, which prints enum-valued ints
 * as names, masks secret strings and reduces bulk strings to their length. The enum name and value
 * tables are built once from the descriptors on first use and shared for the life of the program.
 * JSON enum decoding accepts either a value name or an integer in the int32 range.
 */
#include "protocol/messages.hpp"

#include <limits>

#include <google/protobuf/descriptor.h>

namespace ridover::protocol {
namespace {

using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// A value with no name in the descriptor falls back to its decimal number, so an out-of-table
// response type such as 12 prints as "12" instead of failing.
std::string EnumText(const EnumDescriptor* d, int value) {
  if (const auto* v = d->FindValueByNumber(value)) return v->name();
  return std::to_string(value);
}

struct Tables {
  std::map<int32_t, std::string> names;
  std::map<std::string, int32_t> values;
};

// Both maps are filled from the same descriptor values; if two names share a number, `names` keeps
// the one that comes last in descriptor order.
Tables MakeTables(const EnumDescriptor* d) {
  Tables t;
  for (int i = 0; i < d->value_count(); ++i) {
    t.names[d->value(i)->number()] = d->value(i)->name();
    t.values[d->value(i)->name()] = d->value(i)->number();
  }
  return t;
}

// The map is a function-local static, built on the first call. An unregistered name gets the
// shared empty tables, so callers always receive a reference that stays valid.
const Tables& TablesFor(std::string_view registeredName) {
  static const std::map<std::string, Tables, std::less<>> all = {
      {"Request_RequestType", MakeTables(Request_RequestType_descriptor())},
      {"Response_ResponseType", MakeTables(Response_ResponseType_descriptor())},
      {"Response_SendLogsType", MakeTables(Response_SendLogsType_descriptor())},
  };
  static const Tables empty;
  auto it = all.find(registeredName);
  return it == all.end() ? empty : it->second;
}

// A string must match a value name exactly. An integer is only range-checked, so 42 passes even if
// no value has that number. Floats, bools, null and other JSON types fail with "cannot decode".
Result<int> EnumFromJSON(const EnumDescriptor* d, const nlohmann::json& j) {
  if (j.is_string()) {
    const auto& name = j.get_ref<const std::string&>();
    if (const auto* v = d->FindValueByName(name)) return v->number();
    return Fail(NewError("unknown value %q for enum %s", name, d->name()));
  }
  if (j.is_number_integer()) {
    // Both signed and unsigned JSON integers land here; keep the int32 range.
    if (j.is_number_unsigned()) {
      // For example, 2147483648 arrives as unsigned, exceeds the int32 maximum and falls through
      // to the out-of-range error; -5 takes the signed branch and passes.
      const auto u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return static_cast<int>(u);
    } else {
      const auto i = j.get<int64_t>();
      if (i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max())
        return static_cast<int>(i);
    }
    return Fail(NewError("value %s out of range for enum %s", j.dump(), d->name()));
  }
  return Fail(NewError("cannot decode %s into enum %s", j.dump(), d->name()));
}

// Fields whose values never go to a log line as they are: the password and
// the account token are masked; the configuration (which carries the token),
// the private key, the certificate and raw bytes are shown by length only.
bool IsSecret(const FieldDescriptor* f) {
  // Fields are matched by both the containing message and the name, so a field called password in
  // any other message is not masked.
  return (f->containing_type() == Request_LoginRequest::descriptor() && f->name() == "password") ||
         (f->containing_type() == Request::descriptor() && f->name() == "authToken");
}
// The int32 fields that hold enum values print as names, like the enums.
const EnumDescriptor* EnumOfField(const FieldDescriptor* f) {
  // Only int32 fields can map to an enum. The three fields are compared by descriptor pointer, so
  // every other int32 prints as a plain number.
  if (f->cpp_type() != FieldDescriptor::CPPTYPE_INT32) return nullptr;
  if (f == Request::descriptor()->FindFieldByName("msgType")) return Request_RequestType_descriptor();
  if (f == Response::descriptor()->FindFieldByName("responseType")) return Response_ResponseType_descriptor();
  if (f == Response::descriptor()->FindFieldByName("sendLogs")) return Response_SendLogsType_descriptor();
  return nullptr;
}

// Every bytes field counts as bulk in any message; the three named string fields count only in
// Response.
bool IsBulk(const FieldDescriptor* f) {
  if (f->type() == FieldDescriptor::TYPE_BYTES) return true;
  if (f->containing_type() != Response::descriptor()) return false;
  return f->name() == "configuration" || f->name() == "keystring" || f->name() == "certstring";
}

std::string ScalarText(const Message& m, const Reflection* r, const FieldDescriptor* f, int index);

// The schema nests at most three levels (Request > Block), so the rendering
// follows the message structure directly.
void AppendCompact(const Message& m, std::string& out) {
  const Reflection* r = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  bool first = true;
  for (const auto* f : fields) {
    // ListFields reports only fields that are set. A repeated field repeats its name for each
    // element, e.g. command:"status" command:"stop", while a singular field appears once.
    const int n = f->is_repeated() ? r->FieldSize(m, f) : 1;
    for (int i = 0; i < n; ++i) {
      if (!first) out += ' ';
      first = false;
      out += f->name();
      out += ':';
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        const Message& sub = f->is_repeated() ? r->GetRepeatedMessage(m, f, i) : r->GetMessage(m, f);
        out += '{';
        AppendCompact(sub, out);
        out += '}';
      } else {
        out += ScalarText(m, r, f, f->is_repeated() ? i : -1);
      }
    }
  }
  // Unknown fields are never shown, only counted, e.g. a trailing "unknown:2".
  const auto unknown = r->GetUnknownFields(m).field_count();
  if (unknown > 0) {
    if (!first) out += ' ';
    out += Format("unknown:%d", unknown);
  }
}

std::string ScalarText(const Message& m, const Reflection* r, const FieldDescriptor* f, int index) {
  // An index of -1 selects the singular getter; any index of 0 or more selects the repeated one.
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      const int32_t v = rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f);
      if (const auto* e = EnumOfField(f)) return EnumText(e, v);
      return std::to_string(v);
    }
    case FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
    case FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
    case FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return Format("%v", rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
    case FieldDescriptor::CPPTYPE_FLOAT:
      return Format("%v", static_cast<double>(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f)));
    case FieldDescriptor::CPPTYPE_BOOL:
      return (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false";
    case FieldDescriptor::CPPTYPE_ENUM:
      return EnumText(f->enum_type(), rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
    case FieldDescriptor::CPPTYPE_STRING: {
      // `scratch` backs the returned reference when reflection cannot point into its own storage,
      // so it must outlive `s`.
      std::string scratch;
      const std::string& s =
          rep ? r->GetRepeatedStringReference(m, f, index, &scratch) : r->GetStringReference(m, f, &scratch);
      // The secret check runs before the bulk check, so a secret string is always masked and its
      // content is never formatted.
      if (IsSecret(f)) return "\"***\"";
      if (IsBulk(f)) return Format("<%d bytes>", s.size());
      return Format("%q", s);
    }
    // AppendCompact renders submessages itself and never passes them here; the "?" below is
    // reached only for a message-typed field.
    case FieldDescriptor::CPPTYPE_MESSAGE:
      break;
  }
  return "?";
}

}  // namespace

std::string FormatValue(Request_RequestType v) { return EnumText(Request_RequestType_descriptor(), v); }
std::string FormatValue(Response_ResponseType v) { return EnumText(Response_ResponseType_descriptor(), v); }
std::string FormatValue(Response_SendLogsType v) { return EnumText(Response_SendLogsType_descriptor(), v); }

// The returned references point into the static tables from TablesFor; an unregistered name yields
// empty maps.
const std::map<int32_t, std::string>& EnumNameTable(std::string_view registeredName) {
  return TablesFor(registeredName).names;
}
const std::map<std::string, int32_t>& EnumValueTable(std::string_view registeredName) {
  return TablesFor(registeredName).values;
}

Result<Request_RequestType> RequestTypeFromJSON(const nlohmann::json& j) {
  auto v = EnumFromJSON(Request_RequestType_descriptor(), j);
  // Errors pass through unchanged; a number that passed the range check is cast even if the enum
  // has no value with that number.
  if (!v) return Fail(v.error());
  return static_cast<Request_RequestType>(*v);
}
Result<Response_ResponseType> ResponseTypeFromJSON(const nlohmann::json& j) {
  auto v = EnumFromJSON(Response_ResponseType_descriptor(), j);
  if (!v) return Fail(v.error());
  return static_cast<Response_ResponseType>(*v);
}
Result<Response_SendLogsType> SendLogsTypeFromJSON(const nlohmann::json& j) {
  auto v = EnumFromJSON(Response_SendLogsType_descriptor(), j);
  if (!v) return Fail(v.error());
  return static_cast<Response_SendLogsType>(*v);
}

std::string CompactText(const google::protobuf::Message& m) {
  std::string out;
  AppendCompact(m, out);
  return out;
}

std::string FormatValue(const Request& m) { return CompactText(m); }
std::string FormatValue(const Response& m) { return CompactText(m); }
std::string FormatValue(const Block& m) { return CompactText(m); }
std::string FormatValue(const FileVersion& m) { return CompactText(m); }
std::string FormatValue(const Repository& m) { return CompactText(m); }
std::string FormatValue(const Request_LoginRequest& m) { return CompactText(m); }

}  // namespace ridover::protocol
