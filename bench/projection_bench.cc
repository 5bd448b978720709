// Projection JSON: writing one record, reading it back (what every snapshot
// lookup pays), the same read as a bare simdjson On-Demand pass for
// reference, and reading a 100-element update batch.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <string>
#include <string_view>

#include "base/json_ondemand.h"
#include "catalog/projection.h"

namespace {

using catalog::Projection;
using catalog::ProjectionUpdate;

// Shared input of every benchmark here, so their times can be compared; changing a value also
// changes the byte counts behind the reported throughput.
Projection typical() {
  Projection p;
  p.ID = "acme-outdoor:SKU-0004711-BL";
  p.SKU = "SKU-0004711-BL";
  p.Title = "Stoneware coffee mug, 350 ml, matte blue glaze";
  p.PriceIncVat = 1495;
  p.Currency = "EUR";
  p.TaxClass = "standard";
  p.InventoryTracked = true;
  p.DropShip = false;
  p.Category = "kitchen/drinkware/mugs";
  p.Brand = "Acme Home";
  p.Image = "https://cdn.example.com/i/SKU-0004711-BL.jpg";
  p.UpdatedAt = 1718000000123;
  return p;
}

// Goes through AppendJSON, so the decoders below read exactly the form the writer produces.
std::string typicalText() {
  std::string out;
  catalog::AppendJSON(out, typical());
  return out;
}

void BM_Encode(benchmark::State& state) {
  Projection p = typical();
  std::string out;
  for (auto _ : state) {
    // AppendJSON adds to the end of out, so without this the text would grow with each pass.
    // Clearing keeps the buffer, so later passes time the encoding and not its growth.
    out.clear();
    catalog::AppendJSON(out, p);
    benchmark::DoNotOptimize(out.data());
  }
  // out still holds the last pass's text, and each pass writes the same record, so its size stands
  // for one iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_Encode);

void BM_DecodeProjection(benchmark::State& state) {
  std::string text = typicalText();
  for (auto _ : state) {
    auto p = catalog::DecodeProjection(text);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_DecodeProjection);

// The general reader alone: what a blob in any other form than ours costs.
void BM_DecodeProjectionGeneral(benchmark::State& state) {
  // The same text as in BM_DecodeProjection, so the two rows differ only in the reader called.
  std::string text = typicalText();
  for (auto _ : state) {
    auto p = catalog::internal::DecodeProjectionGeneral(text);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeProjectionGeneral);

// Reference: simdjson On-Demand over an already padded copy, keys matched
// exactly, the same fields copied into a Projection. No key folding, no
// validation of skipped values, no copy into padding.
bool onDemand(simdjson::ondemand::parser& parser, simdjson::padded_string_view text,
              Projection& p) {
  simdjson::ondemand::document doc;
  if (parser.iterate(text).get(doc)) return false;
  simdjson::ondemand::object obj;
  if (doc.get_object().get(obj)) return false;
  // One forward pass in document order. A key that matches no branch falls through, and the loop
  // steps over its value.
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    simdjson::ondemand::value v = field.value();
    std::string_view s;
    int64_t n = 0;
    bool b = false;
    if (key == "id") {
      if (v.get_string().get(s)) return false;
      // s points into the parser's own string buffer, which the next iterate() reuses, so the text
      // has to be copied out here and in the other string branches.
      p.ID = s;
    } else if (key == "sku") {
      if (v.get_string().get(s)) return false;
      p.SKU = s;
    } else if (key == "title") {
      if (v.get_string().get(s)) return false;
      p.Title = s;
    } else if (key == "price_inc_vat") {
      if (v.get_int64().get(n)) return false;
      p.PriceIncVat = n;
    } else if (key == "currency") {
      if (v.get_string().get(s)) return false;
      p.Currency = s;
    } else if (key == "tax_class") {
      if (v.get_string().get(s)) return false;
      p.TaxClass = s;
    } else if (key == "inventory_tracked") {
      if (v.get_bool().get(b)) return false;
      p.InventoryTracked = b;
    } else if (key == "drop_ship") {
      if (v.get_bool().get(b)) return false;
      p.DropShip = b;
    } else if (key == "category") {
      if (v.get_string().get(s)) return false;
      p.Category = s;
    } else if (key == "brand") {
      if (v.get_string().get(s)) return false;
      p.Brand = s;
    } else if (key == "image") {
      if (v.get_string().get(s)) return false;
      p.Image = s;
    } else if (key == "updated_at") {
      if (v.get_int64().get(n)) return false;
      p.UpdatedAt = n;
    }
  }
  // A key that never appeared is no error: its field keeps the value p came in with. After a false
  // return p may be partly filled.
  return true;
}

void BM_SimdjsonOnDemandReference(benchmark::State& state) {
  // Padded once, outside the timed loop. text is only a view, so padded must outlive it.
  base::json::PaddedText padded(typicalText());
  simdjson::padded_string_view text = base::json::PaddedView(padded);
  // One parser for all passes, so its buffers are reused; the check below already makes it
  // allocate them before timing starts.
  simdjson::ondemand::parser parser;
  {
    // Untimed proof that the reference does the whole job: a field set in typical() but not
    // handled in onDemand would fail the comparison instead of giving a flattering time.
    // SkipWithError does not leave the function, hence the return.
    Projection check;
    if (!onDemand(parser, text, check) || !(check == typical())) {
      state.SkipWithError("reference pass does not read the record");
      return;
    }
  }
  for (auto _ : state) {
    // A fresh record each pass, so the cost of filling empty strings is counted.
    Projection p;
    bool ok = onDemand(parser, text, p);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SimdjsonOnDemandReference);

void BM_DecodeUpdates100(benchmark::State& state) {
  std::string batch = "[";
  for (int i = 0; i < 100; i++) {
    ProjectionUpdate u;
    // Assigns only the Projection part of the update; Deleted is set separately below.
    static_cast<Projection&>(u) = typical();
    // Makes the SKUs distinct, from SKU-0004711-BL-0 to SKU-0004711-BL-99, while the ID stays the
    // same in all of them.
    u.SKU += '-';
    u.SKU += std::to_string(i);
    // Ten of the hundred are deletions: i = 0, 10, up to 90.
    u.Deleted = i % 10 == 0;
    if (i > 0) batch += ',';
    catalog::AppendJSON(batch, u);
  }
  batch += ']';
  for (auto _ : state) {
    auto got = catalog::DecodeUpdates(batch);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch.size()));
  // The 100 must match the bound of the loop that builds the batch, or the items per second come
  // out wrong.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 100));
}
BENCHMARK(BM_DecodeUpdates100);

}  // namespace

BENCHMARK_MAIN();
