#include <re2/re2.h>

#include <array>
#include <memory>

#include "base/strings.h"
#include "mailreport/mailreport.h"

namespace tarnwell::mailreport {
namespace {

void appendRune(std::string& out, int32_t cp) {
  auto u = static_cast<uint32_t>(cp);
  if (u < 0x80) {
    out += static_cast<char>(u);
  } else if (u < 0x800) {
    out += static_cast<char>(0xC0 | (u >> 6));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000) {
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (u >> 18));
    out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
}

std::vector<int32_t> runes(std::string_view s) {
  std::vector<int32_t> out;
  for (size_t i = 0; i < s.size();) {
    int32_t cp = 0;
    size_t n = DecodeRune(s, i, cp);
    out.push_back(cp < 0 ? 0xFFFD : cp);  // a broken byte becomes the replacement character
    i += n;
  }
  return out;
}

bool isSpace(int32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
  }
  return c >= 0x2000 && c <= 0x200A;
}

// Control characters and every other kind of blank become plain spaces (so a log's line breaks cannot
// split the report, and a no-break space between "senha" and ":" cannot hide a password from the
// expressions below, which know only ASCII blanks).
std::string noControls(std::string_view s) {
  std::string out;
  for (int32_t c : runes(s)) appendRune(out, (c < 32 || c == 127 || isSpace(c)) ? ' ' : c);
  return out;
}

// Blank runs collapsed to one space, the ends trimmed, and at most max characters kept. A marked cut
// ends on a whole word followed by "…" (the ellipsis counts in max), so a reader sees a line was cut.
std::string collapse(std::string_view s, size_t max, bool markCut = false) {
  std::vector<int32_t> kept;
  bool pendingSpace = false;
  for (int32_t c : runes(s)) {
    if (isSpace(c)) {
      pendingSpace = !kept.empty();
      continue;
    }
    if (pendingSpace) kept.push_back(' ');
    pendingSpace = false;
    kept.push_back(c);
  }
  if (kept.size() > max) {
    bool midWord = markCut && kept[max] != ' ';
    kept.resize(markCut ? max - 1 : max);
    if (midWord) {
      size_t end = kept.size();
      while (end > 0 && kept[end - 1] != ' ') end--;
      if (end > 0) kept.resize(end);  // one word longer than the line is cut inside it
    }
    // The cut may land just after a blank.
    while (!kept.empty() && kept.back() == ' ') kept.pop_back();
    if (markCut) kept.push_back(0x2026);
  }
  std::string out;
  for (int32_t c : kept) appendRune(out, c);
  return out;
}

const std::array<std::unique_ptr<RE2>, 6>& expressions() {
  static const std::array<std::unique_ptr<RE2>, 6> res = [] {
    std::array<std::unique_ptr<RE2>, 6> a = {
        std::make_unique<RE2>(R"re((?i)[a-z]:[\\/][^\s"'<>|]*)re"),
        std::make_unique<RE2>(R"re(\\\\[^\s"'<>|]+)re"),
        std::make_unique<RE2>(R"re((?i)(?:/home/|/users/|/var/|/tmp/|/opt/)[^\s"'<>|]*)re"),
        std::make_unique<RE2>(R"re((?i)(password|passwd|senha|secret|api[_-]?key|token)\s*[:=]\s*\S+)re"),
        std::make_unique<RE2>(R"re(AKIA[0-9A-Z]{16})re"),
        std::make_unique<RE2>(R"re((?i)(?:bearer\s+)[a-z0-9._~+/-]{12,})re"),
    };
    return a;
  }();
  return res;
}

}  // namespace

// Any other absolute path of two or more parts, wherever it starts (after a blank, "dsn: host/port:" or
// "="): every path of this machine is hidden alike, not only those under a few known folders.
const RE2& anyPath() {
  static const RE2 re(R"re((^|[\s:=(\[])/[^\s"'<>|/]+/[^\s"'<>|]*)re");
  return re;
}

namespace {
std::string redacted(std::string_view text) {
  std::string s = noControls(text);
  for (const auto& re : expressions()) RE2::GlobalReplace(&s, *re, "[omitido]");
  RE2::GlobalReplace(&s, anyPath(), "\\1[omitido]");
  return s;
}
}  // namespace

std::string Redact(std::string_view text) { return collapse(redacted(text), 180); }

std::string RedactLogLine(std::string_view line) { return collapse(redacted(line), kLogLineMax, true); }

std::string clipJob(std::string_view name) {
  std::string s = collapse(noControls(name), 80);
  return s.empty() ? "backup" : s;
}

}  // namespace tarnwell::mailreport
