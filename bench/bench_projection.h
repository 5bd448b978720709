// The projection the store benchmarks keep under item i: every field set,
// "B%07d" SKUs, a JSON text of about 270 bytes. One definition, so that the
// benchmarks of the store and of libvessand measure the same data.
#pragma once

#include <fmt/format.h>

#include "catalog/projection.h"

namespace bench {

inline catalog::Projection MakeProjection(int i) {
  catalog::Projection p;
  p.SKU = fmt::format("B{:07d}", i);
  p.ID = "acme:" + p.SKU;
  p.Title = fmt::format("Mug {}", i);
  p.PriceIncVat = 1495 + i % 1000;
  p.Currency = "EUR";
  p.TaxClass = "standard";
  p.InventoryTracked = true;
  p.DropShip = i % 3 == 0;
  p.Category = "kitchen/mugs";
  p.Brand = "Acme Home";
  p.Image = fmt::format("cdn.example.com/{}.jpg", p.SKU);
  p.UpdatedAt = 1718000000123 + i;
  return p;
}

}  // namespace bench
