// Keeping the broker password out of what the command prints: the URL shown
// in the "connecting" line, and error texts that might quote the URL back.
#pragma once

#include <string>
#include <string_view>

namespace vessand {

// The URL unchanged except that the password of its user information, if it
// has one (even an empty one), reads "xxxxx". The password is the text
// between the first ':' of the user information and the '@' that ends it;
// percent-escapes are not decoded, so an encoded password is hidden whole.
std::string redactURL(std::string_view url);

// text with every occurrence of the URL's password, as written and
// percent-decoded, replaced by "xxxxx". For messages the command did not
// compose itself (a client's dial error may echo the URL or its parts).
std::string redactSecret(std::string_view text, std::string_view url);

}  // namespace vessand
