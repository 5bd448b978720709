// Fuzzes the projection and update-batch readers: no input may crash them or
// make them read past their input, the fast reader must agree with the
// general one whenever it accepts, and what they read must survive writing
// and reading again. The second half builds a projection from the raw bytes
// to push arbitrary (also non-UTF-8) text through the writer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/json_text.h"
#include "catalog/projection.h"

namespace {

using catalog::Projection;
using catalog::ProjectionUpdate;

void check(bool ok) {
  if (!ok) std::abort();
}

std::string encode(const Projection& p) {
  std::string out;
  catalog::AppendJSON(out, p);
  return out;
}

bool allValidUTF8(const Projection& p) {
  for (const std::string* s :
       {&p.ID, &p.SKU, &p.Title, &p.Currency, &p.TaxClass, &p.Category, &p.Brand, &p.Image}) {
    if (!base::json::ValidUTF8(*s)) return false;
  }
  return true;
}

// Writes p, reads it back on both paths and checks the round trip; returns
// what was read.
Projection roundTrip(const Projection& p) {
  std::string text = encode(p);
  Projection fast;
  check(catalog::internal::DecodeProjectionFast(text, fast));
  auto general = catalog::internal::DecodeProjectionGeneral(text);
  check(general.has_value());
  check(fast == *general);
  if (allValidUTF8(p)) check(fast == p);
  return fast;
}

void readers(std::string_view in) {
  auto general = catalog::internal::DecodeProjectionGeneral(in);
  Projection fast;
  if (catalog::internal::DecodeProjectionFast(in, fast)) {
    check(general.has_value());
    check(fast == *general);
  }
  auto got = catalog::DecodeProjection(in);
  check(got.has_value() == general.has_value());
  if (got) {
    check(*got == *general);
    check(roundTrip(*got) == *got);
  }

  auto batch = catalog::DecodeUpdates(in);
  if (batch) {
    std::string again = "[";
    for (const ProjectionUpdate& u : *batch) {
      if (again.size() > 1) again += ',';
      catalog::AppendJSON(again, u);
    }
    again += ']';
    auto reread = catalog::DecodeUpdates(again);
    check(reread.has_value());
    check(*reread == *batch);
  }
}

// Splits the input at NUL bytes into the texts of a projection; the first
// sixteen bytes give the numbers and flags.
void writer(std::string_view in) {
  Projection p;
  if (in.size() >= 17) {
    int64_t a, b;
    std::memcpy(&a, in.data(), 8);
    std::memcpy(&b, in.data() + 8, 8);
    p.PriceIncVat = a;
    p.UpdatedAt = b;
    p.InventoryTracked = in[16] & 1;
    p.DropShip = in[16] & 2;
    in.remove_prefix(17);
  }
  std::string* texts[] = {&p.Title,    &p.SKU,      &p.ID,    &p.Currency,
                          &p.TaxClass, &p.Category, &p.Brand, &p.Image};
  for (std::string* t : texts) {
    size_t nul = in.find('\0');
    *t = std::string(in.substr(0, nul));
    if (nul == std::string_view::npos) break;
    in.remove_prefix(nul + 1);
  }
  Projection once = roundTrip(p);
  check(roundTrip(once) == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // libFuzzer hands over exactly size bytes, so ASan sees any read past the
  // end, as a blob at the end of a snapshot mapping would.
  std::string_view in(reinterpret_cast<const char*>(data), size);
  readers(in);
  writer(in);
  return 0;
}
