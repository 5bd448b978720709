// The table of tenant schemas with its default schema. Filled at start-up
// (Register, LoadFile) and read afterwards (SchemaFor).
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "catalog/schema.h"

namespace catalog {

// The largest schemas file LoadFile reads. A schema is a few hundred bytes,
// so this is room for a hundred thousand tenants and more; a bigger file, or
// a device that never ends (/dev/zero), is refused instead of read until
// memory runs out.
inline constexpr size_t maxSchemasFileBytes = size_t{64} << 20;

// Any thread may call any operation. Schemas are stored and handed out as
// copies. Not copyable or movable (it holds its lock); create one in place
// with `Registry r;` or `auto r = NewRegistry();`.
class Registry {
 public:
  Registry();  // an empty table and DefaultSchema() as the default
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Validates and normalises s, then stores it under s.Tenant. A schema with
  // an empty Tenant becomes the default schema (and the entry "default").
  // A refused schema changes nothing.
  base::Error Register(Schema s);

  // The tenant's schema, or the default schema (for the empty name always
  // the default one). Takes the read lock while it copies.
  Schema SchemaFor(std::string_view tenant) const;

  // Registers every schema of the schemas file at path, in ascending byte
  // order of the member names; a member's name fills an empty Tenant. An
  // empty path or a missing file registers nothing and succeeds. Stops at
  // the first refused schema; those registered before it stay.
  base::Error LoadFile(const std::string& path);

 private:
  mutable std::shared_mutex mu;
  std::map<std::string, Schema> schemas;  // guarded by mu
  Schema def;                             // guarded by mu
};

inline Registry NewRegistry() { return Registry(); }

}  // namespace catalog
