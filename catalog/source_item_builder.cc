// Building a source item in code.
#include <string>
#include <vector>

#include "catalog/source_value.h"
#include "catalog/source_value_internal.h"

namespace catalog {

using detail::Member;
using detail::Node;

// Holds the members gathered for the next item and the arena their keys and text live in. Build
// empties the list but keeps the arena, so one builder can make many items.
struct SourceItemBuilder::Pending {
  std::shared_ptr<detail::Arena> arena = std::make_shared<detail::Arena>();
  std::vector<Member> members;

  // Returns the node to fill for key: setting a key twice keeps its first place in the list and
  // its last value. Interning makes equal keys one object, so comparing pointers is enough. The
  // reference holds until the next call of slot, as push_back may move the list.
  Node& slot(std::string_view key) {
    const std::string_view* k = arena->Intern(key, false);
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
  p_->arena->SetText(p_->slot(key), ValueKind::Text, v, false);
  return *this;
}

SourceItemBuilder& SourceItemBuilder::NumberText(std::string_view key, std::string_view v) {
  p_->arena->SetText(p_->slot(key), ValueKind::NumberText, v, false);
  return *this;
}

// The text "12" is stored as a Double, since the decoder makes no Int64, and text that does not
// parse, such as "{", is stored as Text.
SourceItemBuilder& SourceItemBuilder::JSON(std::string_view key, std::string_view json) {
  auto doc = DecodeSourceDocument(json);
  if (!doc) return Text(key, json);
  // The value stays in the decoded document's storage, kept alive by ours.
  p_->slot(key) = *doc->Root().node();
  p_->arena->deps.push_back(doc->arena_);
  return *this;
}

// SetObject sorts the members by key, so the order of the setter calls does not show in the item.
SourceItem SourceItemBuilder::Build() {
  auto* n = static_cast<Node*>(p_->arena->Alloc(sizeof(Node)));
  new (n) Node();
  SetObject(*p_->arena, *n, p_->members);
  p_->members.clear();
  return SourceItem(p_->arena, n);
}

}  // namespace catalog
