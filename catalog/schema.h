// A tenant's Schema: under which source-item key each projection field is
// found, how prices are scaled, where the update time comes from and which
// texts count as true. Also the built-in default schema and the readers of a
// schema object and of a schemas file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace catalog {

// Where a projection's update time comes from. Any value other than the two
// named ones is accepted and reads the source item like UseSourceField.
using UpdatedAtSource = int64_t;
inline constexpr UpdatedAtSource StampAtPublish = 0;  // stamp the build time
inline constexpr UpdatedAtSource UseSourceField = 1;  // read UpdatedAtField

// A plain value: copied freely. An empty key means "not taken from the source".
struct Schema {
  std::string Tenant;             // "tenant"
  std::string SKUField;           // "sku_field" (required)
  std::string TitleField;         // "title_field"
  std::string PriceField;         // "price_field" (required)
  std::string CurrencyField;      // "currency_field"
  std::string TaxClassField;      // "tax_class_field"
  std::string InventoryTrackedF;  // "inventory_tracked_field"
  std::string DropShipF;          // "drop_ship_field"
  std::string CategoryField;      // "category_field"
  std::string BrandField;         // "brand_field"
  std::string ImageField;         // "image_field"
  std::string FixedCurrency;      // "fixed_currency": used when the source gives none
  std::string DefaultTaxClass;    // "default_tax_class": used when the source gives none
  int64_t PriceScale = 0;         // "price_scale": 0 and 1 = minor units, N >= 2 = major units
  std::string IDPrefix;           // "id_prefix"
  catalog::UpdatedAtSource UpdatedAtSource = StampAtPublish;  // "updated_at_source"
  std::string UpdatedAtField;                                 // "updated_at_field"
  // "true_values": absent means the default list; present and empty means
  // that no text counts as true.
  std::optional<std::vector<std::string>> TrueValues;

  friend bool operator==(const Schema&, const Schema&) = default;
};

// The built-in schema whose keys are the projection's own JSON keys.
Schema DefaultSchema();

// A fresh list "true", "yes", "1", "on" on every call.
std::vector<std::string> DefaultTrueValues();

// Reads one schema object: exact key, else a key that differs only in letter
// case; unknown keys ignored; last duplicate wins; null leaves the zero
// value; texts are strings, "price_scale" and "updated_at_source" plain
// integers, "true_values" an array of strings or null (absent). Nothing is
// inherited from DefaultSchema(). The error is the JSON reader's.
base::Result<Schema> DecodeSchema(std::string_view json);

// Reads a schemas file: an object from tenant name to schema object, or null
// (no schemas). Names come back in ascending byte order; of repeated names
// the last wins. The error is the JSON reader's.
base::Result<std::map<std::string, Schema>> DecodeSchemasFile(std::string_view json);

// Appends the compact JSON form of s: members in field order, "sku_field",
// "price_field", "price_scale" and "updated_at_source" always, other texts
// when not empty, "true_values" when present and not empty.
void AppendJSON(std::string& out, const Schema& s);

}  // namespace catalog
