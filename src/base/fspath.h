// UTF-8 text to and from std::filesystem::path. Every string in the program is UTF-8, but a path made
// from a narrow std::string (and path::string()) goes through the C runtime's code page on Windows, so
// "Produção" would reach the disk as "ProduÃ§Ã£o". These go through char8_t, which is read as UTF-8
// there and passed through untouched on Linux.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwell {

// The path named by UTF-8 text. Text that is not valid UTF-8 falls back to the narrow conversion.
std::filesystem::path PathOf(std::string_view utf8);
// The path as UTF-8 text; on Windows a name that is not valid UTF-16 gets U+FFFD where it breaks.
std::string UTF8Of(const std::filesystem::path& p);

}  // namespace tarnwell
