// The small projection the store's tests make, and its JSON text, apart from
// store/testutil.h: that one needs gtest, and the fuzz targets, which build
// without it, serve the same projections.
#pragma once

#include <string>
#include <utility>

#include "catalog/projection.h"

namespace store::testutil {

inline catalog::Projection MakeProjection(std::string sku, std::string title = "") {
  catalog::Projection p;
  p.ID = "id-" + sku;
  p.SKU = std::move(sku);
  p.Title = std::move(title);
  p.PriceIncVat = 1250;
  p.Currency = "EUR";
  p.TaxClass = "standard";
  p.InventoryTracked = true;
  p.UpdatedAt = 1700000000000;
  return p;
}

inline std::string JSONOf(const catalog::Projection& p) {
  std::string s;
  catalog::AppendJSON(s, p);
  return s;
}

}  // namespace store::testutil
