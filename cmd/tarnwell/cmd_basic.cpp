// Subcommands over the configuration file and the secret store.

#include <cstdio>
#include <iostream>
#include <iterator>

#include "app/commands.h"
#include "app/reference.h"
#include "base/strings.h"
#include "commands.h"
#include "platform/terminal.h"
#include "startflags.h"
#include "version/version.h"

namespace tarnwell::cli {
namespace {

// Ties the commands version, config and secret to their help texts and handlers through the static
// Register objects at the end. A handler gets the words after its command name, calls the app
// layer, prints results to standard output and errors to standard error, and returns the exit
// code. configCmd and secretCmd choose by the first word and the exact number of words; what
// matches no form goes to UsageError. Exit code 1 covers failures and also the negative answers of
// "config check" and "secret has", so scripts can tell by the code alone.
int version(const std::vector<std::string>&) {
  std::printf("%s\n", std::string(version::kVersion).c_str());
  return 0;
}

// Every value of config.yaml the rules refuse, one per line with its record and field; exit 1 when any.
int configCheck() {
  // An error here means the check could not be made; refused values are a successful result with a
  // non-empty list. Both end in exit code 1, but only the first writes to standard error.
  auto problems = app::CheckConfig();
  if (!problems) {
    std::fprintf(stderr, "%s\n", problems.error().Text().c_str());
    return 1;
  }
  for (const auto& p : *problems) std::printf("%s\n", p.c_str());
  if (problems->empty()) std::printf("nenhum valor recusado na configuração\n");
  return problems->empty() ? 0 : 1;
}

// The whole manual page: the commands and flags from their own help texts, so the page says what -h says.
std::string manualPage() {
  // DefineStartFlags needs somewhere to store values, but nothing is parsed here: the flags are
  // defined only so that Each can list them.
  StartOptions unused;
  FlagSet flags("tarnwell");
  DefineStartFlags(flags, unused);
  std::vector<app::ManualFlag> list;
  flags.Each([&](const std::string& name, const char* kind, const std::string& help) {
    list.push_back({name, kind, help});
  });
  return app::ManualPage(CommandsHelp(), list);
}

int configReference(const std::vector<std::string>& args) {
  // args holds only what follows "reference", so giving both --markdown and --man is refused.
  if (args.size() > 1) return UsageError("uso: tarnwell config reference [--markdown|--man]");
  std::string out;
  if (args.empty()) {
    out = app::ConfigReference(app::ReferenceFormat::Text);
  } else if (args[0] == "--markdown" || args[0] == "-markdown") {
    out = app::ConfigReference(app::ReferenceFormat::Markdown);
  } else if (args[0] == "--man" || args[0] == "-man") {
    out = manualPage();
  } else {
    return UsageError("uso: tarnwell config reference [--markdown|--man]");
  }
  std::fputs(out.c_str(), stdout);
  if (!out.ends_with('\n')) std::fputs("\n", stdout);
  return 0;
}

constexpr const char* kConfigUsage =
    "uso: tarnwell config path|check|rules|example|reference [--markdown|--man]";

int configCmd(const std::vector<std::string>& args) {
  // Tested first because it is the one form that may carry another word; the forms below need
  // exactly one.
  if (!args.empty() && args[0] == "reference") return configReference({args.begin() + 1, args.end()});
  if (args.size() == 1 && args[0] == "example") {
    std::fputs(app::ConfigExample().c_str(), stdout);
    return 0;
  }
  if (args.size() == 1 && args[0] == "check") return configCheck();
  if (args.size() == 1 && args[0] == "rules") {
    std::printf("%s\n", app::FieldRulesText().c_str());
    return 0;
  }
  // Only "path" is left here, so an empty command line, an unknown word and extra words such as
  // "check now" all end in the usage message.
  if (args.size() != 1 || args[0] != "path") return UsageError(kConfigUsage);
  // This may write to disk: asking for the path also creates a configuration that is not there
  // yet.
  auto path = app::EnsureConfig();
  if (!path) {
    std::fprintf(stderr, "%s\n", path.error().Text().c_str());
    return 1;
  }
  std::printf("%s\n", path->c_str());
  return 0;
}

int migrateSecrets(const std::string& to) {
  // Case and outer spaces do not count, so " Auto " becomes "auto" and is refused like an empty
  // name: a migration needs one definite store.
  std::string name = ToLowerASCII(TrimSpace(to));
  if (name.empty() || name == "auto") {
    return UsageError("uso: tarnwell secret migrate --to " + app::SecretStoreChoices(false, "|"));
  }
  auto moved = app::MigrateSecrets(name, [](const std::string& line) { std::printf("%s\n", line.c_str()); });
  if (!moved) {
    std::fprintf(stderr, "%s\n", moved.error().Text().c_str());
    return 1;
  }
  std::printf("%d segredo(s) movidos; app.secret_store: %s\n", *moved, name.c_str());
  return 0;
}

int secretCmd(const std::vector<std::string>& args) {
  if (args.size() == 3 && args[0] == "migrate" && args[1] == "--to") return migrateSecrets(args[2]);
  // substr(5) drops the five characters of "--to=", so "--to=abc" gives "abc". A bare "--to="
  // gives an empty name, which migrateSecrets refuses.
  if (args.size() == 2 && args[0] == "migrate" && args[1].starts_with("--to=")) return migrateSecrets(args[1].substr(5));
  // Both migrate forms must be tried before this: one has three words and would be refused, the
  // other has two and would be taken for an operation on a REF.
  if (args.size() != 2) return UsageError("uso: tarnwell secret set|has|delete REF | secret migrate --to COFRE");
  const std::string& op = args[0];
  const std::string& ref = args[1];
  if (op == "set") {
    // The secret comes from standard input: arguments are visible to every local user.
    if (platform::StdinIsTerminal()) std::fprintf(stderr, "Segredo de %s (termine com Ctrl-D): ", ref.c_str());
    // Reads to the end of input and keeps spaces and inner line breaks, so a secret of several
    // lines survives. The extra parentheses stop C++ from reading this line as a function
    // declaration.
    std::string value((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    // Takes off a single line ending, "\n" before "\r" because that is how "\r\n" ends: "abc\r\n"
    // becomes "abc", while "abc\n\n" keeps one "\n".
    if (!value.empty() && value.back() == '\n') value.pop_back();
    if (!value.empty() && value.back() == '\r') value.pop_back();
    auto where = app::SetSecret(ref, value);
    if (!where) {
      std::fprintf(stderr, "%s\n", where.error().Text().c_str());
      return 1;
    }
    // SetSecret may return an empty text, and the separating space is then left out too.
    std::printf("segredo %s guardado%s%s\n", ref.c_str(), where->empty() ? "" : " ", where->c_str());
    return 0;
  }
  if (op == "has") {
    auto has = app::HasSecret(ref);
    if (!has) {
      std::fprintf(stderr, "%s\n", has.error().Text().c_str());
      return 1;
    }
    std::printf("%s\n", *has ? "yes" : "no");
    return *has ? 0 : 1;
  }
  if (op == "delete") {
    if (auto st = app::DeleteSecret(ref); !st) {
      std::fprintf(stderr, "%s\n", st.error().Text().c_str());
      return 1;
    }
    return 0;
  }
  return UsageError("uso: tarnwell secret set|has|delete REF");
}

Register r1({"version", "  version                 mostra a versão\n", version});
Register r2(
    {"config",
     "  config path             cria a configuração quando falta; mostra o caminho dela\n"
     "  config check            aponta cada valor da configuração que o programa recusa, pelo registro\n"
     "                          e pelo campo (saída 1)\n"
     "  config rules            mostra as regras dos campos com que as páginas conferem (JSON)\n"
     "  config reference [--markdown|--man]\n"
     "                          descreve cada campo da configuração: tipo, padrão, valores aceitos,\n"
     "                          exemplo (--markdown: em tabelas; --man: a página de manual tarnwell(1) "
     "inteira)\n"
     "  config example          mostra um config.yaml completo e comentado, que passa no check\n",
     configCmd});
// The store names are joined into the help when this object is constructed, so they come from the
// same function as the migrate usage message.
Register r3({"secret",
             "  secret set REF          guarda um segredo lido da entrada padrão\n"
             "  secret has REF          mostra yes ou no (saída 0 ou 1)\n"
             "  secret delete REF       apaga um segredo\n"
             "  secret migrate --to COFRE  move cada segredo que a configuração cita para outro cofre\n"
             "                          (" + app::SecretStoreChoices(false, " ou ") + ") e o torna o configurado\n",
             secretCmd});

}  // namespace
}  // namespace tarnwell::cli
