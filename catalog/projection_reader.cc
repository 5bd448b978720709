// Reading by the general rules: any member order, letter case, escapes and
// white space; the grammar is checked first, simdjson does the reading.
#include <simdjson.h>

#include <string>
#include <vector>

#include "base/json_ondemand.h"
#include "base/json_text.h"
#include "base/keyfold.h"
#include "base/quote.h"
#include "catalog/projection.h"

namespace catalog {
namespace {

// General reading: the grammar is checked by our own rule, then simdjson
// On-Demand reads the members we know and skips the rest unlooked-at. It
// may not judge those: it refuses valid JSON (numbers beyond its range, lone
// surrogate escapes) that must pass where nobody reads it.

namespace od = simdjson::ondemand;

enum class Field {
  id,
  sku,
  title,
  price,
  currency,
  taxClass,
  inventoryTracked,
  dropShip,
  category,
  brand,
  image,
  updatedAt,
  deleted,
  none
};

constexpr base::KeyName<Field> fieldKeys[] = {
    {"id", Field::id},
    {"sku", Field::sku},
    {"title", Field::title},
    {"price_inc_vat", Field::price},
    {"currency", Field::currency},
    {"tax_class", Field::taxClass},
    {"inventory_tracked", Field::inventoryTracked},
    {"drop_ship", Field::dropShip},
    {"category", Field::category},
    {"brand", Field::brand},
    {"image", Field::image},
    {"updated_at", Field::updatedAt},
    {"deleted", Field::deleted},
};

Field matchKey(std::string_view key, bool withDeleted) {
  std::span<const base::KeyName<Field>> names(fieldKeys);
  return base::MatchKey(key, withDeleted ? names : names.first(names.size() - 1), Field::none);
}

using base::json::KindName;
using base::json::KindOf;

base::Error jsonError(simdjson::error_code code) {
  return base::Errorf("json: {}", simdjson::error_message(code));
}

base::Error kindError(std::string_view key, std::string_view want, std::string_view got) {
  return base::Errorf("cannot read {} into field \"{}\" (want {})", got, key, want);
}

base::Error readText(od::value& v, od::json_type t, std::string_view key, std::string& out) {
  if (t != od::json_type::string) return kindError(key, "string", KindName(KindOf(t)));
  if (auto err = base::json::ReadStringValue(v, out)) return jsonError(err);
  return {};
}

base::Error readInt(od::value& v, od::json_type t, std::string_view key, int64_t& out) {
  if (t != od::json_type::number) return kindError(key, "integer", KindName(KindOf(t)));
  // The token's own text decides, whatever range the parser has.
  switch (base::json::ReadInt64(v.raw_json_token(), out)) {
    case base::json::IntForm::integer:
      return {};
    case base::json::IntForm::outOfRange:
      return kindError(key, "integer", "number beyond the 64-bit range");
    case base::json::IntForm::fraction:
      return kindError(key, "integer", "number with fraction or exponent");
    case base::json::IntForm::notNumber:
      break;
  }
  return jsonError(simdjson::NUMBER_ERROR);
}

base::Error readBool(od::value& v, od::json_type t, std::string_view key, bool& out) {
  if (t != od::json_type::boolean) return kindError(key, "boolean", KindName(KindOf(t)));
  if (auto err = v.get_bool().get(out)) return jsonError(err);
  return {};
}

// Reads the members of one object into p (and *deleted when the record has
// that field); members are applied in order, so the last duplicate wins.
// end is the end of the document's bytes.
base::Error readObject(od::object& obj, const char* end, Projection& p, bool* deleted) {
  std::string scratch;
  for (auto member : obj) {
    od::field field;
    if (auto err = std::move(member).get(field)) return jsonError(err);
    std::string_view key;
    if (auto err = base::json::ReadMemberName(field, end, scratch, key)) return jsonError(err);
    Field f = matchKey(key, deleted != nullptr);
    if (f == Field::none) continue;  // skipped unread
    od::value& v = field.value();
    od::json_type t;
    if (auto err = v.type().get(t)) return jsonError(err);
    if (t == od::json_type::null) continue;
    base::Error err;
    switch (f) {
      case Field::id:
        err = readText(v, t, "id", p.ID);
        break;
      case Field::sku:
        err = readText(v, t, "sku", p.SKU);
        break;
      case Field::title:
        err = readText(v, t, "title", p.Title);
        break;
      case Field::price: {
        int64_t cents = p.PriceIncVat.Int64();
        err = readInt(v, t, "price_inc_vat", cents);
        p.PriceIncVat = cents;
        break;
      }
      case Field::currency:
        err = readText(v, t, "currency", p.Currency);
        break;
      case Field::taxClass:
        err = readText(v, t, "tax_class", p.TaxClass);
        break;
      case Field::inventoryTracked:
        err = readBool(v, t, "inventory_tracked", p.InventoryTracked);
        break;
      case Field::dropShip:
        err = readBool(v, t, "drop_ship", p.DropShip);
        break;
      case Field::category:
        err = readText(v, t, "category", p.Category);
        break;
      case Field::brand:
        err = readText(v, t, "brand", p.Brand);
        break;
      case Field::image:
        err = readText(v, t, "image", p.Image);
        break;
      case Field::updatedAt:
        err = readInt(v, t, "updated_at", p.UpdatedAt);
        break;
      case Field::deleted:
        err = readBool(v, t, "deleted", *deleted);
        break;
      case Field::none:
        break;
    }
    if (err) return err;
  }
  return {};
}

// One parser and one padded input buffer per thread. simdjson reads past
// the end of its input, and a snapshot blob may end exactly at the end of its
// mapping, so the text is always copied here first.
struct ThreadParser {
  od::parser parser;
  base::json::PaddedText buf;

