// Unicode lower-casing for matching phrases in program output (accented capitals match too).
#pragma once

#include <string>
#include <string_view>

namespace tarnwell {

// Lower-cases every character by Unicode simple case mapping; bytes that are not valid UTF-8 stay as
// they are. ASCII-only text takes a fast path.
std::string ToLowerUnicode(std::string_view s);
// The same, written into out (its capacity is reused: no allocation on hot paths).
void ToLowerUnicodeInto(std::string_view s, std::string& out);

}  // namespace tarnwell
