// The plain-or-quoted rule for names in the tool's lines (shown_name.h).
#include "cmd/vessand-snap/shown_name.h"

#include "base/quote.h"

namespace vessand::snap {

bool IsPlainName(std::string_view name) {
  if (name.empty() || name.front() == '"') return false;
  for (const char c : name) {
    if (c < 0x21 || c > 0x7E) return false;  // char may be signed: bytes above ASCII are below
  }
  return true;
}

std::string ShownName(std::string_view name) {
  return IsPlainName(name) ? std::string(name) : base::Quote(name);
}

}  // namespace vessand::snap
