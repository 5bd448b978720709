// The normalised catalog record (Projection), its update form
// (ProjectionUpdate) and their one JSON form: compact, members in field
// order, empty optional texts left out. Snapshot blobs are exactly this text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "money/money.h"

namespace catalog {

struct Projection {
  std::string ID;
  std::string SKU;
  std::string Title;
  money::Cents PriceIncVat;
  std::string Currency;
  std::string TaxClass;
  bool InventoryTracked = false;
  bool DropShip = false;
  std::string Category;
  std::string Brand;
  std::string Image;
  int64_t UpdatedAt = 0;

  // The JSON text of this record (never fails; kept as a Result for callers
  // that treat encoding as fallible).
  base::Result<std::string> Encode() const;
  friend bool operator==(const Projection&, const Projection&) = default;
};

struct ProjectionUpdate : Projection {
  bool Deleted = false;

  base::Result<std::string> Encode() const;
  friend bool operator==(const ProjectionUpdate&, const ProjectionUpdate&) = default;
};

// Appends the compact JSON text of p to out.
void AppendJSON(std::string& out, const Projection& p);
void AppendJSON(std::string& out, const ProjectionUpdate& u);

// Reads one JSON object into a fresh zero projection: exact key, else a key
// that differs only in letter case; last duplicate wins; null leaves the
// field; strict kinds; integers within 64 bits without fraction or exponent.
base::Result<Projection> DecodeProjection(std::string_view json);

// Reads an update batch: a JSON array of update objects (null elements give
// zero updates), or null for an empty batch. The error is the JSON reader's,
// or names the update whose SKU holds a zero byte (no snapshot can store
// one).
base::Result<std::vector<ProjectionUpdate>> DecodeUpdates(std::string_view raw);

// The two readers behind DecodeProjection. The snapshot reader calls them
// itself (it reads into a record it owns), and so do tests, the fuzz target
// and the benchmarks. DecodeProjectionFast reads only the exact form
// AppendJSON writes (members in writing order, compact, our escapes) and
// returns false on anything else, leaving out unspecified; whatever it
// accepts, it reads exactly as DecodeProjectionGeneral does.
// DecodeProjection tries it first.
namespace internal {
bool DecodeProjectionFast(std::string_view json, Projection& out);
base::Result<Projection> DecodeProjectionGeneral(std::string_view json);
}  // namespace internal

}  // namespace catalog
