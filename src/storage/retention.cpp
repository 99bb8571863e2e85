/*
 * Decides which copies of a backup series stay at a destination and deletes the rest. Judge sorts
 * the copies newest first and gives each a set of reason bits; a copy left with none is due to go.
 * The count and age rules set their bits first, then keepChains spreads protection to the copies
 * that kept incrementals build on. JudgeAt feeds Judge from a live listing, and Prune acts on its
 * verdict from the oldest copy up. Keys must be in the destination's stored form before they are
 * compared, which JudgeAt sees to.
 */
#include "storage/retention.h"

#include <cctz/civil_time.h>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>

#include "base/strings.h"
#include "storage/manifest.h"

namespace tarnwell::storage {

namespace {

// The cap of 1 << 20 (1048576) is applied while the value is still 64 bits wide, so the cast to
// int cannot overflow.
int clampRule(int64_t v) {
  return v <= 0 ? 0 : static_cast<int>(std::min<int64_t>(v, 1 << 20));
}

// One age rule: how many buckets it keeps and which bucket a local time falls in. Buckets are numbered so
// that two times share one exactly when they share the day, the ISO week, the month or the year.
struct AgeRule {
  int count;
  unsigned bit;
  int64_t (*bucket)(const cctz::civil_second&);
};

// Only a fixed reference: buckets are compared for equality alone, so negative numbers for earlier
// days do no harm.
const cctz::civil_day kEpochDay(1970, 1, 1);

int64_t dayOf(const cctz::civil_second& t) {
  return cctz::civil_day(t) - kEpochDay;
}
// An ISO week is named by its Monday, so the days of a week that spans New Year share one bucket.
int64_t weekOf(const cctz::civil_second& t) {
  // prev_weekday answers a day strictly before its argument, so one day is added to let a Monday
  // name its own week. Wednesday 1 January 2025 becomes Thursday the 2nd and then Monday 30
  // December 2024, the same bucket as Tuesday the 31st.
  return cctz::prev_weekday(cctz::civil_day(t) + 1, cctz::weekday::monday) - kEpochDay;
}
// Counts months without a break across years: December 2024 is 2024 * 12 + 11 = 24299 and January
// 2025 is 24300.
int64_t monthOf(const cctz::civil_second& t) {
  return t.year() * 12 + (t.month() - 1);
}
int64_t yearOf(const cctz::civil_second& t) {
  return t.year();
}

std::string counted(int n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

RetentionPolicy PolicyOf(const config::BackupJob& job) {
  return {.newest = clampRule(job.retention_count),
          .daily = clampRule(job.retention.daily),
          .weekly = clampRule(job.retention.weekly),
          .monthly = clampRule(job.retention.monthly),
          .yearly = clampRule(job.retention.yearly)};
}

// Rules that are off are left out; newest 1 with daily 7 reads "1 mais novo, 7 diários".
std::string DescribePolicy(const RetentionPolicy& p) {
  std::vector<std::string> parts;
  if (p.newest > 0) parts.push_back(counted(p.newest, "mais novo", "mais novos"));
  if (p.daily > 0) parts.push_back(counted(p.daily, "diário", "diários"));
  if (p.weekly > 0) parts.push_back(counted(p.weekly, "semanal", "semanais"));
  if (p.monthly > 0) parts.push_back(counted(p.monthly, "mensal", "mensais"));
  if (p.yearly > 0) parts.push_back(counted(p.yearly, "anual", "anuais"));
  if (parts.empty()) return "todos (nenhuma regra)";
  return fmt::format("{}", fmt::join(parts, ", "));
}

namespace {

struct KeptName {
  unsigned bit;
  const char* name;
  const char* text;
};
// Both KeptByNames and DescribeKept walk this table, so its order is their output order, and a
// KeptBy bit without a row here would silently be missing from both.
constexpr KeptName kKeptNames[] = {
    {kKeptNewest, "newest", "mais novo"},
    {kKeptDaily, "daily", "diário"},
    {kKeptWeekly, "weekly", "semanal"},
    {kKeptMonthly, "monthly", "mensal"},
    {kKeptYearly, "yearly", "anual"},
    {kKeptJustSaved, "just_saved", "gravado agora"},
    {kKeptNoRule, "no_rule", "sem regra de retenção"},
    {kKeptBuiltOn, "built_on", "base de uma cópia guardada"},
};

}  // namespace

std::vector<std::string> KeptByNames(unsigned bits) {
  std::vector<std::string> out;
  for (const auto& k : kKeptNames) {
    if (bits & k.bit) out.emplace_back(k.name);
  }
  return out;
}

std::string DescribeKept(unsigned bits) {
  std::vector<std::string> out;
  for (const auto& k : kKeptNames) {
    if (bits & k.bit) out.emplace_back(k.text);
  }
  return fmt::format("{}", fmt::join(out, ", "));
}

namespace {

// Declared ahead because Judge calls it before its definition further down.
void judgeByRules(std::vector<Judged>& out, const RetentionPolicy& policy, const cctz::time_zone& zone,
                  const std::string& justSaved);

// Every copy a kept copy builds on is kept, and what that one builds on, down to level 0.
void keepChains(std::vector<Judged>& out, const BuildsOn& chains) {
  // Maps each key to its position, so that a parent key can be turned into the entry to mark.
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < out.size(); ++i) at[out[i].object.key] = i;
  for (size_t i = 0; i < out.size(); ++i) {
    if (!out[i].Keeps()) continue;
    std::string key = out[i].object.key;
    // Bounded by the copies: a loop in hand-edited manifests ends.
    for (size_t hops = 0; hops < out.size(); ++hops) {
      auto parent = chains.find(key);
      if (parent == chains.end()) break;
      auto p = at.find(parent->second);
      if (p == at.end()) break;
      // The test is for this one bit, not Keeps(): a parent kept only by a rule still has to be
      // marked and followed. With newest 1 and a chain n2, n1, n0, the walk from n2 marks n1 and
      // then n0; a later walk from n1 stops here at n0.
      if (out[p->second].kept_by & kKeptBuiltOn) break;  // the rest of this chain is kept already
      out[p->second].kept_by |= kKeptBuiltOn;
      key = parent->second;
    }
  }
}

}  // namespace

std::vector<Judged> Judge(std::vector<ObjectInfo> listed, const pathlayout::Series& series,
                          const RetentionPolicy& policy, const cctz::time_zone& zone,
                          const std::string& justSaved, const BuildsOn* chains) {
  // A copy's manifest is not a copy: it goes with its copy, never in its place.
  std::erase_if(listed, [&](const ObjectInfo& o) { return !series.Matches(o.key) || IsManifestKey(o.key); });
  std::sort(listed.begin(), listed.end(), [&](const ObjectInfo& a, const ObjectInfo& b) {
    // The copy just saved counts as the newest whatever the clocks say.
    if ((a.key == justSaved) != (b.key == justSaved)) return a.key == justSaved;
    if (a.last_modified != b.last_modified) return a.last_modified > b.last_modified;
    // Equal times fall back to the key, since std::sort is not stable and the verdict would
    // otherwise depend on the order of the listing.
    return a.key > b.key;
  });
  std::vector<Judged> out;
  out.reserve(listed.size());
  for (auto& o : listed) out.push_back({std::move(o), 0});
  // Without this a policy with every rule off would leave the bits at 0, and Prune reads 0 as a
  // copy to delete.
  if (!policy.Any()) {
    for (auto& j : out) j.kept_by = kKeptNoRule;
    return out;
  }
  judgeByRules(out, policy, zone, justSaved);
  // Has to follow the rules, because it starts from the copies they have kept.
  if (chains) keepChains(out, *chains);
  return out;
}

namespace {

void judgeByRules(std::vector<Judged>& out, const RetentionPolicy& policy, const cctz::time_zone& zone,
                  const std::string& justSaved) {
  for (size_t i = 0; i < out.size() && i < size_t(policy.newest); ++i) out[i].kept_by |= kKeptNewest;
  // The sort puts justSaved first only if the listing holds it, so the front is compared before it
  // is marked.
  if (!justSaved.empty() && !out.empty() && out.front().object.key == justSaved)
    out.front().kept_by |= kKeptJustSaved;
  if (!policy.ByAge()) return;

  // Runs parallel to out, index by index. A time that cannot be parsed leaves an empty slot, which
  // the age rules pass over, though the copy may still stay for another reason.
  std::vector<std::optional<cctz::civil_second>> local;
  local.reserve(out.size());
  for (const auto& j : out) {
    auto t = ParseRFC3339(j.object.last_modified);
    local.push_back(t ? std::optional(cctz::convert(*t, zone)) : std::nullopt);
  }
  const AgeRule rules[] = {{policy.daily, kKeptDaily, dayOf},
                           {policy.weekly, kKeptWeekly, weekOf},
                           {policy.monthly, kKeptMonthly, monthOf},
                           {policy.yearly, kKeptYearly, yearOf}};
  for (const auto& rule : rules) {
    if (rule.count <= 0) continue;
    // Newest first, so the first copy met in a bucket is its newest; buckets without a copy never count.
    std::set<int64_t> seen;
    for (size_t i = 0; i < out.size(); ++i) {
      if (!local[i]) continue;
      if (!seen.insert(rule.bucket(*local[i])).second) continue;
      // The bucket is inserted before the count is tested, so the first one beyond the limit ends
      // the rule unmarked. With daily 2 and copies on 3 March at 18:00 and 09:00, 2 March and 27
      // February, the first and third are kept and the fourth makes three buckets and stops.
      if (seen.size() > size_t(rule.count)) break;
      out[i].kept_by |= rule.bit;
    }
  }
}

}  // namespace

int LevelInKey(std::string_view key) {
  const std::string low = ToLowerASCII(key);
  for (std::string_view end : {".nbk", ".nbk.gz", ".nbk.zip"}) {
    // The 3 extra characters are for ".n" and the digit, and keep the index at - 3 in range.
    // "db.N2.NBK.GZ" is lowered, at becomes 12 - 7 = 5, and the characters before it are ".n2", so
    // the level is 2. A two-digit level does not match.
    if (low.size() < end.size() + 3 || !low.ends_with(end)) continue;
    size_t at = low.size() - end.size();
    char d = low[at - 1];
    if (low[at - 3] == '.' && low[at - 2] == 'n' && d >= '0' && d <= '9') return d - '0';
  }
  return -1;
}

BuildsOn ReadChains(const Context& ctx, Destination& dest, const std::vector<ObjectInfo>& listed) {
  std::vector<const ObjectInfo*> copies;
  for (const auto& o : listed) {
    // Level 0 copies are collected too, since a level 1 copy may have to be matched to one.
    if (!IsManifestKey(o.key) && LevelInKey(o.key) >= 0) copies.push_back(&o);
  }
  // Oldest first, for the guess of a copy whose manifest says nothing.
  std::sort(copies.begin(), copies.end(), [](const ObjectInfo* a, const ObjectInfo* b) {
    if (a->last_modified != b->last_modified) return a->last_modified < b->last_modified;
    return a->key < b->key;
  });
  BuildsOn out;
  std::map<int, std::string> newestOfLevel;
  for (const ObjectInfo* o : copies) {
    const int level = LevelInKey(o->key);
    auto m = ReadManifest(ctx, dest, o->key);
    // A failed read, an absent manifest and one that is not incremental all fall through to the
    // guess by level.
    if (m && *m && (*m)->Incremental()) {
      if ((*m)->level > 0) out[o->key] = dest.StoredKey((*m)->builds_on);
    } else if (level > 0 && newestOfLevel.contains(level - 1)) {
      // For copies made in the order n0, n1, n2, n1, n2, the last one is linked to the second n1,
      // the newest of its lower level at that point.
      out[o->key] = newestOfLevel[level - 1];
    }
    // Recorded for copies with a manifest as well, so that a later copy without one can be matched
    // to them.
    newestOfLevel[level] = o->key;
  }
  return out;
}

std::vector<ObjectInfo> Expired(std::vector<ObjectInfo> listed, const pathlayout::Series& series,
                                const RetentionPolicy& policy, const cctz::time_zone& zone,
                                const std::string& justSaved) {
  std::vector<ObjectInfo> out;
  // Judges without chains, so the answer may include copies that a kept incremental builds on.
  for (auto& j : Judge(std::move(listed), series, policy, zone, justSaved)) {
    if (!j.Keeps()) out.push_back(std::move(j.object));
  }
  return out;
}

std::vector<ObjectInfo> Expired(std::vector<ObjectInfo> listed, const pathlayout::Series& series, int keep,
                                const std::string& justSaved) {
  // The zone is only a filler: with the age rules off, no time is put on a calendar.
  return Expired(std::move(listed), series, RetentionPolicy{.newest = keep}, cctz::utc_time_zone(),
                 justSaved);
}

Result<std::vector<Judged>> JudgeAt(const Context& ctx, Destination& dest, const pathlayout::Series& series,
                                    const RetentionPolicy& policy, const cctz::time_zone& zone,
                                    const std::string& justSaved, bool chains) {
  pathlayout::Series stored = series.Map([&](const std::string& k) { return dest.StoredKey(k); });
  auto list = dest.ListByPrefix(ctx, stored.Folder());
  if (!list) return Fail(list.error());
  std::optional<BuildsOn> links;
  if (chains) {
    // Narrowed to this series first, so that copies of other series in the same folder cannot
    // enter the guess by level and their manifests are not read.
    std::vector<ObjectInfo> own;
    for (const auto& o : *list) {
      if (stored.Matches(o.key)) own.push_back(o);
    }
    links = ReadChains(ctx, dest, own);
  }
  // An empty justSaved is passed on untouched, so it keeps meaning that no copy was saved. Judge
  // gets a pointer into links, which lives until this call returns.
  return Judge(std::move(*list), stored, policy, zone, justSaved.empty() ? "" : dest.StoredKey(justSaved),
               links ? &*links : nullptr);
}

Result<Pruned> Prune(const Context& ctx, Destination& dest, const pathlayout::Series& series,
                     const RetentionPolicy& policy, const cctz::time_zone& zone,
                     const std::string& justSaved, bool chains) {
  Pruned out;
  // With no rule on, nothing is listed, so kept comes back empty even though every copy stays.
  if (!policy.Any()) return out;
  auto judged = JudgeAt(ctx, dest, series, policy, zone, justSaved, chains);
  if (!judged) return Fail(judged.error());
  // Oldest first: a pass stopped half-way leaves the newer copies.
  for (auto it = judged->rbegin(); it != judged->rend(); ++it) {
    if (it->Keeps()) continue;
    const ObjectInfo& o = it->object;
    // Deletions made before a failure stand, but the caller gets only the error and not the list
    // of what went.
    if (auto st = dest.Delete(ctx, o.key); !st) return Fail(st.error());
    out.deleted.push_back(o.key);
    // A copy made before manifests has none; one left behind would describe a copy that is gone.
    (void)dest.Delete(ctx, ManifestKey(o.key));
  }
  // Entries are moved out only now, after the deletion pass has finished reading them.
  for (auto& j : *judged) {
    if (j.Keeps()) out.kept.push_back(std::move(j));
  }
  return out;
}

Result<std::vector<std::string>> ApplyRetention(const Context& ctx, Destination& dest,
                                                const pathlayout::Series& series, int keep,
                                                const std::string& justSaved) {
  auto pruned = Prune(ctx, dest, series, RetentionPolicy{.newest = keep}, cctz::utc_time_zone(), justSaved);
  if (!pruned) return Fail(pruned.error());
  return std::move(pruned->deleted);
}

}  // namespace tarnwell::storage
