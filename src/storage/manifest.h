// What a stored copy says of itself, in a small JSON file beside it (KEY + kManifestSuffix): enough for a
// machine that never ran the job to trust the copy and restore it. Written only once the copy is whole at
// its destination, so a manifest means a complete copy; it holds no secret (no user, no password).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tarnwell::storage {

inline constexpr std::string_view kManifestSuffix = ".tarnwell.json";
inline constexpr std::string_view kManifestFormat = "tarnwell-copy";
// Version 2 describes incremental copies; a whole backup's manifest is still written as version 1, which
// every earlier program reads, while one of those refuses an incremental instead of taking it for a .fbk.
inline constexpr int kManifestVersion = 2;

struct Manifest {
  int version = kManifestVersion;
  std::string program_version;
  std::string run_id, job_id, job_name, customer;
  std::string host;  // the machine that made the copy
  std::string db_host, db_path;
  int64_t db_port = 0;
  std::string started_at, finished_at;  // UTC, RFC 3339
  std::string schedule;                 // the job's, for a machine that watches the destination
  int gbak_major = 0;
  std::string route;    // "service_manager" or "network"
  int64_t fbk_size = 0;
  int64_t stored_size = 0;
  std::string archive;  // "fbk", "gzip" or "zip"
  std::string sha256;   // of the stored bytes
  std::map<std::string, int64_t> tables;  // record counts as gbak reported them
  std::string restore_test;  // "ok", or "off" when the job does not run it
  std::string key;           // the copy's own key, as the job rendered it
  // An incremental copy (nbackup): its level (-1: a whole gbak backup), its GUID, and the copy it builds
  // on (the newest level below it when it was made): that copy's GUID and key. Restoring it needs the
  // whole chain down to level 0.
  int level = -1;
  std::string nbk_guid;
  std::string builds_on_guid;
  std::string builds_on;

  bool Incremental() const { return level >= 0; }
};

std::string ManifestKey(std::string_view copyKey);
bool IsManifestKey(std::string_view key);
std::string ManifestJSON(const Manifest& m);
// Refuses a text that is not a manifest, or one of a later format version than this program reads.
Result<Manifest> ParseManifest(std::string_view text);

class Destination;
// The manifest beside copyKey at dest: nullopt when there is none (a copy made before manifests).
Result<std::optional<Manifest>> ReadManifest(const Context& ctx, Destination& dest, const std::string& copyKey);

}  // namespace tarnwell::storage
