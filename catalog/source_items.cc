/*
 * Fills the tenant-to-items map in one of two ways. An items file is decoded whole, checked for
 * shape and then split into items that point into the decoded document. Without a file, items are
 * made row by row from a seeded generator: the random draws come first, then a builder writes the
 * fields the schema names. The draws are kept apart from the building so that a run of items can
 * be skipped without making them.
 */
#include "catalog/source_items.h"

#include <fmt/format.h>

#include <unordered_set>

#include "base/quote.h"

namespace catalog {
namespace {

// The expected shape hangs on the exact text of what: "items file" asks for an object, other text
// for an array.
base::Error shapeError(std::string_view what, const SourceValue& v) {
  return base::Errorf("{} must be {}, not {}", what,
                      what == "items file" ? "an object" : "an array", v.KindName());
}

}  // namespace

base::Result<Sources> DecodeItems(SourceBytes bytes, const std::vector<std::string>& tenants) {
  auto doc = DecodeSourceDocument(std::move(bytes));
  if (!doc) return base::Fail(base::Wrapf(doc.error(), "parse items"));
  Sources out;
  SourceValue root = doc->Root();
  if (root.Kind() == ValueKind::Null) return out;
  if (root.Kind() != ValueKind::Object) {
    return base::Fail(base::Wrapf(shapeError("items file", root), "parse items"));
  }
  // The set holds views into tenants, which outlives it, so names are looked up without copying. A
  // tenant listed twice counts once.
  std::unordered_set<std::string_view> listed(tenants.begin(), tenants.end());
  // Members come once each (a repeated name keeps its last value); every
  // member is checked, listed or not, so that a malformed file fails whole.
  for (size_t m = 0; m < root.Size(); ++m) {
    std::string_view name = root.KeyAt(m);
    SourceValue list = root.ValueAt(m);
    // A null list leaves the tenant without an entry, whereas [] gives it an empty one.
    if (list.Kind() == ValueKind::Null) continue;
    if (list.Kind() != ValueKind::Array) {
      return base::Fail(base::Wrapf(
          base::Errorf("items of {} must be an array, not {}", base::Quote(name), list.KindName()),
          "parse items"));
    }
    for (size_t i = 0; i < list.Size(); ++i) {
      ValueKind k = list.Elem(i).Kind();
      if (k != ValueKind::Object && k != ValueKind::Null) {
        return base::Fail(
            base::Wrapf(base::Errorf("item {} of {} must be an object or null, not {}", i,
                                     base::Quote(name), KindName(k)),
                        "parse items"));
      }
    }
    if (!listed.contains(name)) continue;
    std::vector<SourceItem> items;
    items.reserve(list.Size());
    // Item turns a null element into an absent item, so positions are kept: [null,{}] gives two
    // items, the first absent.
    for (size_t i = 0; i < list.Size(); ++i) items.push_back(doc->Item(list.Elem(i)));
    out.insert_or_assign(std::string(name), std::move(items));
  }
  return out;
}

base::Result<Sources> loadOrSynthesize(const std::string& path,
                                       const std::vector<std::string>& tenants, int64_t n,
                                       int64_t seed, const Registry& registry) {
  if (!path.empty()) {
    auto bytes = SourceBytes::ReadFile(path, maxItemsFileBytes);
    if (!bytes) return base::Fail(bytes.error());
    return DecodeItems(std::move(*bytes), tenants);
  }
  Rng rng(seed);
  Sources out;
  out.reserve(tenants.size());
  SourceItemBuilder builder;
  for (const std::string& t : tenants) {
    Schema s = registry.SchemaFor(t);
    std::vector<SourceItem> items;
    // The guard matters: a negative n cast to size_t would ask for an enormous reservation.
    if (n > 0) items.reserve(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) items.push_back(synthItemFor(s, rng, i, builder));
    // A tenant listed twice is synthesised twice, and its second list replaces the first. Both
    // lists move the generator, so later tenants depend on the repeat.
    out.insert_or_assign(t, std::move(items));
  }
  return out;
}

namespace {

// The random part of one synthetic item. Every draw is made here, in row
// order, so that synthesising an item and skipping it move the generator
// alike. A row whose key the schema leaves empty is skipped with its draw,
// so the number of draws depends on the schema.
struct SynthDraws {
  int64_t price = 0;
  bool tracked = false;
  bool dropShip = false;
  uint64_t category = 0;
};

// The order of these draws is part of the output: swapping two of them changes the items a given
// seed yields. Prices run from 0 + 99 = 99 to 8999 + 99 = 9098, and drop-ship is true for one draw
// in eight.
SynthDraws drawFor(const Schema& s, Rng& rng) {
  SynthDraws d;
  if (!s.PriceField.empty()) d.price = static_cast<int64_t>(rng.Uniform(9000)) + 99;
  if (!s.InventoryTrackedF.empty()) d.tracked = rng.Uniform(2) == 0;
  if (!s.DropShipF.empty()) d.dropShip = rng.Uniform(8) == 0;
  if (!s.CategoryField.empty()) d.category = rng.Uniform(50);
  return d;
}

}  // namespace

SourceItem synthItemFor(const Schema& s, Rng& rng, int64_t i, SourceItemBuilder& b) {
  const SynthDraws d = drawFor(s, rng);
  // Seven is a minimum width: item 3 gets B0000003, item 12345678 gets B12345678.
  if (!s.SKUField.empty()) b.Text(s.SKUField, fmt::format("B{:07d}", i));
  if (!s.TitleField.empty()) b.Text(s.TitleField, fmt::format("Item {:07d}", i));
  if (!s.PriceField.empty()) b.Int64(s.PriceField, d.price);
  if (!s.CurrencyField.empty()) b.Text(s.CurrencyField, "SEK");
  if (!s.TaxClassField.empty()) b.Text(s.TaxClassField, "standard");
  if (!s.InventoryTrackedF.empty()) b.Bool(s.InventoryTrackedF, d.tracked);
  if (!s.DropShipF.empty()) b.Bool(s.DropShipF, d.dropShip);
  if (!s.CategoryField.empty()) b.Text(s.CategoryField, fmt::format("c-{}", d.category));
  if (!s.BrandField.empty()) b.Text(s.BrandField, "Acme");
  if (!s.UpdatedAtField.empty()) b.Int64(s.UpdatedAtField, 1700000000000 + i);
  return b.Build();
}

// The draws do not depend on the row number, so skipping 100 items leaves rng where item 100
// starts.
void skipSynthItems(const Schema& s, Rng& rng, int64_t count) {
  for (int64_t i = 0; i < count; ++i) (void)drawFor(s, rng);
}

SourceItem synthItemFor(const Schema& s, Rng& rng, int64_t i) {
  SourceItemBuilder b;
  return synthItemFor(s, rng, i, b);
}

}  // namespace catalog
