/*
 * Turns gbak's verbose lines into record counts per table, converts them to and from JSON, and
 * compares two such maps. TableCounter works as a small state machine: a data line names the
 * current table, and the next valid records line gives its count and closes it. Counts returns a
 * copy made under the lock, so it can be called while lines still arrive.
 */
#include "backup/table_counts.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace tarnwell::backup {

namespace {
// "gbak:    writing data for table NOTES" / "gbak:restoring data for table NOTES"
constexpr std::string_view kDataFor[] = {"writing data for table ", "restoring data for table "};
// "gbak:3 records written" / "gbak:   3 records restored"
constexpr std::string_view kRecords[] = {" records written", " records restored"};

std::string afterPrefix(std::string_view raw) {
  std::string line = TrimSpace(raw);
  if (line.starts_with("gbak:")) line.erase(0, 5);
  return TrimSpace(line);
}
}  // namespace

void TableCounter::Line(std::string_view raw) {
  const std::string text = afterPrefix(raw);
  std::string_view line = text;
  std::lock_guard lock(mu_);
  for (auto p : kDataFor) {
    if (line.starts_with(p)) {
      current_ = std::string(TrimSpace(line.substr(p.size())));
      // Entered as 0 at once, so a table with no records line still appears; emplace leaves an
      // earlier count alone.
      if (!current_.empty()) counts_.emplace(current_, 0);
      return;
    }
  }
  for (auto r : kRecords) {
    if (!current_.empty() && line.ends_with(r)) {
      std::string_view n = line.substr(0, line.size() - r.size());
      int64_t v = 0;
      for (char c : n) {
        // Text other than digits is not a count; current_ stays set, so a later line can still
        // supply it.
        if (c < '0' || c > '9') return;
        v = v * 10 + (c - '0');
      }
      if (n.empty()) return;
      counts_[current_] = v;
      // Without this, a further records line with no table announced would overwrite the count.
      current_.clear();
      return;
    }
  }
}

TableMap TableCounter::Counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

std::string TablesJSON(const TableMap& m) {
  if (m.empty()) return "";
  return nlohmann::json(m).dump();
}

Result<TableMap> ParseTablesJSON(std::string_view text) {
  // Blank text is the empty map, matching the empty string TablesJSON gives for one.
  if (TrimSpace(text).empty()) return TableMap{};
  try {
    return nlohmann::json::parse(text).get<TableMap>();
  } catch (const std::exception& e) {
    return Failf("contagem de tabelas ilegível: {}", e.what());
  }
}

// With written {A: 3, B: 0} and restored {A: 2, C: 0}, A and C get a line each and B is skipped.
// Lines follow table name order, with tables found only in restored at the end.
std::vector<std::string> CompareTables(const TableMap& written, const TableMap& restored) {
  std::vector<std::string> out;
  for (const auto& [t, n] : written) {
    auto it = restored.find(t);
    // gbak -c says nothing of the data of an empty table: no records is all there was to put back.
    if (it == restored.end() && n == 0) continue;
    if (it == restored.end()) {
      out.push_back(fmt::format("{}: {} registro(s) na cópia, tabela ausente na restauração", t, n));
    } else if (it->second != n) {
      out.push_back(fmt::format("{}: {} registro(s) na cópia, {} restaurado(s)", t, n, it->second));
    }
  }
  for (const auto& [t, n] : restored) {
    if (!written.count(t)) out.push_back(fmt::format("{}: {} registro(s) restaurado(s), tabela ausente na cópia", t, n));
  }
  return out;
}

}  // namespace tarnwell::backup
