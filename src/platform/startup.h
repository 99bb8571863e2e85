// What the program's entry does before anything else, where the systems differ.
#pragma once

#include <string>
#include <vector>

namespace tarnwell::platform {

// The arguments after the program's name, in UTF-8. Windows hands main() its ANSI code page's text,
// which loses a "ç" outside it; its wide command line is the one to read there.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// Text the program writes to a console is UTF-8; a Windows console is told so.
void UseUtf8Console();

}  // namespace tarnwell::platform
