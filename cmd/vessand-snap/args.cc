// Splitting a command's arguments into options and operands (args.h).
#include "cmd/vessand-snap/args.h"

namespace vessand::snap {

ParsedArgs ParseArgs(std::span<const std::string> raw, bool takesJson) {
  ParsedArgs p;
  bool optionsEnded = false;
  for (const std::string& a : raw) {
    // The length test makes "-" and an empty argument operands; after "--" even "--help" is one.
    if (optionsEnded || a.size() < 2 || a[0] != '-') {
      p.args.operands.push_back(a);
    } else if (a == "--") {
      optionsEnded = true;
    } else if (a == "-h" || a == "--help") {
      p.help = true;
    } else if (a == "--json" && takesJson) {
      p.args.json = true;
    } else if (p.unknownOption.empty()) {
      p.unknownOption = a;
    }
  }
  return p;
}

}  // namespace vessand::snap
