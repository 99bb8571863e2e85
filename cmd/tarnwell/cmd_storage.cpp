// Subcommands over destinations and the run history.
#include <cstdio>

#include <cstdlib>

#include "app/commands.h"
#include "commands.h"

namespace tarnwell::cli {
namespace {

// Returns the exit status as well, so that a caller can print and leave in one statement.
int fail(const Error& e) {
  std::fprintf(stderr, "%s\n", e.Text().c_str());
  return 1;
}

// The texts the destination screen shows for the same test.
int testDestination(const std::vector<std::string>& args) {
  if (args.size() != 1) return UsageError("uso: tarnwell test-destination ID");
  auto r = app::TestDestination(Context::Background(), args[0]);
  if (!r) return fail(r.error());
  std::printf("%s\n%s\n", r->title.c_str(), r->message.c_str());
  if (!r->hint.empty()) std::printf("%s\n", r->hint.c_str());
  return r->ok ? 0 : 1;
}

int history(const std::vector<std::string>& args) {
  std::string job;
  int limit = 0;
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] == "--limit" || args[i].starts_with("--limit=")) {
      std::string v;
      if (args[i] == "--limit") {
        if (i + 1 >= args.size()) return UsageError("uso: tarnwell history [JOB] [--limit N]");
        v = args[++i];
      } else {
        v = args[i].substr(8);
      }
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end || n < 0 || n > 1000000) return UsageError("history: --limit precisa de um número");
      limit = int(n);
    } else if (job.empty() && !args[i].starts_with("-")) {
      job = args[i];
    } else {
      return UsageError("uso: tarnwell history [JOB] [--limit N]");
    }
  }
  // Root reading a server's history opens its database as the owner: SQLite's side files made as root
  // would lock the service out of its own history.
  if (auto who = app::ActAsDataFolderOwner(); !who) return fail(who.error());
  auto lines = app::HistoryLines(Context::Background(), job, limit);
  if (!lines && lines.error().Find<kind::NotFound>()) return UsageError("erro: " + lines.error().Text());
  if (!lines) return fail(lines.error());
  for (const auto& l : *lines) std::printf("%s\n", l.c_str());
  return 0;
}

Register r1({"test-destination",
             "  test-destination ID     grava e apaga um arquivo de teste num destino (saída 0 ou 1)\n",
             testDestination});
Register r2({"history",
             "  history [JOB] [--limit N]\n"
             "                          lista as execuções recentes, as mais novas primeiro (todos os jobs: 20, um job: 50)\n",
             history});

}  // namespace
}  // namespace tarnwell::cli
