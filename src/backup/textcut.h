// Cutting long output lines without splitting a UTF-8 character.
#pragma once

#include <string_view>

namespace tarnwell::backup {

inline constexpr std::string_view kEllipsis = "…";

// The longest prefix of s of at most n bytes that ends on a character boundary (a continuation byte
// never starts the part cut off). s itself when it is not longer than n.
inline std::string_view cutUTF8(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  size_t k = n;
  while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
  return s.substr(0, k);
}

}  // namespace tarnwell::backup
