// Retention: of one job's series at a destination, the copies some rule keeps stay and the others go. A
// policy over any destination; the destination itself only lists and deletes.
#pragma once

#include <cctz/time_zone.h>

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "pathlayout/pathlayout.h"
#include "storage/destination.h"

namespace tarnwell::storage {

// The rules of a job: the newest N, and the newest copy of each of the last N days, ISO weeks (Monday to
// Sunday), months and years that have one. 0 (or less) leaves a rule off; with every rule off nothing goes.
struct RetentionPolicy {
  int newest = 0;
  int daily = 0;
  int weekly = 0;
  int monthly = 0;
  int yearly = 0;
  bool Any() const { return newest > 0 || ByAge(); }
  bool ByAge() const { return daily > 0 || weekly > 0 || monthly > 0 || yearly > 0; }
};

RetentionPolicy PolicyOf(const config::BackupJob& job);

// "5 mais novas, 7 diárias, 4 semanais": the rules that are on, as the run log and the pages say them.
std::string DescribePolicy(const RetentionPolicy& p);

// Why a copy stays; one copy may be kept by several rules.
enum KeptBy : unsigned {
  kKeptNewest = 1u << 0,
  kKeptDaily = 1u << 1,
  kKeptWeekly = 1u << 2,
  kKeptMonthly = 1u << 3,
  kKeptYearly = 1u << 4,
  kKeptJustSaved = 1u << 5,  // the copy this run saved, whatever the clocks say
  kKeptNoRule = 1u << 6,     // no rule is on: every copy stays
  kKeptBuiltOn = 1u << 7,    // a copy that stays builds on it: an incremental's chain stays whole
};

// Of an incremental series, the copy each copy builds on (both keys as the destination lists them).
using BuildsOn = std::map<std::string, std::string>;

// The rules in bits, by name ("newest", "daily", …), in the order of the bits.
std::vector<std::string> KeptByNames(unsigned bits);
// The same as people read them: "mais novo, diário".
std::string DescribeKept(unsigned bits);

struct Judged {
  ObjectInfo object;
  unsigned kept_by = 0;  // KeptBy bits; 0: the copy goes
  bool Keeps() const { return kept_by != 0; }
};

// Every copy of the series among listed, newest first (justSaved first, then by modification time, then by
// key), with the rules that keep it. The copies' times are read on zone's calendar; a copy without a time
// is the oldest and belongs to no day. Objects outside the series and manifests are left out.
// With chains, whatever a kept copy builds on stays too, down to its level 0.
std::vector<Judged> Judge(std::vector<ObjectInfo> listed, const pathlayout::Series& series,
                          const RetentionPolicy& policy, const cctz::time_zone& zone,
                          const std::string& justSaved, const BuildsOn* chains = nullptr);

// What each incremental copy among listed builds on, read from the manifests beside them. A copy without a
// readable manifest is taken to build on the newest copy of the level below it made before it (its level
// is in its name, ".n<level>.nbk"), which is what nbackup did unless a run failed in between; so nothing
// it might need is let go on a guess.
BuildsOn ReadChains(const Context& ctx, Destination& dest, const std::vector<ObjectInfo>& listed);
// The level an incremental copy's key carries (".n2.nbk", ".n2.nbk.gz"); -1 for any other key.
int LevelInKey(std::string_view key);

// The copies Judge lets go, newest first.
std::vector<ObjectInfo> Expired(std::vector<ObjectInfo> listed, const pathlayout::Series& series,
                                const RetentionPolicy& policy, const cctz::time_zone& zone,
                                const std::string& justSaved);
// Only the newest keep (the count alone needs no calendar).
std::vector<ObjectInfo> Expired(std::vector<ObjectInfo> listed, const pathlayout::Series& series, int keep,
                                const std::string& justSaved);

// The series' copies at dest as they stand, judged; nothing is deleted. series is as the job renders it
// (dest places it itself); the keys answered are as dest lists them.
// chains: the series is an incremental one, whose chains stay whole (ReadChains).
Result<std::vector<Judged>> JudgeAt(const Context& ctx, Destination& dest, const pathlayout::Series& series,
                                    const RetentionPolicy& policy, const cctz::time_zone& zone,
                                    const std::string& justSaved = "", bool chains = false);

struct Pruned {
  std::vector<Judged> kept;          // newest first
  std::vector<std::string> deleted;  // as dest lists them, oldest first
};

// Lists the series' folder at dest and deletes what Judge lets go, oldest first, each copy's manifest
// with it; the first failed deletion stops the pass. series and justSaved are keys as the job renders
// them (dest places them itself).
Result<Pruned> Prune(const Context& ctx, Destination& dest, const pathlayout::Series& series,
                     const RetentionPolicy& policy, const cctz::time_zone& zone,
                     const std::string& justSaved, bool chains = false);

// Prune with the newest keep alone; the keys deleted.
Result<std::vector<std::string>> ApplyRetention(const Context& ctx, Destination& dest,
                                                const pathlayout::Series& series, int keep,
                                                const std::string& justSaved);

}  // namespace tarnwell::storage
