/*
 * Keeps one process-wide picker behind a mutex and hands it each request, failing with NoDisplay
 * when none is set. The remaining functions prepare a picker's input: a starting folder found from
 * the page's path, and text and filters as UTF-16.
 */
#include "platform/dialogs.h"

#include <filesystem>
#include <mutex>

#include "base/fspath.h"
#include "base/strings.h"


namespace tarnwell::platform {

namespace fs = std::filesystem;

namespace {
std::mutex mu;
Picker picker;
}  // namespace

Picker SetPicker(Picker p) {
  std::lock_guard lock(mu);
  std::swap(picker, p);
  return p;
}

Result<std::string> Pick(const PickRequest& req) {
  Picker p;
  {
    // Copied out so the lock is not held while a dialog is open; SetPicker can go on meanwhile.
    std::lock_guard lock(mu);
    p = picker;
  }
  if (!p) return Fail(Error(std::string(kNoDisplay)).With(NoDisplay{}));
  return p(req);
}

std::string dialogStartDir(const std::string& pagePath) {
  std::string p = TrimSpace(pagePath);
  if (p.empty()) return "";
  std::error_code ec;
  if (fs::is_directory(PathOf(p), ec)) return p;
  // A path to a file, or to something not made yet, falls back one level: "/data/a.txt" gives
  // "/data" if that folder exists.
  std::string parent = UTF8Of(PathOf(p).parent_path());
  if (!parent.empty() && parent != "." && fs::is_directory(PathOf(parent), ec)) return parent;
  return "";
}

std::u16string toUTF16(std::string_view text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    int32_t cp;
    i += DecodeRune(text, i, cp);
    if (cp < 0) cp = 0xFFFD;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, so the pair is 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

void copyUTF16(std::vector<char16_t>& buf, const std::string& text) {
  if (buf.empty()) return;
  std::u16string u = toUTF16(text);
  // One unit is kept for the closing 0: a buffer of 4 takes 3 units of "abcde".
  size_t n = std::min(u.size(), buf.size() - 1);
  std::copy(u.begin(), u.begin() + static_cast<long>(n), buf.begin());
  buf[n] = 0;
}

std::u16string encodeDialogFilter(const std::vector<DialogFilter>& filters) {
  std::u16string out;
  for (const auto& f : filters) {
    out += toUTF16(f.name);
    out += u'\0';
    out += toUTF16(f.pattern);
    out += u'\0';
  }
  out += u'\0';
  return out;
}

}  // namespace tarnwell::platform
