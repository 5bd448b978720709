/*
 * Finds the highest frame number on disk by starting from the base's trailer and raising it while
 * walking the delta's frames. Failures are not reported: an unreadable part adds nothing, so 0 can
 * also mean that nothing could be read.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "store/delta.h"
#include "store/format.h"

namespace store {
namespace {

// Reads exactly n bytes at offset of path's file, or fails.
bool readAt(int fd, char* out, size_t n, uint64_t offset) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // Zero is end of file: a file that stops before n bytes fails, so a base that ends at its
    // records yields 0.
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

uint64_t baseTrailerSeq(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  uint64_t seq = 0;
  char header[headerSize];
  if (readAt(fd, header, headerSize, 0)) {
    const Header h = DecodeHeader(header);
    const uint64_t recordEnd = h.recordStart + h.count * recordSize;
    char trailer[baseTrailerSize];
    // The count test must precede the read: it proves that recordEnd did not wrap around.
    if (h.magic == snapshotMagic && h.count <= (UINT64_MAX - h.recordStart) / recordSize &&
        readAt(fd, trailer, baseTrailerSize, recordEnd)) {
      seq = DecodeBaseTrailer(std::string_view(trailer, baseTrailerSize), 0);
    }
  }
  ::close(fd);
  return seq;
}

}  // namespace

uint64_t ReadPublishedSeq(const std::string& basePath) {
  uint64_t seq = baseTrailerSeq(basePath);
  base::Result<std::string> bytes = ReadWholeFile(DeltaPathFor(basePath), nullptr);
  if (!bytes) return seq;
  // Frame numbers only: the tenant named in the images is not checked.
  uint64_t at = 0;
  while (bytes->size() - at >= frameHeaderSize) {
    const FrameHeader h = DecodeFrameHeader(bytes->data() + at);
    // Subtracting, not adding imageBytes to at, keeps a huge length from wrapping; the loop
    // condition keeps the difference from going below zero.
    if (h.magic != deltaFrameMagic || h.imageBytes > bytes->size() - at - frameHeaderSize) break;
    const std::string_view image(bytes->data() + at + frameHeaderSize, h.imageBytes);
    if (FrameCRC(h.seq, image) != h.crc) break;
    // With 7 in the trailer, frames 5 and 6 leave 7, and frames 6 to 9 give 9.
    seq = std::max(seq, h.seq);
    at += frameHeaderSize + h.imageBytes;
  }
  return seq;
}

}  // namespace store
