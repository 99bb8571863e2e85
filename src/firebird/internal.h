// Helpers shared by the files of this package and reached by its tests; not for other packages.
#pragma once

#include "firebird/conntest.h"
#include "firebird/diagnose.h"

namespace tarnwell::firebird {

// The first line worth showing (no banner, usage or closing line), cut to 180 bytes; empty when none.
std::string firstUsefulLine(std::string_view text);

bool looksLikeVersionOnly(std::string_view text);

bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles);

// The text when at most n bytes long, else its first n bytes and "…".
std::string truncate(std::string_view text, size_t n);

// The text with every occurrence of the password replaced by "***", scanning once left to right.
std::string redactPassword(std::string_view text, std::string_view password);

// The failure of a test that ran out of time.
Error timeoutError(std::string log, std::chrono::nanoseconds limit);

}  // namespace tarnwell::firebird
