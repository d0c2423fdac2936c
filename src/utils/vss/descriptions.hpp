#pragma once
// English descriptions of the service's result codes, and the rule that turns
// a method's result into the error it reports.
#include <initializer_list>
#include <map>
#include <string_view>

#include "base/error.hpp"
#include "utils/vss/com.hpp"

namespace ridover::vss {

// The description of every code the wrappers know. Built once, only read.
const std::map<HRESULT, std::string_view>& errorDescription();

// The error of a method wrapper: none for 0; otherwise `message` (which holds
// one "%s") filled with the code's description when the code is one of
// `listed`, or with "Unknown error code 0x%.X" of the code when it is not,
// even if the table knows it.
Error MethodError(std::string_view message, HRESULT hr, std::initializer_list<HRESULT> listed);

// The same for the two COM set-up calls, whose unknown codes read
// "Unknown error 0x%.X".
Error SetupError(std::string_view message, HRESULT hr, std::initializer_list<HRESULT> listed);

}  // namespace ridover::vss
