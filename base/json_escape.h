// Writing texts as JSON strings, one escaper per output rule. Both append the
// quoted string to out; pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace base::json {

// For records that may be pasted into a web page (projections and snapshot
// blobs): the usual escapes (\" \\ \n \r \t \b \f, other control characters
// as \u00XX), and also <, > and & as \u003c, \u003e and \u0026, U+2028 and
// U+2029 as \u2028 and \u2029, and every byte that does not belong to valid
// UTF-8 as \ufffd. Other bytes are copied.
void AppendHTMLSafeString(std::string& out, std::string_view s);

// For JSON that only JSON readers see (source values, schemas): \" \\ \n \r
// \t, other control characters as \u00XX, every other byte copied as it is.
void AppendPlainString(std::string& out, std::string_view s);

}  // namespace base::json
