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

// text as it is, except what would not print as itself on one line: control
// characters, other non-printable code points and bytes that are not UTF-8
// are escaped exactly as Quote escapes them. Quotes and backslashes stay as
// they are, and no quotes are added, so printable text (and anything Quote
// already made of it) comes out unchanged. For lines that carry text from
// outside (an event, a file, a peer), which must stay one line and must not
// drive the terminal that shows it.
std::string EscapeControls(std::string_view text);

}  // namespace base
