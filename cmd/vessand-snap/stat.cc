// vessand-snap stat [--json] FILE: the tenant and the shape of the snapshot
// served (the file with its delta merged in), as "name: value" lines or as
// one JSON object, and, when a delta applies, what each layer holds.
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
  const vessand_layers layers = snap->Layers();
  // A file served alone prints as it always has: scripts read these lines.
  const bool layered = layers.delta_frames > 0;
  const std::string_view tenant = snap->Tenant();
  if (args.json) {
    // The escaper of the snapshot's own blobs: its output is valid UTF-8
    // whatever bytes the tenant field holds.
    std::string line = R"({"tenant":)";
    base::json::AppendHTMLSafeString(line, tenant);
    fmt::format_to(std::back_inserter(line),
                   R"(,"records":{},"file_bytes":{},"blob_bytes":{},"record_bytes":{})", st.records,
                   st.file_bytes, st.blob_bytes, st.record_bytes);
    if (layered) {
      fmt::format_to(std::back_inserter(line),
                     R"(,"base_records":{},"base_file_bytes":{},"base_delta_seq":{},)"
                     R"("delta_frames":{},"delta_records":{},"delta_file_bytes":{},"delta_seq":{})",
                     layers.base_records, layers.base_file_bytes, layers.base_delta_seq,
                     layers.delta_frames, layers.delta_records, layers.delta_file_bytes,
                     layers.delta_seq);
    }
    line += '}';
    out.Line(line);
    return 0;
  }
  out.Append(
      fmt::format("tenant: {}\nrecords: {}\nfile_bytes: {}\nblob_bytes: {}\nrecord_bytes: {}\n",
                  ShownName(tenant), st.records, st.file_bytes, st.blob_bytes, st.record_bytes));
  if (layered) {
    out.Append(fmt::format(
        "base_records: {}\nbase_file_bytes: {}\nbase_delta_seq: {}\ndelta_frames: {}\n"
        "delta_records: {}\ndelta_file_bytes: {}\ndelta_seq: {}\n",
        layers.base_records, layers.base_file_bytes, layers.base_delta_seq, layers.delta_frames,
        layers.delta_records, layers.delta_file_bytes, layers.delta_seq));
  }
  return 0;
}

}  // namespace vessand::snap
