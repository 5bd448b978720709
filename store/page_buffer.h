// PageBuffer: a growable byte buffer backed by an anonymous private mapping
// that asks for transparent huge pages. The snapshot writer assembles
// hundreds of MiB per rebuild; with 4 KiB pages the first touch of each page
// costs a fault, which for a large catalog took longer than writing the file.
// Huge pages cut the faults 512-fold, and growing remaps instead of copying.
//
// Owned by one thread; move-only; the destructor unmaps. Defined in
// snapshot_unix.cc, the store's one file of mapping calls.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace catalog {

class PageBuffer {
 public:
  PageBuffer() = default;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  ~PageBuffer();

  // Makes room for at least n bytes in all and faults that room in now, in
  // as few (huge) page faults as the kernel allows.
  base::Error Reserve(size_t n);
  // Makes room for n more bytes and returns where they go; the caller fills
  // them (the buffer does not zero them). size() grows by n.
  base::Result<char*> Extend(size_t n);
  // Drops bytes past n (n <= size()); keeps the mapping.
  void Truncate(size_t n) { size_ = n < size_ ? n : size_; }

  char* data() { return data_; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }

 private:
  base::Error grow(size_t want);

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;  // bytes mapped at data_
};

}  // namespace catalog
