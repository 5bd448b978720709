#include "catalog/schema.h"

#include <simdjson.h>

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

using simdjson::dom::element;
using simdjson::dom::element_type;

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

std::string_view typeName(element_type t) {
  switch (t) {
    case element_type::ARRAY:
      return "array";
    case element_type::OBJECT:
      return "object";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE:
      return "number";
    case element_type::STRING:
      return "string";
    case element_type::BOOL:
      return "bool";
    case element_type::NULL_VALUE:
      return "null";
  }
  return "value";
}

base::Error kindError(std::string_view key, std::string_view want, element v) {
  return base::Errorf("json: schema member {} must be {}, not {}", base::Quote(key), want,
                      typeName(v.type()));
}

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

base::Error readSchema(element obj, Schema& s) {
  simdjson::dom::object o;
  if (obj.get_object().get(o)) return kindError("", "an object", obj);
  for (auto [key, v] : o) {
    Field f = fieldOf(key);
    if (f == Field::none) continue;
    // null leaves the field as it was, except the list, where it means absent.
    if (v.is_null()) {
      if (f == Field::trueValues) s.TrueValues.reset();
      continue;
    }
    if (std::string* t = textField(s, f)) {
      std::string_view str;
      if (v.get_string().get(str)) return kindError(key, "a string", v);
      t->assign(str);
      continue;
    }
    if (f == Field::priceScale || f == Field::updatedAtSource) {
      // Integers only: the written form must have no fraction or exponent.
      if (v.type() != element_type::INT64) return kindError(key, "an integer", v);
      int64_t i = v.get_int64().value_unsafe();
      (f == Field::priceScale ? s.PriceScale : s.UpdatedAtSource) = i;
      continue;
    }
    // true_values
    simdjson::dom::array arr;
    if (v.get_array().get(arr)) return kindError(key, "an array of strings", v);
    std::vector<std::string> list;
    for (element e : arr) {
      std::string_view str;
      if (e.get_string().get(str)) return kindError(key, "an array of strings", e);
      list.emplace_back(str);
    }
    s.TrueValues = std::move(list);
  }
  return {};
}

base::Error jsonError(simdjson::error_code code) {
  return base::Error::New(simdjson::error_message(code));
}

}  // namespace

base::Result<Schema> DecodeSchema(std::string_view json) {
  simdjson::dom::parser parser;
  element root;
  if (auto err = parser.parse(simdjson::padded_string(json)).get(root)) {
    return base::Fail(jsonError(err));
  }
  Schema s;
  if (base::Error err = readSchema(root, s)) return base::Fail(err);
  return s;
}

base::Result<std::map<std::string, Schema>> DecodeSchemasFile(std::string_view json) {
  simdjson::dom::parser parser;
  element root;
  if (auto err = parser.parse(simdjson::padded_string(json)).get(root)) {
    return base::Fail(jsonError(err));
  }
  std::map<std::string, Schema> out;
  if (root.is_null()) return out;
  simdjson::dom::object o;
  if (root.get_object().get(o)) {
    return base::Fail(
        base::Errorf("json: schemas file must be an object, not {}", typeName(root.type())));
  }
  for (auto [name, v] : o) {
    // A repeated name starts again from a zero schema, and null gives one.
    Schema s;
    if (!v.is_null()) {
      if (base::Error err = readSchema(v, s)) return base::Fail(err);
    }
    out.insert_or_assign(std::string(name), std::move(s));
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
