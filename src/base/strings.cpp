/*
 * Offers stateless text helpers that work on bytes and, where characters matter, on UTF-8.
 * DecodeRune is the base for checking and quoting: malformed input gives -1 and a length of 1, so
 * its callers always advance and deal with one bad byte at a time.
 */
#include "base/strings.h"

#include <algorithm>

#include <fmt/format.h>

namespace tarnwell {

// i must be below s.size(). The lead byte sets the length, the first bits and the smallest value
// allowed at that length: E2 82 AC goes from 2 through 0x82 to 0x20AC and returns 3.
size_t DecodeRune(std::string_view s, size_t i, int32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  cp = -1;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  int32_t v;
  int32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 1;
  }
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 1;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the Unicode range: C0 80 gives 0, which is
  // below 0x80.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 1;
  cp = v;
  return n;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    int32_t cp;
    i += DecodeRune(s, i, cp);
    if (cp < 0) return false;
  }
  return true;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    int32_t cp;
    size_t n = DecodeRune(s, i, cp);
    if (cp < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\a') {
      out += "\\a";
    } else if (cp == '\b') {
      out += "\\b";
    } else if (cp == '\f') {
      out += "\\f";
    } else if (cp == '\v') {
      out += "\\v";
    } else if (cp < 0x20 || cp == 0x7F) {
      out += fmt::format("\\x{:02x}", cp);
    } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0xAD || cp == 0xFEFF || (cp >= 0x2028 && cp <= 0x2029)) {
      // These would be invisible or break the line in the output, so they are written as escapes.
      out += cp > 0xFFFF ? fmt::format("\\U{:08x}", cp) : fmt::format("\\u{:04x}", cp);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t a = 0, b = s.size();
  while (a < b && sp(s[a])) ++a;
  while (b > a && sp(s[b - 1])) --b;
  return std::string(s.substr(a, b - a));
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ASCII folding: every comparison the program makes is against ASCII words.
bool EqualFold(std::string_view a, std::string_view b) { return ToLowerASCII(a) == ToLowerASCII(b); }

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  // The size test comes first: for a suffix longer than s the subtraction would wrap round and
  // substr would throw.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Empty pieces are kept: "a,,b" gives three items and an empty s gives one empty item. sep must
// not be empty, or start would never advance.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // An empty from would match without advancing, and the loop would not end.
  if (from.empty()) return s;
  std::string out;
  size_t start = 0, pos;
  while ((pos = s.find(from, start)) != std::string::npos) {
    out.append(s, start, pos - start);
    out.append(to);
    // The search goes on behind the match in the source, so a from inside the inserted text is not
    // replaced again.
    start = pos + from.size();
  }
  out.append(s, start);
  return out;
}

std::string PathExt(std::string_view path) {
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string_view ext = path.substr(dot);
  // The last dot belongs to a folder here: "a.b/c" has no extension, while "x.tar.gz" gives ".gz".
  if (ext.find_first_of("/\\") != std::string_view::npos) return "";
  return std::string(ext);
}

std::string HumanSize(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static const char* units[] = {"KB", "MB", "GB", "TB"};
  double v = double(bytes);
  int u = -1;
  // Runs at least once, as v starts at 1024 or more, so u is a valid index afterwards. 1536 gives
  // "1,5 KB"; past the last unit the number just grows, as in "2048,0 TB".
  while (v >= 1024 && u < 3) {
    v /= 1024;
    ++u;
  }
  return ReplaceAll(fmt::format("{:.1f} {}", v, units[u]), ".", ",");
}

std::vector<std::string> PadColumns(const std::vector<std::vector<std::string>>& rows) {
  auto width = [](const std::string& t) {
    // Counts the bytes that do not continue a UTF-8 sequence, so "ção" is 3 wide though it takes 5
    // bytes.
    return size_t(std::count_if(t.begin(), t.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  };
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    // The last cell of a row is neither measured nor padded, which leaves no blanks at the line's
    // end.
    for (size_t c = 0; c + 1 < row.size(); ++c) {
      if (widths.size() <= c) widths.push_back(0);
      widths[c] = std::max(widths[c], width(row[c]));
    }
  }
  std::vector<std::string> out;
  for (const auto& row : rows) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      // With "ab" and "abcd" in one column the width is 4, so they get 4 and 2 blanks and the next
      // column lines up.
      if (c + 1 < row.size()) line += std::string(widths[c] - width(row[c]) + 2, ' ');
    }
    out.push_back(line);
  }
  return out;
}

}  // namespace tarnwell
