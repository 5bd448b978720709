// Arbitrary bytes through libvessand's C API: opening refuses what the
// store's reader refuses, and on what it accepts every key the walk meets
// is found by a lookup with the same text, views stay inside the bytes,
// and the walk is in strictly increasing key order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "store/reader.h"
#include "vessand/vessand.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool inside(std::string_view bytes, const char* p, size_t n) {
  return p >= bytes.data() && n <= bytes.size() &&
         static_cast<size_t>(p - bytes.data()) <= bytes.size() - n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  vessand_snapshot* snap = nullptr;
  const int st = vessand_snapshot_open_memory(data, size, &snap);
  const bool readerAccepts = static_cast<bool>(store::newSnapshotReader(bytes));
  check((st == VESSAND_OK) == readerAccepts);
  if (st != VESSAND_OK) {
    check(snap == nullptr && st == VESSAND_ECORRUPT && *vessand_errmsg() != '\0');
    return 0;
  }
  uint64_t cur = 0;
  const char *sku, *json;
  size_t skuLen, jsonLen;
  std::string prev;
  bool first = true;
  while (vessand_snapshot_next(snap, &cur, &sku, &skuLen, &json, &jsonLen) == VESSAND_OK) {
    check(skuLen > 0 && skuLen <= 32 && inside(bytes, json, jsonLen));
    const std::string key(sku, skuLen);
    check(first || prev < key);
    first = false;
    prev = key;
    const char* got;
    size_t gotLen;
    check(vessand_snapshot_get(snap, sku, skuLen, &got, &gotLen) == VESSAND_OK);
    check(got == json && gotLen == jsonLen);
    char buf[64];
    size_t copied = 0;
    const int c = vessand_snapshot_copy(snap, sku, skuLen, buf, sizeof buf, &copied);
    check(copied == jsonLen && (c == VESSAND_OK) == (jsonLen <= sizeof buf));
    if (c == VESSAND_OK) check(std::memcmp(buf, json, jsonLen) == 0);
  }
  // Keys cut from the input itself, found or not, stay inside the bytes.
  for (size_t at = 0; at + 1 < size && at < 256; at += 7) {
    const size_t n = 1 + data[at] % 33;
    if (at + n > size) break;
    if (vessand_snapshot_get(snap, bytes.data() + at, n, &json, &jsonLen) == VESSAND_OK) {
      check(inside(bytes, json, jsonLen));
    }
  }
  vessand_snapshot_close(snap);
  return 0;
}
