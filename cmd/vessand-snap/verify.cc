// vessand-snap verify FILE...: opens each file as vessand does, which checks
// its header and every record, and reports one line per file on standard
// output; status 1 if any fails.
#include <fmt/format.h>

#include "cmd/vessand-snap/commands.h"

namespace vessand::snap {

int Verify(const Args& args, Output& out) {
  int status = 0;
  for (const std::string& path : args.operands) {
    std::string line;
    try {
      const Snapshot snap(path);
      line = fmt::format("{}: ok, {} records", path, snap.Count());
    } catch (const Error& e) {
      // The library's text as it is, even where it names the file too.
      line = fmt::format("{}: {}", path, e.what());
      status = 1;
    }
    if (!out.Line(line)) break;
  }
  return status;
}

}  // namespace vessand::snap
