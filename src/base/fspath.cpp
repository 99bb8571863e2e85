#include "base/fspath.h"

namespace tarnwell {

namespace fs = std::filesystem;

fs::path PathOf(std::string_view utf8) {
  try {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
  } catch (const std::exception&) {
    // Only Windows checks the bytes; there the old code-page reading is the best left to do.
    return fs::path(std::string(utf8));
  }
}

namespace {

// UTF-16 to UTF-8 by hand, for the names u8string() refuses (an unpaired surrogate).
std::string encodeLoose(std::wstring_view w) {
  std::string out;
  auto put = [&](char32_t c) {
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  };
  for (size_t i = 0; i < w.size(); ++i) {
    char32_t c = char32_t(w[i]) & 0xFFFF;
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < w.size() && (w[i + 1] & 0xFC00) == 0xDC00) {
      put(0x10000 + ((c - 0xD800) << 10) + (char32_t(w[++i]) - 0xDC00));
    } else if (c >= 0xD800 && c < 0xE000) {
      put(0xFFFD);
    } else {
      put(c);
    }
  }
  return out;
}

// Chosen by the path's own character type: narrow names are already UTF-8 bytes.
[[maybe_unused]] std::string fromNative(const std::string& native, const fs::path&) { return native; }

[[maybe_unused]] std::string fromNative(const std::wstring& native, const fs::path& p) {
  try {
    auto s = p.u8string();
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
  } catch (const std::exception&) {
    return encodeLoose(native);
  }
}

}  // namespace

std::string UTF8Of(const fs::path& p) { return fromNative(p.native(), p); }

}  // namespace tarnwell
