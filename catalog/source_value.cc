#include "catalog/source_value.h"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <vector>

#include "base/json_text.h"
#include "base/numtext.h"

namespace catalog {

std::string_view KindName(ValueKind k) {
  switch (k) {
    case ValueKind::Absent:
    case ValueKind::Null:
      return "null";
    case ValueKind::Bool:
      return "bool";
    case ValueKind::Double:
      return "double";
    case ValueKind::Int64:
      return "int64";
    case ValueKind::Text:
      return "string";
    case ValueKind::NumberText:
      return "number";
    case ValueKind::Array:
      return "array";
    case ValueKind::Object:
      return "object";
  }
  return "null";
}

namespace detail {

// Document bytes with the zeroed padding the JSON reader may read past the end.
class Buffer {
 public:
  explicit Buffer(size_t capacity)
      : data_(new char[capacity + simdjson::SIMDJSON_PADDING]), cap_(capacity) {}
  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  void setSize(size_t n) {
    size_ = n;
    std::memset(data_.get() + n, 0, cap_ - n + simdjson::SIMDJSON_PADDING);
  }
  void grow(size_t capacity) {
    std::unique_ptr<char[]> d(new char[capacity + simdjson::SIMDJSON_PADDING]);
    std::memcpy(d.get(), data_.get(), size_);
    data_ = std::move(d);
    cap_ = capacity;
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t cap_;
  size_t size_ = 0;
};

// Owns everything the values of one document (or one builder) point at:
// the document bytes, blocks of nodes and copied texts, and interned keys.
// Append-only: nothing moves once allocated, so views stay valid.
class Arena {
 public:
  void* alloc(size_t n) {
    n = (n + 7) & ~size_t{7};
    if (n > left_) {
      size_t size = std::max(n, nextBlock_);
      nextBlock_ = std::min<size_t>(nextBlock_ * 2, size_t{1} << 20);
      blocks_.emplace_back(new char[size]);
      cur_ = blocks_.back().get();
      left_ = size;
    }
    void* p = cur_;
    cur_ += n;
    left_ -= n;
    return p;
  }

  std::string_view copyText(std::string_view s) {
    if (s.empty()) return {};
    char* p = static_cast<char*>(alloc(s.size()));
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
  }

  // The one stable key object for this text. stable says that the text
  // already lives as long as the arena (in its bytes), so it is not copied.
  const std::string_view* intern(std::string_view key, bool stable) {
    auto it = keyIndex_.find(key);
    if (it != keyIndex_.end()) return it->second;
    const std::string_view& k = keys_.emplace_back(stable ? key : copyText(key));
    keyIndex_.emplace(k, &k);
    return &k;
  }

  // Sets a text node, pointing at s itself when stable.
  void setText(Node& n, ValueKind kind, std::string_view s, bool stable) {
    n.kind = kind;
    std::string_view t = stable ? s : copyText(s);
    if (t.size() >= Node::indirect) {
      auto* v = static_cast<std::string_view*>(alloc(sizeof(std::string_view)));
      new (v) std::string_view(t);
      n.s = reinterpret_cast<const char*>(v);
      n.len = Node::indirect;
    } else {
      n.s = t.data();
      n.len = static_cast<uint32_t>(t.size());
    }
  }

  // The key index is only needed while values are added.
  void doneAdding() {
    std::unordered_map<std::string_view, const std::string_view*>().swap(keyIndex_);
  }

