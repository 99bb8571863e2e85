/*
 * Sends one staged archive to several destinations and gathers what happened at each. Workers
 * started by SaveCopies take profiles by index and run saveOne, which keeps its log lines and
 * error in its own CopyResult, so one destination's failure does not stop the others. The
 * CopyInput is shared by reference between workers, so its callbacks can run at the same time for
 * different destinations.
 */
#include "backup/copies.h"

#include <atomic>
#include <thread>

#include "base/strings.h"
#include "backup/gated_upload.h"
#include "base/timefmt.h"

namespace tarnwell::backup {

namespace {

CopyResult saveOne(const Context& ctx, const config::CloudProfile& profile, const CopyInput& in,
                   const OpenDestinationFunc& open, const std::shared_ptr<tarnwell::Clock>& clock) {
  CopyResult r{.profile_id = profile.id, .name = profile.name.empty() ? profile.id : profile.name};
  auto line = [&](std::string s) { r.lines.push_back(std::move(s)); };
  auto fail = [&](Error e) {
    line("erro: " + e.Text());
    r.err = std::move(e);
    return r;
  };
  line(fmt::format("destino: {} ({} / {})", r.name, profile.id, profile.provider));
  auto dest = open ? open(ctx, profile) : storage::NewFromProfile(ctx, &profile, clock);
  if (!dest) return fail(dest.error());
  pathlayout::PathVars vars = in.vars;
  vars.prefix = profile.prefix;
  auto rendered = pathlayout::Render(in.path_template, vars);
  if (!rendered) return fail(rendered.error());
  r.key = in.finishKey ? in.finishKey(*rendered) : *rendered;
  line(EqualFold(profile.provider, "local") ? "base_path: " + profile.base_path : "bucket: " + profile.bucket);
  line("chave: " + r.key);
  // A copy per destination: link, the key and the stored size change it, while the shared input
  // stays as it is for the other workers.
  storage::Manifest m = in.manifest;
  if (in.link) {
    // Linking comes before the upload, so a level whose parent is not found here fails with
    // nothing sent.
    if (auto st = in.link(ctx, **dest, profile, m); !st) return fail(st.error());
    if (!m.builds_on.empty()) line("depende de: " + m.builds_on);
  }
  auto started = clock->Mono();
  auto checksum = UploadFile(ctx, **dest, r.key, in.path, in.size, nullptr);
  line("duração: " + FormatDuration(clock->Mono() - started));
  if (!checksum) return fail(checksum.error());
  r.checksum = *checksum;
  line("checksum: " + r.checksum);
  // Read back as the main copy is: a copy recorded as saved is one that is there, whole.
  auto head = (*dest)->Head(ctx, r.key);
  if (!head) return fail(head.error().Wrap("arquivo não encontrado no destino depois de salvar"));
  if (head->size != in.size) return fail(Error::Format("arquivo no destino com {} bytes, esperado {}", head->size, in.size));
  line(fmt::format("verificado: {} bytes disponíveis no destino", head->size));
  // Older copies are pruned only once the new one has been found with its full size.
  if (in.prune) in.prune(**dest, profile, r.key, r.lines);
  m.key = r.key;
  m.stored_size = in.size;
  storage::StringBody body(storage::ManifestJSON(m));
  const auto size = *body.Size();
  const std::string mkey = storage::ManifestKey(r.key);
  // A failed manifest leaves err empty: the copy counts as saved and is not sent again.
  if (auto st = (*dest)->Upload(ctx, mkey, body, size, nullptr); !st) {
    line("aviso: manifesto não gravado (" + st.error().Text() + ")");
  } else {
    line("manifesto: " + mkey);
  }
  line("resultado: OK");
  return r;
}

}  // namespace

std::vector<CopyResult> SaveCopies(const Context& ctx, const std::vector<const config::CloudProfile*>& profiles,
                                   const CopyInput& in, const OpenDestinationFunc& open,
                                   std::shared_ptr<tarnwell::Clock> clock, int parallel) {
  std::vector<CopyResult> out(profiles.size());
  std::atomic<size_t> next{0};
  auto worker = [&] {
    // Each index is handed out once, so workers write separate slots of out without a lock.
    for (size_t i = next++; i < profiles.size(); i = next++) out[i] = saveOne(ctx, *profiles[i], in, open, clock);
  };
  {
    std::vector<std::jthread> workers;
    // The calling thread is one of the n: 3 profiles with parallel 2 start one extra thread. With
    // no profiles n is still 1, and the loop ends at once.
    int n = std::max(1, std::min<int>(parallel, static_cast<int>(profiles.size())));
    for (int i = 1; i < n; ++i) workers.emplace_back(worker);
    worker();
  }
  return out;
}

// An empty string means that no result holds an error.
std::string CopyFailures(const std::vector<CopyResult>& results) {
  std::string s;
  for (const auto& r : results) {
    if (!r.err) continue;
    if (!s.empty()) s += "; ";
    s += r.name + ": " + r.err->Text();
  }
  return s;
}

}  // namespace tarnwell::backup
