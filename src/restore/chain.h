// The copies an incremental (nbackup) copy needs to come back: itself and each copy it builds on, down to
// level 0, found through the manifests beside them at their destination.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "history/run_record.h"
#include "storage/destination.h"

namespace tarnwell::restore {

// One copy of a chain, with what proves its download.
struct Link {
  std::string key;  // as the destination takes it
  int level = -1;
  int64_t size = 0;
  std::string sha256, checksum;
};

// Whether rec's copy is an incremental one (its level recorded, or carried in its key's name).
bool IsIncremental(const history::RunRecord& rec);

// The chain of top, level 0 first and top last. A link that is not at the destination fails naming it
// (kind NotFound); a manifest that does not say what its copy builds on, or a copy below that is not the
// one the manifest names (another nbackup GUID, a level not below), fails too, with ContentDefect.
Result<std::vector<Link>> WalkChain(const Context& ctx, storage::Destination& dest, const Link& top);

}  // namespace tarnwell::restore
