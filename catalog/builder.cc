/*
 * Turns one source record into a catalog projection, with field names, price scale and fallbacks
 * taken from a schema. Apply drives the work: it checks the schema and source, reads the SKU,
 * price and update time, where a bad value stops the build, then fills the descriptive fields,
 * where a missing value is tolerated. The coerce functions switch on the kind of the source value
 * and return either an integer or an error, which Apply wraps. No state is kept between calls; the
 * clock is passed in.
 */
#include "catalog/builder.h"

#include <chrono>
#include <cmath>

#include "base/numtext.h"
#include "base/quote.h"
#include "base/unicode.h"

namespace catalog {

namespace {

// The doubles that convert to int64 without overflow: [-2^63, 2^63).
constexpr double twoTo63 = 9223372036854775808.0;
// The upper bound is strict because 2^63 itself is a double but one more than the largest int64.
// NaN fails both comparisons, so it is rejected too.
bool fitsInt64(double d) { return d >= -twoTo63 && d < twoTo63; }

// True for NaN, which never equals itself, and false for infinities, so callers that care must
// test for finiteness first.
bool hasFraction(double d) { return std::trunc(d) != d; }

// A scale of zero counts as unset and means the price is already in minor units.
int64_t effectiveScale(int64_t scale) { return scale == 0 ? 1 : scale; }

base::Error overflowError(std::string_view shown, int64_t scale) {
  return base::Errorf("price {} at scale {} overflows int64 minor units", shown, scale);
}

// d times the scale, rounded; an error when the result leaves int64 (or d is
// not finite, which no JSON number is but a value made in code can be).
base::Result<money::Cents> scaleDouble(double d, int64_t e, std::string_view shown) {
  // Rounds half away from zero: 19.99 at scale 100 gives a product just under 1999, and adding 0.5
  // before truncating yields 1999 rather than 1998. A product of -12.5 becomes -13.
  double p = d * static_cast<double>(e);
  if (!std::isfinite(p)) return base::Fail(overflowError(shown, e));
  double r = std::trunc(p >= 0 ? p + 0.5 : p - 0.5);
  // The range test must come before the cast, since converting an out-of-range double to int64 is
  // undefined behaviour.
  if (!fitsInt64(r)) return base::Fail(overflowError(shown, e));
  return money::Cents(static_cast<int64_t>(r));
}

// Stays in integers throughout, because a double holds whole numbers exactly only up to 2^53.
base::Result<money::Cents> scaleInt(int64_t i, int64_t e, std::string_view shown) {
  int64_t p;
  if (__builtin_mul_overflow(i, e, &p)) return base::Fail(overflowError(shown, e));
  return money::Cents(p);
}

bool hasFractionMark(std::string_view t) {
  return t.find_first_of(".eE") != std::string_view::npos;
}

// A price given as text, or as a number's literal text (isNumber), at
// effective scale e. raw is the value as given; t is it trimmed.
base::Result<money::Cents> priceFromText(std::string_view raw, std::string_view t, bool isNumber,
                                         int64_t e) {
  std::string_view what = isNumber ? "price number" : "price";
  if (e == 1) {
    // At scale 1 the text must be a plain integer. The test looks at notation, not value, so "1e3"
    // is refused here although it is whole.
    if (hasFractionMark(t)) {
      return base::Fail(base::Errorf(
          "fractional price {} with PriceScale=1 \u2014 did you forget PriceScale=100?",
          base::Quote(t)));
    }
    auto i = base::ParseInt64(t);
    if (!i)
      return base::Fail(base::Wrapf(i.error(), "parse {} {} at scale=1", what, base::Quote(raw)));
    return money::Cents(*i);
  }
  if (e == 100) {
    // The exact reading of a decimal text with at most two fraction digits.
    if (auto c = money::ParseCents(t)) return *c;
  } else if (auto i = base::ParseInt64(t)) {
    // Whole numbers are scaled exactly rather than through a double.
    return scaleInt(*i, e, t);
  }
  auto d = base::ParseDouble(t);
  if (!d) return base::Fail(base::Wrapf(d.error(), "parse {} {}", what, base::Quote(raw)));
  return scaleDouble(*d, e, t);
}

// The text form of a double: integers within int64 as their digits, any
// other value as the shortest positional decimal.
std::string doubleText(double d) {
  // A numeric SKU held as 12345.0 thus reads "12345". The range test guards the cast.
  if (!hasFraction(d) && fitsInt64(d)) return std::to_string(static_cast<int64_t>(d));
  return base::FormatDoublePlain(d);
}

// Drops any fraction of a millisecond toward zero, so 1500.9 gives 1500 and -1.5 gives -1.
base::Result<int64_t> truncMillis(double d, std::string_view shown, std::string_view key) {
  double t = std::trunc(d);
  if (!std::isfinite(d) || !fitsInt64(t)) {
    return base::Fail(base::Errorf("updated_at {} at {} does not fit in int64 milliseconds", shown,
                                   base::Quote(key)));
  }
  return static_cast<int64_t>(t);
}

}  // namespace

int64_t NowMillis() {
  using namespace std::chrono;
  // This is wall-clock time, so successive values can go backwards when the system clock is
  // adjusted.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// 2.5 gives 3 and -2.5 gives -3. The cast is unchecked, so the caller must pass a value whose
// rounded result fits int64.
int64_t roundHalfAwayFromZero(double x) {
  return static_cast<int64_t>(std::trunc(x >= 0 ? x + 0.5 : x - 0.5));
}

// An empty key, an absent value and a null all give an empty string, which Apply relies on to
// detect a missing SKU and to choose fallbacks.
std::string stringOf(const SourceItem& source, std::string_view key) {
  if (key.empty()) return {};
  SourceValue v = source.Get(key);
  switch (v.Kind()) {
    case ValueKind::Absent:
    case ValueKind::Null:
      return {};
    case ValueKind::Text:
    // A number kept as literal text is returned as written, so "1.0" stays "1.0", whereas the
    // double 1.0 becomes "1".
    case ValueKind::NumberText:
      return std::string(v.Text());
    case ValueKind::Bool:
      return v.Bool() ? "true" : "false";
    case ValueKind::Int64:
      return std::to_string(v.Int64());
    case ValueKind::Double:
      return doubleText(v.Double());
    case ValueKind::Array:
    case ValueKind::Object:
      return v.JSON();
  }
  return {};
}

bool boolOf(const SourceItem& source, std::string_view key,
            const std::vector<std::string>& truthy) {
  if (key.empty()) return false;
  SourceValue v = source.Get(key);
  switch (v.Kind()) {
    case ValueKind::Bool:
      return v.Bool();
    case ValueKind::Int64:
      return v.Int64() != 0;
    case ValueKind::Double:
      return v.Double() != 0;
    case ValueKind::Text: {
      // Only the source text is trimmed and lowercased, so entries in truthy must already be in
      // that form to match. Text such as "1" is looked up in the list, not read as a number.
      std::string t = base::ToLower(base::TrimSpace(v.Text()));
      for (const std::string& e : truthy) {
        if (e == t) return true;
      }
      return false;
    }
    case ValueKind::NumberText: {
      auto d = base::ParseDouble(v.Text());
      return d && *d != 0;
    }
    // Absent, null, array and object values all count as false rather than as errors.
    default:
      return false;
  }
}

base::Result<money::Cents> coercePrice(SourceValue value, int64_t scale) {
  if (scale < 0) return base::Fail(base::Errorf("negative price_scale: {}", scale));
  int64_t e = effectiveScale(scale);
  switch (value.Kind()) {
    case ValueKind::Int64:
      return scaleInt(value.Int64(), e, std::to_string(value.Int64()));
    case ValueKind::Double: {
      double d = value.Double();
      // The finiteness test keeps NaN from being reported as a fractional price; scaleDouble
      // rejects it instead. A whole double such as 1000.0 is accepted at scale 1.
      if (e == 1 && std::isfinite(d) && hasFraction(d)) {
        return base::Fail(base::Errorf(
            "fractional price {} with PriceScale=1 \u2014 did you forget PriceScale=100?",
            base::FormatDouble(d)));
      }
      return scaleDouble(d, e, base::FormatDouble(d));
    }
    case ValueKind::Text: {
      std::string_view t = base::TrimSpace(value.Text());
      if (t.empty()) return base::Fail(base::Error::New("empty price string"));
      return priceFromText(value.Text(), t, false, e);
    }
    case ValueKind::NumberText:
      return priceFromText(value.Text(), value.Text(), true, e);
    // A null price ends up here as an unsupported type, as do booleans, arrays and objects.
    default:
      return base::Fail(base::Errorf("unsupported price type {}", value.KindName()));
  }
}

base::Result<int64_t> coerceUpdatedAt(const Schema& s, const SourceItem& source,
                                      const MillisClock& now) {
  // With publish-time stamping, or no field configured, the source is not consulted. Otherwise a
  // missing or bad value is an error and never falls back to the clock.
  if (s.UpdatedAtSource == StampAtPublish || s.UpdatedAtField.empty()) return now();
  const std::string& key = s.UpdatedAtField;
  SourceValue v = source.Get(key);
  switch (v.Kind()) {
    case ValueKind::Absent:
    case ValueKind::Null:
      return base::Fail(
          base::Errorf("missing updated_at at {} (UseSourceField requires the source to supply it)",
                       base::Quote(key)));
    case ValueKind::Text: {
      std::string_view t = base::TrimSpace(v.Text());
      if (t.empty()) {
        return base::Fail(base::Errorf(
            "empty updated_at string at {} (UseSourceField requires a value)", base::Quote(key)));
      }
      // Quoted text must be a whole integer; unlike a number literal, it gets no second try as a
      // double.
      auto i = base::ParseInt64(t);
      if (!i)
        return base::Fail(base::Wrapf(i.error(), "parse updated_at {}", base::Quote(v.Text())));
      return *i;
    }
    case ValueKind::Int64:
      return v.Int64();
    case ValueKind::Double:
      return truncMillis(v.Double(), base::FormatDouble(v.Double()), key);
    case ValueKind::NumberText: {
      // The integer parse goes first to keep every digit of large values. A literal such as 1.7e12
      // fails it and is read as a double, giving 1700000000000.
      if (auto i = base::ParseInt64(v.Text())) return *i;
      auto d = base::ParseDouble(v.Text());
      if (!d) {
        return base::Fail(
            base::Wrapf(d.error(), "parse updated_at number {}", base::Quote(v.Text())));
      }
      return truncMillis(*d, v.Text(), key);
    }
    default:
      return base::Fail(
          base::Errorf("unsupported updated_at type {} at {}", v.KindName(), base::Quote(key)));
  }
}

base::Result<Projection> Apply(const Schema& s, const SourceItem& source) {
  return Apply(s, source, NowMillis);
}

// Every failure carries ErrProjectionBuild as a cause, so callers can match on it; price and
// update-time failures carry the underlying error as well.
base::Result<Projection> Apply(const Schema& s, const SourceItem& source, const MillisClock& now) {
  const std::string_view build = ErrProjectionBuild.msg;
  if (s.SKUField.empty() || s.PriceField.empty()) {
    return base::Fail(base::Error::WithCauses(
        fmt::format("{}: schema missing sku_field or price_field", build), ErrProjectionBuild));
  }
  if (source.Absent()) {
    return base::Fail(
        base::Error::WithCauses(fmt::format("{}: nil source map", build), ErrProjectionBuild));
  }
  Projection p;
  p.SKU = stringOf(source, s.SKUField);
  if (p.SKU.empty()) {
    return base::Fail(base::Error::WithCauses(
        fmt::format("{}: missing SKU at {}", build, base::Quote(s.SKUField)), ErrProjectionBuild));
  }
  // Snapshot keys are zero-padded: such an SKU could only be stored as
  // another one.
  if (p.SKU.find('\0') != std::string::npos) {
    return base::Fail(
        base::Error::WithCauses(fmt::format("{}: SKU {} at {} holds a zero byte", build,
                                            base::Quote(p.SKU), base::Quote(s.SKUField)),
                                ErrProjectionBuild));
  }
  SourceValue price = source.Get(s.PriceField);
  // Only an absent price is caught here; a null one is reported by coercePrice.
  if (price.Kind() == ValueKind::Absent) {
    return base::Fail(base::Error::WithCauses(
        fmt::format("{}: missing price at {}", build, base::Quote(s.PriceField)),
        ErrProjectionBuild));
  }
  auto cents = coercePrice(price, s.PriceScale);
  if (!cents) {
    return base::Fail(base::Error::WithCauses(
        fmt::format("{}: price at {}: {}", build, base::Quote(s.PriceField), cents.error()),
        ErrProjectionBuild, cents.error()));
  }
  p.PriceIncVat = *cents;
  if (!s.CurrencyField.empty()) p.Currency = stringOf(source, s.CurrencyField);
  // The fixed currency applies both when no field is configured and when the source value is
  // empty; the tax class below follows the same pattern.
  if (p.Currency.empty()) p.Currency = s.FixedCurrency;
  if (!s.TaxClassField.empty()) p.TaxClass = stringOf(source, s.TaxClassField);
  if (p.TaxClass.empty()) p.TaxClass = s.DefaultTaxClass;
  p.ID = s.IDPrefix + p.SKU;
  auto updated = coerceUpdatedAt(s, source, now);
  if (!updated) {
    return base::Fail(
        base::Error::WithCauses(fmt::format("{}: updated_at: {}", build, updated.error()),
                                ErrProjectionBuild, updated.error()));
  }
  p.UpdatedAt = *updated;
  // Declared at this level so that the pointer taken below stays valid through both boolOf calls.
  // The defaults apply only when TrueValues is unset: a list that is set but empty makes no text
  // true.
  std::vector<std::string> defaults;
  if (!s.TrueValues) defaults = DefaultTrueValues();
  const std::vector<std::string>* truthy = s.TrueValues ? &*s.TrueValues : &defaults;
  p.Title = stringOf(source, s.TitleField);
  p.InventoryTracked = boolOf(source, s.InventoryTrackedF, *truthy);
  p.DropShip = boolOf(source, s.DropShipF, *truthy);
  p.Category = stringOf(source, s.CategoryField);
  p.Brand = stringOf(source, s.BrandField);
  p.Image = stringOf(source, s.ImageField);
  return p;
}

}  // namespace catalog
