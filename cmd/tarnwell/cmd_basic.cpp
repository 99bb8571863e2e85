// Subcommands over the configuration file and the secret store.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <iterator>

#include "commands.h"
#include "config/config.h"
#include "secrets/secrets.h"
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

int secretCmd(const std::vector<std::string>& args) {
  if (args.size() != 2) return UsageError("usage: tarnwell secret set|has|delete REF");
  const std::string& op = args[0];
  const std::string& ref = args[1];
  if (op == "set") {
    // The secret comes from standard input: arguments are visible to every local user.
    if (::isatty(0)) std::fprintf(stderr, "Secret for %s (end with Ctrl-D): ", ref.c_str());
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
             "  secret delete REF       remove a secret\n",
             secretCmd});

}  // namespace
}  // namespace tarnwell::cli
