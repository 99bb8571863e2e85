// Subcommands over the configuration file and the secret store.

#include <cstdio>
#include <iostream>
#include <iterator>

#include "base/strings.h"
#include "commands.h"
#include "config/config.h"
#include "platform/terminal.h"
#include "secrets/secrets.h"
#include "secrets/stores.h"
#include "version/version.h"

namespace tarnwell::cli {
namespace {

int version(const std::vector<std::string>&) {
  std::printf("%s\n", std::string(version::kVersion).c_str());
  return 0;
}

int configCmd(const std::vector<std::string>& args) {
  if (args.size() != 1 || args[0] != "path") return UsageError("usage: tarnwell config path");
  auto f = config::LoadOrCreate();
  if (!f) {
    std::fprintf(stderr, "%s\n", f.error().Text().c_str());
    return 1;
  }
  std::printf("%s\n", config::ConfigPath().c_str());
  return 0;
}

// Moves every secret the configuration names into another store, checks each there, then takes it out of
// the current one; the configuration names the new store once all arrived.
int migrateSecrets(const std::string& to) {
  std::string name = ToLowerASCII(TrimSpace(to));
  if (name.empty() || name == secrets::kStoreAuto) {
    return UsageError("usage: tarnwell secret migrate --to secret-service|systemd-creds|file");
  }
  auto cfg = config::Load();
  if (!cfg) {
    std::fprintf(stderr, "%s\n", cfg.error().Text().c_str());
    return 1;
  }
  auto target = secrets::OpenStore(name, config::DefaultDir());
  if (!target) {
    std::fprintf(stderr, "%s\n", target.error().Text().c_str());
    return 1;
  }
  auto source = secrets::CurrentBackend();
  int failed = 0, moved = 0;
  // The report service's install token is the program's own, not the configuration's: it goes too.
  auto refs = config::SecretRefs(**cfg);
  refs.push_back(std::string(secrets::kMailTokenRef));
  for (const auto& ref : refs) {
    const std::string t = std::string(secrets::kService) + ":" + ref;
    auto value = source->Read(t);
    if (!value) {
      if (secrets::IsNotFound(value.error())) {
        std::printf("%s: não está no cofre atual; nada a mover\n", ref.c_str());
      } else {
        std::printf("%s: FALHOU ao ler: %s\n", ref.c_str(), value.error().Text().c_str());
        failed++;
      }
      continue;
    }
    auto st = (*target)->Write(t, ref, *value);
    if (st) {
      auto back = (*target)->Read(t);
      if (!back || *back != *value) st = Fail(back ? Error("o valor lido de volta é outro") : back.error());
    }
    if (!st) {
      std::printf("%s: FALHOU ao gravar em %s: %s\n", ref.c_str(), name.c_str(), st.error().Text().c_str());
      failed++;
      continue;
    }
    if (auto del = source->Remove(t); !del && !secrets::IsNotFound(del.error())) {
      std::printf("%s: copiado para %s, mas continua no cofre atual: %s\n", ref.c_str(), name.c_str(),
                  del.error().Text().c_str());
    } else {
      std::printf("%s: movido para %s\n", ref.c_str(), name.c_str());
    }
    moved++;
  }
  if (failed) {
    std::fprintf(stderr, "%d segredo(s) não foram movidos; a configuração continua no cofre atual\n", failed);
    return 1;
  }
  (*cfg)->app.secret_store = name;
  if (auto st = config::Save(**cfg); !st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 1;
  }
  std::printf("%d segredo(s) movidos; app.secret_store: %s\n", moved, name.c_str());
  return 0;
}

int secretCmd(const std::vector<std::string>& args) {
  if (args.size() == 3 && args[0] == "migrate" && args[1] == "--to") return migrateSecrets(args[2]);
  if (args.size() == 2 && args[0] == "migrate" && args[1].starts_with("--to=")) return migrateSecrets(args[1].substr(5));
  if (args.size() != 2) return UsageError("usage: tarnwell secret set|has|delete REF | secret migrate --to STORE");
  const std::string& op = args[0];
  const std::string& ref = args[1];
  if (op == "set") {
    // The secret comes from standard input: arguments are visible to every local user.
    if (platform::StdinIsTerminal()) std::fprintf(stderr, "Secret for %s (end with Ctrl-D): ", ref.c_str());
    std::string value((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (!value.empty() && value.back() == '\n') value.pop_back();
    if (!value.empty() && value.back() == '\r') value.pop_back();
    if (auto st = secrets::Set(ref, value); !st) {
      std::fprintf(stderr, "%s\n", st.error().Text().c_str());
      return 1;
    }
    return 0;
  }
  if (op == "has") {
    auto v = secrets::Get(ref);
    if (v) {
      std::printf("yes\n");
      return 0;
    }
    if (!secrets::IsNotFound(v.error())) {
      std::fprintf(stderr, "%s\n", v.error().Text().c_str());
      return 1;
    }
    std::printf("no\n");
    return 1;
  }
  if (op == "delete") {
    if (auto st = secrets::Delete(ref); !st) {
      std::fprintf(stderr, "%s\n", st.error().Text().c_str());
      return 1;
    }
    return 0;
  }
  return UsageError("usage: tarnwell secret set|has|delete REF");
}

Register r1({"version", "  version                 print the version\n", version});
Register r2({"config", "  config path             create the configuration when missing; print its path\n",
             configCmd});
Register r3({"secret",
             "  secret set REF          store a secret read from standard input\n"
             "  secret has REF          print yes or no (exit 0 or 1)\n"
             "  secret delete REF       remove a secret\n"
             "  secret migrate --to STORE  move every secret the configuration names to another store\n"
             "                          (secret-service, systemd-creds or file) and make it the configured one\n",
             secretCmd});

}  // namespace
}  // namespace tarnwell::cli
