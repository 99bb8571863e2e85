#include "base/lower.h"

#ifndef _WIN32
#include <locale.h>
#include <wctype.h>
#endif

#include "base/strings.h"

namespace tarnwell {
namespace {

#ifndef _WIN32
// The C.UTF-8 locale carries the Unicode simple case mappings whatever the user's locale is.
locale_t utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

int32_t lowerRune(int32_t cp) {
  locale_t loc = utf8Locale();
  if (loc == static_cast<locale_t>(nullptr)) return cp;
  return static_cast<int32_t>(towlower_l(static_cast<wint_t>(cp), loc));
}
#else
// The C runtime Windows programs get lowers ASCII alone; these are the simple case mappings of the
// scripts the messages we read are written in (Latin with its accents, Greek, Cyrillic).
int32_t lowerRune(int32_t cp) {
  if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) || (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) ||
      (cp >= 0x410 && cp <= 0x42F)) {
    return cp + 0x20;
  }
  if (cp >= 0x400 && cp <= 0x40F) return cp + 0x50;
  if (cp == 0x178) return 0xFF;
  if (cp == 0x130) return 'i';
  // Latin Extended-A pairs each capital with the small letter after it, the order shifting by one
  // between 0x139 and 0x148 and again from 0x179.
  if ((cp >= 0x100 && cp <= 0x137) || (cp >= 0x14A && cp <= 0x177)) return cp % 2 == 0 ? cp + 1 : cp;
  if ((cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E)) return cp % 2 == 1 ? cp + 1 : cp;
  return cp;
}
#endif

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
    if (cp < 0) {
      out.append(s.substr(i, n));
    } else {
      appendRune(out, static_cast<uint32_t>(lowerRune(cp)));
    }
    i += n;
  }
}

}  // namespace tarnwell
