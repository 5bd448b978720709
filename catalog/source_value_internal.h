// The storage behind source values, shared by the files of the source-value
// model (decoder, writer, item builder) and by nothing outside it: the 16-byte
// value node, object members and the arena that owns them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json_padded.h"
#include "catalog/source_value.h"

namespace catalog::detail {

struct Member;
struct Node {  // 16 bytes
  union {
    int64_t i = 0;
    bool b;
    double d;
    const char* s;      // Text, NumberText: len bytes, or a std::string_view when len == indirect
    const Node* elems;  // Array: len nodes
    const Member* members;  // Object: len members, sorted by key bytes, keys unique
  };
  uint32_t len = 0;
  ValueKind kind = ValueKind::Null;
  static constexpr uint32_t indirect = UINT32_MAX;
};
struct Member {
  const std::string_view* key;  // interned in the owning arena
  Node value;
};

// Owns everything the values of one document (or one builder) point at:
// the document bytes, blocks of nodes and copied texts, and interned keys.
// Append-only: nothing moves once allocated, so views stay valid.
class Arena {
 public:
  void* Alloc(size_t n) {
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

  std::string_view CopyText(std::string_view s) {
    if (s.empty()) return {};
    char* p = static_cast<char*>(Alloc(s.size()));
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
  }

  // The one stable key object for this text. stable says that the text
  // already lives as long as the arena (in its bytes), so it is not copied.
  const std::string_view* Intern(std::string_view key, bool stable) {
    auto it = keyIndex_.find(key);
    if (it != keyIndex_.end()) return it->second;
    const std::string_view& k = keys_.emplace_back(stable ? key : CopyText(key));
    keyIndex_.emplace(k, &k);
    return &k;
  }

  // Sets a text node, pointing at s itself when stable.
  void SetText(Node& n, ValueKind kind, std::string_view s, bool stable) {
    n.kind = kind;
    std::string_view t = stable ? s : CopyText(s);
    if (t.size() >= Node::indirect) {
      auto* v = static_cast<std::string_view*>(Alloc(sizeof(std::string_view)));
      new (v) std::string_view(t);
      n.s = reinterpret_cast<const char*>(v);
      n.len = Node::indirect;
    } else {
      n.s = t.data();
      n.len = static_cast<uint32_t>(t.size());
    }
  }

  // The key index is only needed while values are added.
  void DoneAdding() {
    std::unordered_map<std::string_view, const std::string_view*>().swap(keyIndex_);
  }

  std::shared_ptr<const base::json::PaddedText> bytes;
  std::vector<std::shared_ptr<const Arena>> deps;  // documents whose values are shared

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* cur_ = nullptr;
  size_t left_ = 0;
  size_t nextBlock_ = 256;
  std::deque<std::string_view> keys_;
  std::unordered_map<std::string_view, const std::string_view*> keyIndex_;
};

// Sets n to the object of members m: sorted by key bytes, the last of each
// repeated key kept (m is sorted in place).
void SetObject(Arena& a, Node& n, std::vector<Member>& m);
// Sets n to the array of elements e.
void SetArray(Arena& a, Node& n, const std::vector<Node>& e);

}  // namespace catalog::detail
