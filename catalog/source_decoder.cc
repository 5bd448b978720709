// Decoding JSON documents into source values: simdjson reads the document,
// the converter lays its values out in the arena.
#include <simdjson.h>

#include <deque>
#include <string>
#include <vector>

#include "base/json_ondemand.h"
#include "base/json_text.h"
#include "catalog/source_value.h"
#include "catalog/source_value_internal.h"

namespace catalog {

using detail::Member;
using detail::Node;

namespace {

// The text of a string token whose content needs no unescaping, or false.
// raw points just past the opening quote; the document has been checked to
// close every string, so the scan stops within it.
bool plainString(const char* raw, std::string_view& out) {
  const char* p = raw;
  while (*p != '"') {
    if (*p == '\\') return false;
    ++p;
  }
  out = std::string_view(raw, static_cast<size_t>(p - raw));
  return true;
}

// Turns the reader's values into nodes. Scratch lists are kept per depth so
// that the members of an object or the elements of an array are gathered
// without an allocation per container.
class Converter {
 public:
  // end is one past the last byte of the input.
  Converter(detail::Arena& arena, const char* end) : a_(arena), end_(end) {}

  simdjson::error_code value(simdjson::ondemand::value v, Node& out, int depth) {
    simdjson::ondemand::json_type t;
    if (auto err = v.type().get(t)) return err;
    switch (t) {
      case simdjson::ondemand::json_type::object: {
        simdjson::ondemand::object o;
        if (auto err = v.get_object().get(o)) return err;
        return object(o, out, depth + 1);
      }
      case simdjson::ondemand::json_type::array: {
        simdjson::ondemand::array arr;
        if (auto err = v.get_array().get(arr)) return err;
        return array(arr, out, depth + 1);
      }
      case simdjson::ondemand::json_type::string: {
        std::string_view tok = v.raw_json_token();
        std::string_view s;
        if (!tok.empty() && plainString(tok.data() + 1, s)) {
          simdjson::ondemand::raw_json_string raw;
          if (auto err = v.get_raw_json_string().get(raw)) return err;
          a_.SetText(out, ValueKind::Text, s, true);
          return simdjson::SUCCESS;
        }
        auto err = v.get_string().get(s);
        if (err == simdjson::STRING_ERROR) return escapedText(tok, out);
        if (err) return err;
        a_.SetText(out, ValueKind::Text, s, false);
        return simdjson::SUCCESS;
      }
      case simdjson::ondemand::json_type::number: {
        std::string_view tok = v.raw_json_token();
        double d;
        if (auto err = v.get_double().get(d)) return bigNumber(tok, err, out);
        out.kind = ValueKind::Double;
        out.d = d;
        return simdjson::SUCCESS;
      }
      case simdjson::ondemand::json_type::boolean: {
        bool b;
        if (auto err = v.get_bool().get(b)) return err;
        out.kind = ValueKind::Bool;
        out.b = b;
        return simdjson::SUCCESS;
      }
      case simdjson::ondemand::json_type::null: {
        bool isNull = false;
        if (auto err = v.is_null().get(isNull)) return err;
        if (!isNull) return simdjson::N_ATOM_ERROR;
        out.kind = ValueKind::Null;
        return simdjson::SUCCESS;
      }
    }
    return simdjson::TAPE_ERROR;
  }

  simdjson::error_code object(simdjson::ondemand::object& o, Node& out, int depth) {
    if (depth > maxSourceDepth) return simdjson::DEPTH_ERROR;
    std::vector<Member>& m = membersAt(depth);
    m.clear();
    for (auto field : o) {
      simdjson::ondemand::field f;
      if (auto err = std::move(field).get(f)) return err;
      std::string_view key;
      const std::string_view* k;
      const char* raw = f.key().raw();  // before unescaped_key(), which consumes the key
      if (plainString(raw, key)) {
        k = a_.Intern(key, true);
      } else if (!f.unescaped_key().get(key)) {
        k = a_.Intern(key, false);
      } else {
        // Escapes the parser refuses (a lone surrogate): our own rule.
        if (!base::json::ReadName(raw, end_, scratch_)) return simdjson::STRING_ERROR;
        k = a_.Intern(scratch_, false);
      }
      Member mem{k, Node{}};
      if (auto err = value(f.value(), mem.value, depth)) return err;
      // value() may have used deeper scratch lists only; m is still ours.
      membersAt(depth).push_back(mem);
    }
    SetObject(a_, out, membersAt(depth));
    return simdjson::SUCCESS;
  }

  simdjson::error_code array(simdjson::ondemand::array& arr, Node& out, int depth) {
    if (depth > maxSourceDepth) return simdjson::DEPTH_ERROR;
    elemsAt(depth).clear();
    for (auto elem : arr) {
      simdjson::ondemand::value v;
      if (auto err = std::move(elem).get(v)) return err;
      Node n;
      if (auto err = value(v, n, depth)) return err;
      elemsAt(depth).push_back(n);
    }
    SetArray(a_, out, elemsAt(depth));
    return simdjson::SUCCESS;
  }

