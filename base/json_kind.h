// The kinds of JSON value and their names in messages. Two vocabularies are
// in use and each stays where it is: JSON's own words ("boolean") in the
// projection readers' messages, the short type names ("bool") in the schema
// readers' messages and the source values' kind names.
#pragma once

#include <cstdint>
#include <string_view>

namespace base::json {

enum class Kind : uint8_t { null, boolean, number, string, array, object };

// JSON's own word for the kind: "null", "boolean", "number", "string",
// "array", "object".
std::string_view KindName(Kind k);

// The short type name of the kind: "null", "bool", "number", "string",
// "array", "object".
std::string_view ShortKindName(Kind k);

}  // namespace base::json
