// Writing source values back as compact JSON.
#include <cmath>
#include <string>

#include "base/json_escape.h"
#include "base/numtext.h"
#include "catalog/source_value.h"
#include "catalog/source_value_internal.h"

namespace catalog {

using detail::Node;

namespace {

// Recurses once for each level of nesting, so stack use follows the depth of the value. A null n
// reads as Absent and writes null.
void appendNode(std::string& out, const Node* n) {
  SourceValue v(n);
  switch (v.Kind()) {
    case ValueKind::Absent:
    case ValueKind::Null:
      out += "null";
      return;
    case ValueKind::Bool:
      out += v.Bool() ? "true" : "false";
      return;
    case ValueKind::Double:
      if (std::isfinite(v.Double())) {
        out += base::FormatDouble(v.Double());
      } else {
        out += "null";  // JSON has no infinities or NaN
      }
      return;
    case ValueKind::Int64:
      out += std::to_string(v.Int64());
      return;
    case ValueKind::Text:
      base::json::AppendPlainString(out, v.Text());
      return;
    case ValueKind::NumberText:
      // Written unquoted and without conversion, so 1.50 keeps its zero and 1e400 does not turn
      // into null.
      out += v.Text();
      return;
    case ValueKind::Array:
      out.push_back('[');
      for (size_t i = 0; i < n->len; ++i) {
        if (i) out.push_back(',');
        appendNode(out, &n->elems[i]);
      }
      out.push_back(']');
      return;
    case ValueKind::Object:
      out.push_back('{');
      // Members are stored sorted, so key order in the output needs no sorting here.
      for (size_t i = 0; i < n->len; ++i) {
        if (i) out.push_back(',');
        // Keys are held decoded, so quotes and control characters in them have to be escaped
        // again.
        base::json::AppendPlainString(out, *n->members[i].key);
        out.push_back(':');
        appendNode(out, &n->members[i].value);
      }
      out.push_back('}');
      return;
  }
}

}  // namespace

// Adds to whatever out already holds; it is not cleared first.
void SourceValue::AppendJSON(std::string& out) const { appendNode(out, n_); }

std::string SourceValue::JSON() const {
  std::string out;
  AppendJSON(out);
  return out;
}

}  // namespace catalog
