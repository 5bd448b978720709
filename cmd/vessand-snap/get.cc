// vessand-snap get FILE SKU...: each SKU's projection as a line of JSON
// text, in the order asked; a missing SKU is reported on standard error and
// makes the status 1 once the rest are printed.
#include "base/quote.h"
#include "cmd/vessand-snap/commands.h"

namespace vessand::snap {

int Get(const Args& args, Output& out) {
  const std::optional<Snapshot> snap = OpenSnapshot(args.operands[0], out, 0);
  if (!snap) return 1;
  int status = 0;
  for (size_t i = 1; i < args.operands.size(); ++i) {
    const std::string& sku = args.operands[i];
    if (const std::optional<std::string_view> json = snap->Get(sku)) {
      if (!out.Line(*json)) break;
    } else {
      out.Problem("not found: " + base::Quote(sku));
      status = 1;
    }
  }
  return status;
}

}  // namespace vessand::snap
