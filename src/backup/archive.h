// The forms a backup is stored in: the plain .fbk, gzip (.fbk.gz) or a ZIP with one WinZip AES-256
// entry (.fbk.zip); and the way back to a .fbk for a restore test.
#pragma once

#include <string>

#include "base/error.h"
#include "config/config.h"

namespace tarnwell::backup {

enum class ArchiveKind { ArchiveNone = 0, ArchiveGzip = 1, ArchiveZipAES = 2 };

// ".fbk.gz", ".fbk.zip" or ".fbk".
std::string ArchiveExt(ArchiveKind kind);
std::string ApplyArchiveExt(const std::string& key, ArchiveKind kind);
// The job's archive password; empty (and no error) without a job or a reference.
Result<std::string> ArchivePassword(const config::BackupJob* job);

Status CompressFile(const std::string& src, const std::string& dst, ArchiveKind kind, const std::string& password);
// One gzip member at level 9, FNAME = the source's base name, MTIME 0.
Status CompressGzip(const std::string& src, const std::string& dst);
// One Deflate entry named after the source, WinZip AES-256 (AE-2), the source's time and mode.
Status CompressZipAES(const std::string& src, const std::string& dst, const std::string& password);

// Both write the archive path + ".verify.fbk" and return that path.
Result<std::string> DecompressGzipToTemp(const std::string& archive);
Result<std::string> DecompressZipAESToTemp(const std::string& archive, const std::string& password);

}  // namespace tarnwell::backup
