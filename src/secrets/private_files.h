// Private folders and files for the stores kept on disk (the plain file, systemd-creds); for this
// package's own sources.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace tarnwell::secrets {

// A folder only its owner can enter. Made when missing; root making it inside a folder of another user
// (the service's data folder) gives it to that user, who is the one to read it.
Status PrivateFolder(const std::string& dir);
// A file written in full by write under a temporary name, 0600, given to the folder's owner, then
// renamed to dir/name.
Status ReplaceFile(const std::string& dir, const std::string& name,
                   const std::function<Status(const std::string&)>& write);

}  // namespace tarnwell::secrets
