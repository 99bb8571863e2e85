/*
 * Runs one phase's actions in list order and logs how they went. An action without a type is
 * passed over silently, a disabled one is logged as ignored. A failure either ends the list or is
 * remembered while the rest run.
 */
#include "backup/actions.h"
#include "backup/runlog.h"
#include "base/strings.h"

namespace tarnwell::backup {

Status RunActions(const Context& ctx, const std::vector<config::BackupAction>& actions, const std::string& phase,
                  RunLog& log, bool stopOnError, const ActionContext& ac) {
  if (actions.empty()) return Ok();
  log.Section(fmt::format("{} ({} ação(ões))", phase, actions.size()));
  std::optional<Error> first;
  for (size_t i = 0; i < actions.size(); ++i) {
    const auto& a = actions[i];
    size_t n = i + 1;
    if (a.type.empty()) continue;
    std::string label = actionLabel(a);
    if (!a.enabled) {
      log.Line("[%d] %s — ignorada (desativada)", n, label);
      continue;
    }
    log.Line("[%d] %s (%s)", n, label, a.type);
    auto out = runOneAction(ctx, a, ac);
    if (!TrimSpace(out.output).empty()) log.AppendRaw(out.output);
    if (!out.status) {
      log.Line("[%d] erro: %v", n, out.status.error());
      if (!first) first = out.status.error().Wrap(label);
      // Even when the list goes on, the first error is kept and returned at the end, so
      // continue_on_error does not turn a failure into success.
      if (stopOnError && !a.continue_on_error) {
        log.Line("interrompendo lista de ações (%s)", phase);
        return Fail(*first);
      }
      continue;
    }
    log.Line("[%d] ok", n);
    // Reached after a success; a failed action skips its wait.
    if (a.wait_sec > 0) {
      log.Line("[%d] aguardando %ds...", n, a.wait_sec);
      if (!ctx.SleepFor(std::chrono::seconds(a.wait_sec))) return ctx.Err();
    }
  }
  if (first) return Fail(*first);
  return Ok();
}

}  // namespace tarnwell::backup