  // Checks the grammar of text, copies it and starts reading it; the root
  // value's kind goes to *root. end is set to the end of the copied bytes.
  base::Error start(std::string_view text, od::document& doc, od::json_type& root,
                    const char*& end) {
    if (base::Error err = base::json::Validate(text)) return err;
    buf.Assign(text);
    end = buf.Data() + buf.Size();
    if (auto err = parser.iterate(base::json::PaddedView(buf)).get(doc)) return jsonError(err);
    if (auto err = doc.type().get(root)) return jsonError(err);
    return {};
  }
};

ThreadParser& threadParser() {
  thread_local ThreadParser tp;
  return tp;
}

}  // namespace

namespace internal {

base::Result<Projection> DecodeProjectionGeneral(std::string_view json) {
  od::document doc;
  od::json_type root;
  const char* end = nullptr;
  if (base::Error err = threadParser().start(json, doc, root, end)) return base::Fail(err);
  od::object obj;
  if (root != od::json_type::object || doc.get_object().get(obj)) {
    return base::Fail(base::Errorf("json: cannot read {} into a projection (want object)",
                                   KindName(KindOf(root))));
  }
  Projection p;
  if (auto err = readObject(obj, end, p, nullptr))
    return base::Fail(base::Error::Wrap("json", err));
  return p;
}

}  // namespace internal

base::Result<Projection> DecodeProjection(std::string_view json) {
  Projection p;
  if (internal::DecodeProjectionFast(json, p)) return p;
  return internal::DecodeProjectionGeneral(json);
}

base::Result<std::vector<ProjectionUpdate>> DecodeUpdates(std::string_view raw) {
  od::document doc;
  od::json_type root;
  const char* end = nullptr;
  if (base::Error err = threadParser().start(raw, doc, root, end)) return base::Fail(err);
  std::vector<ProjectionUpdate> out;
  if (root == od::json_type::null) return out;
  od::array arr;
  if (root != od::json_type::array || doc.get_array().get(arr)) {
    return base::Fail(base::Errorf("json: cannot read {} into an update batch (want array or null)",
                                   KindName(KindOf(root))));
  }
  size_t i = 0;
  for (auto elem : arr) {
    od::value e;
    if (auto err = std::move(elem).get(e)) return base::Fail(jsonError(err));
    od::json_type t;
    if (auto err = e.type().get(t)) return base::Fail(jsonError(err));
    ProjectionUpdate& u = out.emplace_back();
    if (t != od::json_type::null) {
      od::object obj;
      if (t != od::json_type::object || e.get_object().get(obj)) {
        return base::Fail(
            base::Errorf("json: update {}: cannot read {} into an update (want object or null)", i,
                         KindName(KindOf(t))));
      }
      if (auto err = readObject(obj, end, u, &u.Deleted))
        return base::Fail(base::Wrapf(err, "json: update {}", i));
      // Snapshot keys are zero-padded: such an SKU could only be stored as
      // another one.
      if (u.SKU.find('\0') != std::string::npos) {
        return base::Fail(
            base::Errorf("json: update {}: sku {} holds a zero byte", i, base::Quote(u.SKU)));
      }
    }
    i++;
  }
  return out;
}

}  // namespace catalog
