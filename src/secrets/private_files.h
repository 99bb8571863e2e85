// Private folders and files for the stores kept on disk (the plain file, systemd-creds); for this
// package's own sources. The folder may lie in a folder of another user (root saving into the service's
// data folder): every step goes through the folder's handle and the file's own, so nothing that user puts
// in the way is followed.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "platform/file.h"

namespace tarnwell::secrets {

// Who keeps a store's folder that root makes inside a folder of another user.
enum class FolderKeeper {
  ParentOwner,  // that user, who is the one to read it (the plain file, read by the service as itself)
  Maker,        // whoever made it (systemd-creds: written by root, read by the service manager as root)
};

// A folder only its owner can enter, held open. Made when missing (kept as keeper says); a link at its
// name is refused.
Result<platform::Dir> PrivateFolder(const std::string& dir, FolderKeeper keeper);
// A file written in full by write under a temporary name (made here, 0600, given to the folder's owner),
// then renamed to name.
Status ReplaceFile(const platform::Dir& dir, const std::string& name,
                   const std::function<Status(platform::File&)>& write);
// The lock held while the store changes: .lock in dir, made when missing and given to the folder's owner,
// refused unless it is a plain file of that owner or of this user.
Result<platform::File> LockFolder(const platform::Dir& dir);

}  // namespace tarnwell::secrets
