// Opening and mapping snapshot files: the one place of the store that talks
// to the operating system's mapping calls.
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "catalog/snapshot.h"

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

}  // namespace catalog