  // end is one past the last byte of the input.
  simdjson::error_code document(simdjson::ondemand::document& doc, Node& out, const char* end) {
    simdjson::ondemand::json_type t;
    if (auto err = doc.type().get(t)) return err;
    if (t == simdjson::ondemand::json_type::object || t == simdjson::ondemand::json_type::array) {
      // The reader does not look past the root container by itself: find
      // where it ends, insist on nothing but white space after it, and then
      // read it from the start.
      std::string_view root;
      if (auto err = doc.raw_json().get(root)) return err;
      for (const char* p = root.data() + root.size(); p < end; ++p) {
        if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') return simdjson::TRAILING_CONTENT;
      }
      doc.rewind();
    }
    switch (t) {
      case simdjson::ondemand::json_type::object: {
        simdjson::ondemand::object o;
        if (auto err = doc.get_object().get(o)) return err;
        if (auto err = object(o, out, 1)) return err;
        break;
      }
      case simdjson::ondemand::json_type::array: {
        simdjson::ondemand::array arr;
        if (auto err = doc.get_array().get(arr)) return err;
        if (auto err = array(arr, out, 1)) return err;
        break;
      }
      case simdjson::ondemand::json_type::string: {
        std::string_view tok;
        if (auto err = doc.raw_json_token().get(tok)) return err;
        std::string_view s;
        auto err = doc.get_string().get(s);
        if (err == simdjson::STRING_ERROR) return escapedText(tok, out);
        if (err) return err;
        a_.SetText(out, ValueKind::Text, s, false);
        break;
      }
      case simdjson::ondemand::json_type::number: {
        std::string_view tok;
        if (auto err = doc.raw_json_token().get(tok)) return err;
        double d;
        if (auto err = doc.get_double().get(d)) return bigNumber(tok, err, out);
        out.kind = ValueKind::Double;
        out.d = d;
        break;
      }
      case simdjson::ondemand::json_type::boolean: {
        bool b;
        if (auto err = doc.get_bool().get(b)) return err;
        out.kind = ValueKind::Bool;
        out.b = b;
        break;
      }
      case simdjson::ondemand::json_type::null: {
        bool isNull = false;
        if (auto err = doc.is_null().get(isNull)) return err;
        if (!isNull) return simdjson::N_ATOM_ERROR;
        out.kind = ValueKind::Null;
        break;
      }
    }
    return simdjson::SUCCESS;
  }

 private:
  // A string the parser refused: read by our own rule, which turns a lone
  // surrogate escape into U+FFFD and still refuses a malformed escape.
  simdjson::error_code escapedText(std::string_view token, Node& out) {
    if (!base::json::ReadString(token, scratch_)) return simdjson::STRING_ERROR;
    a_.SetText(out, ValueKind::Text, scratch_, false);
    return simdjson::SUCCESS;
  }

  // A number the parser could not make a double: valid JSON beyond the
  // double range keeps its literal text (the builder judges it if a schema
  // reads it); anything else is the parser's error.
  simdjson::error_code bigNumber(std::string_view token, simdjson::error_code err, Node& out) {
    if (!base::json::IsNumber(token)) return err;
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' ||
                              token.back() == '\r')) {
      token.remove_suffix(1);
    }
    a_.SetText(out, ValueKind::NumberText, token, true);
    return simdjson::SUCCESS;
  }

  std::vector<Member>& membersAt(int depth) {
    if (members_.size() <= static_cast<size_t>(depth)) members_.resize(depth + 1);
    return members_[depth];
  }
  std::vector<Node>& elemsAt(int depth) {
    if (elems_.size() <= static_cast<size_t>(depth)) elems_.resize(depth + 1);
    return elems_[depth];
  }

  detail::Arena& a_;
  const char* end_;
  std::string scratch_;
  std::deque<std::vector<Member>> members_;
  std::deque<std::vector<Node>> elems_;
};

}  // namespace

SourceItem SourceDocument::Item(SourceValue v) const {
  if (v.Kind() != ValueKind::Object) return SourceItem();
  return SourceItem(arena_, v.node());
}

base::Result<SourceDocument> DecodeSourceDocument(SourceBytes bytes) {
  if (!bytes.buf_) bytes = SourceBytes::Copy("");
  auto arena = std::make_shared<detail::Arena>();
  arena->bytes = bytes.buf_;
  const base::json::PaddedText& buf = *bytes.buf_;
  auto* root = static_cast<Node*>(arena->Alloc(sizeof(Node)));
  new (root) Node();
  {
    simdjson::ondemand::parser parser;
    simdjson::ondemand::document doc;
    if (auto err = parser.iterate(base::json::PaddedView(buf)).get(doc)) {
      return base::Fail(base::json::ParserError(err));
    }
    const char* end = buf.Data() + buf.Size();
    Converter conv(*arena, end);
    if (auto err = conv.document(doc, *root, end)) return base::Fail(base::json::ParserError(err));
  }
  arena->DoneAdding();
  SourceDocument d;
  d.arena_ = std::move(arena);
  d.root_ = root;
  return d;
}

base::Result<SourceDocument> DecodeSourceDocument(std::string_view json) {
  return DecodeSourceDocument(SourceBytes::Copy(json));
}

base::Result<SourceItem> DecodeSourceItem(std::string_view json) {
  auto doc = DecodeSourceDocument(json);
  if (!doc) return base::Fail(doc.error());
  ValueKind k = doc->Root().Kind();
  if (k == ValueKind::Null) return SourceItem();
  if (k != ValueKind::Object) {
    return base::Fail(base::Errorf("source item is {}, not an object", KindName(k)));
  }
  return doc->Item(doc->Root());
}

}  // namespace catalog
