// vessand-snap diff OLD NEW: the SKUs added, removed and changed (other JSON
// bytes) between two snapshots of one tenant, found by walking both in SKU
// order side by side: no table of either file is built.
#include <fmt/format.h>

#include "cmd/vessand-snap/commands.h"
#include "cmd/vessand-snap/shown_name.h"

namespace vessand::snap {
namespace {

// Diff's status for trouble: 1 already means "they differ".
constexpr int troubleStatus = 2;

}  // namespace

int Diff(const Args& args, Output& out) {
  const std::string& oldPath = args.operands[0];
  const std::string& newPath = args.operands[1];
  const std::optional<Snapshot> before = OpenSnapshot(oldPath, out, VESSAND_OPEN_SCAN, true);
  if (!before) return troubleStatus;
  const std::optional<Snapshot> after = OpenSnapshot(newPath, out, VESSAND_OPEN_SCAN, true);
  if (!after) return troubleStatus;
  if (before->Tenant() != after->Tenant()) {
    out.Problem(fmt::format(
        "vessand-snap: diff compares two snapshots of one tenant: {} holds tenant {}, {} holds "
        "tenant {}",
        oldPath, ShownName(before->Tenant()), newPath, ShownName(after->Tenant())));
    return troubleStatus;
  }

  // Both walks are in unsigned byte order, the order string_view compares
  // in. The views stay valid after their iterator moves on: they point into
  // the mappings.
  bool differ = false;
  Snapshot::Iterator a = before->begin(), b = after->begin();
  const Snapshot::Iterator end;
  while (a != end || b != end) {
    char mark = 0;
    std::string_view sku;
    if (b == end || (a != end && a->sku < b->sku)) {
      mark = '-';
      sku = a->sku;
      ++a;
    } else if (a == end || b->sku < a->sku) {
      mark = '+';
      sku = b->sku;
      ++b;
    } else {
      if (a->json != b->json) {
        mark = '~';
        sku = a->sku;
      }
      ++a;
      ++b;
    }
    if (mark == 0) continue;
    differ = true;
    if (!out.Line(fmt::format("{} {}", mark, ShownName(sku)))) break;
  }
  return differ ? 1 : 0;
}

}  // namespace vessand::snap
