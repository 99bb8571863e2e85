// The connection test: a real metadata-only backup into a temporary file, under a time limit.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "config/config.h"

namespace tarnwell::firebird {

inline constexpr std::chrono::seconds kTestTimeout{20};

// Nothing on success; otherwise an error carrying a UserError. The time limit runs by clock.
Status TestConnection(const Clock& clock, const config::FirebirdProfile& p, const std::string& password);

// The technical log shown with a failed test.
std::string buildTestLog(std::string_view gbakPath, std::string_view dsn, std::string_view version,
                         std::string_view output, const Error* err,
                         std::chrono::nanoseconds limit = kTestTimeout);



}  // namespace tarnwell::firebird
