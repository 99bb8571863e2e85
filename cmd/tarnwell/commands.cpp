/*
 * Holds the one list of subcommands, which Register objects add to and Commands() reads.
 */
#include "commands.h"

#include <cstdio>

namespace tarnwell::cli {

namespace {
// Built on first use, so a static Register in another source file can add to it whatever the order
// of initialisation.
std::vector<Command>& registry() {
  static std::vector<Command> r;
  return r;
}
}  // namespace

Register::Register(Command c) { registry().push_back(std::move(c)); }

const std::vector<Command>& Commands() { return registry(); }

int UsageError(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  return 2;
}

}  // namespace tarnwell::cli
