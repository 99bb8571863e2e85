// Subcommands that reach a Firebird connection.
#include <cstdio>

#include "commands.h"
#include "config/config.h"
#include "firebird/conntest.h"
#include "firebird/profile.h"
#include "firebird/usererror.h"

namespace tarnwell::cli {
namespace {

int printFailure(const Error& err) {
  const firebird::UserError* ue = firebird::FindUserError(err);
  if (!ue) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  std::printf("%s\n%s\n", ue->Title.c_str(), ue->Message.c_str());
  if (!ue->Hint.empty()) std::printf("%s\n", ue->Hint.c_str());
  const std::string& log = ue->Log.empty() ? ue->Raw : ue->Log;
  if (!log.empty()) std::printf("\n%s%s", log.c_str(), log.back() == '\n' ? "" : "\n");
  return 1;
}

int testConnection(const std::vector<std::string>& args) {
  if (args.size() != 1) return UsageError("usage: tarnwell test-connection ID");
  auto file = config::Load();
  if (!file) {
    std::fprintf(stderr, "%s\n", file.error().Text().c_str());
    return 1;
  }
  auto profile = (*file)->FirebirdProfileByID(args[0]);
  if (!profile) {
    std::fprintf(stderr, "%s\n", profile.error().Text().c_str());
    return 1;
  }
  auto password = firebird::Password(**profile);
  if (!password) return printFailure(password.error());
  if (auto st = firebird::TestConnection(**profile, *password); !st) return printFailure(st.error());
  std::printf(
      "Conexão OK\nFirebird respondeu e a autenticação foi aceita.\n"
      "O teste usou backup só de metadados (rápido) — a base está acessível.\n");
  return 0;
}

Register r(
    {"test-connection",
     "  test-connection ID      test a Firebird connection with a metadata-only backup (exit 0 or 1)\n",
     testConnection});

}  // namespace
}  // namespace tarnwell::cli
