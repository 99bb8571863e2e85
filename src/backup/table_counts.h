// Record counts per table, read from gbak's verbose output: what a backup wrote and what a restore put
// back, so a restore can be compared with its backup table by table.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnwell::backup {

using TableMap = std::map<std::string, int64_t>;

// Fed with every output line of one gbak run (from either stream, any thread).
class TableCounter {
 public:
  void Line(std::string_view line);
  TableMap Counts() const;

 private:
  mutable std::mutex mu_;
  std::string current_;  // the table whose data gbak announced last
  TableMap counts_;
};

// {"TABLE": count, …}; "" for an empty map.
std::string TablesJSON(const TableMap& m);
Result<TableMap> ParseTablesJSON(std::string_view text);

// The differences between what a backup wrote and what its restore gave back, one line per table
// ("T: 3 na cópia, 2 restaurados"); empty when they agree.
std::vector<std::string> CompareTables(const TableMap& written, const TableMap& restored);

}  // namespace tarnwell::backup
