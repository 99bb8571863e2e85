#include "base/lower.h"

#include <locale.h>
#include <wctype.h>

#include "base/strings.h"

namespace tarnwell {
namespace {

// The C.UTF-8 locale carries the Unicode simple case mappings whatever the user's locale is.
locale_t utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

void appendRune(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  ToLowerUnicodeInto(s, out);
  return out;
}

void ToLowerUnicodeInto(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
      ++i;
      continue;
    }
    int32_t cp = -1;
    size_t n = DecodeRune(s, i, cp);
    locale_t loc = utf8Locale();
    if (cp < 0 || loc == static_cast<locale_t>(nullptr)) {
      out.append(s.substr(i, n));
    } else {
      appendRune(out, static_cast<uint32_t>(towlower_l(static_cast<wint_t>(cp), loc)));
    }
    i += n;
  }
}

}  // namespace tarnwell
