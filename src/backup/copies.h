// The same archive saved at the job's further destinations (copy_to): each one opened, written, read back,
// pruned and described there as the main one is, at most two at a time. What each did waits in its own
// lines until the run writes them, in the job's order, so two uploads never mix their log.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "pathlayout/pathlayout.h"
#include "storage/destination.h"
#include "storage/manifest.h"

namespace tarnwell::backup {

using OpenDestinationFunc =
    std::function<Result<std::unique_ptr<storage::Destination>>(const Context&, const config::CloudProfile&)>;

// What is saved and how its key is made; the same for every destination.
struct CopyInput {
  std::string path;            // the staged archive
  int64_t size = 0;
  std::string path_template;   // the job's
  pathlayout::PathVars vars;   // the run's (its time, customer, …); the prefix is each destination's own
  std::function<std::string(const std::string&)> finishKey;  // the archive's extension on the rendered key
  storage::Manifest manifest;  // the run's facts; key and stored size are set per destination
  // Prunes the job's series at a destination just written; its lines go to the copy's own.
  std::function<void(storage::Destination&, const config::CloudProfile& where, const std::string& key,
                     std::vector<std::string>& lines)>
      prune;
  // An incremental above level 0: finds, at the destination, the copy this one builds on and names it in
  // the manifest (each destination has its own keys); fails when that destination lacks it, since a level
  // there without its chain could never be restored.
  std::function<Status(const Context&, storage::Destination&, const config::CloudProfile& where,
                       storage::Manifest& manifest)>
      link;
};

struct CopyResult {
  std::string profile_id;
  std::string name;  // as the pages show it
  std::string key;   // where the copy went, as the job renders it
  std::string checksum;
  std::vector<std::string> lines;
  std::optional<Error> err;  // empty: the copy is there, whole
};

// Saves in at most `parallel` destinations at a time; the results in the order of profiles.
std::vector<CopyResult> SaveCopies(const Context& ctx, const std::vector<const config::CloudProfile*>& profiles,
                                   const CopyInput& in, const OpenDestinationFunc& open,
                                   std::shared_ptr<tarnwell::Clock> clock, int parallel = 2);

// "pasta-nas: <why>; s3: <why>": what failed where, for the run's error.
std::string CopyFailures(const std::vector<CopyResult>& results);

}  // namespace tarnwell::backup
