// "tarnwell copies": what a destination holds, from the destination alone.
#include <cstdio>

#include "app/copies.h"
#include "commands.h"
#include "flags.h"
#include "signals.h"

namespace tarnwell::cli {
namespace {

// Parses a destination and its filters into a CopiesQuery, has app::ListCopies fill the list, and
// prints it as JSON or as a table. The exit code is 1 when listing fails or when a listed copy
// does not agree.
int copiesCmd(const std::vector<std::string>& args) {
  const char* usage = "uso: tarnwell copies DESTINO [--job JOB] [--host MÁQUINA] [--check] [--json]";
  // The destination has to come before the flags: "copies --json DESTINO" is refused here.
  if (args.empty() || args[0].starts_with("-")) return UsageError(usage);
  app::CopiesQuery q{.dest = args[0]};
  bool asJSON = false;
  FlagSet flags("tarnwell copies");
  flags.String("job", &q.job, "só as cópias deste job");
  flags.String("host", &q.host, "só as cópias feitas por esta máquina");
  flags.Bool("check", &q.check, "baixa cada cópia e confere o SHA-256 com o do manifesto");
  flags.Bool("json", &asJSON, "a lista em JSON, com os manifestos inteiros");
  if (flags.Parse(std::vector<std::string>(args.begin() + 1, args.end())) != FlagSet::Outcome::Ok ||
      !flags.Args().empty()) {
    return UsageError(usage);
  }
  auto copies = app::ListCopies(SignalContext(), q);
  // A NotFound error is treated as a mistake on the command line, so it must be tested before the
  // general failure below.
  if (!copies && copies.error().Find<kind::NotFound>()) return UsageError("erro: " + copies.error().Text());
  if (!copies) {
    std::fprintf(stderr, "%s\n", copies.error().Text().c_str());
    return 1;
  }
  if (asJSON) {
    // JSON is chosen before the empty case, so a script that asks for it does not get the sentence
    // meant for people.
    std::fputs(app::CopiesJSON(*copies).c_str(), stdout);
  } else if (copies->empty()) {
    std::printf("nenhuma cópia neste destino%s\n", q.job.empty() && q.host.empty() ? "" : " com esses filtros");
  } else {
    for (const auto& line : app::CopiesTable(*copies)) std::printf("%s\n", line.c_str());
  }
  // Something that does not agree is the command's outcome, for scripts too.
  for (const auto& c : *copies) {
    // Checked only after printing, so the whole list is shown even when the exit code is 1.
    if (!c.agrees) return 1;
  }
  return 0;
}

Register r({"copies",
            "  copies DESTINO [--job JOB] [--host MÁQUINA] [--check] [--json]\n"
            "                          lista as cópias de um destino pelos manifestos, as mais novas primeiro\n",
            copiesCmd});

}  // namespace
}  // namespace tarnwell::cli
