// Subcommands over destinations and the run history.
#include <cstdio>

#include "commands.h"
#include "config/config.h"
#include "jobs/sqlite_store.h"
#include "storage/destination.h"

namespace tarnwell::cli {
namespace {

int fail(const Error& e) {
  std::fprintf(stderr, "%s\n", e.Text().c_str());
  return 1;
}

// The texts the destination screen shows for the same test.
int testDestination(const std::vector<std::string>& args) {
  if (args.size() != 1) return UsageError("usage: tarnwell test-destination ID");
  auto file = config::Load();
  if (!file) return fail(file.error());
  auto profile = (*file)->CloudProfileByID(args[0]);
  if (!profile) return fail(profile.error());
  bool local = (*profile)->IsLocal();
  Context ctx = Context::Background();
  auto dest = storage::NewFromProfile(ctx, *profile);
  Status st = dest ? (*dest)->Test(ctx) : Status(Fail(dest.error()));
  if (!st) {
    std::printf("Falha no destino\n%s\n%s\n", st.error().Text().c_str(),
                local ? "Confira se a pasta existe e se o app tem permissão de escrita."
                      : "Confira endpoint, bucket, região e as chaves de acesso.");
    return 1;
  }
  if (local) {
    std::printf(
        "Pasta OK\nA pasta aceitou gravação e remoção de um arquivo de teste.\n"
        "Os backups serão salvos nesta pasta com a estrutura do template do job.\n");
  } else {
    std::printf("Destino OK\nUpload de teste no bucket funcionou.\n");
  }
  return 0;
}

int history(const std::vector<std::string>& args) {
  std::string job;
  int limit = 0;
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] == "--limit" || args[i].starts_with("--limit=")) {
      std::string v;
      if (args[i] == "--limit") {
        if (i + 1 >= args.size()) return UsageError("usage: tarnwell history [JOB] [--limit N]");
        v = args[++i];
      } else {
        v = args[i].substr(8);
      }
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end || n < 0 || n > 1000000) return UsageError("history: --limit takes a count");
      limit = int(n);
    } else if (job.empty() && !args[i].starts_with("-")) {
      job = args[i];
    } else {
      return UsageError("usage: tarnwell history [JOB] [--limit N]");
    }
  }
  auto store = jobs::OpenSQLite(config::DefaultDir());
  if (!store) return fail(store.error().Wrap("open history"));
  Context ctx = Context::Background();
  auto runs = job.empty() ? (*store)->ListRecent(ctx, limit) : (*store)->ListRuns(ctx, job, limit);
  if (!runs) return fail(runs.error());
  // One run per line: start, job, status, duration, size, key (or the error of a failed run).
  for (const auto& r : *runs) {
    std::string took = jobs::IsZero(r.finished_at) || jobs::IsZero(r.started_at)
                           ? "-"
                           : FormatDuration(r.finished_at - r.started_at);
    std::string where = r.error.empty() ? r.remote_key : r.error;
    // A restore names what it restored and where to; a tested copy says how the test went.
    if (r.kind == "restore") where = "restauração de " + r.source_run + " em " + r.local_path + (r.error.empty() ? "" : ": " + r.error);
    if (r.deep_check == "ok") where += "  [cópia testada]";
    if (r.deep_check == "failed") where += "  [cópia com defeito]";
    std::string started =
        jobs::IsZero(r.started_at) ? std::string(jobs::kZeroTimeText) : FormatRFC3339(r.started_at);
    std::printf("%s  %s  %s  %s  %lld  %s  %s\n", started.c_str(), r.id.c_str(), r.job_id.c_str(),
                std::string(jobs::StatusText(r.status)).c_str(), static_cast<long long>(r.size), took.c_str(), where.c_str());
  }
  return 0;
}

Register r1({"test-destination",
             "  test-destination ID     write and delete a probe file at a destination (exit 0 or 1)\n",
             testDestination});
Register r2({"history",
             "  history [JOB] [--limit N]\n"
             "                          list recent runs, newest first (all jobs: 20, one job: 50)\n",
             history});

}  // namespace
}  // namespace tarnwell::cli
