// Document bytes: copied from memory or read from a file, padded for the
// reader.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "base/json_padded.h"
#include "catalog/source_value.h"

namespace catalog {

SourceBytes::SourceBytes() = default;
SourceBytes::~SourceBytes() = default;
SourceBytes::SourceBytes(SourceBytes&&) noexcept = default;
SourceBytes& SourceBytes::operator=(SourceBytes&&) noexcept = default;

SourceBytes SourceBytes::Copy(std::string_view text) {
  SourceBytes b;
  b.buf_ = std::make_shared<base::json::PaddedText>(text);
  return b;
}

base::Result<SourceBytes> SourceBytes::ReadFile(const std::string& path, size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::Sys("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto tooLarge = [&] {
    return base::Fail(base::Errorf("read {}: file larger than {} bytes", path, maxBytes));
  };
  struct stat st;
  size_t capacity = std::min<size_t>(4096, maxBytes + 1);
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<uint64_t>(st.st_size) > maxBytes) return tooLarge();
    capacity = static_cast<size_t>(st.st_size) + 1;  // +1 sees the end at once
  }
  try {
    auto buf = std::make_shared<base::json::PaddedText>();
    buf->Reserve(capacity);
    size_t n = 0;
    for (;;) {
      if (n == buf->Capacity()) {
        // A device or pipe has no size to check up front: stop reading once
        // it has given more than the file may hold.
        if (n > maxBytes) return tooLarge();
        buf->Resize(n);
        buf->Reserve(n > maxBytes / 2 ? maxBytes + 1 : n * 2);
      }
      ssize_t r = ::read(fd, buf->Data() + n, buf->Capacity() - n);
      if (r < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::Error::Sys("read", path, errno));
      }
      if (r == 0) break;
      n += static_cast<size_t>(r);
    }
    buf->Resize(n);
    SourceBytes b;
    b.buf_ = std::move(buf);
    return b;
  } catch (const std::bad_alloc&) {
    return base::Fail(base::Error::Sys("read", path, ENOMEM));
  }
}

std::string_view SourceBytes::View() const {
  if (!buf_) return {};
  return buf_->View();
}

}  // namespace catalog
