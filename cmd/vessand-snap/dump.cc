// vessand-snap dump FILE: every projection's JSON text, one a line, in SKU
// order (JSON Lines). Streams from the mapping through the output buffer:
// the first lines leave after the first megabyte, and memory stays that of
// the buffer and the open snapshot whatever the file's size.
#include "cmd/vessand-snap/commands.h"

namespace vessand::snap {

int Dump(const Args& args, Output& out) {
  const std::optional<Snapshot> snap = OpenSnapshot(args.operands[0], out, VESSAND_OPEN_SCAN);
  if (!snap) return 1;
  for (const Entry& e : *snap) {
    if (!out.Line(e.json)) break;
  }
  return 0;
}

}  // namespace vessand::snap
