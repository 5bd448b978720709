#include "tenants/item_map.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace vessand {

namespace {

bool skuBefore(const ItemMap::Entry& e, std::string_view sku) {
  return std::string_view(e.sku) < sku;
}

}  // namespace

size_t ItemMap::blockFor(std::string_view sku) const {
  // The first block whose last key is not before sku; past every block's
  // keys, the last block (where an insert appends).
  auto it =
      std::partition_point(blocks_.begin(), blocks_.end(),
                           [sku](const std::vector<Entry>& b) { return skuBefore(b.back(), sku); });
  if (it == blocks_.end()) --it;
  return static_cast<size_t>(it - blocks_.begin());
}

const ItemMap::Entry* ItemMap::find(std::string_view sku) const {
  if (blocks_.empty()) return nullptr;
  const std::vector<Entry>& block = blocks_[blockFor(sku)];
  auto it = std::lower_bound(block.begin(), block.end(), sku, skuBefore);
  return it != block.end() && it->sku == sku ? &*it : nullptr;
}

bool ItemMap::upsert(std::string_view sku, std::string json) {
  if (blocks_.empty()) {
    blocks_.emplace_back().push_back(Entry{std::string(sku), std::move(json)});
    size_ = 1;
    textBytes_ = blocks_[0][0].json.size();
    return true;
  }
  const size_t b = blockFor(sku);
  std::vector<Entry>& block = blocks_[b];
  auto it = std::lower_bound(block.begin(), block.end(), sku, skuBefore);
  if (it != block.end() && it->sku == sku) {
    textBytes_ = textBytes_ - it->json.size() + json.size();
    it->json = std::move(json);
    return false;
  }
  textBytes_ += json.size();
  if (block.size() == block.capacity()) {
    // Straight to the most a block holds before it splits: growth by
    // doubling would leave both halves of a split in a buffer of up to four
    // times their size.
    const auto at = it - block.begin();
    block.reserve(maxBlock + 1);
    it = block.begin() + at;
  }
  block.insert(it, Entry{std::string(sku), std::move(json)});
  ++size_;
  if (block.size() > maxBlock) {
    const auto half = block.begin() + static_cast<std::ptrdiff_t>(block.size() / 2);
    std::vector<Entry> upper;
    upper.reserve(maxBlock + 1);
    upper.assign(std::make_move_iterator(half), std::make_move_iterator(block.end()));
    block.erase(half, block.end());
    blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(b) + 1, std::move(upper));
  }
  return true;
}

bool ItemMap::erase(std::string_view sku) {
  if (blocks_.empty()) return false;
  const size_t b = blockFor(sku);
  std::vector<Entry>& block = blocks_[b];
  auto it = std::lower_bound(block.begin(), block.end(), sku, skuBefore);
  if (it == block.end() || it->sku != sku) return false;
  textBytes_ -= it->json.size();
  block.erase(it);
  --size_;
  if (block.empty()) blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(b));
  return true;
}

const ItemMap::Entry& ItemMap::nth(size_t k) const {
  // A few thousand block sizes at a million entries: cheap next to what
  // a caller does with the entry, and nothing to keep up to date.
  for (const std::vector<Entry>& block : blocks_) {
    if (k < block.size()) return block[k];
    k -= block.size();
  }
  return blocks_.back().back();  // k >= size(): outside the contract
}

std::vector<const ItemMap::Entry*> ItemMap::nthMany(const std::vector<size_t>& ks) const {
  std::vector<size_t> order(ks.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&ks](size_t a, size_t b) { return ks[a] < ks[b]; });
  std::vector<const Entry*> out(ks.size());
  if (blocks_.empty()) return out;  // no positions to name: outside the contract
  size_t block = 0;
  size_t first = 0;  // position of blocks_[block]'s first entry
  for (size_t i : order) {
    while (block + 1 < blocks_.size() && ks[i] >= first + blocks_[block].size()) {
      first += blocks_[block].size();
      ++block;
    }
    out[i] = &blocks_[block][std::min(ks[i] - first, blocks_[block].size() - 1)];
  }
  return out;
}

void ItemMap::assign(std::vector<Entry> entries) {
  blocks_.clear();
  size_ = 0;
  textBytes_ = 0;
  const auto before = [](const Entry& a, const Entry& b) { return a.sku < b.sku; };
  // Input that is already in strict key order (a synthetic catalog, or an
  // export in SKU order) needs neither the sort nor the pass for repeats.
  if (std::adjacent_find(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
        return !before(a, b);
      }) != entries.end()) {
    std::stable_sort(entries.begin(), entries.end(), before);
    // Of each run of one SKU keep the last, as the last upsert would.
    auto out = entries.begin();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (std::next(it) != entries.end() && std::next(it)->sku == it->sku) continue;
      if (out != it) *out = std::move(*it);
      ++out;
    }
    entries.erase(out, entries.end());
  }
  constexpr size_t fill = loadBlock;
  blocks_.reserve(entries.size() / fill + 1);
  for (size_t at = 0; at < entries.size(); at += fill) {
    const size_t n = std::min(fill, entries.size() - at);
    std::vector<Entry>& block = blocks_.emplace_back();
    block.reserve(n);
    for (size_t i = at; i < at + n; ++i) {
      textBytes_ += entries[i].json.size();
      block.push_back(std::move(entries[i]));
    }
  }
  size_ = entries.size();
}

void ItemMap::assignRuns(std::vector<std::vector<Entry>> runs) {
  blocks_ = std::move(runs);
  size_ = 0;
  textBytes_ = 0;
  for (const std::vector<Entry>& block : blocks_) {
    size_ += block.size();
    for (const Entry& e : block) textBytes_ += e.json.size();
  }
}

}  // namespace vessand
