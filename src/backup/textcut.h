// Cutting long output lines without splitting a UTF-8 character.
#pragma once

#include <string_view>

namespace tarnwell::backup {

inline constexpr std::string_view kEllipsis = "…";

// The longest prefix of s of at most n bytes that ends on a character boundary (a continuation byte
// never starts the part cut off). s itself when it is not longer than n. A character is at most four
// bytes, so at most three are given up; where more continuation bytes run on, the text is not UTF-8
// there and is cut at n, rather than losing the whole line.
inline std::string_view cutUTF8(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  size_t k = n;
  while (k > 0 && n - k < 3 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
  if ((static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) k = n;
  return s.substr(0, k);
}

}  // namespace tarnwell::backup
