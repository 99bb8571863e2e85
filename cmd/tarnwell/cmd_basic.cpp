// Subcommands over the configuration file and the secret store.

#include <cstdio>
#include <iostream>
#include <iterator>

#include "base/strings.h"
#include "app/commands.h"
#include "commands.h"
#include "platform/terminal.h"
#include "version/version.h"

namespace tarnwell::cli {
namespace {

// Arguments are ignored, so extra words do not make it fail.
int version(const std::vector<std::string>&) {
  std::printf("%s\n", std::string(version::kVersion).c_str());
  return 0;
}

// Only the path goes to standard output, so a script can capture it; errors go to standard error.
int configCmd(const std::vector<std::string>& args) {
  if (args.size() != 1 || args[0] != "path") return UsageError("usage: tarnwell config path");
  auto path = app::EnsureConfig();
  if (!path) {
    std::fprintf(stderr, "%s\n", path.error().Text().c_str());
    return 1;
  }
  std::printf("%s\n", path->c_str());
  return 0;
}

// The name is trimmed and lowered first, so " File " becomes "file". An empty name or "auto" is
// refused as a usage error because neither names one particular store; any other name is passed
// on, and a failure there gives exit status 1.
int migrateSecrets(const std::string& to) {
  std::string name = ToLowerASCII(TrimSpace(to));
  if (name.empty() || name == "auto") {
    return UsageError("usage: tarnwell secret migrate --to secret-service|systemd-creds|file");
  }
  // The callback prints each line as app::MigrateSecrets hands it over, ahead of the total printed
  // below.
  auto moved = app::MigrateSecrets(name, [](const std::string& line) { std::printf("%s\n", line.c_str()); });
  if (!moved) {
    std::fprintf(stderr, "%s\n", moved.error().Text().c_str());
    return 1;
  }
  std::printf("%d segredo(s) movidos; app.secret_store: %s\n", *moved, name.c_str());
  return 0;
}

// Both spellings of migrate are matched first. "migrate --to=file" also has two arguments, so the
// general set, has and delete code below would otherwise take "--to=file" for a REF.
int secretCmd(const std::vector<std::string>& args) {
  if (args.size() == 3 && args[0] == "migrate" && args[1] == "--to") return migrateSecrets(args[2]);
  // Five characters are the length of "--to=", so "--to=file" passes on "file".
  if (args.size() == 2 && args[0] == "migrate" && args[1].starts_with("--to=")) return migrateSecrets(args[1].substr(5));
  if (args.size() != 2) return UsageError("usage: tarnwell secret set|has|delete REF | secret migrate --to STORE");
  const std::string& op = args[0];
  const std::string& ref = args[1];
  if (op == "set") {
    // The secret comes from standard input: arguments are visible to every local user.
    if (platform::StdinIsTerminal()) std::fprintf(stderr, "Secret for %s (end with Ctrl-D): ", ref.c_str());
    // Reads up to the end of input, not of the line, so a secret may span several lines.
    std::string value((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    // Removes one line ending at most, LF or CRLF: "abc\r\n" becomes "abc", while "abc\n\n" keeps
    // its first newline. The LF must go first, or the CR before it would not be the last
    // character.
    if (!value.empty() && value.back() == '\n') value.pop_back();
    if (!value.empty() && value.back() == '\r') value.pop_back();
    if (auto st = app::SetSecret(ref, value); !st) {
      std::fprintf(stderr, "%s\n", st.error().Text().c_str());
      return 1;
    }
    return 0;
  }
  // The exit status repeats the answer, so a script can test it without reading the output. A
  // lookup that fails also returns 1, but prints its message on standard error and no "no".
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
  return UsageError("usage: tarnwell secret set|has|delete REF");
}

Register r1({"version", "  version                 print the version\n", version});
Register r2({"config", "  config path             create the configuration when missing; print its path\n",
             configCmd});
// The store names in the help text come from app::SecretStoreChoices, called while this static
// object is constructed.
Register r3({"secret",
             "  secret set REF          store a secret read from standard input\n"
             "  secret has REF          print yes or no (exit 0 or 1)\n"
             "  secret delete REF       remove a secret\n"
             "  secret migrate --to STORE  move every secret the configuration names to another store\n"
             "                          (" + app::SecretStoreChoices(false, " or ") + ") and make it the configured one\n",
             secretCmd});

}  // namespace
}  // namespace tarnwell::cli
