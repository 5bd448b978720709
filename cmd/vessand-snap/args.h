// A command's arguments after its name, split into options and operands.
// Options may come before, between or after the operands; "--" ends them.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace vessand::snap {

// What a command is given.
struct Args {
  std::vector<std::string> operands;  // FILEs and SKUs, in order
  bool json = false;                  // --json (stat)
};

// What parsing found. help wins over a usage error: asking for the usage
// text is answered even among wrong arguments.
struct ParsedArgs {
  Args args;
  bool help = false;          // -h or --help before any "--"
  std::string unknownOption;  // the first option the command does not take
};

// Splits raw, allowing --json when takesJson. "-" alone is an operand.
ParsedArgs ParseArgs(std::span<const std::string> raw, bool takesJson);

}  // namespace vessand::snap
