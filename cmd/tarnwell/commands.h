// Subcommands of the tarnwell executable. Each source file registers its own with a static Register.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tarnwell::cli {

struct Command {
  std::string name;   // first word on the command line ("secret", "config", "run", …)
  std::string usage;  // one or more lines, "tarnwell secret set REF  …"
  std::function<int(const std::vector<std::string>& args)> run;  // args after the name; returns the exit code
};

struct Register {
  explicit Register(Command c);
};

const std::vector<Command>& Commands();
// Every command's usage lines, sorted by name, as -h prints them after the flags.
std::string CommandsHelp();

// Prints "msg" on standard error and returns the usage exit status 2.
int UsageError(const std::string& msg);

}  // namespace tarnwell::cli
