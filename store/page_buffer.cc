#include "store/page_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "store/huge_pages.h"

namespace store {
namespace {

// Small buffers stay in small pages: a huge page for a few records would
// zero 2 MiB for nothing.
size_t roundedCapacity(size_t n) {
  const size_t unit = n < hugePageSize ? smallPageSize : hugePageSize;
  return (n + unit - 1) / unit * unit;
}

}  // namespace

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : bytes(other.bytes), size(other.size), capacity(other.capacity) {
  other.bytes = nullptr;
  other.size = other.capacity = 0;
}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    if (bytes != nullptr) ::munmap(bytes, capacity);
    bytes = other.bytes;
    size = other.size;
    capacity = other.capacity;
    other.bytes = nullptr;
    other.size = other.capacity = 0;
  }
  return *this;
}

PageBuffer::~PageBuffer() {
  if (bytes != nullptr) ::munmap(bytes, capacity);
}

base::Error PageBuffer::grow(size_t want) {
  const size_t newCapacity = roundedCapacity(want);
  void* addr;
  if (bytes == nullptr) {
    addr = ::mmap(nullptr, newCapacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  } else {
    // The kernel moves the page tables; no byte is copied.
    addr = ::mremap(bytes, capacity, newCapacity, MREMAP_MAYMOVE);
  }
  if (addr == MAP_FAILED) return base::Error::Sys(bytes == nullptr ? "mmap" : "mremap", errno);
  // Advice only: without huge pages the buffer still works, just slower.
  if (newCapacity >= hugePageSize) (void)::madvise(addr, newCapacity, MADV_HUGEPAGE);
  bytes = static_cast<char*>(addr);
  capacity = newCapacity;
  return {};
}

base::Error PageBuffer::Reserve(size_t n) {
  if (n <= capacity) return {};
  if (base::Error err = grow(n)) return err;
  // Fault the whole room in with one call rather than one trap per page as
  // it is filled; older kernels refuse the advice and fill it on demand.
  (void)::madvise(bytes, capacity, MADV_POPULATE_WRITE);
  return {};
}

base::Result<char*> PageBuffer::Extend(size_t n) {
  if (n > capacity - size) {
    if (n > SIZE_MAX - size) return base::Fail(base::Error::Sys("mmap", ENOMEM));
    const size_t want = std::max(size + n, capacity * 2);
    if (base::Error err = grow(want)) return base::Fail(err);
  }
  char* out = bytes + size;
  size += n;
  return out;
}

}  // namespace store
