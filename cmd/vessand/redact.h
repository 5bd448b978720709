// Keeping the broker password out of what the command prints (the URL shown
// in the "connecting" line, error texts that might quote the URL back) and
// out of its visible command line.
#pragma once

#include <string>
#include <string_view>

namespace vessand {

// The URL unchanged except that the password of its user information, if it
// has one (even an empty one), reads "xxxxx". The password is the text
// between the first ':' of the user information and the '@' that ends it;
// percent-escapes are not decoded, so an encoded password is hidden whole.
// A list of URLs separated by commas (what -rabbit takes) has the password
// of each of its URLs hidden.
std::string redactURL(std::string_view url);

// text with every occurrence of the password of the URL (or of each URL of
// the list), as written and percent-decoded, replaced by "xxxxx". For
// messages the command did not compose itself (a client's dial error may
// echo the URL or its parts).
std::string redactSecret(std::string_view text, std::string_view url);

// Overwrites with 'x', in the process's own argument memory, the password of
// every argument that holds a URL with one ("-rabbit=URL" or the URL alone,
// or a list of them), so that ps and /proc/<pid>/cmdline stop showing it to
// every local user.
// Call from main after the flags are parsed: they keep their own copies, so
// the URL still works. Only the main thread, before others start.
void hideBrokerPassword(int argc, char** argv);

}  // namespace vessand
