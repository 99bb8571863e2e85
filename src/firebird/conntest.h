// The connection test: a real metadata-only backup into a temporary file, under a time limit.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace tarnwell::firebird {

inline constexpr std::chrono::seconds kTestTimeout{20};

// Nothing on success; otherwise an error carrying a UserError. `limit` is replaced only by tests.
Status TestConnection(const config::FirebirdProfile& p, const std::string& password,
                      std::chrono::nanoseconds limit = kTestTimeout);

// The technical log shown with a failed test.
std::string buildTestLog(std::string_view gbakPath, std::string_view dsn, std::string_view version,
                         std::string_view output, const Error* err,
                         std::chrono::nanoseconds limit = kTestTimeout);



}  // namespace tarnwell::firebird
