/*
 * Checks tenant schemas, keeps them in a map beside one fallback schema, and answers lookups with
 * copies. Schemas loaded from a file go through Register one by one, so they meet the same checks
 * as those registered directly. Writers take the lock exclusively and lookups share it.
 */
#include "catalog/registry.h"

#include <cerrno>
#include <mutex>

#include "base/quote.h"
#include "catalog/source_value.h"

namespace catalog {

Registry::Registry() : def(DefaultSchema()) {}

// The checks and the filling in of defaults work on the local copy before the lock is taken, so a
// refusal leaves the table as it was.
base::Error Registry::Register(Schema s) {
  if (s.SKUField.empty() || s.PriceField.empty()) {
    return base::Errorf("catalog: schema for {} must declare sku_field and price_field",
                        base::Quote(s.Tenant));
  }
  if (s.PriceScale < 0) {
    return base::Errorf("catalog: schema {} has negative price_scale ({})", base::Quote(s.Tenant),
                        s.PriceScale);
  }
  if (s.UpdatedAtSource == UseSourceField && s.UpdatedAtField.empty()) {
    return base::Errorf(
        "catalog: schema {} has updated_at_source=UseSourceField but no updated_at_field (would "
        "silently stamp-now)",
        base::Quote(s.Tenant));
  }
  // Only an absent list gets the defaults; a present but empty one is kept.
  if (!s.TrueValues) s.TrueValues = DefaultTrueValues();
  if (s.Tenant.empty()) {
    s.Tenant = "default";
    // Both writes happen under one lock, so no reader sees the new fallback beside the old
    // "default" entry. s is copied first because the second write moves from it.
    std::unique_lock lock(mu);
    def = s;
    schemas.insert_or_assign("default", std::move(s));
    return {};
  }
  std::unique_lock lock(mu);
  // The key needs its own copy, as s itself is moved into the map by the same call.
  std::string tenant = s.Tenant;
  schemas.insert_or_assign(std::move(tenant), std::move(s));
  return {};
}

Schema Registry::SchemaFor(std::string_view tenant) const {
  std::shared_lock lock(mu);
  if (tenant.empty()) return def;
  auto it = schemas.find(std::string(tenant));
  return it == schemas.end() ? def : it->second;
}

base::Error Registry::LoadFile(const std::string& path) {
  if (path.empty()) return {};
  auto bytes = SourceBytes::ReadFile(path, maxSchemasFileBytes);
  if (!bytes) {
    if (base::IsErrno(bytes.error(), ENOENT)) return {};
    return base::Wrapf(bytes.error(), "catalog: read schema file {}", base::Quote(path));
  }
  // The whole file is decoded before the first Register, so a syntax error at its end still
  // registers nothing.
  auto file = DecodeSchemasFile(bytes->View());
  if (!file) {
    return base::Wrapf(file.error(), "catalog: parse schema file {}", base::Quote(path));
  }
  // The map is in ascending byte order of the member names.
  for (auto& [name, schema] : *file) {
    // A member named "" leaves Tenant empty, and Register then makes that schema the fallback.
    if (schema.Tenant.empty()) schema.Tenant = name;
    if (base::Error err = Register(std::move(schema))) {
      return base::Wrapf(err, "catalog: schema {} in {}", base::Quote(name), base::Quote(path));
    }
  }
  return {};
}

}  // namespace catalog
