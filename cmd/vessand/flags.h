// A small command-line flag set: text, integer, duration and switch flags, one or two
// leading dashes, "-name=value" or "-name value", and a usage text listing the
// flags in name order. The command's flag syntax and messages are part of its
// interface, so they are written here rather than taken from a library.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace vessand {

// Parse gives this when -h or -help was asked for and no such flag exists.
inline constexpr base::Sentinel ErrHelp{"flag: help requested"};

// Reads a signed 64-bit integer: an optional sign, then decimal digits or
// digits after a base prefix (0x, 0o, 0b, or a leading 0 for octal). The
// error reads "parse error" or "value out of range".
base::Result<int64_t> parseFlagInt(std::string_view text);

// Owns the flag definitions; the values live in the caller's variables, which
// must outlive the set. Not thread-safe; used once at start-up.
class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each defines a flag, stores its default into *target, and makes Parse
  // write the flag's value there.
  void String(std::string* target, std::string name, std::string def, std::string usage);
  // A text flag whose every given value must pass check: a value it refuses
  // is a flag error, "invalid value <value> for flag -<name>: <reason>".
  void String(std::string* target, std::string name, std::string def, std::string usage,
              std::function<base::Error(std::string_view)> check);
  void Int(int64_t* target, std::string name, int64_t def, std::string usage);
  void Duration(base::Duration* target, std::string name, base::Duration def, std::string usage);
  // A switch: "-name" alone sets it (the next argument is not its value);
  // "-name=false" clears it. Values read as 1, 0, t, f, true, false (also
  // T, F, TRUE, FALSE, True, False).
  void Bool(bool* target, std::string name, bool def, std::string usage);

  // Parses the arguments that follow the program path. Stops at the first
  // argument that is not a flag (a lone "-" included) or right after "--".
  // A failure's message is the one line to show above the usage text;
  // ErrHelp means usage was asked for.
  base::Error Parse(std::span<const std::string> args);

  // The arguments a successful Parse left unread: from the first argument
  // that is not a flag on, or after "--". They mean nothing to the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <program>:\n" and one entry per flag in lexical name order.
  std::string Usage() const;

 private:
  enum class Kind { text, integer, duration, boolean };
  struct Flag {
    std::string name;
    Kind kind;
    std::string usage;
    std::string defaultText;  // empty when the default is empty or zero
    void* target;
    std::function<base::Error(std::string_view)> check;  // text flags; may be empty
  };
  Flag* find(std::string_view name);
  base::Error set(Flag& f, std::string_view value);
  void define(std::string name, Kind kind, std::string usage, std::string defaultText,
              void* target);

  std::string program_;
  std::vector<Flag> flags_;  // in definition order
  std::vector<std::string> rest_;
};

}  // namespace vessand
