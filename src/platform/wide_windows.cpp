/*
 * Converts text between UTF-8 and UTF-16 and turns Windows error codes into readable messages and
 * Error values, with a numbered fallback text.
 */
#include "platform/wide_windows.h"

#include <windows.h>

namespace tarnwell::platform {

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call only measures and the second fills: "ção" is 5 bytes in and 3 units out. Empty
  // input left earlier because the API treats a zero length as an error.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string MessageText(unsigned long code, const wchar_t* module) {
  HMODULE from = module ? GetModuleHandleW(module) : nullptr;
  if (module && !from) return "";
  wchar_t* buf = nullptr;
  // No insert arguments are passed, so placeholders such as %1 must stay as text. The system
  // allocates the buffer, which LocalFree releases below.
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                (from ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
  DWORD n = FormatMessageW(flags, from, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) {
    std::wstring_view w(buf, n);
    while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ' || w.back() == L'.')) {
      w.remove_suffix(1);
    }
    text = Narrow(w);
  }
  if (buf) LocalFree(buf);
  return text;
}

std::string SystemMessage(unsigned long code) {
  std::string text = MessageText(code);
  if (text.empty()) text = "erro do sistema " + std::to_string(code);
  return text;
}

Error ErrorFromCode(unsigned long code) { return Error(SystemMessage(code)); }
// Call this right after the failing call, before another API call changes the thread's last error.
Error LastError() { return ErrorFromCode(GetLastError()); }

}  // namespace tarnwell::platform
