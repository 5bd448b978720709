// Number reading and writing with the exact text forms the system's messages
// and projections use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Sentinels of the number readers; their errors read
// parsing "12a": invalid syntax / parsing "99999999999999999999": value out of range.
inline constexpr Sentinel ErrSyntax{"invalid syntax"};
inline constexpr Sentinel ErrRange{"value out of range"};

// A decimal signed 64-bit integer: an optional sign and ASCII digits.
Result<int64_t> ParseInt64(std::string_view s);

// A decimal double: optional sign, digits with an optional fraction, optional
// exponent. No infinities, NaN or hexadecimal forms. Overflow is a range
// error; underflow gives zero.
Result<double> ParseDouble(std::string_view s);

// Shortest text that reads back as the same double, in general form: plain
// digits for exponents -4 to 20, else d.ddde+XX (1e+21, 1.5e-07).
std::string FormatDouble(double d);

// Shortest text that reads back as the same double, always positional (no
// exponent): 1e21 gives 1000000000000000000000, 1.5e-7 gives 0.00000015.
std::string FormatDoublePlain(double d);

}  // namespace base
