// Double-quoted text with backslash escapes, the form every message uses
// where it shows a caller's text (a name, a path, a price text).
#pragma once

#include <string>
#include <string_view>

namespace base {

// Quotes text: quotes and backslashes escaped, \a \b \f \n \r \t \v for those
// controls, \xHH for other control bytes and for bytes that are not valid
// UTF-8, \uHHHH or \UHHHHHHHH for non-printable code points; printable
// Unicode is kept as it is.
std::string Quote(std::string_view s);

}  // namespace base
