// The tarnwell executable: flags, start-up and the subcommands for headless use.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "app/commands.h"
#include "commands.h"
#include "desktop.h"
#include "flags.h"
#include "headless.h"
#include "platform/interrupt.h"
#include "platform/startup.h"
#include "platform/timezone.h"

using namespace tarnwell;

namespace {

std::string footer() {
  std::vector<const cli::Command*> cmds;
  for (const auto& c : cli::Commands()) cmds.push_back(&c);
  std::sort(cmds.begin(), cmds.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::string out = "\nSubcomandos (para servidores e scripts):\n";
  for (const auto* c : cmds) out += c->usage;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  platform::IgnoreBrokenPipes();
  platform::UseUtf8Console();
  platform::UseProgramTimeZones();
  const std::vector<std::string> argvUtf8 = platform::ProgramArguments(argc, argv);
  bool minimized = false, autostart = false, headless = false;
  long long port = 0;
  std::string secretStore;
  cli::FlagSet flags("tarnwell");
  flags.Bool("minimized", &minimized, "iniciar minimizado na bandeja do sistema");
  flags.Bool("autostart", &autostart, "indicação de lançamento automático (informativo)");
  flags.Bool("headless", &headless, "sem janela: serve as páginas num endereço local e imprime o endereço");
  flags.Int("port", &port, "porta local das páginas com -headless (0: qualquer porta livre)");
  flags.String("secret-store", &secretStore,
               "cofre de senhas: " + app::SecretStoreChoices(true) + " (padrão: app.secret_store, senão auto)");
  flags.SetFooter(footer());
  switch (flags.Parse(argvUtf8)) {
    case cli::FlagSet::Outcome::Help:
      return 0;
    case cli::FlagSet::Outcome::Error:
      return 2;
    case cli::FlagSet::Outcome::Ok:
      break;
  }
  app::UseSecretStore(secretStore);
  const auto& args = flags.Args();
  if (!args.empty()) {
    for (const auto& c : cli::Commands()) {
      if (c.name == args[0]) return c.run(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    std::fprintf(stderr, "comando desconhecido: %s\n%s", args[0].c_str(), flags.Usage().c_str());
    return 2;
  }

  if (headless) return cli::RunHeadless({.port = static_cast<int>(port)});
  return cli::RunDesktop({minimized, autostart, argvUtf8});
}