  std::shared_ptr<const Buffer> bytes;
  std::vector<std::shared_ptr<const Arena>> deps;  // documents whose values are shared

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* cur_ = nullptr;
  size_t left_ = 0;
  size_t nextBlock_ = 256;
  std::deque<std::string_view> keys_;
  std::unordered_map<std::string_view, const std::string_view*> keyIndex_;
};

}  // namespace detail

using detail::Member;
using detail::Node;

namespace {

bool keyLess(const Member& a, const Member& b) { return *a.key < *b.key; }

// Sorts members by key bytes and keeps the last of each repeated key (keys
// are interned, so equal keys are the same object). Stable, so "last" is
// the order of appearance.
void sortUnique(std::vector<Member>& m) {
  if (m.size() <= 32) {
    for (size_t i = 1; i < m.size(); ++i) {
      Member x = m[i];
      size_t j = i;
      for (; j > 0 && keyLess(x, m[j - 1]); --j) m[j] = m[j - 1];
      m[j] = x;
    }
  } else {
    std::stable_sort(m.begin(), m.end(), keyLess);
  }
  size_t out = 0;
  for (size_t i = 0; i < m.size(); ++i) {
    if (i + 1 < m.size() && m[i + 1].key == m[i].key) continue;
    m[out++] = m[i];
  }
  m.resize(out);
}

void setObject(detail::Arena& a, Node& n, std::vector<Member>& m) {
  sortUnique(m);
  n.kind = ValueKind::Object;
  n.len = static_cast<uint32_t>(m.size());
  auto* dst = static_cast<Member*>(a.alloc(sizeof(Member) * m.size()));
  std::copy(m.begin(), m.end(), dst);
  n.members = m.empty() ? nullptr : dst;
}

void setArray(detail::Arena& a, Node& n, const std::vector<Node>& e) {
  n.kind = ValueKind::Array;
  n.len = static_cast<uint32_t>(e.size());
  auto* dst = static_cast<Node*>(a.alloc(sizeof(Node) * e.size()));
  std::copy(e.begin(), e.end(), dst);
  n.elems = e.empty() ? nullptr : dst;
}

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

base::Error jsonError(simdjson::error_code code) {
  return base::Error::New(simdjson::error_message(code));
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
          a_.setText(out, ValueKind::Text, s, true);
          return simdjson::SUCCESS;
        }
        auto err = v.get_string().get(s);
        if (err == simdjson::STRING_ERROR) return escapedText(tok, out);
        if (err) return err;
        a_.setText(out, ValueKind::Text, s, false);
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
        k = a_.intern(key, true);
      } else if (!f.unescaped_key().get(key)) {
        k = a_.intern(key, false);
      } else {
        // Escapes the parser refuses (a lone surrogate): our own rule.
        if (!base::json::ReadName(raw, end_, scratch_)) return simdjson::STRING_ERROR;
        k = a_.intern(scratch_, false);
      }
      Member mem{k, Node{}};
      if (auto err = value(f.value(), mem.value, depth)) return err;
      // value() may have used deeper scratch lists only; m is still ours.
      membersAt(depth).push_back(mem);
    }
    setObject(a_, out, membersAt(depth));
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
    setArray(a_, out, elemsAt(depth));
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
        a_.setText(out, ValueKind::Text, s, false);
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
    a_.setText(out, ValueKind::Text, scratch_, false);
    return simdjson::SUCCESS;
  }

  // A number the parser could not make a double: valid JSON beyond the
  // double range keeps its literal text (the builder judges it if a schema
  // reads it); anything else is the parser's error.
  simdjson::error_code bigNumber(std::string_view token, simdjson::error_code err, Node& out) {
    if (!base::json::IsNumber(token)) return err;
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t' ||
                              token.back() == '\n' || token.back() == '\r')) {
      token.remove_suffix(1);
    }
    a_.setText(out, ValueKind::NumberText, token, true);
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

void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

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
      appendQuoted(out, v.Text());
      return;
    case ValueKind::NumberText:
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
      for (size_t i = 0; i < n->len; ++i) {
        if (i) out.push_back(',');
        appendQuoted(out, *n->members[i].key);
        out.push_back(':');
        appendNode(out, &n->members[i].value);
      }
      out.push_back('}');
      return;
  }
}

}  // namespace

std::string_view SourceValue::Text() const {
  ValueKind k = Kind();
  if (k != ValueKind::Text && k != ValueKind::NumberText) return {};
  if (n_->len == Node::indirect) return *reinterpret_cast<const std::string_view*>(n_->s);
  return {n_->s, n_->len};
}

size_t SourceValue::Size() const {
  ValueKind k = Kind();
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
  const Member* it =
      std::lower_bound(b, e, key, [](const Member& m, std::string_view k) { return *m.key < k; });
  if (it == e || *it->key != key) return {};
  return SourceValue(&it->value);
}

void SourceValue::AppendJSON(std::string& out) const { appendNode(out, n_); }

std::string SourceValue::JSON() const {
  std::string out;
  AppendJSON(out);
  return out;
}

SourceBytes::SourceBytes() = default;
SourceBytes::~SourceBytes() = default;
SourceBytes::SourceBytes(SourceBytes&&) noexcept = default;
SourceBytes& SourceBytes::operator=(SourceBytes&&) noexcept = default;

SourceBytes SourceBytes::Copy(std::string_view text) {
  SourceBytes b;
  b.buf_ = std::make_shared<detail::Buffer>(text.size());
  if (!text.empty()) std::memcpy(b.buf_->data(), text.data(), text.size());
  b.buf_->setSize(text.size());
  return b;
}

