// How the tool shows an SKU or a tenant name inside its own lines (diff's
// "+ SKU", stat's "tenant: NAME"): as it is when that cannot be misread, in
// double quotes with escapes (base::Quote) otherwise, so that a name holding
// control bytes, blanks or broken UTF-8 never garbles the terminal or the
// line's shape.
#pragma once

#include <string>
#include <string_view>

namespace vessand::snap {

// Whether name is shown as it is: not empty, only ASCII letters, digits and
// punctuation (0x21 to 0x7E: no blank, no control byte, nothing above ASCII),
// and not starting with a double quote, which would pass for a quoted one.
bool IsPlainName(std::string_view name);

// name as it is when plain, else quoted.
std::string ShownName(std::string_view name);

}  // namespace vessand::snap
