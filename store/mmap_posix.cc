// Opening and mapping snapshot files, and the writer's anonymous buffers: the
// one place of the store that talks to the operating system's mapping calls.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store/page_buffer.h"
#include "store/format.h"

namespace catalog {
namespace {

// Owns an open descriptor until released or destroyed.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now; returns errno or 0.
  int close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Owns one read-only mapping; unmapped on Unmap or destruction.
class Mapping {
 public:
  Mapping(void* addr, size_t len) : addr_(addr), len_(len) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { (void)Unmap(); }
  base::Error Unmap() {
    if (addr_ == nullptr) return {};
    void* addr = addr_;
    addr_ = nullptr;
    if (::munmap(addr, len_) != 0) return base::Error::Sys("munmap", errno);
    return {};
  }

 private:
  void* addr_;
  size_t len_;
};

}  // namespace

base::Result<snapshotBytes> loadSnapshotBytes(const std::string& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return base::Fail(base::Error::Sys("open", path, errno));
  UniqueFd fd(raw);

  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::Error::Sys("stat", path, errno));
  const auto size = static_cast<uint64_t>(st.st_size);
  // An empty file cannot be mapped; validation reports it as truncated.
  if (size == 0) return snapshotBytes{std::string_view(), [] { return base::Error(); }};
  if (size < headerSize) return base::Fail(ErrSnapshotTruncated);

  void* addr = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (addr == MAP_FAILED) {
    // The message carries the bare system text; the cause keeps the errno.
    base::Error cause = base::Error::Sys("mmap", errno);
    std::string_view text = cause.Message().substr(sizeof "mmap: " - 1);
    return base::Fail(
        base::Error::WithCauses(fmt::format("catalog: mmap {}: {}", path, text), cause));
  }
  auto mapping = std::make_shared<Mapping>(addr, size);
  (void)::madvise(addr, size, MADV_RANDOM);
  // The mapping keeps the file's pages alive on its own. Holding the
  // descriptor as well would cost one per reader, and a burst of rebuilds
  // keeps hundreds of displaced readers open through their grace.
  (void)fd.close();

  const char* bytes = static_cast<const char*>(addr);
  return snapshotBytes{std::string_view(bytes, size), [mapping] { return mapping->Unmap(); }};
}

base::Result<std::unique_ptr<SnapshotReader>> ReadSnapshotFile(const std::string& path) {
  base::Result<snapshotBytes> bytes = loadSnapshotBytes(path);
  if (!bytes) return base::Fail(bytes.error());
  base::Result<std::unique_ptr<SnapshotReader>> r = newSnapshotReader(bytes->data);
  if (!r) {
    (void)bytes->closer();
    return r;
  }
  (*r)->setCloser(std::move(bytes->closer));
  return r;
}

// --- PageBuffer ---------------------------------------------------------------

namespace {

constexpr size_t hugePageSize = size_t{2} << 20;

constexpr size_t smallPageSize = 4096;

// Small buffers stay in small pages: a huge page for a few records would
// zero 2 MiB for nothing.
size_t roundedCapacity(size_t n) {
  const size_t unit = n < hugePageSize ? smallPageSize : hugePageSize;
  return (n + unit - 1) / unit * unit;
}

}  // namespace

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.size_ = other.capacity_ = 0;
}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, capacity_);
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  return *this;
}

PageBuffer::~PageBuffer() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

base::Error PageBuffer::grow(size_t want) {
  const size_t capacity = roundedCapacity(want);
  void* addr;
  if (data_ == nullptr) {
    addr = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  } else {
    // The kernel moves the page tables; no byte is copied.
    addr = ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
  }
  if (addr == MAP_FAILED) return base::Error::Sys(data_ == nullptr ? "mmap" : "mremap", errno);
  // Advice only: without huge pages the buffer still works, just slower.
  if (capacity >= hugePageSize) (void)::madvise(addr, capacity, MADV_HUGEPAGE);
  data_ = static_cast<char*>(addr);
  capacity_ = capacity;
  return {};
}

base::Error PageBuffer::Reserve(size_t n) {
  if (n <= capacity_) return {};
  if (base::Error err = grow(n)) return err;
  // Fault the whole room in with one call rather than one trap per page as
  // it is filled; older kernels refuse the advice and fill it on demand.
  (void)::madvise(data_, capacity_, MADV_POPULATE_WRITE);
  return {};
}

base::Result<char*> PageBuffer::Extend(size_t n) {
  if (n > capacity_ - size_) {
    if (n > SIZE_MAX - size_) return base::Fail(base::Error::Sys("mmap", ENOMEM));
    const size_t want = std::max(size_ + n, capacity_ * 2);
    if (base::Error err = grow(want)) return base::Fail(err);
  }
  char* out = data_ + size_;
  size_ += n;
  return out;
}

}  // namespace catalog
