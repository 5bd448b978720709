// Source items: a tenant's raw records before a schema is applied, as generic
// JSON values (texts, numbers, booleans, nulls, arrays, objects) in a compact
// form. Values live in an arena shared by every item of one document, keys
// are interned, and texts without escapes point straight into the document
// bytes, so a large items file costs little more than its own size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::json {
class PaddedText;
}  // namespace base::json

namespace catalog {

enum class ValueKind : uint8_t {
  Absent,      // the key is not in the item
  Null,        // JSON null
  Bool,        // true or false
  Double,      // every number read from JSON
  Int64,       // numbers made in code (synthetic prices and times)
  Text,        // a JSON string
  NumberText,  // a number kept as its literal text
  Array,
  Object,
};

// The kind's name as messages print a value's type: "null" (also for
// absent), "bool", "string", "double", "int64", "number", "array", "object".
std::string_view KindName(ValueKind k);

// The storage of values (source_value_internal.h).
namespace detail {
struct Node;
class Arena;
}  // namespace detail

// A view of one value. Valid while the item or document it came from lives;
// a default-constructed value is absent. Cheap to copy.
class SourceValue {
 public:
  SourceValue() = default;
  explicit SourceValue(const detail::Node* n) : n_(n) {}

  ValueKind Kind() const;
  std::string_view KindName() const { return catalog::KindName(Kind()); }
  bool IsAbsentOrNull() const;

  // Each accessor is meaningful only for its own kind (else false, 0, empty).
  bool Bool() const;
  double Double() const;
  int64_t Int64() const;
  std::string_view Text() const;  // Text and NumberText

  // Arrays: elements; objects: members in ascending byte order of the keys.
  size_t Size() const;
  SourceValue Elem(size_t i) const;
  std::string_view KeyAt(size_t i) const;
  SourceValue ValueAt(size_t i) const;
  // Objects: the member's value, or absent.
  SourceValue Find(std::string_view key) const;

  // Compact JSON (object members in key order); numbers as the shortest
  // text that reads back, a number text as its literal. Absent writes null.
  void AppendJSON(std::string& out) const;
  std::string JSON() const;

 private:
  friend class SourceDocument;
  friend class SourceItemBuilder;
  const detail::Node* node() const { return n_; }

  const detail::Node* n_ = nullptr;
};

// One source item: an object from key to value, or absent (a null element of
// an items file). Shares the storage of the document it came from; copies
// are cheap and may be read from any thread.
class SourceItem {
 public:
  SourceItem() = default;  // absent
  SourceItem(std::shared_ptr<const detail::Arena> arena, const detail::Node* object)
      : arena_(std::move(arena)), obj_(object) {}

  bool Absent() const { return obj_ == nullptr; }
  SourceValue Get(std::string_view key) const { return AsValue().Find(key); }
  bool Has(std::string_view key) const { return Get(key).Kind() != ValueKind::Absent; }
  size_t Size() const { return AsValue().Size(); }
  SourceValue AsValue() const { return SourceValue(obj_); }

 private:
  std::shared_ptr<const detail::Arena> arena_;
  const detail::Node* obj_ = nullptr;
};

// The bytes of a JSON document, padded for the reader. Move-only.
class SourceBytes {
 public:
  SourceBytes();
  ~SourceBytes();
  SourceBytes(SourceBytes&&) noexcept;
  SourceBytes& operator=(SourceBytes&&) noexcept;

  static SourceBytes Copy(std::string_view text);
  // Reads a whole file of at most maxBytes. The error is the system's,
  // naming the path ("open x.json: No such file or directory"); a larger
  // file (or an endless one such as /dev/zero) gives "read x.json: file
  // larger than N bytes", and memory running out "read x.json: Cannot
  // allocate memory".
  static base::Result<SourceBytes> ReadFile(const std::string& path, size_t maxBytes);

  std::string_view View() const;

 private:
  friend class SourceDocument;
  friend base::Result<class SourceDocument> DecodeSourceDocument(SourceBytes bytes);
  std::shared_ptr<base::json::PaddedText> buf_;
};

// A whole decoded JSON document of any shape; owns the storage of its values.
class SourceDocument {
 public:
  SourceValue Root() const { return SourceValue(root_); }
  // An item over v, an object or null value of this document (anything else
  // gives an absent item); the item keeps the document's storage alive.
  SourceItem Item(SourceValue v) const;

 private:
  friend base::Result<SourceDocument> DecodeSourceDocument(SourceBytes bytes);
  friend class SourceItemBuilder;
  std::shared_ptr<const detail::Arena> arena_;
  const detail::Node* root_ = nullptr;
};

// Deepest nesting of arrays and objects a document may have.
inline constexpr int maxSourceDepth = 512;

// Decodes one JSON document (white space may surround it, nothing else).
// Numbers become doubles; of repeated keys in an object the last wins. The
// error is the JSON reader's ("TAPE_ERROR: ..." and the like).
base::Result<SourceDocument> DecodeSourceDocument(SourceBytes bytes);
base::Result<SourceDocument> DecodeSourceDocument(std::string_view json);

// Decodes one item: a JSON object, or null for an absent item; any other
// kind is an error.
base::Result<SourceItem> DecodeSourceItem(std::string_view json);

// Builds one item in code. Setting a key again replaces its value.
class SourceItemBuilder {
 public:
  SourceItemBuilder();
  ~SourceItemBuilder();
  SourceItemBuilder(const SourceItemBuilder&) = delete;
  SourceItemBuilder& operator=(const SourceItemBuilder&) = delete;

  SourceItemBuilder& Null(std::string_view key);
  SourceItemBuilder& Bool(std::string_view key, bool v);
  SourceItemBuilder& Double(std::string_view key, double v);
  SourceItemBuilder& Int64(std::string_view key, int64_t v);
  SourceItemBuilder& Text(std::string_view key, std::string_view v);
  SourceItemBuilder& NumberText(std::string_view key, std::string_view v);
  // Any JSON value (arrays and objects included), decoded as in a document;
  // invalid JSON is stored as text.
  SourceItemBuilder& JSON(std::string_view key, std::string_view json);

  // The item set so far; the builder then starts a fresh item. Items of one
  // builder share its storage, which lives as long as any of them.
  SourceItem Build();

 private:
  struct Pending;
  std::unique_ptr<Pending> p_;
};

}  // namespace catalog
