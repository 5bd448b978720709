/*
 * Parses command-line flags into variables that the caller owns. Each defining call stores the
 * default in its variable at once and appends a Flag record holding a pointer to it. Parse then
 * looks up each argument's record by name and has set convert the text by kind and write it
 * through that pointer; arguments after the flags go to rest_. Flags must therefore be defined
 * before Parse runs, and their variables must outlive it. Usage prints its text from the same
 * records.
 */
#include "cmd/vessand/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/quote.h"

namespace vessand {

namespace {

// 99 is above every base in use, so the caller's single comparison with the base rejects signs,
// blanks and punctuation as well as digits that are too large.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

// Takes an optional sign, then a base prefix, then digits: "-0x10" gives -16, "010" gives 8 and
// "08" is a parse error.
base::Result<int64_t> parseFlagInt(std::string_view text) {
  static const base::Error parseError = base::Error::New("parse error");
  static const base::Error rangeError = base::Error::New("value out of range");
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return base::Fail(parseError);
  unsigned base = 10;
  // A lone "0" skips this and is read as decimal. A prefix with nothing after it, as in "0x", is a
  // parse error.
  if (s[0] == '0' && s.size() > 1) {
    char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
    if (s.empty()) return base::Fail(parseError);
  }
  // Accumulate the magnitude as unsigned; the negative bound is one larger
  // than the positive one.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    int d = digitValue(c);
    if (d >= static_cast<int>(base)) return base::Fail(parseError);
    if (overflow) continue;  // keep checking the syntax of the rest
    // Tests whether v * base + d would pass the limit without computing it, since that could wrap.
    // In base 10 with v = 922337203685477580, a final 7 fits the positive limit, while a final 8
    // fits only the negative one.
    if (v > (limit - static_cast<uint64_t>(d)) / base) {
      overflow = true;
      continue;
    }
    v = v * base + static_cast<uint64_t>(d);
  }
  if (overflow) return base::Fail(rangeError);
  if (negative) return static_cast<int64_t>(~v + 1);  // two's complement of v <= 2^63
  return static_cast<int64_t>(v);
}

// The target loses its type here, so kind must match the variable behind it: set casts the pointer
// back by kind alone.
void FlagSet::define(std::string name, Kind kind, std::string usage, std::string defaultText,
                     void* target) {
  flags_.push_back(
      Flag{std::move(name), kind, std::move(usage), std::move(defaultText), target, nullptr});
}

void FlagSet::String(std::string* target, std::string name, std::string def, std::string usage) {
  // Made before def is moved into the target. An empty default leaves the text empty, and Usage
  // then prints no default.
  std::string shown = def.empty() ? std::string() : base::Quote(def);
  *target = std::move(def);
  define(std::move(name), Kind::text, std::move(usage), std::move(shown), target);
}

void FlagSet::String(std::string* target, std::string name, std::string def, std::string usage,
                     std::function<base::Error(std::string_view)> check) {
  String(target, std::move(name), std::move(def), std::move(usage));
  // Relies on the call above having just appended the record. The default itself does not go
  // through the check.
  flags_.back().check = std::move(check);
}

void FlagSet::Int(int64_t* target, std::string name, int64_t def, std::string usage) {
  *target = def;
  define(std::move(name), Kind::integer, std::move(usage),
         def == 0 ? std::string() : fmt::format("{}", def), target);
}

void FlagSet::Duration(base::Duration* target, std::string name, base::Duration def,
                       std::string usage) {
  *target = def;
  define(std::move(name), Kind::duration, std::move(usage),
         def == base::Duration::zero() ? std::string() : base::FormatDuration(def), target);
}

void FlagSet::Bool(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  define(std::move(name), Kind::boolean, std::move(usage), def ? "true" : "", target);
}

// The pointer leads into flags_, so defining another flag may invalidate it.
FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Converts or checks the value first and writes only on success, so a refused value leaves the
// variable as it was.
base::Error FlagSet::set(Flag& f, std::string_view value) {
  switch (f.kind) {
    case Kind::text:
      if (f.check) {
        if (base::Error err = f.check(value)) return err;
      }
      *static_cast<std::string*>(f.target) = std::string(value);
      return {};
    case Kind::integer: {
      auto v = parseFlagInt(value);
      if (!v) return v.error();
      *static_cast<int64_t*>(f.target) = *v;
      return {};
    }
    case Kind::duration: {
      auto v = base::ParseDuration(value);
      if (!v) return v.error();
      *static_cast<base::Duration*>(f.target) = *v;
      return {};
    }
    case Kind::boolean: {
      static constexpr std::string_view yes[] = {"1", "t", "T", "true", "TRUE", "True"};
      static constexpr std::string_view no[] = {"0", "f", "F", "false", "FALSE", "False"};
      if (std::find(std::begin(yes), std::end(yes), value) != std::end(yes)) {
        *static_cast<bool*>(f.target) = true;
      } else if (std::find(std::begin(no), std::end(no), value) != std::end(no)) {
        *static_cast<bool*>(f.target) = false;
      } else {
        return base::Error::New("parse error");
      }
      return {};
    }
  }
  return {};
}

// Stops at the first error, and flags set before it keep their new values. A flag given twice ends
// with the later value.
base::Error FlagSet::Parse(std::span<const std::string> args) {
  rest_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" is shorter than two characters and so counts as an ordinary argument.
    if (arg.size() < 2 || arg[0] != '-') {  // not a flag: stop here
      rest_.assign(args.begin() + static_cast<ptrdiff_t>(i), args.end());
      return {};
    }
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        rest_.assign(args.begin() + static_cast<ptrdiff_t>(i + 1), args.end());
        return {};
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // Refuses "---x", "-=5" and "--=5". Since the name cannot start with "=", the part before the
    // "=" found below is never empty.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return base::Errorf("bad flag syntax: {}", arg);
    }
    ++i;
    std::string_view value;
    bool hasValue = false;
    // Splits at the first "=" only, so "-a=b=c" gives the value "b=c". "-a=" gives an empty value
    // and does not take the next argument.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    Flag* f = find(name);
    if (f == nullptr) {
      // Reached only when no such flag is defined, so a program may define its own -h or -help.
      if (name == "h" || name == "help") return ErrHelp;
      return base::Errorf("flag provided but not defined: -{}", name);
    }
    // For a switch v, "-v false" sets it to true, and "false" then ends the flags as the first
    // ordinary argument.
    if (!hasValue && f->kind == Kind::boolean) {
      value = "true";  // a switch takes its value only after "="
      hasValue = true;
    }
    if (!hasValue) {
      // Taken even when it starts with a dash, so "-seed -5" works.
      if (i >= args.size()) return base::Errorf("flag needs an argument: -{}", name);
      value = args[i++];
    }
    if (base::Error err = set(*f, value)) {
      return base::Errorf("invalid value {} for flag -{}: {}", base::Quote(value), name, err);
    }
  }
  return {};
}

std::string FlagSet::Usage() const {
  // Sorts pointers, so flags_ keeps its order of definition and no record is copied.
  std::vector<const Flag*> sorted;
  sorted.reserve(flags_.size());
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const Flag* f : sorted) {
    const char* kind = f->kind == Kind::text       ? " string"
                       : f->kind == Kind::integer  ? " int"
                       : f->kind == Kind::duration ? " duration"
                                                   : "";  // a switch takes no value
    fmt::format_to(std::back_inserter(out), "  -{}{}\n    \t{}", f->name, kind, f->usage);
    if (!f->defaultText.empty())
      fmt::format_to(std::back_inserter(out), " (default {})", f->defaultText);
    out.push_back('\n');
  }
  return out;
}

}  // namespace vessand
