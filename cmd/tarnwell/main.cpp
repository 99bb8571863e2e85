// The tarnwell executable: flags, start-up and the subcommands for headless use.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "commands.h"
#include "config/config.h"
#include "secrets/stores.h"
#include "desktop.h"
#include "flags.h"
#include "headless.h"

using namespace tarnwell;

namespace {

std::string footer() {
  std::vector<const cli::Command*> cmds;
  for (const auto& c : cli::Commands()) cmds.push_back(&c);
  std::sort(cmds.begin(), cmds.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::string out = "\nSubcommands (for servers and scripts):\n";
  for (const auto* c : cmds) out += c->usage;
  return out;
}

// The secret store, by the flag, else the configuration's choice, else "auto". A store that cannot be
// used answers every call with why, so whatever needs no secret still works.
void chooseSecretStore(const std::string& flag) {
  std::string name = flag;
  if (name.empty()) {
    if (auto f = config::Load()) name = (*f)->app.secret_store;
  }
  auto store = secrets::OpenStore(name, config::DefaultDir());
  secrets::UseBackend(store ? *store : secrets::NewUnavailableBackend(store.error()));
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  bool minimized = false, autostart = false, headless = false;
  long long port = 0;
  std::string secretStore;
  cli::FlagSet flags("tarnwell");
  flags.Bool("minimized", &minimized, "iniciar minimizado na bandeja do sistema");
  flags.Bool("autostart", &autostart, "indicação de lançamento automático (informativo)");
  flags.Bool("headless", &headless, "sem janela: serve as páginas num endereço local e imprime o endereço");
  flags.Int("port", &port, "porta local das páginas com -headless (0: qualquer porta livre)");
  flags.String("secret-store", &secretStore,
               "cofre de senhas: auto, secret-service, systemd-creds ou file (padrão: app.secret_store, senão auto)");
  flags.SetFooter(footer());
  switch (flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) {
    case cli::FlagSet::Outcome::Help:
      return 0;
    case cli::FlagSet::Outcome::Error:
      return 2;
    case cli::FlagSet::Outcome::Ok:
      break;
  }
  chooseSecretStore(secretStore);
  const auto& args = flags.Args();
  if (!args.empty()) {
    for (const auto& c : cli::Commands()) {
      if (c.name == args[0]) return c.run(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    std::fprintf(stderr, "unknown command %s\n%s", args[0].c_str(), flags.Usage().c_str());
    return 2;
  }

  if (headless) return cli::RunHeadless({.port = static_cast<int>(port)});
  return cli::RunDesktop({minimized, autostart, std::vector<std::string>(argv + 1, argv + argc)});
}
