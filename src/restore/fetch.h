// A stored copy brought back to this machine and proved to be the one the run stored.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "history/run_record.h"
#include "storage/destination.h"

namespace tarnwell::restore {

// Set on errors that say the stored copy itself is not what the backup wrote (not that it could not be
// reached).
struct ContentDefect {};

// The run's stored copy is still kept: refused (kind NotFound) once retention deleted it.
Status CopyKept(const history::RunRecord& rec);
// An error of the destination that says the key is not there, told as the copy gone; other errors as they are.
Error CopyGoneOr(const Error& err);

// Downloads rec's stored copy into a file in dir (a private folder of the caller's) and checks it against
// what the run recorded: the size, and the checksum the destination gave (a folder's SHA-256, an S3 ETag).
// A mismatch fails naming both values, and the file is removed. Returns the file's path.
Result<std::string> Fetch(const Context& ctx, storage::Destination& dest, const history::RunRecord& rec,
                          const std::string& dir, const storage::ProgressFunc& progress);

// The content check alone: size, the whole SHA-256 when the run kept one, then the checksum by its form
// (16 hex digits: the start of a SHA-256; 32: an MD5 ETag; 32 and "-N": an ETag of N parts of the
// uploader's part size). A form it does not know is not checked, which the SHA-256 makes up for.
Status CheckContent(const std::string& path, int64_t size, const std::string& checksum,
                    const std::string& sha256 = "");

}  // namespace tarnwell::restore
