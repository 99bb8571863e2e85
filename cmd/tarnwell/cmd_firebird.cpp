// Subcommands that reach a Firebird connection.
#include <cstdio>

#include "app/commands.h"
#include "commands.h"

namespace tarnwell::cli {
namespace {

// Runs the connection test for one ID and prints its title, message and any hint and log; exit
// code 1 means either that the test could not be made or that it ran and failed.
int testConnection(const std::vector<std::string>& args) {
  if (args.size() != 1) return UsageError("uso: tarnwell test-connection ID");
  auto r = app::TestConnection(args[0]);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().Text().c_str());
    return 1;
  }
  std::printf("%s\n%s\n", r->title.c_str(), r->message.c_str());
  if (!r->hint.empty()) std::printf("%s\n", r->hint.c_str());
  // back() needs a non-empty log, which the condition guarantees; a newline is added only when the
  // log lacks one.
  if (!r->log.empty()) std::printf("\n%s%s", r->log.c_str(), r->log.back() == '\n' ? "" : "\n");
  return r->ok ? 0 : 1;
}

Register r(
    {"test-connection",
     "  test-connection ID      testa uma conexão Firebird com um backup só dos metadados (saída 0 ou 1)\n",
     testConnection});

}  // namespace
}  // namespace tarnwell::cli
