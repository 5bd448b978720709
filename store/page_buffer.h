// PageBuffer: a growable byte buffer backed by an anonymous private mapping
// that asks for transparent huge pages. The snapshot writer assembles
// hundreds of MiB per rebuild; with 4 KiB pages the first touch of each page
// costs a fault, which for a large catalog took longer than writing the file.
// Huge pages cut the faults 512-fold, and growing remaps instead of copying.
//
// Owned by one thread; move-only; the destructor unmaps.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace store {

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
  // them (the buffer does not zero them). Size() grows by n.
  base::Result<char*> Extend(size_t n);
  // Drops bytes past n (n <= Size()); keeps the mapping.
  void Truncate(size_t n) { size = n < size ? n : size; }

  char* Data() { return bytes; }
  const char* Data() const { return bytes; }
  size_t Size() const { return size; }
  std::string_view View() const { return {bytes, size}; }

 private:
  base::Error grow(size_t want);

  char* bytes = nullptr;
  size_t size = 0;
  size_t capacity = 0;  // bytes mapped at bytes
};

}  // namespace store
