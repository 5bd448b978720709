// Reading string values with simdjson's On-Demand parser by our JSON rules.
// For the readers' .cc files only (the parser stays out of public headers);
// they link simdjson themselves.
#pragma once

#include <simdjson.h>

#include <string>
#include <string_view>

#include "base/json_text.h"

namespace base::json {

// The text of a string value. The parser refuses escapes it cannot turn into
// UTF-8 (a lone surrogate); those are read by our own rule instead, which
// makes them U+FFFD.
inline simdjson::error_code ReadStringValue(simdjson::ondemand::value& v, std::string& out) {
  std::string_view token = v.raw_json_token();
  std::string_view s;
  auto err = v.get_string().get(s);
  if (!err) {
    out.assign(s);
    return simdjson::SUCCESS;
  }
  if (err == simdjson::STRING_ERROR && ReadString(token, out)) return simdjson::SUCCESS;
  return err;
}

}  // namespace base::json
