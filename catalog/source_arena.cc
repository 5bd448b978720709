// Building objects and arrays in a source-value arena.
#include <algorithm>

#include "catalog/source_value_internal.h"

namespace catalog::detail {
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

}  // namespace

void SetObject(Arena& a, Node& n, std::vector<Member>& m) {
  sortUnique(m);
  n.kind = ValueKind::Object;
  n.len = static_cast<uint32_t>(m.size());
  auto* dst = static_cast<Member*>(a.Alloc(sizeof(Member) * m.size()));
  std::copy(m.begin(), m.end(), dst);
  n.members = m.empty() ? nullptr : dst;
}

void SetArray(Arena& a, Node& n, const std::vector<Node>& e) {
  n.kind = ValueKind::Array;
  n.len = static_cast<uint32_t>(e.size());
  auto* dst = static_cast<Node*>(a.Alloc(sizeof(Node) * e.size()));
  std::copy(e.begin(), e.end(), dst);
  n.elems = e.empty() ? nullptr : dst;
}

}  // namespace catalog::detail
