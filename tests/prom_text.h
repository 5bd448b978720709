// A strict reader of the Prometheus text exposition format (version 0.0.4)
// for tests of the metrics endpoint: every sample of a scrape by its series
// text, or what is wrong with the scrape.
#pragma once

#include <cctype>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace vessand::testing {

struct PromScrape {
  std::map<std::string, double> series;  // `name{labels}` (as written) -> value
  std::string error;                     // empty when the whole text reads
  double at(const std::string& s) const {
    auto it = series.find(s);
    return it == series.end() ? -1 : it->second;
  }
};

// Checks that the text ends with a line feed, that each family has HELP and
// then TYPE before its samples, that each sample belongs to the family
// declared last (a histogram's _bucket, _sum and _count included), that
// label sets are well formed with escapes, that values read as numbers and
// that no series appears twice.
inline PromScrape ParsePromText(const std::string& text) {
  PromScrape out;
  if (!text.ends_with("\n")) {
    out.error = "does not end with a line feed";
    return out;
  }
  std::istringstream in(text);
  std::string line, family, type;
  std::set<std::string> helped;
  int n = 0;
  auto fail = [&](const std::string& why) {
    out.error = "line " + std::to_string(n) + ": " + why + ": " + line;
    return out;
  };
  while (std::getline(in, line)) {
    ++n;
    if (line.starts_with("# HELP ")) {
      std::string name = line.substr(7, line.find(' ', 7) - 7);
      if (!helped.insert(name).second) return fail("second HELP");
      family = name;
      type.clear();
      continue;
    }
    if (line.starts_with("# TYPE ")) {
      std::istringstream t(line.substr(7));
      std::string name;
      t >> name >> type;
      if (name != family) return fail("TYPE without its HELP");
      if (type != "counter" && type != "gauge" && type != "histogram") return fail("bad type");
      continue;
    }
    if (line.empty() || line[0] == '#') return fail("unexpected line");
    if (type.empty()) return fail("sample before TYPE");
    size_t nameEnd = line.find_first_of("{ ");
    if (nameEnd == std::string::npos) return fail("no value");
    std::string name = line.substr(0, nameEnd);
    bool ok = name == family;
    if (type == "histogram") {
      for (const char* suffix : {"_bucket", "_sum", "_count"}) {
        ok |= name == family + suffix;
      }
    }
    if (!ok) return fail("sample outside its family " + family);
    size_t pos = nameEnd;
    if (line[pos] == '{') {
      ++pos;
      while (pos < line.size() && line[pos] != '}') {
        size_t eq = line.find("=\"", pos);
        if (eq == std::string::npos) return fail("bad label");
        for (size_t i = pos; i < eq; ++i) {
          if (!std::isalnum(static_cast<unsigned char>(line[i])) && line[i] != '_') {
            return fail("bad label name");
          }
        }
        pos = eq + 2;
        for (; pos < line.size() && line[pos] != '"'; ++pos) {
          if (line[pos] == '\\') {
            if (pos + 1 >= line.size() ||
                std::string("\\\"n").find(line[pos + 1]) == std::string::npos) {
              return fail("bad escape");
            }
            ++pos;
          }
        }
        if (pos >= line.size()) return fail("unterminated label value");
        ++pos;
        if (pos < line.size() && line[pos] == ',') ++pos;
      }
      if (pos >= line.size()) return fail("unterminated labels");
      ++pos;
    }
    if (pos >= line.size() || line[pos] != ' ') return fail("no space before the value");
    const std::string value = line.substr(pos + 1);
    char* end = nullptr;
    double v = value == "+Inf" ? std::numeric_limits<double>::infinity()
                               : std::strtod(value.c_str(), &end);
    if (value != "+Inf" && (value.empty() || *end != '\0')) return fail("bad value");
    if (!out.series.emplace(line.substr(0, pos), v).second) return fail("series twice");
  }
  return out;
}

}  // namespace vessand::testing
