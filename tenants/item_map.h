// ItemMap: one tenant's items, SKU to the projection's JSON text, kept in SKU
// byte order (the snapshot's own order) so that a snapshot write streams it
// as it stands.
//
// The entries sit in blocks of at most maxBlock, each block sorted and every
// block's keys before the next block's. A find is a binary search over the
// blocks' last keys and one within a block; an insert shifts part of one
// block; the k-th entry is a walk over the block sizes. A whole catalog
// loaded at start-up is taken in one piece (assign), with no per-entry node
// or allocation beyond the entries themselves.
//
// Not synchronised: the owner (TenantState) guards it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vessand {

class ItemMap {
 public:
  struct Entry {
    std::string sku;
    std::string json;
  };

  ItemMap() = default;
  ItemMap(const ItemMap&) = delete;
  ItemMap& operator=(const ItemMap&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The total size of every entry's JSON text.
  size_t textBytes() const { return textBytes_; }

  // The entry of sku, or null. The pointer stays valid until the next change.
  const Entry* find(std::string_view sku) const;
  // Stores json under sku, replacing any entry; true when sku was new.
  bool upsert(std::string_view sku, std::string json);
  // Removes sku's entry; true when there was one.
  bool erase(std::string_view sku);
  // The entry at position k (k < size()) in SKU order.
  const Entry& nth(size_t k) const;
  // The entries at positions ks (each < size()), in the order of ks: one
  // walk over the blocks for all of them.
  std::vector<const Entry*> nthMany(const std::vector<size_t>& ks) const;

  // Replaces the whole content with entries given in input order: the same
  // map as upserting them one by one into an empty map, a later entry of a
  // repeated SKU replacing the earlier.
  void assign(std::vector<Entry> entries);

  // How many entries each block of a whole load holds: filled to three
  // quarters, so that the first inserts into a block shift entries rather
  // than split it.
  static constexpr size_t loadBlock = 384;
  // Replaces the whole content with entries in strictly ascending SKU order,
  // given as consecutive runs of loadBlock entries (the last one may be
  // shorter, none empty): the runs become the blocks as they are, no entry
  // is moved (a whole catalog read back from its snapshot).
  void assignRuns(std::vector<std::vector<Entry>> runs);

  // Visits every entry in SKU order.
  template <class Visit>
  void forEach(Visit&& visit) const {
    for (const std::vector<Entry>& block : blocks_) {
      for (const Entry& e : block) visit(e);
    }
  }

 private:
  // Blocks split in two when an insert takes them past this; a block left
  // empty by erasures is dropped. 512 entries of 64 bytes keep an insert's
  // shift within a few cache-friendly kilobytes.
  static constexpr size_t maxBlock = 512;
  static_assert(loadBlock < maxBlock);

  // The block that holds sku or would hold it; blocks_ not empty.
  size_t blockFor(std::string_view sku) const;

  std::vector<std::vector<Entry>> blocks_;  // none empty
  size_t size_ = 0;
  size_t textBytes_ = 0;
};

}  // namespace vessand
