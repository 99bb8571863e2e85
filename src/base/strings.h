// Small text helpers shared by every package.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell {

// Double quotes with backslash escapes; printable UTF-8 stays as it is, invalid bytes become \x.. .
std::string Quote(std::string_view s);
std::string TrimSpace(std::string_view s);
std::string ToLowerASCII(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to);
// A byte count as the pages show it: "512 B", "1,5 MB" (binary units, a decimal comma).
std::string HumanSize(int64_t bytes);
// A table for a terminal: columns padded to their widest cell (counted in characters, not bytes); the last
// one is left as it is.
std::vector<std::string> PadColumns(const std::vector<std::vector<std::string>>& rows);
// Everything from the last dot of a path, provided no "/" or "\\" follows it; "" otherwise.
std::string PathExt(std::string_view path);
// Decodes one UTF-8 sequence at s[i]; returns its length (1 for an invalid byte, with cp = -1).
size_t DecodeRune(std::string_view s, size_t i, int32_t& cp);
// True when s is valid UTF-8.
bool ValidUTF8(std::string_view s);

}  // namespace tarnwell
