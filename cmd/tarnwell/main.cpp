// The tarnwell executable: flags, start-up and the subcommands for headless use.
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
#include "startflags.h"

using namespace tarnwell;

int main(int argc, char** argv) {
  platform::IgnoreBrokenPipes();
  platform::UseUtf8Console();
  platform::UseProgramTimeZones();
  // Everything below works on this UTF-8 copy, not on argv.
  const std::vector<std::string> argvUtf8 = platform::ProgramArguments(argc, argv);
  cli::StartOptions opt;
  cli::FlagSet flags("tarnwell");
  cli::DefineStartFlags(flags, opt);
  flags.SetFooter("\nSubcomandos (para servidores e scripts):\n" + cli::CommandsHelp());
  switch (flags.Parse(argvUtf8)) {
    case cli::FlagSet::Outcome::Help:
      return 0;
    case cli::FlagSet::Outcome::Error:
      return 2;
    case cli::FlagSet::Outcome::Ok:
      break;
  }
  // Set before any subcommand or shell runs, so the choice is in place for all three ways on.
  app::UseSecretStore(opt.secretStore);
  const auto& args = flags.Args();
  // Parsing stopped at the first positional, so flags after the subcommand's name are its own:
  // "-headless x -y" runs x with just "-y".
  if (!args.empty()) {
    for (const auto& c : cli::Commands()) {
      if (c.name == args[0]) return c.run(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    std::fprintf(stderr, "comando desconhecido: %s\n%s", args[0].c_str(), flags.Usage().c_str());
    // The same status as a flag error.
    return 2;
  }

  if (opt.headless) return cli::RunHeadless({.port = static_cast<int>(opt.port)});
  // The desktop gets the whole argument list, flags included, which on Windows it also hands to
  // the single-instance claim.
  return cli::RunDesktop({opt.minimized, opt.autostart, argvUtf8});
}
