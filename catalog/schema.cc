#include "catalog/schema.h"

#include <simdjson.h>

#include "base/json_ondemand.h"
#include "base/json_text.h"
#include "base/keyfold.h"
#include "base/quote.h"

namespace catalog {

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

std::string_view typeName(od::json_type t) {
  switch (t) {
    case od::json_type::array:
      return "array";
    case od::json_type::object:
      return "object";
    case od::json_type::number:
      return "number";
    case od::json_type::string:
      return "string";
    case od::json_type::boolean:
      return "bool";
    case od::json_type::null:
      return "null";
  }
  return "value";
}

base::Error kindError(std::string_view key, std::string_view want, od::json_type t) {
  return base::Errorf("json: schema member {} must be {}, not {}", base::Quote(key), want,
                      typeName(t));
}

base::Error jsonError(simdjson::error_code code) {
  return base::Error::New(simdjson::error_message(code));
}

// A document whose grammar has been checked by our own rule, being read by
// simdjson On-Demand, which skips what we do not ask for unlooked-at: it
// refuses valid JSON (numbers beyond its range, lone surrogate escapes) that
// must pass where nobody reads it.
struct Reader {
  simdjson::padded_string text;
  const char* end;
  od::parser parser;
  od::document doc;

  explicit Reader(std::string_view json) : text(json), end(text.data() + text.size()) {}

  base::Error start(od::json_type& root) {
    if (base::Error err = base::json::Validate(std::string_view(text.data(), text.size()))) {
      return err;
    }
    if (auto err = parser.iterate(text).get(doc)) return jsonError(err);
    if (auto err = doc.type().get(root)) return jsonError(err);
    return {};
  }

  // A member's name; escapes the parser refuses (a lone surrogate) are read
  // by our own rule, which makes them U+FFFD. scratch holds such a name.
  simdjson::error_code name(od::field& f, std::string& scratch, std::string_view& out) const {
    const char* raw = f.key().raw();  // before unescaped_key(), which consumes the key
    if (!f.unescaped_key().get(out)) return simdjson::SUCCESS;
    if (!base::json::ReadName(raw, end, scratch)) return simdjson::STRING_ERROR;
    out = scratch;
    return simdjson::SUCCESS;
  }
};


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

base::Error readSchema(const Reader& r, od::value obj, Schema& s) {
  od::json_type t;
  if (auto err = obj.type().get(t)) return jsonError(err);
  od::object o;
  if (t != od::json_type::object || obj.get_object().get(o)) return kindError("", "an object", t);
  std::string scratch;
  for (auto member : o) {
    od::field field;
    if (auto err = std::move(member).get(field)) return jsonError(err);
    std::string_view key;
    if (auto err = r.name(field, scratch, key)) return jsonError(err);
    Field f = fieldOf(key);
    if (f == Field::none) continue;  // skipped unread
    od::value& v = field.value();
    if (auto err = v.type().get(t)) return jsonError(err);
    // null leaves the field as it was, except the list, where it means absent.
    if (t == od::json_type::null) {
      if (f == Field::trueValues) s.TrueValues.reset();
      continue;
    }
    if (std::string* text = textField(s, f)) {
      if (t != od::json_type::string) return kindError(key, "a string", t);
      if (auto err = base::json::ReadStringValue(v, *text)) return jsonError(err);
      continue;
    }
    if (f == Field::priceScale || f == Field::updatedAtSource) {
      // Integers only: the written form must have no fraction or exponent.
      int64_t i = 0;
      if (t != od::json_type::number ||
          base::json::ReadInt64(v.raw_json_token(), i) != base::json::IntForm::integer) {
        return kindError(key, "an integer", t);
      }
      (f == Field::priceScale ? s.PriceScale : s.UpdatedAtSource) = i;
      continue;
    }
    // true_values
    od::array arr;
    if (t != od::json_type::array || v.get_array().get(arr)) {
      return kindError(key, "an array of strings", t);
    }
    std::vector<std::string> list;
    for (auto elem : arr) {
      od::value e;
      if (auto err = std::move(elem).get(e)) return jsonError(err);
      od::json_type et;
      if (auto err = e.type().get(et)) return jsonError(err);
      if (et != od::json_type::string) return kindError(key, "an array of strings", et);
      if (auto err = base::json::ReadStringValue(e, list.emplace_back())) return jsonError(err);
    }
    s.TrueValues = std::move(list);
  }
  return {};
}

}  // namespace

base::Result<Schema> DecodeSchema(std::string_view json) {
  Reader r(json);
  od::json_type root;
  if (base::Error err = r.start(root)) return base::Fail(err);
  Schema s;
  if (root != od::json_type::object) return base::Fail(kindError("", "an object", root));
  od::value v;
  if (auto err = r.doc.get_value().get(v)) return base::Fail(jsonError(err));
  if (base::Error err = readSchema(r, v, s)) return base::Fail(err);
  return s;
}

base::Result<std::map<std::string, Schema>> DecodeSchemasFile(std::string_view json) {
  Reader r(json);
  od::json_type root;
  if (base::Error err = r.start(root)) return base::Fail(err);
  std::map<std::string, Schema> out;
  if (root == od::json_type::null) return out;
  od::object o;
  if (root != od::json_type::object || r.doc.get_object().get(o)) {
    return base::Fail(base::Errorf("json: schemas file must be an object, not {}", typeName(root)));
  }
  std::string scratch;
  for (auto member : o) {
    od::field field;
    if (auto err = std::move(member).get(field)) return base::Fail(jsonError(err));
    std::string_view name;
    if (auto err = r.name(field, scratch, name)) return base::Fail(jsonError(err));
    std::string tenant(name);
    // A repeated name starts again from a zero schema, and null gives one.
    Schema s;
    od::value& v = field.value();
    od::json_type t;
    if (auto err = v.type().get(t)) return base::Fail(jsonError(err));
    if (t != od::json_type::null) {
      if (base::Error err = readSchema(r, v, s)) return base::Fail(err);
    }
    out.insert_or_assign(std::move(tenant), std::move(s));
  }
  return out;
}

namespace {

void appendString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      out += "\\u00";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

}  // namespace

void AppendJSON(std::string& out, const Schema& s) {
  bool first = true;
  auto key = [&](std::string_view k) {
    out.push_back(first ? '{' : ',');
    first = false;
    appendString(out, k);
    out.push_back(':');
  };
  auto text = [&](std::string_view k, const std::string& v, bool always = false) {
    if (v.empty() && !always) return;
    key(k);
    appendString(out, v);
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
      out.push_back(i ? ',' : '[');
      appendString(out, (*s.TrueValues)[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

}  // namespace catalog
