#include "storage/retention.h"

#include <algorithm>

#include "storage/manifest.h"

namespace tarnwell::storage {

std::vector<ObjectInfo> Expired(std::vector<ObjectInfo> listed, const pathlayout::Series& series, int keep,
                                const std::string& justSaved) {
  if (keep <= 0) return {};
  // A copy's manifest is not a copy: it goes with its copy, never in its place.
  std::erase_if(listed, [&](const ObjectInfo& o) { return !series.Matches(o.key) || IsManifestKey(o.key); });
  std::sort(listed.begin(), listed.end(), [&](const ObjectInfo& a, const ObjectInfo& b) {
    // The copy just saved counts as the newest whatever the clocks say.
    if ((a.key == justSaved) != (b.key == justSaved)) return a.key == justSaved;
    if (a.last_modified != b.last_modified) return a.last_modified > b.last_modified;
    return a.key > b.key;
  });
  if (listed.size() <= size_t(keep)) return {};
  return {listed.begin() + keep, listed.end()};
}

Result<std::vector<std::string>> ApplyRetention(const Context& ctx, Destination& dest,
                                                const pathlayout::Series& series, int keep,
                                                const std::string& justSaved) {
  std::vector<std::string> deleted;
  if (keep <= 0) return deleted;
  pathlayout::Series stored = series.Map([&](const std::string& k) { return dest.StoredKey(k); });
  auto list = dest.ListByPrefix(ctx, stored.Folder());
  if (!list) return Fail(list.error());
  auto expired = Expired(std::move(*list), stored, keep, dest.StoredKey(justSaved));
  // Oldest first: a pass stopped half-way leaves the newer copies.
  for (auto it = expired.rbegin(); it != expired.rend(); ++it) {
    const ObjectInfo& o = *it;
    if (auto st = dest.Delete(ctx, o.key); !st) return Fail(st.error());
    deleted.push_back(o.key);
    // A copy made before manifests has none; one left behind would describe a copy that is gone.
    (void)dest.Delete(ctx, ManifestKey(o.key));
  }
  return deleted;
}

}  // namespace tarnwell::storage
