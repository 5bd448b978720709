// The page sizes the store's anonymous mappings are laid out for: mappings of
// at least a huge page are advised for transparent huge pages (x86-64's
// 2 MiB), so that filling them costs a fault per huge page, not per 4 KiB.
#pragma once

#include <cstddef>

namespace store {

inline constexpr size_t smallPageSize = size_t{4} << 10;
inline constexpr size_t hugePageSize = size_t{2} << 20;

}  // namespace store
