#pragma once
// Text between the agent (UTF-8) and the Windows API (UTF-16), converted
// explicitly and losslessly in both directions.
//
// Windows names are sequences of 16-bit units that need not be valid UTF-16:
// a name may hold a surrogate without its partner. Such a unit is carried in
// UTF-8 as the three-byte form of its value (the generalised encoding known as
// WTF-8), so a name read from a listing converts back to the very units it
// came from and the file can still be opened. Well-formed text is plain UTF-8
// either way. Portable: no system header, tested on every host.
#include <optional>
#include <string>
#include <string_view>

namespace ridover {

// UTF-16 units to UTF-8; a surrogate pair becomes its code point, an unpaired
// surrogate its own three-byte form. Never fails.
std::string UTF16ToUTF8(std::u16string_view units);

// UTF-8 (with unpaired surrogates in their three-byte form) to UTF-16 units.
// A paired surrogate written as two three-byte forms joins into the pair it
// stands for. Bytes that form no such sequence give no result: a name that
// cannot be represented is refused, never silently changed.
std::optional<std::u16string> UTF8ToUTF16(std::string_view text);

}  // namespace ridover
