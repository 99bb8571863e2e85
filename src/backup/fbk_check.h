// What a finished backup must be before anything is made of it: a file that begins with gbak's own header.
// A gbak (or a server) that ends well having written nothing must never become a stored copy.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwell::backup {

// Payload on the error when the file is not a backup (empty, cut short, or something else).
struct NotABackup {};

// Why these first bytes are not the start of a gbak backup, or nullopt when they are.
std::optional<std::string> WhyNotBackupHeader(std::string_view head);

// The file at path holds a backup's header; the error text is the user's sentence and says why not.
Status CheckBackupFile(const std::string& path);

}  // namespace tarnwell::backup
