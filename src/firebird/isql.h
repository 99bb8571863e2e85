// isql, for the little gbak cannot do: dropping a database a restore on a server left unfinished.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tarnwell::firebird {

// The isql installed beside gbak (isql-fb on Debian, isql.exe on Windows), else the one on PATH.
Result<std::string> ResolveIsql(const std::string& gbakPath);

// Drops the database dsn through its server. The password travels in the environment only; workDir is a
// private folder for the one-line script isql reads. A database still held by the attachment a killed
// gbak left is asked again for a few seconds.
Status DropDatabase(const Context& ctx, const std::string& isqlPath, const std::string& dsn,
                    const std::string& user, const std::string& password, const std::string& workDir);

// Whether isql can open the database dsn through its server (a database that is gone, or one left
// unfinished, cannot be opened).
bool DatabaseOpens(const Context& ctx, const std::string& isqlPath, const std::string& dsn, const std::string& user,
                   const std::string& password, const std::string& workDir);

}  // namespace tarnwell::firebird