base::Result<SourceBytes> SourceBytes::ReadFile(const std::string& path, size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::Sys("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto tooLarge = [&] { return base::Fail(base::Errorf("read {}: file larger than {} bytes", path, maxBytes)); };
  struct stat st;
  size_t capacity = std::min<size_t>(4096, maxBytes + 1);
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<uint64_t>(st.st_size) > maxBytes) return tooLarge();
    capacity = static_cast<size_t>(st.st_size) + 1;  // +1 sees the end at once
  }
  try {
    auto buf = std::make_shared<detail::Buffer>(capacity);
    size_t n = 0;
    for (;;) {
      if (n == buf->capacity()) {
        // A device or pipe has no size to check up front: stop reading once
        // it has given more than the file may hold.
        if (n > maxBytes) return tooLarge();
        buf->setSize(n);
        buf->grow(n > maxBytes / 2 ? maxBytes + 1 : n * 2);
      }
      ssize_t r = ::read(fd, buf->data() + n, buf->capacity() - n);
      if (r < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::Error::Sys("read", path, errno));
      }
      if (r == 0) break;
      n += static_cast<size_t>(r);
    }
    buf->setSize(n);
    SourceBytes b;
    b.buf_ = std::move(buf);
    return b;
  } catch (const std::bad_alloc&) {
    return base::Fail(base::Error::Sys("read", path, ENOMEM));
  }
}

std::string_view SourceBytes::View() const {
  if (!buf_) return {};
  return {buf_->data(), buf_->size()};
}

SourceItem SourceDocument::Item(SourceValue v) const {
  if (v.Kind() != ValueKind::Object) return SourceItem();
  return SourceItem(arena_, v.node());
}

base::Result<SourceDocument> DecodeSourceDocument(SourceBytes bytes) {
  if (!bytes.buf_) bytes = SourceBytes::Copy("");
  auto arena = std::make_shared<detail::Arena>();
  arena->bytes = bytes.buf_;
  const detail::Buffer& buf = *bytes.buf_;
  auto* root = static_cast<Node*>(arena->alloc(sizeof(Node)));
  new (root) Node();
  {
    simdjson::ondemand::parser parser;
    simdjson::ondemand::document doc;
    simdjson::padded_string_view view(buf.data(), buf.size(),
                                      buf.capacity() + simdjson::SIMDJSON_PADDING);
    if (auto err = parser.iterate(view).get(doc)) return base::Fail(jsonError(err));
    Converter conv(*arena, buf.data() + buf.size());
    if (auto err = conv.document(doc, *root, buf.data() + buf.size()))
      return base::Fail(jsonError(err));
  }
  arena->doneAdding();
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

struct SourceItemBuilder::Pending {
  std::shared_ptr<detail::Arena> arena = std::make_shared<detail::Arena>();
  std::vector<Member> members;

  Node& slot(std::string_view key) {
    const std::string_view* k = arena->intern(key, false);
    for (Member& m : members) {
      if (m.key == k) {
        m.value = Node{};
        return m.value;
      }
    }
    members.push_back(Member{k, Node{}});
    return members.back().value;
  }
};

SourceItemBuilder::SourceItemBuilder() : p_(std::make_unique<Pending>()) {}
SourceItemBuilder::~SourceItemBuilder() = default;

SourceItemBuilder& SourceItemBuilder::Null(std::string_view key) {
  p_->slot(key).kind = ValueKind::Null;
  return *this;
}

SourceItemBuilder& SourceItemBuilder::Bool(std::string_view key, bool v) {
  Node& n = p_->slot(key);
  n.kind = ValueKind::Bool;
  n.b = v;
  return *this;
}

SourceItemBuilder& SourceItemBuilder::Double(std::string_view key, double v) {
  Node& n = p_->slot(key);
  n.kind = ValueKind::Double;
  n.d = v;
  return *this;
}

SourceItemBuilder& SourceItemBuilder::Int64(std::string_view key, int64_t v) {
  Node& n = p_->slot(key);
  n.kind = ValueKind::Int64;
  n.i = v;
  return *this;
}

SourceItemBuilder& SourceItemBuilder::Text(std::string_view key, std::string_view v) {
  p_->arena->setText(p_->slot(key), ValueKind::Text, v, false);
  return *this;
}

SourceItemBuilder& SourceItemBuilder::NumberText(std::string_view key, std::string_view v) {
  p_->arena->setText(p_->slot(key), ValueKind::NumberText, v, false);
  return *this;
}

SourceItemBuilder& SourceItemBuilder::JSON(std::string_view key, std::string_view json) {
  auto doc = DecodeSourceDocument(json);
  if (!doc) return Text(key, json);
  // The value stays in the decoded document's storage, kept alive by ours.
  p_->slot(key) = *doc->Root().node();
  p_->arena->deps.push_back(doc->arena_);
  return *this;
}

SourceItem SourceItemBuilder::Build() {
  auto* n = static_cast<Node*>(p_->arena->alloc(sizeof(Node)));
  new (n) Node();
  setObject(*p_->arena, *n, p_->members);
  p_->members.clear();
  return SourceItem(p_->arena, n);
}

}  // namespace catalog
