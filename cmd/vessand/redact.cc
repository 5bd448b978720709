#include "cmd/vessand/redact.h"

#include <algorithm>
#include <optional>

namespace vessand {

namespace {

constexpr std::string_view mask = "xxxxx";

// Where the password sits in url: [begin, end), or nothing when the URL has
// no user information with a ':' in it.
struct span {
  size_t begin;
  size_t end;
};

std::optional<span> passwordSpan(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  size_t start = scheme + 3;
  std::string_view rest = url.substr(start);
  // A well-formed URL ends its authority at the first '/', '?' or '#', and the
  // user information at the last '@' before that. A password written with an
  // unescaped delimiter breaks that rule; then the last '@' of the whole URL
  // is taken instead, which may hide more than the password but never less.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) at = rest.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  size_t colon = rest.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return span{start + colon + 1, start + at};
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

}  // namespace

std::string redactURL(std::string_view url) {
  std::optional<span> pw = passwordSpan(url);
  if (!pw) return std::string(url);
  std::string out(url.substr(0, pw->begin));
  out += mask;
  out += url.substr(pw->end);
  return out;
}

std::string redactSecret(std::string_view text, std::string_view url) {
  std::string out(text);
  std::optional<span> pw = passwordSpan(url);
  if (!pw) return out;
  std::string_view raw = url.substr(pw->begin, pw->end - pw->begin);
  // The written form first: decoding only shortens it, so the decoded form
  // cannot be a longer text that the first pass would have split.
  replaceAll(out, raw);
  replaceAll(out, percentDecode(raw));
  return out;
}

void hideBrokerPassword(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::optional<span> pw = passwordSpan(argv[i]);
    // Same length: the arguments lie back to back and cannot move.
    if (pw) std::fill(argv[i] + pw->begin, argv[i] + pw->end, 'x');
  }
}

}  // namespace vessand
