// Arbitrary bytes as a delivery body, down the road an event takes before it
// reaches a tenant: envelope decoding, routing, batch decoding. Nothing may
// crash, and:
//  - the envelope reader accepts only valid JSON, and our grammar check
//    accepts everything simdjson's strict DOM parser does;
//  - every text read comes out as valid UTF-8 (lone surrogate escapes become
//    U+FFFD), and the payload is the exact text of one JSON value;
//  - the routed tenant is never blank nor padded, and a fallback is "default";
//  - a batch that decodes survives writing and decoding again.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_padded.h"
#include "base/json_text.h"
#include "base/unicode.h"
#include "catalog/projection.h"
#include "event/event.h"
#include "tenants/event_handler.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkText(const catalog::Projection& p) {
  for (const std::string* s :
       {&p.ID, &p.SKU, &p.Title, &p.Currency, &p.TaxClass, &p.Category, &p.Brand, &p.Image}) {
    check(base::json::ValidUTF8(*s));
  }
}

void batch(std::string_view payload) {
  auto got = catalog::DecodeUpdates(payload);
  if (!got) return;
  std::string again = "[";
  for (const catalog::ProjectionUpdate& u : *got) {
    checkText(u);
    if (again.size() > 1) again += ',';
    catalog::AppendJSON(again, u);
  }
  again += ']';
  auto reread = catalog::DecodeUpdates(again);
  check(reread.has_value());
  check(*reread == *got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  bool valid = !base::json::Validate(in);
  {
    static simdjson::dom::parser strict;
    base::json::PaddedText padded(in);
    simdjson::dom::element root;
    if (!strict.parse(padded.Data(), padded.Size(), false).get(root)) check(valid);
  }

  auto ev = event::Decode(in);
  if (!ev) return 0;
  check(valid);
  for (const std::string* s : {&ev->ID, &ev->Type, &ev->Source, &ev->Subject}) {
    check(base::json::ValidUTF8(*s));
  }
  for (const auto& [k, v] : ev->Meta) check(base::json::ValidUTF8(k) && base::json::ValidUTF8(v));

  vessand::routedEvent route = vessand::routeTenant(*ev);
  check(!route.tenant.empty());
  check(base::TrimSpace(route.tenant) == route.tenant);
  check(!route.fallback || route.tenant == "default");

  if (!ev->Payload.empty()) check(!base::json::Validate(ev->Payload));
  batch(ev->Payload);
  return 0;
}
