// Arbitrary bytes as an items file: the reader must end in an error or in
// items, and every item it yields must build or be refused under the default
// schema, never crash. The same bytes also go to the schemas-file reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "catalog/builder.h"
#include "catalog/schema.h"
#include "catalog/source_items.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  auto sources = catalog::DecodeItems(catalog::SourceBytes::Copy(in), {"default", "a"});
  if (sources) {
    static const catalog::Schema schema = catalog::DefaultSchema();
    catalog::Schema scaled = schema;
    scaled.PriceScale = 1000;
    for (const auto& [tenant, items] : *sources) {
      for (const catalog::SourceItem& item : items) {
        auto p = catalog::Apply(schema, item, [] { return int64_t{0}; });
        if (p && p->SKU.empty()) __builtin_trap();  // a built projection always has a SKU
        (void)catalog::Apply(scaled, item, [] { return int64_t{0}; });
        if (!item.Absent()) (void)item.AsValue().JSON();
      }
    }
  }

  auto file = catalog::DecodeSchemasFile(in);
  if (file) {
    std::string json;
    for (const auto& [name, s] : *file) catalog::AppendJSON(json, s);
  }
  return 0;
}
