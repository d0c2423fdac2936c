#pragma once
// Conversions between the service's UTF-16 strings and the UTF-8 texts of the
// rest of the agent.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "utils/vss/com.hpp"

namespace ridover::vss {

// The longest device string read from a snapshot record, in UTF-16 units.
inline constexpr size_t kMaxPwszUnits = 1024;

// UTF-16 units decoded to UTF-8: pairs joined, an unpaired surrogate becomes
// U+FFFD. NULs are kept.
std::string FromUTF16(std::u16string_view units);

// A NUL-terminated UTF-16 string: empty for null, otherwise the units up to the
// first NUL, at most kMaxPwszUnits of them.
std::string VSS_PWSZtoString(const char16_t* p);

// A BSTR: empty for null, otherwise as many units as its stored byte count
// gives (halved), embedded NULs included.
std::string BSTRToString(const char16_t* p);

// UTF-8 to NUL-terminated UTF-16 for a call into the service. Text holding a
// NUL cannot be passed and fails with the platform's invalid-argument error;
// invalid UTF-8 bytes become U+FFFD.
Result<std::u16string> ToUTF16(std::string_view text);

// A BSTR for providers that hand one out (the byte count in front, a NUL at the
// end), and its release.
BSTR AllocBSTR(std::u16string_view units);
void FreeBSTR(BSTR s);

}  // namespace ridover::vss
