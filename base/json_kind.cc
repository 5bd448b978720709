/*
 * Maps JSON kinds to the words used in messages; the two vocabularies differ just for booleans.
 */
#include "base/json_kind.h"

namespace base::json {

std::string_view KindName(Kind k) { return k == Kind::boolean ? "boolean" : ShortKindName(k); }

std::string_view ShortKindName(Kind k) {
  switch (k) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return "bool";
    case Kind::number:
      return "number";
    case Kind::string:
      return "string";
    case Kind::array:
      return "array";
    case Kind::object:
      return "object";
  }
  // Reached for a value outside the enumerators, such as one made by a cast.
  return "value";
}

}  // namespace base::json
