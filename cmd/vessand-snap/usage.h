// The tool's usage text: what --help prints, and what follows the reason of
// a usage error on standard error.
#pragma once

#include <string_view>

namespace vessand::snap {

extern const std::string_view usageText;

}  // namespace vessand::snap
