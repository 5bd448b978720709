// vessand-snap stat [--json] FILE: the tenant and the file's shape, as
// "name: value" lines or as one JSON object.
#include <fmt/format.h>

#include <iterator>

#include "base/json_escape.h"
#include "cmd/vessand-snap/commands.h"
#include "cmd/vessand-snap/shown_name.h"

namespace vessand::snap {

int Stat(const Args& args, Output& out) {
  const std::optional<Snapshot> snap = OpenSnapshot(args.operands[0], out, VESSAND_OPEN_SCAN);
  if (!snap) return 1;
  const vessand_stat st = snap->Stat();
  const std::string_view tenant = snap->Tenant();
  if (args.json) {
    // The escaper of the snapshot's own blobs: its output is valid UTF-8
    // whatever bytes the tenant field holds.
    std::string line = R"({"tenant":)";
    base::json::AppendHTMLSafeString(line, tenant);
    fmt::format_to(std::back_inserter(line),
                   R"(,"records":{},"file_bytes":{},"blob_bytes":{},"record_bytes":{}}})",
                   st.records, st.file_bytes, st.blob_bytes, st.record_bytes);
    out.Line(line);
    return 0;
  }
  out.Append(
      fmt::format("tenant: {}\nrecords: {}\nfile_bytes: {}\nblob_bytes: {}\nrecord_bytes: {}\n",
                  ShownName(tenant), st.records, st.file_bytes, st.blob_bytes, st.record_bytes));
  return 0;
}

}  // namespace vessand::snap
