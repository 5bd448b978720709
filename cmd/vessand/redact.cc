#include "cmd/vessand/redact.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace vessand {

namespace {

constexpr std::string_view mask = "xxxxx";

// Where the secret sits in a text: [begin, end).
struct span {
  size_t begin;
  size_t end;
};

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An authority without user information can still hold a password: one typed
// where the port goes ("amqp://user:secret", the host forgotten). A port
// that is not a number is taken for one. Offsets are into authority; an IPv6
// address in brackets has colons of its own.
std::optional<span> portSecret(std::string_view authority) {
  size_t from = authority.rfind(']');
  from = from == std::string_view::npos ? 0 : from + 1;
  size_t colon = authority.find(':', from);
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view port = authority.substr(colon + 1);
  if (port.empty() || allDigits(port)) return std::nullopt;
  return span{colon + 1, authority.size()};
}

std::optional<span> shifted(std::optional<span> s, size_t by) {
  if (s) s = span{s->begin + by, s->end + by};
  return s;
}

// A URL of the form scheme://[user[:password]@]host...: the password, or the
// whole user information when it has an '@' of its own but no ':' (what is
// the name, what the secret?), or a port that is not a number.
std::optional<span> wellFormedSecret(std::string_view url, size_t start) {
  std::string_view rest = url.substr(start);
  // The authority ends at the first '/', '?' or '#', and the user
  // information at the last '@' before that. A password written with an
  // unescaped delimiter breaks that rule; then the last '@' of the whole URL
  // is taken instead, which may hide more than the password but never less.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) at = rest.rfind('@');
  if (at == std::string_view::npos) return shifted(portSecret(authority), start);
  std::string_view userinfo = rest.substr(0, at);
  size_t colon = userinfo.find(':');
  if (colon != std::string_view::npos) return span{start + colon + 1, start + at};
  if (userinfo.find('@') != std::string_view::npos) return span{start, start + at};
  return std::nullopt;  // a user name alone
}

// Anything else (a scheme with one slash or none, no scheme at all): there
// is no telling the name from the password, so everything before the last
// '@' goes, after a leading "scheme:" (which may as well be the user name)
// and slashes. Without an '@': a port that is not a number, or what follows
// "word:" right away unless it is a number ("user:secret", where
// "host:5672" keeps its port).
std::optional<span> mistypedSecret(std::string_view text) {
  size_t schemeEnd = 0;
  while (schemeEnd < text.size() && isSchemeChar(text[schemeEnd], schemeEnd == 0)) ++schemeEnd;
  schemeEnd =
      schemeEnd > 0 && schemeEnd < text.size() && text[schemeEnd] == ':' ? schemeEnd + 1 : 0;
  size_t start = schemeEnd;
  while (start < text.size() && text[start] == '/') ++start;
  std::string_view rest = text.substr(start);
  size_t at = rest.rfind('@');
  if (at == 0) return std::nullopt;
  if (at != std::string_view::npos) return span{start, start + at};
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (std::optional<span> port = portSecret(authority)) return shifted(port, start);
  if (schemeEnd > 0 && start == schemeEnd && !authority.empty() && !allDigits(authority)) {
    return span{start, start + authority.size()};
  }
  return std::nullopt;
}

// Where the secret of text sits. A text holding "://" is read as a URL from
// there (so "-rabbit=amqp://..." works as the URL alone does); other texts
// are looked at only when anyShape is set, for what is known to be meant as
// the broker URL.
std::optional<span> secretSpan(std::string_view text, bool anyShape) {
  size_t scheme = text.find("://");
  if (scheme != std::string_view::npos) return wellFormedSecret(text, scheme + 3);
  if (!anyShape) return std::nullopt;
  return mistypedSecret(text);
}

// The secrets of every URL of a list "URL,URL,..." (a lone URL is a list of
// one): -rabbit takes a list, and a comma that belongs to a URL is written
// %2C. Where a password holds a comma written bare, its two halves are each
// taken for a secret, so it is still hidden whole.
std::vector<span> secretSpans(std::string_view text, bool anyShape) {
  std::vector<span> spans;
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    if (auto s = shifted(secretSpan(text.substr(start, comma - start), anyShape), start)) {
      spans.push_back(*s);
    }
    if (comma == std::string_view::npos) return spans;
    start = comma + 1;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

void replaceAll(std::string& text, std::string_view needle) {
  if (needle.empty()) return;
  for (size_t pos = text.find(needle); pos != std::string::npos;
       pos = text.find(needle, pos + mask.size())) {
    text.replace(pos, needle.size(), mask);
  }
}

bool isRabbitFlag(std::string_view arg) { return arg == "-rabbit" || arg == "--rabbit"; }

// Where the value of "-rabbit=URL" (or "--rabbit=URL") starts in arg, or npos.
size_t rabbitValueAt(std::string_view arg) {
  for (std::string_view prefix : {"-rabbit=", "--rabbit="}) {
    if (arg.starts_with(prefix)) return prefix.size();
  }
  return std::string_view::npos;
}

}  // namespace

std::string redactURL(std::string_view url) {
  std::string out;
  size_t from = 0;
  for (const span& pw : secretSpans(url, true)) {
    out += url.substr(from, pw.begin - from);
    out += mask;
    from = pw.end;
  }
  out += url.substr(from);
  return out;
}

std::string redactSecret(std::string_view text, std::string_view url) {
  std::string out(text);
  std::vector<span> spans = secretSpans(url, true);
  // Longer secrets first, so that one holding another is not cut apart by
  // the shorter one's mask.
  std::vector<std::string> secrets;
  for (const span& pw : spans) {
    std::string_view raw = url.substr(pw.begin, pw.end - pw.begin);
    secrets.emplace_back(raw);
    secrets.push_back(percentDecode(raw));
  }
  std::stable_sort(secrets.begin(), secrets.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& secret : secrets) replaceAll(out, secret);
  return out;
}

void hideBrokerPassword(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::vector<span> spans;
    if (isRabbitFlag(argv[i - 1])) {
      spans = secretSpans(arg, true);
    } else if (size_t at = rabbitValueAt(arg); at != std::string_view::npos) {
      for (const span& s : secretSpans(arg.substr(at), true)) spans.push_back(*shifted(s, at));
    } else {
      spans = secretSpans(arg, false);
    }
    // Same length: the arguments lie back to back and cannot move.
    for (const span& pw : spans) std::fill(argv[i] + pw.begin, argv[i] + pw.end, 'x');
  }
}

}  // namespace vessand
