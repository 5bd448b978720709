// Matching a JSON member name to a record's field: the exact key first, else
// a key that differs only in letter case. Every record reader of the system
// (projections, schemas, event envelopes) uses this one rule.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace base {

// Simple case folding of key onto all-lower-case ASCII names: ASCII letters,
// plus the two non-ASCII letters that fold onto one of them, the Kelvin sign
// (k) and the long s (s). Any other non-ASCII character folds to nothing an
// ASCII name can equal, and so does a key longer than cap: false then.
bool FoldKey(std::string_view key, char* buf, size_t cap, size_t& len);

// A table row: a field's JSON name (lower-case ASCII) and the field.
template <class Field>
struct KeyName {
  std::string_view key;
  Field field;
};

// The field whose name is key exactly, else the one whose name equals the
// folded key, else none.
template <class Field>
Field MatchKey(std::string_view key, std::span<const KeyName<Field>> names, Field none) {
  for (const auto& n : names) {
    if (n.key == key) return n.field;
  }
  char buf[64];
  size_t len = 0;
  if (!FoldKey(key, buf, sizeof buf, len)) return none;
  std::string_view folded(buf, len);
  for (const auto& n : names) {
    if (n.key == folded) return n.field;
  }
  return none;
}

}  // namespace base
