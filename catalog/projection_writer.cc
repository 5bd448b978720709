// Writing: the one JSON form of a record, its texts HTML-safe. Snapshot
// rebuilds write every record through it.
#include <charconv>
#include <string>

#include "base/json_escape.h"
#include "catalog/projection.h"

namespace catalog {
namespace {

using base::json::AppendHTMLSafeString;

// Appends straight from the stack buffer. The longest int64_t, -9223372036854775808, takes 20
// characters, so 24 bytes fit each value and the error code of to_chars needs no check. to_chars
// writes no terminating NUL, so the length comes from res.ptr.
void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

void appendBool(std::string& out, bool b) {
  if (b) {
    out.append("true", 4);
  } else {
    out.append("false", 5);
  }
}

// Writes every member of p after the opening brace, without the closing one.
void appendMembers(std::string& out, const Projection& p) {
  size_t texts = p.ID.size() + p.SKU.size() + p.Title.size() + p.Currency.size() +
                 p.TaxClass.size() + p.Category.size() + p.Brand.size() + p.Image.size();
  // One allocation up front instead of many small ones. An eighth of the text length is headroom
  // for escapes: 80 bytes of text reserve 80 + 10 + 200 = 290 more. It is only a hint, since the
  // string still grows when escaping needs more.
  out.reserve(out.size() + texts + texts / 8 + 200);
  // The id is written even when empty, so a member always stands before the next one and the later
  // keys can carry their comma unconditionally.
  out.append(R"({"id":)");
  AppendHTMLSafeString(out, p.ID);
  out.append(R"(,"sku":)");
  AppendHTMLSafeString(out, p.SKU);
  if (!p.Title.empty()) {
    out.append(R"(,"title":)");
    AppendHTMLSafeString(out, p.Title);
  }
  out.append(R"(,"price_inc_vat":)");
  appendInt(out, p.PriceIncVat.Int64());
  if (!p.Currency.empty()) {
    out.append(R"(,"currency":)");
    AppendHTMLSafeString(out, p.Currency);
  }
  out.append(R"(,"tax_class":)");
  AppendHTMLSafeString(out, p.TaxClass);
  out.append(R"(,"inventory_tracked":)");
  appendBool(out, p.InventoryTracked);
  out.append(R"(,"drop_ship":)");
  appendBool(out, p.DropShip);
  if (!p.Category.empty()) {
    out.append(R"(,"category":)");
    AppendHTMLSafeString(out, p.Category);
  }
  if (!p.Brand.empty()) {
    out.append(R"(,"brand":)");
    AppendHTMLSafeString(out, p.Brand);
  }
  if (!p.Image.empty()) {
    out.append(R"(,"image":)");
    AppendHTMLSafeString(out, p.Image);
  }
  out.append(R"(,"updated_at":)");
  appendInt(out, p.UpdatedAt);
}

}  // namespace

void AppendJSON(std::string& out, const Projection& p) {
  appendMembers(out, p);
  out.push_back('}');
}

void AppendJSON(std::string& out, const ProjectionUpdate& u) {
  appendMembers(out, u);
  // Written only when true; an update that deletes nothing gives the same bytes as a plain
  // projection.
  if (u.Deleted) out.append(R"(,"deleted":true)");
  out.push_back('}');
}

// *this is a Projection here, so the overload without "deleted" is chosen.
base::Result<std::string> Projection::Encode() const {
  std::string out;
  AppendJSON(out, *this);
  return out;
}

base::Result<std::string> ProjectionUpdate::Encode() const {
  std::string out;
  AppendJSON(out, *this);
  return out;
}

}  // namespace catalog
