// Opening and mapping snapshot files: the one place of the store that maps
// files with the operating system's calls.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "store/format.h"
#include "store/reader_internal.h"

namespace store {
namespace {

// Owns an open descriptor until released or destroyed.
class UniqueFd {
 public:
  explicit UniqueFd(int raw) : fd(raw) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd >= 0) ::close(fd);
  }
  int Get() const { return fd; }
  // Closes now; returns errno or 0.
  int Close() {
    int f = fd;
    fd = -1;
    return ::close(f) == 0 ? 0 : errno;
  }

 private:
  int fd;
};

// Owns one read-only mapping; unmapped on Unmap or destruction.
class Mapping {
 public:
  Mapping(void* at, size_t n) : addr(at), len(n) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { (void)Unmap(); }
  base::Error Unmap() {
    if (addr == nullptr) return {};
    void* a = addr;
    addr = nullptr;
    if (::munmap(a, len) != 0) return base::Error::Sys("munmap", errno);
    return {};
  }

 private:
  void* addr;
  size_t len;
};

}  // namespace

base::Result<SnapshotBytes> loadSnapshotBytes(const std::string& path) {
  int raw;
  // O_NONBLOCK: a FIFO (or a device) under the name would otherwise block
  // the open until some writer came; it changes nothing for a regular file.
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return base::Fail(base::Error::Sys("open", path, errno));
  UniqueFd fd(raw);

  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return base::Fail(base::Error::Sys("stat", path, errno));
  const auto size = static_cast<uint64_t>(st.st_size);
  const FileIdentity identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                              size, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
  // An empty file cannot be mapped; validation reports it as truncated.
  if (size == 0) return SnapshotBytes{std::string_view(), [] { return base::Error(); }, identity};
  if (size < headerSize) return base::Fail(ErrSnapshotTruncated);

  void* addr = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.Get(), 0);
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
  (void)fd.Close();

  const char* bytes = static_cast<const char*>(addr);
  return SnapshotBytes{std::string_view(bytes, size), [mapping] { return mapping->Unmap(); },
                       identity};
}

void adviseSequential(std::string_view bytes) {
  if (bytes.empty()) return;
  (void)::madvise(const_cast<char*>(bytes.data()), bytes.size(), MADV_SEQUENTIAL);
}

namespace {

// The page size, a power of two.
uintptr_t pageSize() {
  static const auto size = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

void adviseReadAhead(std::string_view part) {
  if (part.empty()) return;
  const auto begin = reinterpret_cast<uintptr_t>(part.data()) & ~(pageSize() - 1);
  const auto end = reinterpret_cast<uintptr_t>(part.data()) + part.size();
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_WILLNEED);
}

void releasePages(std::string_view part) {
  const uintptr_t mask = pageSize() - 1;
  const auto begin = (reinterpret_cast<uintptr_t>(part.data()) + mask) & ~mask;
  const auto end = (reinterpret_cast<uintptr_t>(part.data()) + part.size()) & ~mask;
  // A shared mapping of a file that no one writes in place: dropping the
  // pages loses nothing, a later touch maps them from the page cache again.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace store
