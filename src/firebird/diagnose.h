// Turning gbak's output into a diagnosis in plain Portuguese.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "firebird/usererror.h"

namespace tarnwell::firebird {

// Known phrases in the output decide title, message and hint; `database` fills the message.
UserError FormatTestError(std::string_view raw, std::string_view database);

// The first line worth showing (no banner, usage or closing line), cut to 180 bytes; empty when none.
std::string firstUsefulLine(std::string_view text);
bool looksLikeVersionOnly(std::string_view text);
bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles);
// The text when at most n bytes long, else its first n bytes and "…".
std::string truncate(std::string_view text, size_t n);

}  // namespace tarnwell::firebird
