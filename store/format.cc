/*
 * Converts the header to and from its fixed-offset bytes and orders a zero-padded SKU field
 * against an unpadded key, both treating trailing zeros in a stored field as padding.
 */
#include "store/format.h"

#include <algorithm>

namespace store {

using internal::LoadLE;
using internal::StoreLE;

void EncodeHeader(const Header& h, char* out) {
  // Zeroing first supplies the tenant's padding, which DecodeHeader strips to recover the name's
  // length.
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
  // Tenant points into the input buffer, which must therefore outlive the returned Header.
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

int compareSKU(std::string_view padded, std::string_view other) {
  size_t end = padded.size();
  while (end > 0 && padded[end - 1] == '\0') --end;
  const size_t n = std::min(end, other.size());
  if (const int r = n ? std::memcmp(padded.data(), other.data(), n) : 0) return (r > 0) - (r < 0);
  // The shared bytes are equal, so length decides: a field holding "AB" sorts before "ABC", and
  // before "AB\0" too, since other keeps its zeros.
  if (end < other.size()) return -1;
  return end > other.size() ? 1 : 0;
}

}  // namespace store
