// std::filesystem paths from and to the program's UTF-8 strings. A path made from a std::string is read
// in the ANSI code page on Windows (MinGW's libstdc++), and .string() does not give the bytes back: a
// folder named "produção" would be created as "produÃ§Ã£o". char8_t text is UTF-8 on every system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwell {

inline std::filesystem::path FsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string FsText(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace tarnwell
