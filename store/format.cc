/*
 * Turns the snapshot header, base trailer and delta frame header into fixed byte offsets and back,
 * and supplies the frame checksum and the SKU order. The functions keep no state and check no
 * buffer sizes, except that the trailer's decoder bounds its own read. Decoded magic and version
 * values are handed back unjudged, save the trailer's magic.
 */
#include "store/format.h"

#include <zlib.h>

#include <algorithm>

namespace store {

using internal::LoadLE;
using internal::StoreLE;

void EncodeHeader(const Header& h, char* out) {
  // Clears the tenant field's tail too, since the copy below writes only the name's own bytes.
  std::memset(out, 0, headerSize);
  StoreLE<uint64_t>(out + 0, h.magic);
  StoreLE<uint32_t>(out + 8, h.version);
  StoreLE<uint32_t>(out + 12, h.reserved);
  StoreLE<uint64_t>(out + 16, h.count);
  StoreLE<uint64_t>(out + 24, h.blobStart);
  StoreLE<uint64_t>(out + 32, h.recordStart);
  const size_t n = std::min(h.Tenant.size(), maxTenantLen);
  if (n > 0) std::memcpy(out + 40, h.Tenant.data(), n);
}

Header DecodeHeader(const char* in) {
  size_t tenantEnd = maxTenantLen;
  while (tenantEnd > 0 && in[40 + tenantEnd - 1] == '\0') --tenantEnd;
  // Tenant points into in, so the header must not outlive that buffer.
  return Header{
      .magic = LoadLE<uint64_t>(in + 0),
      .version = LoadLE<uint32_t>(in + 8),
      .reserved = LoadLE<uint32_t>(in + 12),
      .count = LoadLE<uint64_t>(in + 16),
      .blobStart = LoadLE<uint64_t>(in + 24),
      .recordStart = LoadLE<uint64_t>(in + 32),
      .Tenant = std::string_view(in + 40, tenantEnd),
  };
}

void EncodeBaseTrailer(uint64_t deltaSeq, char* out) {
  StoreLE<uint64_t>(out + 0, baseTrailerMagic);
  StoreLE<uint64_t>(out + 8, deltaSeq);
}

uint64_t DecodeBaseTrailer(std::string_view file, uint64_t recordEnd) {
  // The first test keeps the subtraction from wrapping. With recordEnd 116 and a 126-byte file, 10
  // bytes remain, fewer than 16, so the answer is 0.
  if (recordEnd > file.size() || file.size() - recordEnd < baseTrailerSize) return 0;
  const char* t = file.data() + recordEnd;
  if (LoadLE<uint64_t>(t) != baseTrailerMagic) return 0;
  return LoadLE<uint64_t>(t + 8);
}

void EncodeFrameHeader(const FrameHeader& h, char* out) {
  StoreLE<uint64_t>(out + 0, h.magic);
  StoreLE<uint64_t>(out + 8, h.seq);
  StoreLE<uint64_t>(out + 16, h.imageBytes);
  StoreLE<uint32_t>(out + 24, h.crc);
  StoreLE<uint32_t>(out + 28, h.reserved);
}

FrameHeader DecodeFrameHeader(const char* in) {
  return FrameHeader{
      .magic = LoadLE<uint64_t>(in + 0),
      .seq = LoadLE<uint64_t>(in + 8),
      .imageBytes = LoadLE<uint64_t>(in + 16),
      .crc = LoadLE<uint32_t>(in + 24),
      .reserved = LoadLE<uint32_t>(in + 28),
  };
}

uint32_t FrameCRC(uint64_t seq, std::string_view image) {
  // The same 16 bytes EncodeFrameHeader puts at offsets 8 to 23, so seq and length are covered as
  // well.
  char fields[16];
  StoreLE<uint64_t>(fields, seq);
  StoreLE<uint64_t>(fields + 8, image.size());
  uLong crc = ::crc32(0L, reinterpret_cast<const Bytef*>(fields), sizeof fields);
  // zlib takes at most 4 GiB a call; an image is far smaller, but say so.
  while (!image.empty()) {
    const size_t n = std::min<size_t>(image.size(), uint32_t{1} << 30);
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(image.data()), static_cast<uInt>(n));
    image.remove_prefix(n);
  }
  return static_cast<uint32_t>(crc);
}

int compareSKU(std::string_view padded, std::string_view other) {
  size_t end = padded.size();
  while (end > 0 && padded[end - 1] == '\0') --end;
  const size_t n = std::min(end, other.size());
  // A zero n skips memcmp, as an empty view may hold a null pointer.
  if (const int r = n ? std::memcmp(padded.data(), other.data(), n) : 0) return (r > 0) - (r < 0);
  // The shared bytes are equal here, so the shorter key goes first: "a" against "ab" has end 1 and
  // size 2, giving -1.
  if (end < other.size()) return -1;
  return end > other.size() ? 1 : 0;
}

}  // namespace store
