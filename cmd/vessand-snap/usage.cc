// The usage text (usage.h): the commands, the options, how names are shown
// and what each exit status means.
#include "cmd/vessand-snap/usage.h"

namespace vessand::snap {

// Holds the whole help text as one raw string literal, so line breaks, indentation and the
// backslash in "caf\xe9" print exactly as typed, and a closing parenthesis directly followed by a
// double quote would end it early. The text starts right after the opening parenthesis and ends
// with its own line feed. A const at namespace scope is local to its source file by default; the
// extern declaration in usage.h, included above, is what lets other files link to it. Nothing ties
// the wording to the code: 141 repeats closedOutputStatus (128 + 13), the field names repeat
// Stat's format strings, and the quoting paragraph repeats IsPlainName, so change them together.
const std::string_view usageText =
    R"(Usage: vessand-snap COMMAND [ARGUMENT...]

Reads the snapshot files vessand publishes (<out-dir>/<tenant>.bin). Each
FILE is read with the delta beside it, if there is one (FILE with ".bin"
replaced by ".delta.bin": the changes published since FILE was written),
and every command sees the two as one snapshot, the delta's changes and
deletions over FILE.

Commands:
  stat [--json] FILE  the tenant, the record count, the file's size and the
                      sizes of its blob and record sections, one "name: value"
                      line each, or one JSON object with --json; with a delta,
                      the sizes of both added up, then what each holds:
                      base_records, base_file_bytes, base_delta_seq (the last
                      delta frame FILE holds), delta_frames, delta_records,
                      delta_file_bytes and delta_seq (the newest frame)
  get FILE SKU...     each SKU's projection as one line of JSON text; an SKU
                      the file lacks gives not found: "SKU" on standard error
  dump FILE           every projection as one line of JSON text, in SKU order
  verify FILE...      checks each file and its delta as vessand does when it
                      opens them and prints "FILE: ok, N records" or "FILE: "
                      and the failure
  diff OLD NEW        the SKUs that NEW adds ("+ SKU"), removes ("- SKU") and
                      changes ("~ SKU": other JSON text), in SKU order; OLD
                      and NEW must be snapshots of the same tenant

Options:
  -h, --help          print this text and exit
  --                  what follows is a FILE or an SKU, even if it starts
                      with "-"

diff and stat show an SKU or a tenant as it is when it is plain printable
ASCII (letters, digits and punctuation; no blank; not starting with a double
quote), and otherwise in double quotes with escapes, as "a b" or "caf\xe9".

Exit status:
  0    done; diff: the snapshots hold the same projections
  1    a file (or its delta) cannot be opened as a snapshot; get: an SKU
       was not found; verify: a file failed; diff: the snapshots differ
  2    usage error; diff: OLD or NEW cannot be opened as a snapshot, or they
       are snapshots of different tenants
  141  the reader of standard output went away (as in "... | head"); the
       tool stops at once without a message
)";

}  // namespace vessand::snap
