// Windows speaks UTF-16; the rest of the program speaks UTF-8. Every path, argument and text crosses here,
// so a folder named "Produção" reaches the system as it is and not through the ANSI code page.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwell::platform {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The text for an error code in the user's language, without the line break: from the system's table, or
// from the message table of module (winhttp.dll holds its own codes' texts); "" when there is none.
std::string MessageText(unsigned long code, const wchar_t* module = nullptr);
// The system's text for an error code (GetLastError's), or "erro do sistema N" when it has none.
std::string SystemMessage(unsigned long code);
// An Error from GetLastError() (or code), with the system's text.
Error LastError();
Error ErrorFromCode(unsigned long code);

}  // namespace tarnwell::platform
