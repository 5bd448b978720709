// Arbitrary bytes as a snapshot file: validation must refuse what it cannot
// serve, and every lookup on what it accepts must stay inside the bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "store/format.h"
#include "store/reader.h"

namespace {

// The key of record i, read the way a lookup would compare it.
std::string recordKey(std::string_view data, uint64_t i) {
  const uint64_t recordStart = store::DecodeHeader(data.data()).recordStart;
  const char* rec = data.data() + recordStart + i * store::recordSize;
  std::string_view field = store::DecodeRecord(rec).SKU;
  while (!field.empty() && field.back() == '\0') field.remove_suffix(1);
  return std::string(field);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  // libFuzzer's buffer is exactly size bytes long, so reading past it is caught.
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  auto r = store::newSnapshotReader(data);
  if (!r) return 0;
  const store::SnapshotReader& reader = **r;
  const auto count = static_cast<uint64_t>(reader.Len());
  const std::string tooLong(33, 'z');
  for (std::string_view sku : {std::string_view(""), std::string_view("a"),
                               std::string_view("B0000001"), std::string_view(tooLong)}) {
    (void)reader.Get(sku);
  }
  if (count > 0) {
    for (uint64_t i : {uint64_t{0}, count / 2, count - 1}) {
      const std::string key = recordKey(data, i);
      (void)reader.Get(key);
      if (!key.empty()) (void)reader.Get(key + '\0');
    }
  }
  return 0;
}
