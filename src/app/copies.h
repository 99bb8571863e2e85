// What a destination holds, read from the destination alone: every copy with its manifest (or, for a copy
// made before manifests, its name), newest first, and whether the manifest and the copy agree.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "storage/manifest.h"

namespace tarnwell::app {

struct CopiesQuery {
  std::string dest{};  // a destination id of config.yaml
  std::string job{}, host{};  // only copies whose manifest names them ("" for all)
  bool check = false;     // fetch each copy and compare its SHA-256 with the manifest's
  config::FilePtr config = nullptr;  // where the destination and the time zone are read; null: config.yaml
};

struct CopyEntry {
  std::string key;                        // the copy's key, as the destination lists it
  int64_t size = -1;                      // its listed size; -1 when the manifest's copy is not there
  std::string listed_at;                  // the destination's time for it (UTC)
  SysTime at{};  // when the backup began: the manifest's, else the stamp in the copy's name, else listed_at
  std::optional<storage::Manifest> manifest;
  std::string state;  // "confere", "SHA-256 confere", "sem manifesto", "tamanho difere", "SHA-256 difere",
                      // "cópia ausente", "manifesto ilegível: …"
  bool agrees = true;  // false for every state that says something is wrong
};

Result<std::vector<CopyEntry>> ListCopies(const Context& ctx, const CopiesQuery& q);
// The list for a terminal (times in app.timezone, sizes as the pages show them, a header line), and as JSON.
std::vector<std::string> CopiesTable(const std::vector<CopyEntry>& copies);
std::string CopiesJSON(const std::vector<CopyEntry>& copies);

}  // namespace tarnwell::app
