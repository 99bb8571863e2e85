/*
 * Follows an incremental copy down to its base through Head calls and manifests alone, before any
 * copy is downloaded. WalkChain holds one Step at a time: its link goes into the result, and its
 * manifest names the key that below looks up next. The links are gathered from top downwards and
 * reversed at the end, because a restore applies level 0 first.
 */
#include "restore/chain.h"

#include <algorithm>
#include <optional>

#include "base/strings.h"
#include "restore/fetch.h"
#include "storage/manifest.h"
#include "storage/retention.h"

namespace tarnwell::restore {

namespace {

// The ContentDefect mark lets a caller tell a wrong chain from a destination that could not be
// reached.
Error broken(Error e) {
  return e.With(ContentDefect{});
}

struct Step {
  Link link;
  std::optional<storage::Manifest> manifest;
};

// The copy below child (whose manifest is m), checked against what m says of it.
Result<Step> below(const Context& ctx, storage::Destination& dest, const Link& child,
                   const storage::Manifest& m) {
  // A manifest of a level above 0 without builds_on is refused as it is read.
  const std::string& key = m.builds_on;
  auto head = dest.Head(ctx, key);
  if (!head && storage::IsMissing(head.error())) {
    return Fail(Error::Format(
                    "falta um elo da cadeia: a cópia {}, em que {} (nível {}) se apoia, não está no destino",
                    Quote(key), Quote(child.key), child.level)
                    .With(kind::NotFound{})
                    .With(ContentDefect{}));
  }
  // No ContentDefect is added here: a failed query says nothing about the copy itself.
  if (!head) return Fail(head.error().Wrapf("consultar a cópia {}", Quote(key)));
  auto pm = storage::ReadManifest(ctx, dest, key);
  if (!pm) return Fail(pm.error().Wrapf("manifesto da cópia {}", Quote(key)));
  // Without a manifest the level comes from the key's name and the size from the destination, and
  // the empty SHA-256 leaves the content unproved.
  Step s{{key, storage::LevelInKey(key), head->size, "", ""}, *pm};
  if (*pm) {
    s.link.level = (*pm)->level;
    s.link.size = (*pm)->stored_size > 0 ? (*pm)->stored_size : head->size;
    s.link.sha256 = (*pm)->sha256;
    // The GUIDs are compared only when both manifests recorded one; a missing GUID is not a
    // mismatch.
    if (!m.builds_on_guid.empty() && !(*pm)->nbk_guid.empty() && (*pm)->nbk_guid != m.builds_on_guid) {
      return Fail(broken(Error::Format("a cópia {} não é a que {} espera: nbackup GUID {}, esperado {}",
                                       Quote(key), Quote(child.key), (*pm)->nbk_guid, m.builds_on_guid)));
    }
  }
  // Levels may skip but must fall: under a level 3 copy, 0, 1 or 2 passes, while 3 or an unknown
  // -1 is refused.
  if (s.link.level < 0 || s.link.level >= child.level) {
    return Fail(broken(Error::Format("a cópia {} (nível {}) não pode ser a base de {} (nível {})", Quote(key),
                                     s.link.level, Quote(child.key), child.level)));
  }
  return s;
}

}  // namespace

bool IsIncremental(const history::RunRecord& rec) {
  return rec.level >= 0 || storage::LevelInKey(rec.remote_key) >= 0;
}

Result<std::vector<Link>> WalkChain(const Context& ctx, storage::Destination& dest, const Link& top) {
  auto m = storage::ReadManifest(ctx, dest, top.key);
  if (!m) return Fail(m.error().Wrapf("manifesto da cópia {}", Quote(top.key)));
  Step at{top, *m};
  // A level the caller already knows is kept; only a negative one is filled in.
  if (at.link.level < 0) at.link.level = at.manifest ? at.manifest->level : storage::LevelInKey(top.key);
  std::vector<Link> out{at.link};
  // Each step goes down a level (below refuses any other), so the walk ends.
  while (at.link.level > 0) {
    if (!at.manifest) {
      return Fail(
          broken(Error::Format("a cópia {} é de nível {} e não tem manifesto no destino: sem ele não se sabe "
                               "em que cópia ela se apoia",
                               Quote(at.link.key), at.link.level)));
    }
    auto next = below(ctx, dest, at.link, *at.manifest);
    if (!next) return Fail(next.error());
    out.push_back(next->link);
    at = std::move(*next);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace tarnwell::restore
