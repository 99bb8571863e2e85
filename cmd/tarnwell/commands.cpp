/*
 * Keeps one command list, filled by Register constructors and read back as is or as sorted help.
 */
#include "commands.h"

#include <algorithm>
#include <cstdio>

namespace tarnwell::cli {

namespace {
// Built on first call, so static Registers in other files can run in any order.
std::vector<Command>& registry() {
  static std::vector<Command> r;
  return r;
}
}  // namespace

Register::Register(Command c) { registry().push_back(std::move(c)); }

const std::vector<Command>& Commands() { return registry(); }

std::string CommandsHelp() {
  std::vector<const Command*> cmds;
  for (const auto& c : registry()) cmds.push_back(&c);
  // Registration order across files is unspecified; sorting pointers leaves the registry
  // untouched.
  std::sort(cmds.begin(), cmds.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::string out;
  for (const auto* c : cmds) out += c->usage;
  return out;
}

int UsageError(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  return 2;
}

}  // namespace tarnwell::cli
