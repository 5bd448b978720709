/*
 * Reads Schema values from JSON text and writes one back as compact JSON. Both decoders build a
 * Reader, whose start checks the grammar of the whole text before simdjson walks it, and hand
 * schema objects to readSchema. There a member's name becomes a Field, which decides whether a
 * string, an integer or a list is wanted. Values go into a Schema that starts zeroed, and the
 * first error ends the read with no partial result. The walk only moves forward, so a later value
 * overwrites an earlier one.
 */
#include "catalog/schema.h"

#include <simdjson.h>

#include <optional>
#include <string>

#include "base/json_escape.h"
#include "base/json_ondemand.h"
#include "base/json_text.h"
#include "base/keyfold.h"
#include "base/quote.h"

namespace catalog {

// FixedCurrency stays empty, so AppendJSON leaves it out. TrueValues is filled although an absent
// list means the same, which makes the list appear in the written form.
Schema DefaultSchema() {
  Schema s;
  s.Tenant = "default";
  s.SKUField = "sku";
  s.TitleField = "title";
  s.PriceField = "price_inc_vat";
  s.CurrencyField = "currency";
  s.TaxClassField = "tax_class";
  s.InventoryTrackedF = "inventory_tracked";
  s.DropShipF = "drop_ship";
  s.CategoryField = "category";
  s.BrandField = "brand";
  s.ImageField = "image";
  s.DefaultTaxClass = "standard";
  s.PriceScale = 1;
  s.IDPrefix = "sku:";
  s.UpdatedAtSource = UseSourceField;
  s.UpdatedAtField = "updated_at";
  s.TrueValues = DefaultTrueValues();
  return s;
}

std::vector<std::string> DefaultTrueValues() { return {"true", "yes", "1", "on"}; }

namespace {

namespace od = simdjson::ondemand;

enum class Field {
  none,
  tenant,
  sku,
  title,
  price,
  currency,
  taxClass,
  inventory,
  dropShip,
  category,
  brand,
  image,
  fixedCurrency,
  defaultTaxClass,
  priceScale,
  idPrefix,
  updatedAtSource,
  updatedAtField,
  trueValues,
};

// AppendJSON repeats these spellings, and the two must agree or a written schema would not read
// back. A new member needs an entry here plus a case in textField or its own branch in readSchema;
// with the entry alone it would fall through and be read as true_values.
constexpr base::KeyName<Field> fieldKeys[] = {
    {"tenant", Field::tenant},
    {"sku_field", Field::sku},
    {"title_field", Field::title},
    {"price_field", Field::price},
    {"currency_field", Field::currency},
    {"tax_class_field", Field::taxClass},
    {"inventory_tracked_field", Field::inventory},
    {"drop_ship_field", Field::dropShip},
    {"category_field", Field::category},
    {"brand_field", Field::brand},
    {"image_field", Field::image},
    {"fixed_currency", Field::fixedCurrency},
    {"default_tax_class", Field::defaultTaxClass},
    {"price_scale", Field::priceScale},
    {"id_prefix", Field::idPrefix},
    {"updated_at_source", Field::updatedAtSource},
    {"updated_at_field", Field::updatedAtField},
    {"true_values", Field::trueValues},
};

Field fieldOf(std::string_view key) {
  return base::MatchKey(key, std::span<const base::KeyName<Field>>(fieldKeys), Field::none);
}

// Whose schema is being read: a schemas file's member names its tenant; a
// schema read alone has no name.
using SchemaName = std::optional<std::string_view>;

// No name and an empty name differ: nullopt gives the bare word schema, a tenant named by the
// empty string gives schema "".
std::string schemaText(const SchemaName& name) {
  return name ? fmt::format("schema {}", base::Quote(*name)) : std::string("schema");
}

// A member of the schema holds the wrong kind of value.
base::Error kindError(const SchemaName& name, std::string_view key, std::string_view want,
                      od::json_type t) {
  // key is the spelling found in the text, not the one in fieldKeys, so {"SKU_FIELD":1} is
  // reported as member "SKU_FIELD".
  return base::Errorf("json: {} member {} must be {}, not {}", schemaText(name), base::Quote(key),
                      want, base::json::ShortKindName(base::json::KindOf(t)));
}

// The schema itself is not an object.
base::Error notAnObject(const SchemaName& name, od::json_type t) {
  return base::Errorf("json: {} must be an object, not {}", schemaText(name),
                      base::json::ShortKindName(base::json::KindOf(t)));
}

using base::json::ParserError;

// A document whose grammar has been checked by our own rule, being read by
// simdjson On-Demand, which skips what we do not ask for unlooked-at: it
// refuses valid JSON (numbers beyond its range, lone surrogate escapes) that
// must pass where nobody reads it.
struct Reader {
  // Declared first because end is computed from it and the document reads its bytes: it must be
  // built before them and destroyed after them.
  base::json::PaddedText text;
  const char* end;
  od::parser parser;
  od::document doc;

