// The configuration's reference and its example, as the command line and the manual page print them.
#pragma once

#include <string>
#include <vector>

namespace tarnwell::app {

enum class ReferenceFormat { Text, Markdown, Roff };

// Every field of config.yaml: type, default, accepted values, description and example.
std::string ConfigReference(ReferenceFormat format);
// A complete, commented config.yaml that loads and passes the rules.
std::string ConfigExample();

// One flag of the program as its usage lists it.
struct ManualFlag {
  std::string name;
  std::string kind;  // "string", "int"; "" for a switch
  std::string help;
};
// The manual page tarnwell(1) in roff: the commands from their own usage lines (as -h prints them), the
// flags, the files, the configuration's reference, the environment and the exit codes.
std::string ManualPage(const std::string& commandsUsage, const std::vector<ManualFlag>& flags);

}  // namespace tarnwell::app
