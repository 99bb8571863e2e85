// Turning gbak's output into a diagnosis in plain Portuguese.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "firebird/usererror.h"

namespace tarnwell::firebird {

// Known phrases in the output decide title, message and hint; `database` fills the message.
UserError FormatTestError(std::string_view raw, std::string_view database);
// The same for a restore's gbak, whose failures are about the target, its disk and the copy; `target`
// fills the message.
UserError FormatRestoreError(std::string_view raw, std::string_view target);


}  // namespace tarnwell::firebird
