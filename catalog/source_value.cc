// Reading source values: kinds, texts, elements and members.
#include "catalog/source_value.h"

#include <algorithm>

#include "base/json_kind.h"
#include "catalog/source_value_internal.h"

namespace catalog {

using detail::Member;
using detail::Node;

// Absent and Null share one name, so a message built from this cannot tell a missing key from a
// JSON null.
std::string_view KindName(ValueKind k) {
  using base::json::Kind;
  using base::json::ShortKindName;
  switch (k) {
    case ValueKind::Absent:
    case ValueKind::Null:
      return ShortKindName(Kind::null);
    case ValueKind::Bool:
      return ShortKindName(Kind::boolean);
    case ValueKind::Double:
      return "double";
    case ValueKind::Int64:
      return "int64";
    case ValueKind::Text:
      return ShortKindName(Kind::string);
    case ValueKind::NumberText:
      return ShortKindName(Kind::number);
    case ValueKind::Array:
      return ShortKindName(Kind::array);
    case ValueKind::Object:
      return ShortKindName(Kind::object);
  }
  return ShortKindName(Kind::null);
}

// The null test here covers the accessors below: they check Kind() before reading n_, so a
// default-constructed view answers false, 0 or empty.
ValueKind SourceValue::Kind() const { return n_ ? n_->kind : ValueKind::Absent; }

bool SourceValue::IsAbsentOrNull() const { return !n_ || n_->kind == ValueKind::Null; }

bool SourceValue::Bool() const { return Kind() == ValueKind::Bool && n_->b; }

double SourceValue::Double() const { return Kind() == ValueKind::Double ? n_->d : 0; }

int64_t SourceValue::Int64() const { return Kind() == ValueKind::Int64 ? n_->i : 0; }

std::string_view SourceValue::Text() const {
  ValueKind k = Kind();
  if (k != ValueKind::Text && k != ValueKind::NumberText) return {};
  // A length of UINT32_MAX or more does not fit len, so SetText stores a string_view in the arena
  // and points s at it. Testing this first keeps the view's own bytes from being returned as text.
  if (n_->len == Node::indirect) return *reinterpret_cast<const std::string_view*>(n_->s);
  return {n_->s, n_->len};
}

size_t SourceValue::Size() const {
  ValueKind k = Kind();
  // len also holds text lengths, so without the kind test a string would report its byte count
  // here.
  return k == ValueKind::Array || k == ValueKind::Object ? n_->len : 0;
}

SourceValue SourceValue::Elem(size_t i) const {
  if (Kind() != ValueKind::Array || i >= n_->len) return {};
  return SourceValue(&n_->elems[i]);
}

std::string_view SourceValue::KeyAt(size_t i) const {
  if (Kind() != ValueKind::Object || i >= n_->len) return {};
  return *n_->members[i].key;
}

SourceValue SourceValue::ValueAt(size_t i) const {
  if (Kind() != ValueKind::Object || i >= n_->len) return {};
  return SourceValue(&n_->members[i].value);
}

SourceValue SourceValue::Find(std::string_view key) const {
  if (Kind() != ValueKind::Object) return {};
  const Member* b = n_->members;
  const Member* e = b + n_->len;
  // Binary search, which relies on members being sorted by key bytes without repeats, as SetObject
  // leaves them.
  const Member* it =
      std::lower_bound(b, e, key, [](const Member& m, std::string_view k) { return *m.key < k; });
  // With keys "a" and "c", seeking "b" stops at "c" and fails the equality test; seeking "d" gives
  // e, which must not be dereferenced.
  if (it == e || *it->key != key) return {};
  return SourceValue(&it->value);
}

}  // namespace catalog
