// Opening a snapshot for a command, and the line that tells why it failed
// (commands.h).
#include <fmt/format.h>

#include "cmd/vessand-snap/commands.h"

namespace vessand::snap {

std::optional<Snapshot> OpenSnapshot(const std::string& path, Output& out, unsigned flags,
                                     bool namePath) {
  try {
    return Snapshot(path, flags);
  } catch (const Error& e) {
    // The library names the file in the errors of opening and mapping it,
    // not in those of checking its bytes.
    const std::string_view msg = e.what();
    if (namePath && msg.find(path) == std::string_view::npos) {
      out.Problem(fmt::format("vessand-snap: {}: {}", path, msg));
    } else {
      out.Problem(fmt::format("vessand-snap: {}", msg));
    }
    return std::nullopt;
  }
}

}  // namespace vessand::snap