  explicit Reader(std::string_view json) : text(json), end(text.Data() + text.Size()) {}

  // Call once, before doc is used. Validating first matters because On-Demand would not notice bad
  // grammar inside a value it skips. Asking for the type only peeks, so the caller can still open
  // the root.
  base::Error start(od::json_type& root) {
    if (base::Error err = base::json::Validate(text.View())) return err;
    if (auto err = parser.iterate(base::json::PaddedView(text)).get(doc)) return ParserError(err);
    if (auto err = doc.type().get(root)) return ParserError(err);
    return {};
  }

  // A member's name; scratch holds it when escapes had to be resolved by
  // our own rule.
  simdjson::error_code name(od::field& f, std::string& scratch, std::string_view& out) const {
    return base::json::ReadMemberName(f, end, scratch, out);
  }
};

// Gives the string inside s that a text member fills, or nullptr for none, the two integers and
// the list, which readSchema handles itself. The pointer is good only while s lives.
std::string* textField(Schema& s, Field f) {
  switch (f) {
    case Field::tenant:
      return &s.Tenant;
    case Field::sku:
      return &s.SKUField;
    case Field::title:
      return &s.TitleField;
    case Field::price:
      return &s.PriceField;
    case Field::currency:
      return &s.CurrencyField;
    case Field::taxClass:
      return &s.TaxClassField;
    case Field::inventory:
      return &s.InventoryTrackedF;
    case Field::dropShip:
      return &s.DropShipF;
    case Field::category:
      return &s.CategoryField;
    case Field::brand:
      return &s.BrandField;
    case Field::image:
      return &s.ImageField;
    case Field::fixedCurrency:
      return &s.FixedCurrency;
    case Field::defaultTaxClass:
      return &s.DefaultTaxClass;
    case Field::idPrefix:
      return &s.IDPrefix;
    case Field::updatedAtField:
      return &s.UpdatedAtField;
    default:
      return nullptr;
  }
}

// Changes only the fields whose members appear in obj. After an error s may be half filled, so
// both callers drop it.
base::Error readSchema(const Reader& r, od::value obj, Schema& s, const SchemaName& name) {
  od::json_type t;
  if (auto err = obj.type().get(t)) return ParserError(err);
  od::object o;
  if (t != od::json_type::object || obj.get_object().get(o)) return notAnObject(name, t);
  // Shared by all member names: key may view this buffer, so it holds only until the next name is
  // read.
  std::string scratch;
  for (auto member : o) {
    od::field field;
    if (auto err = std::move(member).get(field)) return ParserError(err);
    std::string_view key;
    if (auto err = r.name(field, scratch, key)) return ParserError(err);
    Field f = fieldOf(key);
    if (f == Field::none) continue;  // skipped unread
    od::value& v = field.value();
    if (auto err = v.type().get(t)) return ParserError(err);
    // null leaves the field as it was, except the list, where it means absent.
    if (t == od::json_type::null) {
      // Matters after an earlier duplicate: ["Y"] followed by null ends absent, whereas a
      // brand_field of "x" followed by null stays "x".
      if (f == Field::trueValues) s.TrueValues.reset();
      continue;
    }
    if (std::string* text = textField(s, f)) {
      if (t != od::json_type::string) return kindError(name, key, "a string", t);
      if (auto err = base::json::ReadStringValue(v, *text)) return ParserError(err);
      continue;
    }
    if (f == Field::priceScale || f == Field::updatedAtSource) {
      // Integers only: the written form must have no fraction or exponent.
      int64_t i = 0;
      // The kind is tested first, so ReadInt64 sees only number tokens. 100 and -2 pass; 1e2 and
      // 1.0 are refused although their values are whole, and so is 9223372036854775808, one above
      // the int64 maximum.
      if (t != od::json_type::number ||
          base::json::ReadInt64(v.raw_json_token(), i) != base::json::IntForm::integer) {
        return kindError(name, key, "an integer", t);
      }
      (f == Field::priceScale ? s.PriceScale : s.UpdatedAtSource) = i;
      continue;
    }
    // true_values
    od::array arr;
    // Only trueValues gets this far; every other Field has already continued or returned.
    if (t != od::json_type::array || v.get_array().get(arr)) {
      return kindError(name, key, "an array of strings", t);
    }
    // Collected aside and moved in whole, so a repeated true_values replaces the earlier list
    // instead of adding to it.
    std::vector<std::string> list;
    for (auto elem : arr) {
      od::value e;
      if (auto err = std::move(elem).get(e)) return ParserError(err);
      od::json_type et;
      if (auto err = e.type().get(et)) return ParserError(err);
      // The error carries the element's kind, not the array's: ["yes",1] is reported as not
      // number. A null element is refused too.
      if (et != od::json_type::string) return kindError(name, key, "an array of strings", et);
      if (auto err = base::json::ReadStringValue(e, list.emplace_back())) return ParserError(err);
    }
    // An empty array still sets the optional, which keeps "no text is true" apart from "use the
    // default list".
    s.TrueValues = std::move(list);
  }
  return {};
}

}  // namespace

// Presence of members is not checked: {} decodes to a zero Schema. A root of null is an error
// here, unlike in DecodeSchemasFile.
base::Result<Schema> DecodeSchema(std::string_view json) {
  Reader r(json);
  od::json_type root;
  if (base::Error err = r.start(root)) return base::Fail(err);
  Schema s;
  // Settled before get_value, because simdjson does not hand out a scalar document as a value.
  if (root != od::json_type::object) return base::Fail(notAnObject(std::nullopt, root));
  od::value v;
  if (auto err = r.doc.get_value().get(v)) return base::Fail(ParserError(err));
  if (base::Error err = readSchema(r, v, s, std::nullopt)) return base::Fail(err);
  return s;
}

// One bad schema fails the whole file, even when the tenants before it were read without error.
base::Result<std::map<std::string, Schema>> DecodeSchemasFile(std::string_view json) {
  Reader r(json);
  od::json_type root;
  if (base::Error err = r.start(root)) return base::Fail(err);
  std::map<std::string, Schema> out;
  if (root == od::json_type::null) return out;
  od::object o;
  if (root != od::json_type::object || r.doc.get_object().get(o)) {
    return base::Fail(base::Errorf("json: schemas file must be an object, not {}",
                                   base::json::ShortKindName(base::json::KindOf(root))));
  }
  std::string scratch;
  for (auto member : o) {
    od::field field;
    if (auto err = std::move(member).get(field)) return base::Fail(ParserError(err));
    std::string_view name;
    if (auto err = r.name(field, scratch, name)) return base::Fail(ParserError(err));
    // An owned copy, since name may view scratch or the text, while the map needs a key that
    // outlives both.
    std::string tenant(name);
    // A repeated name starts again from a zero schema, and null gives one.
    Schema s;
    od::value& v = field.value();
    od::json_type t;
    if (auto err = v.type().get(t)) return base::Fail(ParserError(err));
    if (t != od::json_type::null) {
      if (base::Error err = readSchema(r, v, s, tenant)) return base::Fail(err);
    }
    // Assigns over an existing entry, so nothing of an earlier schema with the same name is merged
    // in. tenant is moved only now because readSchema needed it for its errors.
    out.insert_or_assign(std::move(tenant), std::move(s));
  }
  return out;
}

// Adds to out without clearing it. A zero Schema gives
// {"sku_field":"","price_field":"","price_scale":0,"updated_at_source":0}.
void AppendJSON(std::string& out, const Schema& s) {
  bool first = true;
  // The first key written opens the object, whichever member that is: with an empty Tenant it is
  // sku_field. The members that are always written guarantee that the closing brace has a partner.
  auto key = [&](std::string_view k) {
    out.push_back(first ? '{' : ',');
    first = false;
    base::json::AppendPlainString(out, k);
    out.push_back(':');
  };
  auto text = [&](std::string_view k, const std::string& v, bool always = false) {
    if (v.empty() && !always) return;
    key(k);
    base::json::AppendPlainString(out, v);
  };
  text("tenant", s.Tenant);
  text("sku_field", s.SKUField, true);
  text("title_field", s.TitleField);
  text("price_field", s.PriceField, true);
  text("currency_field", s.CurrencyField);
  text("tax_class_field", s.TaxClassField);
  text("inventory_tracked_field", s.InventoryTrackedF);
  text("drop_ship_field", s.DropShipF);
  text("category_field", s.CategoryField);
  text("brand_field", s.BrandField);
  text("image_field", s.ImageField);
  text("fixed_currency", s.FixedCurrency);
  text("default_tax_class", s.DefaultTaxClass);
  key("price_scale");
  out += std::to_string(s.PriceScale);
  text("id_prefix", s.IDPrefix);
  key("updated_at_source");
  out += std::to_string(s.UpdatedAtSource);
  text("updated_at_field", s.UpdatedAtField);
  if (s.TrueValues && !s.TrueValues->empty()) {
    key("true_values");
    for (size_t i = 0; i < s.TrueValues->size(); ++i) {
      // The first element opens the array, so the test for a non-empty list above is needed:
      // without it an empty list would write only the closing bracket.
      out.push_back(i ? ',' : '[');
      base::json::AppendPlainString(out, (*s.TrueValues)[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

}  // namespace catalog
