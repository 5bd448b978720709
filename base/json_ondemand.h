// simdjson glue for the JSON readers: padded input, the kind of a value,
// member names and string values read by our JSON rules. For the readers'
// .cc files only (the parser stays out of public headers); they link
// simdjson themselves.
#pragma once

#include <simdjson.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_kind.h"
#include "base/json_padded.h"
#include "base/json_text.h"

namespace base::json {

// The text of t as simdjson takes it, padding included.
inline simdjson::padded_string_view PaddedView(const PaddedText& t) {
  return simdjson::padded_string_view(t.Data(), t.Size(), t.Capacity() + PaddedText::padding);
}

// The parser's error as an error value; the message is the parser's own.
inline Error ParserError(simdjson::error_code code) {
  return Error::New(simdjson::error_message(code));
}

inline Kind KindOf(simdjson::ondemand::json_type t) {
  switch (t) {
    case simdjson::ondemand::json_type::array:
      return Kind::array;
    case simdjson::ondemand::json_type::object:
      return Kind::object;
    case simdjson::ondemand::json_type::number:
      return Kind::number;
    case simdjson::ondemand::json_type::string:
      return Kind::string;
    case simdjson::ondemand::json_type::boolean:
      return Kind::boolean;
    case simdjson::ondemand::json_type::null:
      break;
  }
  return Kind::null;
}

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

// A member's name, escapes resolved as for string values; scratch holds it
// when the parser could not resolve them. end is the end of the document's
// bytes.
inline simdjson::error_code ReadMemberName(simdjson::ondemand::field& f, const char* end,
                                           std::string& scratch, std::string_view& name) {
  const char* raw = f.key().raw();  // before unescaped_key(), which consumes the key
  if (!f.unescaped_key().get(name)) return simdjson::SUCCESS;
  if (!ReadName(raw, end, scratch)) return simdjson::STRING_ERROR;
  name = scratch;
  return simdjson::SUCCESS;
}

}  // namespace base::json
