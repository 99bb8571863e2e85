#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <filesystem>
#include <optional>

#include "base/strings.h"
#include "platform/autostart.h"
#include "platform/wide_windows.h"

namespace tarnwell::platform {

namespace {

// The user's own Run key: what Windows starts when this user signs in, no administrator needed.
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kValueName[] = L"Tarnwell";
constexpr std::string_view kMinimizedFlag = " --minimized";

// The value's text, or nullopt when there is none.
Result<std::optional<std::wstring>> readRunValue() {
  std::wstring text(MAX_PATH, L'\0');
  for (;;) {
    DWORD bytes = DWORD(text.size() * sizeof(wchar_t));
    LSTATUS rc =
        RegGetValueW(HKEY_CURRENT_USER, kRunKey, kValueName, RRF_RT_REG_SZ, nullptr, text.data(), &bytes);
    if (rc == ERROR_MORE_DATA) {  // bytes is now the size it needs
      text.resize(bytes / sizeof(wchar_t) + 1);
      continue;
    }
    if (rc == ERROR_FILE_NOT_FOUND) return std::optional<std::wstring>();
    if (rc != ERROR_SUCCESS) return Fail(ErrorFromCode(DWORD(rc)).Wrap("ler registro Run"));
    text.resize(bytes / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return std::optional<std::wstring>(std::move(text));
  }
}

}  // namespace

Result<std::string> exePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return Fail(LastError().Wrap("GetModuleFileName"));
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);  // cut short: the path is longer than the buffer
  }
  return Narrow(std::filesystem::path(buf).lexically_normal().wstring());
}

std::string autostartEntryPath() {
  return "HKEY_CURRENT_USER\\" + Narrow(kRunKey) + "\\" + Narrow(kValueName);
}

// The value is the quoted executable path (Windows paths hold no double quote), plus " --minimized".
Status SetAutostart(bool enable, bool minimized) {
  auto exe = exePath();
  if (!exe) return Fail(exe.error());
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_QUERY_VALUE,
                               nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return Fail(ErrorFromCode(DWORD(rc)).Wrap("abrir registro Run"));
  if (!enable) {
    rc = RegDeleteValueW(key, kValueName);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {  // a missing value is fine
      return Fail(ErrorFromCode(DWORD(rc)).Wrap("apagar registro Run"));
    }
    return Ok();
  }
  std::wstring text = Widen("\"" + *exe + "\"" + (minimized ? std::string(kMinimizedFlag) : ""));
  rc = RegSetValueExW(key, kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                      DWORD((text.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return Fail(ErrorFromCode(DWORD(rc)).Wrap("gravar registro Run"));
  return Ok();
}

AutostartStatus GetAutostartStatus() {
  AutostartStatus s;
  auto exe = exePath();
  if (!exe) {
    s.Message = exe.error().Text();
    return s;
  }
  s.ExecutablePath = *exe;
  auto value = readRunValue();
  if (!value) {
    s.Message = value.error().Text();
    return s;
  }
  if (!*value) return s;
  s.Enabled = true;
  s.StartMinimized = EndsWith(ToLowerASCII(TrimSpace(Narrow(**value))), kMinimizedFlag);
  return s;
}

}  // namespace tarnwell::platform
