/*
 * Pins the JSON form of a catalog record in both directions: the exact text written, and the value
 * or failure each input must give when read. Text made by the writer is also input to the
 * round-trip and fast-path tests, so a change of the written form reaches the readers too. Inputs
 * are read through the scanner, the general reader or the batch reader, and where two of them take
 * the same text their results are compared. Two tests put the text right before an unreadable
 * page, so that a read past its end stops the process instead of going unnoticed.
 */
#include "catalog/projection.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>

namespace catalog {
namespace {

constexpr int64_t maxInt64 = std::numeric_limits<int64_t>::max();
constexpr int64_t minInt64 = std::numeric_limits<int64_t>::min();

// No text is empty, so the writer leaves none of the optional members out and the encoded form
// shows the full member order. The two flags differ, so reading or writing one in place of the
// other would be noticed.
Projection fullProjection() {
  Projection p;
  p.ID = "shop-A1";
  p.SKU = "A1";
  p.Title = "Blue mug";
  p.PriceIncVat = 1250;
  p.Currency = "EUR";
  p.TaxClass = "standard";
  p.InventoryTracked = true;
  p.DropShip = false;
  p.Category = "kitchen";
  p.Brand = "Acme";
  p.Image = "img/a1.png";
  p.UpdatedAt = 1700000000000;
  return p;
}

// Takes the base type, so a ProjectionUpdate passed here is written by the Projection overload and
// its Deleted flag is not looked at.
std::string encode(const Projection& p) {
  std::string out;
  AppendJSON(out, p);
  return out;
}

TEST(ProjectionWrite, MemberOrderAndOmissions) {
  // The members that stay in a zero record are the ones DecodeProjectionFast requires; the five
  // missing texts are the ones it treats as optional. Both sides have to change together.
  EXPECT_EQ(encode(Projection()),
            R"({"id":"","sku":"","price_inc_vat":0,"tax_class":"","inventory_tracked":false,)"
            R"("drop_ship":false,"updated_at":0})");
  EXPECT_EQ(
      encode(fullProjection()),
      R"({"id":"shop-A1","sku":"A1","title":"Blue mug","price_inc_vat":1250,"currency":"EUR",)"
      R"("tax_class":"standard","inventory_tracked":true,"drop_ship":false,"category":"kitchen",)"
      R"("brand":"Acme","image":"img/a1.png","updated_at":1700000000000})");

  // Brand stands between an absent category and an absent image, so each optional text is shown to
  // be left out on its own. The lowest 64-bit price has no positive counterpart in the type, so a
  // writer that negated before printing would overflow here.
  Projection p;
  p.SKU = "B";
  p.Brand = "b";
  p.PriceIncVat = minInt64;
  p.UpdatedAt = -1;
  EXPECT_EQ(encode(p),
            R"({"id":"","sku":"B","price_inc_vat":-9223372036854775808,"tax_class":"",)"
            R"("inventory_tracked":false,"drop_ship":false,"brand":"b","updated_at":-1})");
}

TEST(ProjectionWrite, UpdateWritesDeletedOnlyWhenTrue) {
  ProjectionUpdate u;
  u.SKU = "A1";
  // Slices to the Projection overload, which gives the text without any deleted member; the call
  // below takes the update overload. While Deleted is false the two must be the same text.
  std::string kept = encode(u);
  std::string plain;
  AppendJSON(plain, u);
  EXPECT_EQ(plain, kept);
  EXPECT_EQ(plain.find("deleted"), std::string::npos);
  u.Deleted = true;
  std::string del;
  AppendJSON(del, u);
  // The flag goes last, after updated_at, so a deletion differs from the kept record only at its
  // tail.
  EXPECT_EQ(del,
            R"({"id":"","sku":"A1","price_inc_vat":0,"tax_class":"","inventory_tracked":false,)"
            R"("drop_ship":false,"updated_at":0,"deleted":true})");
  // Encode is not virtual: the static type picks the version. On a ProjectionUpdate it must be the
  // one that knows Deleted.
  EXPECT_EQ(*u.Encode(), del);
}

TEST(ProjectionWrite, AppendsToWhatIsThere) {
  std::string out = "prefix|";
  AppendJSON(out, Projection());
  // rfind with start position 0 can match only at the front, so this is a "starts with" test: the
  // old content is still there and the record follows it directly.
  EXPECT_EQ(out.rfind("prefix|{\"id\":", 0), 0u);
}

TEST(ProjectionWrite, StringEscapes) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"<b>&</b>", R"(\u003cb\u003e\u0026\u003c/b\u003e)"},
      {"q\"b\\s/", R"(q\"b\\s/)"},
      {"\n\r\t\b\f", R"(\n\r\t\b\f)"},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\\u0000\\u0001\\u001f\x7f"},
      {"\u2028|\u2029", R"(\u2028|\u2029)"},
      {"é 😀 \u2027", "é 😀 \u2027"},
      {"a\377b", R"(a\ufffdb)"},
      {"\xe2\x80", R"(\ufffd\ufffd)"},                      // cut-off sequence: each byte
      {"\xc0\xaf", R"(\ufffd\ufffd)"},                      // overlong
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},            // surrogate
      {"\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // above U+10FFFF
      {"\x80x", R"(\ufffdx)"},
  };
  for (const auto& c : cases) {
    Projection p;
    p.Title = std::string(c.in);
    // Only the text up to the price is compared. It includes the closing quote and the next
    // member, so extra output after the escaped title would still fail.
    std::string want =
        R"({"id":"","sku":"","title":")" + std::string(c.want) + R"(","price_inc_vat":0,)";
    EXPECT_EQ(encode(p).substr(0, want.size()), want) << c.want;
  }
}

// Reading: each case is one input and either the fields it must give or a
// failure. DecodeProjection and the general reader must agree on all of them.
TEST(ProjectionRead, Table) {
  // Expected records start from zero, so comparing whole records also proves that no other member
  // was touched.
  auto sku = [](std::string s) {
    Projection p;
    p.SKU = std::move(s);
    return p;
  };
  auto price = [](int64_t v) {
    Projection p;
    p.PriceIncVat = v;
    return p;
  };
  // In failing rows want is a filler and is not compared. A passing row that wants a zero record
  // says that nothing was stored, because the key did not match or the values were null.
  struct Case {
    std::string_view in;
    bool ok;
    Projection want;
  } cases[] = {
      {R"({"sku":"A1"})", true, sku("A1")},
      {R"({"sku":"A1","colour":"red"})", true, sku("A1")},
      {R"({"colour":[1,{"a":null},"x",-2.5e9,true],"sku":"A1"})", true, sku("A1")},
      {R"({"Sku":"A1"})", true, sku("A1")},
      {R"({"SKU":"A1"})", true, sku("A1")},
      {"{\"\u017fku\":\"A1\"}", true, sku("A1")},     // long s folds to s
      {"{\"s\u212au\":\"A1\"}", true, sku("A1")},     // Kelvin sign folds to k
      {"{\"s\u0130u\":\"A1\"}", true, Projection()},  // not a case fold of k
      {R"({"s\u006bu":"A1"})", true, sku("A1")},      // keys compare unescaped
      {R"({"sku":"a","sku":"b"})", true, sku("b")},
      {R"({"sku":"a","SKU":"b"})", true, sku("b")},
      {R"({"SKU":"b","sku":"a"})", true, sku("a")},
      {R"({"sku":"a","sku":null})", true, sku("a")},
      {R"({"sku":null,"title":null,"price_inc_vat":null,"drop_ship":null})", true, Projection()},
      {R"({"sku":"A1","deleted":true})", true, sku("A1")},
      {R"({"sku":"\u003cb\u003e\ud83d\ude00\/"})", true, sku("<b>😀/")},
      {" { \"sku\" : \"A1\" } \n", true, sku("A1")},
      {R"({"price_inc_vat":-5})", true, price(-5)},
      {R"({"price_inc_vat":-0})", true, price(0)},
      {R"({"price_inc_vat":9223372036854775807})", true, price(maxInt64)},
      {R"({"price_inc_vat":-9223372036854775808})", true, price(minInt64)},
      {R"({"price_inc_vat":12.5})", false, {}},
      {R"({"price_inc_vat":1e3})", false, {}},
      {R"({"price_inc_vat":1.0})", false, {}},
      {R"({"price_inc_vat":"1250"})", false, {}},
      {R"({"price_inc_vat":9223372036854775808})", false, {}},
      {R"({"price_inc_vat":-9223372036854775809})", false, {}},
      {R"({"updated_at":true})", false, {}},
      {R"({"sku":5})", false, {}},
      {R"({"TITLE":["x"]})", false, {}},
      {R"({"drop_ship":"true"})", false, {}},
      {R"({"inventory_tracked":1})", false, {}},
      {R"({"colour":tru,"sku":"A1"})", false, {}},
      {R"({"sku":"A1"} x)", false, {}},
      {R"({"sku":"A1"}{})", false, {}},
      {R"({"sku":"A1",})", false, {}},
      {"{\"sku\":\"\xff\"}", false, {}},
      {"{\"sku\":\"a\nb\"}", false, {}},
      {"", false, {}},
      {"   ", false, {}},
      {"null", false, {}},
      {"[]", false, {}},
      {R"("sku")", false, {}},
  };
  for (const auto& c : cases) {
    // No row begins with the scanner's first literal, {"id":, so DecodeProjection falls back to
    // the general reader on each of them. Agreement on text the scanner does take is tested
    // further down.
    auto got = DecodeProjection(c.in);
    auto general = internal::DecodeProjectionGeneral(c.in);
    // Must be an ASSERT: the code below dereferences the results. The error text is fetched only
    // when there is no value.
    ASSERT_EQ(got.has_value(), c.ok)
        << c.in << (got ? "" : ": " + std::string(got.error().Message()));
    ASSERT_EQ(general.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.in;
      EXPECT_EQ(*general, c.want) << c.in;
    }
  }
}

TEST(ProjectionRead, ErrorsNameTheField) {
  auto got = DecodeProjection(R"({"sku":"A1","price_inc_vat":12.5})");
  ASSERT_FALSE(got);
  // The message is built in two steps: readInt names the kind, field and wanted type, and
  // DecodeProjectionGeneral puts "json: " in front.
  EXPECT_EQ(
      got.error().Message(),
      R"(json: cannot read number with fraction or exponent into field "price_inc_vat" (want integer))");
  // This input fails the grammar check before any field is known, so only the common prefix is
  // pinned, not the wording behind it.
  got = DecodeProjection("{");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message().substr(0, 6), "json: ");
}

TEST(ProjectionRead, RoundTrips) {
  // Mixes characters that are written as escapes with some that stay raw, and uses both ends of
  // the integer range. An empty Brand is left out of the text while an empty TaxClass is written
  // as ""; both must come back empty.
  Projection odd = fullProjection();
  odd.Title = "<b>&</b> \"q\" \\ \n\t\x01 é 😀 \u2028\u2029";
  odd.PriceIncVat = minInt64;
  odd.UpdatedAt = maxInt64;
  odd.Brand.clear();
  odd.TaxClass.clear();
  Projection zero;
  for (const Projection& p : {fullProjection(), odd, zero}) {
    auto got = DecodeProjection(encode(p));
    ASSERT_TRUE(got) << encode(p) << ": " << got.error().Message();
    EXPECT_EQ(*got, p) << encode(p);
  }

  // Bytes that are not UTF-8 come back as the replacement character.
  Projection bad;
  // Split in two because a hex escape takes as many hex digits as follow: "\xff1" would be read as
  // one escape, not as a byte and the digit 1.
  bad.SKU =
      "A\xff"
      "1";
  // A cut-off sequence is replaced byte by byte, so these two bytes come back as two replacement
  // characters. Such a record does not equal its source after a round trip.
  bad.Title = "\xe2\x80";
  auto got = DecodeProjection(encode(bad));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->SKU, "A\uFFFD1");
  EXPECT_EQ(got->Title, "\uFFFD\uFFFD");
}

// The fast path must read everything our writer produces (else lookups lose
// their speed silently) and must agree with the general reader whenever it
// accepts.
TEST(ProjectionRead, FastPathTakesOurFormAndAgreesWithGeneral) {
  Projection odd = fullProjection();
  odd.Title = "<b>&</b> \"q\" \\ \n\t\x01\x7f é 😀 \u2028 \xff";
  // Leaves out two optional members that are present in the full record, so the scanner has to
  // step from price straight to tax_class and from drop_ship to brand.
  odd.Currency.clear();
  odd.Category.clear();
  odd.PriceIncVat = -5;
  for (const Projection& p : {fullProjection(), odd, Projection()}) {
    std::string text = encode(p);
    Projection fast;
    ASSERT_TRUE(internal::DecodeProjectionFast(text, fast)) << text;
    auto general = internal::DecodeProjectionGeneral(text);
    ASSERT_TRUE(general) << text;
    EXPECT_EQ(fast, *general) << text;
  }

  // The true rows go a little beyond what the writer gives: an empty title spelled out, \/ and -0.
  // A false row means only that the text is handed on, not that it is bad: another member order, a
  // surrogate pair or a blank are fine for the general reader. For 1.5 the scanner reads the 1 and
  // then fails because the next literal does not start with a point.
  struct Case {
    std::string_view in;
    bool fast;  // whether the fast path is expected to take it
  } cases[] = {
      {R"({"id":"","sku":"","title":"","price_inc_vat":0,"tax_class":"","inventory_tracked":false,"drop_ship":false,"updated_at":0})",
       true},
      {R"({"id":"\u00e9\u0000\/\"","sku":"A","price_inc_vat":-0,"tax_class":"","inventory_tracked":true,"drop_ship":true,"updated_at":-9223372036854775808})",
       true},
      {R"({"id":"\ud83d\ude00","sku":"A","price_inc_vat":0,"tax_class":"","inventory_tracked":false,"drop_ship":false,"updated_at":0})",
       false},
      {R"({"sku":"A","id":"","price_inc_vat":0,"tax_class":"","inventory_tracked":false,"drop_ship":false,"updated_at":0})",
       false},
      {R"({"id":"","sku":"A","price_inc_vat":0,"tax_class":"","inventory_tracked":false,"drop_ship":false,"updated_at":0,"deleted":true})",
       false},
      {R"({"id":"","sku":"A","price_inc_vat":0, "tax_class":"","inventory_tracked":false,"drop_ship":false,"updated_at":0})",
       false},
      {R"({"id":"","sku":"A","price_inc_vat":0,"tax_class":"","inventory_tracked":false,"drop_ship":false,"updated_at":0} )",
       false},
      {R"({"id":"","sku":"A","price_inc_vat":01,"tax_class":"","inventory_tracked":false,"drop_ship":false,"updated_at":0})",
       false},
      {R"({"id":"","sku":"A","price_inc_vat":1.5,"tax_class":"","inventory_tracked":false,"drop_ship":false,"updated_at":0})",
       false},
      {R"({"id":"","sku":"A","price_inc_vat":9223372036854775808,"tax_class":"","inventory_tracked":false,"drop_ship":false,"updated_at":0})",
       false},
      {R"({"id":"","sku":"A","price_inc_vat":0,"tax_class":null,"inventory_tracked":false,"drop_ship":false,"updated_at":0})",
       false},
      {R"({"id":"","sku":"A","price_inc_vat":0,"tax_class":"","inventory_tracked":false,"drop_ship":false,"updated_at":0)",
       false},
      {"{\"id\":\"\xff\",\"sku\":\"A\",\"price_inc_vat\":0,\"tax_class\":\"\",\"inventory_"
       "tracked\":false,\"drop_ship\":false,\"updated_at\":0}",
       false},
      {"{\"id\":\"\t\",\"sku\":\"A\",\"price_inc_vat\":0,\"tax_class\":\"\",\"inventory_tracked\":"
       "false,\"drop_ship\":false,\"updated_at\":0}",
       false},
  };
  for (const auto& c : cases) {
    Projection fast;
    bool took = internal::DecodeProjectionFast(c.in, fast);
    EXPECT_EQ(took, c.fast) << c.in;
    // After a refusal the output record is unspecified, so there is nothing to compare.
    if (!took) continue;
    auto general = internal::DecodeProjectionGeneral(c.in);
    ASSERT_TRUE(general) << c.in;
    EXPECT_EQ(fast, *general) << c.in;
  }
}

// A snapshot blob may end at the very last byte of its mapping; reading it
// must not touch the page after it.
TEST(ProjectionRead, BlobAtTheEndOfAMapping) {
  long page = sysconf(_SC_PAGESIZE);
  // Two pages: the text goes at the end of the first, and the second loses all access rights
  // below.
  void* mem = mmap(nullptr, static_cast<size_t>(page) * 2, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  char* base = static_cast<char*>(mem);
  ASSERT_EQ(mprotect(base + page, static_cast<size_t>(page), PROT_NONE), 0);
  // The first text is in written form and stays on the scanner, whose 16 and 8 byte steps must
  // stop before the end. The second, with its blank and upper-case key, goes to the general
  // reader, which must parse its padded copy and not these bytes.
  for (std::string text : {encode(fullProjection()), std::string(R"( {"SKU":"A1"} )")}) {
    // Makes the last byte of the text the last byte of the page: with a page of 4096 and a text of
    // 20 bytes it starts at offset 4076.
    char* at = base + page - text.size();
    std::memcpy(at, text.data(), text.size());
    auto got = DecodeProjection(std::string_view(at, text.size()));
    ASSERT_TRUE(got) << text;
    EXPECT_FALSE(got->SKU.empty());
    // The batch reader has no fast path, so here the first text goes through the padded copy as
    // well. The root kind is refused only after parsing has started.
    auto batch = DecodeUpdates(std::string_view(at, text.size()));
    EXPECT_FALSE(batch);  // an object is no batch
  }
  munmap(mem, static_cast<size_t>(page) * 2);
}

// The fast path judges UTF-8 once, from the first byte above 0x7F to the end
// of the blob: an invalid byte in a later member still takes the blob off the
// fast path, and valid text keeps it there, also where the blob ends at the
// very last byte of its mapping.
TEST(ProjectionRead, FastPathJudgesUTF8FromTheFirstHighByteOn) {
  // Builds the text by hand, since AppendJSON would replace the invalid bytes and escape U+2028,
  // and the raw bytes under test would never reach the scanner. The arguments are put in
  // unescaped, so they must hold no quote or backslash.
  auto record = [](std::string id, std::string title) {
    Projection p;
    p.ID = std::move(id);
    p.SKU = "A1";
    p.Title = std::move(title);
    return R"({"id":")" + p.ID + R"(","sku":"A1","title":")" + p.Title +
           R"(","price_inc_vat":0,"tax_class":"","inventory_tracked":false,"drop_ship":false,"updated_at":0})";
  };
  // In the first three rows the é in the id triggers the check, which must also cover the title.
  // With "\xc3" the lead byte promises two bytes; without the check the scanner would step over
  // the closing quote. In the last row the first high byte comes only in the title.
  struct Case {
    std::string in;
    bool fast;
  } cases[] = {
      {record("é", "mug 😀 \u2028"), true},      {record("é", "mug \xff"), false},
      {record("é", "mug \xed\xa0\x80"), false},  // a surrogate
      {record("\xc3", "mug"), false},            // cut off by the closing quote
      {record("plain", "tail é"), true},
  };
  long page = sysconf(_SC_PAGESIZE);
  void* mem = mmap(nullptr, static_cast<size_t>(page) * 2, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  char* base = static_cast<char*>(mem);
  ASSERT_EQ(mprotect(base + page, static_cast<size_t>(page), PROT_NONE), 0);
  for (const auto& c : cases) {
    char* at = base + page - c.in.size();
    std::memcpy(at, c.in.data(), c.in.size());
    std::string_view blob(at, c.in.size());
    Projection fast;
    EXPECT_EQ(internal::DecodeProjectionFast(blob, fast), c.fast) << c.in;
    // Refused rows are invalid UTF-8 and have no record to compare.
    if (!c.fast) continue;
    auto general = internal::DecodeProjectionGeneral(blob);
    ASSERT_TRUE(general) << c.in;
    EXPECT_EQ(fast, *general) << c.in;
  }
  munmap(mem, static_cast<size_t>(page) * 2);
}

TEST(DecodeUpdates, Table) {
  ProjectionUpdate deletedA1;
  deletedA1.SKU = "A1";
  deletedA1.Deleted = true;
  ProjectionUpdate keptA1;
  keptA1.SKU = "A1";
  ProjectionUpdate full;
  // Assigns the Projection part only; Deleted keeps its default, false.
  static_cast<Projection&>(full) = fullProjection();
  // A null element still takes a place in the result, as a zero update, so positions in the batch
  // and in the vector stay the same. A null batch gives an empty vector, just as [] does.
  struct Case {
    std::string_view in;
    bool ok;
    std::vector<ProjectionUpdate> want;
  } cases[] = {
      {"[]", true, {}},
      {"null", true, {}},
      {" \n null\t", true, {}},
      {"[null]", true, {ProjectionUpdate()}},
      {R"([{"sku":"A1","deleted":true}])", true, {deletedA1}},
      {R"([{"sku":"A1","DELETED":true}])", true, {deletedA1}},
      {R"([{"sku":"A1","deleted":false}])", true, {keptA1}},
      {R"([{"sku":"A1","deleted":null}])", true, {keptA1}},
      {R"([{"sku":"A1"},null,{"sku":"A1","deleted":true}])",
       true,
       {keptA1, ProjectionUpdate(), deletedA1}},
      {"", false, {}},
      {"  ", false, {}},
      {"{}", false, {}},
      {R"({"sku":"A1"})", false, {}},
      {R"("[]")", false, {}},
      {"5", false, {}},
      {"[1]", false, {}},
      {"[[]]", false, {}},
      {R"(["x"])", false, {}},
      {R"([{"sku":"A1"},{"deleted":"yes"}])", false, {}},
      {R"([{"price_inc_vat":1e3}])", false, {}},
      {"[] []", false, {}},
      {"[],", false, {}},
      {"null x", false, {}},
      {"[", false, {}},
  };
  for (const auto& c : cases) {
    auto got = DecodeUpdates(c.in);
    ASSERT_EQ(got.has_value(), c.ok)
        << c.in << (got ? "" : ": " + std::string(got.error().Message()));
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }

  // A full record round-trips through a batch in publishing form.
  std::string batch = "[";
  // The update overload writes no deleted member for this record, so reading it back relies on the
  // flag's default.
  AppendJSON(batch, full);
  batch += ",";
  AppendJSON(batch, deletedA1);
  batch += "]";
  auto got = DecodeUpdates(batch);
  ASSERT_TRUE(got) << got.error().Message();
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*got, (std::vector<ProjectionUpdate>{full, deletedA1}));
}

// Valid JSON never fails a batch or a record because of a member nobody
// reads; a member that is read is judged by its own rule.
TEST(DecodeUpdates, OddButValidValuesInUnreadMembers) {
  ProjectionUpdate want;
  want.SKU = "A1";
  // updated_at comes last in the record, after both odd members, so a 7 here proves that the
  // reader found its place again after skipping them.
  want.UpdatedAt = 7;
  for (std::string_view odd : {
           "-9223372036854775809",
           "18446744073709551616",
           "123456789012345678901234567890",
           "1e400",
           "-1e-400",
           R"("\ud800")",
           R"(["\udc00x",{"\ud800":1e400}])",
       }) {
    // Puts the odd value in twice, once under an unknown name and once under a name that is itself
    // a lone surrogate escape. Names are read even when their values are skipped, so that one must
    // not fail either. The doubled braces are fmt's way to write a single one.
    std::string record =
        fmt::format(R"({{"colour":{0},"sku":"A1","\ud800":{0},"updated_at":7}})", odd);
    auto got = DecodeUpdates("[" + record + "]");
    ASSERT_TRUE(got) << record << ": " << got.error().Message();
    EXPECT_EQ(*got, std::vector<ProjectionUpdate>{want}) << record;
    auto one = internal::DecodeProjectionGeneral(record);
    ASSERT_TRUE(one) << record << ": " << one.error().Message();
    // The single-record reader has no Deleted, so the comparison is made on the base part.
    EXPECT_EQ(*one, static_cast<const Projection&>(want)) << record;
  }
}

TEST(DecodeUpdates, ReadMembersKeepTheirOwnRule) {
  // The kind is checked before the value: 1e400 in deleted is reported as a number where a boolean
  // was wanted, with no word on its size. In price_inc_vat the token's form decides, so the
  // exponent is named, not the range.
  struct Case {
    std::string_view member, message;
  } cases[] = {
      {R"("updated_at":-9223372036854775809)",
       R"(json: update 0: cannot read number beyond the 64-bit range into field "updated_at" (want integer))"},
      {R"("price_inc_vat":123456789012345678901234567890)",
       R"(json: update 0: cannot read number beyond the 64-bit range into field "price_inc_vat" (want integer))"},
      {R"("price_inc_vat":1e400)",
       R"(json: update 0: cannot read number with fraction or exponent into field "price_inc_vat" (want integer))"},
      {R"("deleted":1e400)",
       R"(json: update 0: cannot read number into field "deleted" (want boolean))"},
      {R"("sku":-9223372036854775809)",
       R"(json: update 0: cannot read number into field "sku" (want string))"},
  };
  for (const auto& c : cases) {
    std::string batch = fmt::format(R"([{{"id":"x",{}}}])", c.member);
    auto got = DecodeUpdates(batch);
    ASSERT_FALSE(got) << batch;
    EXPECT_EQ(got.error().Message(), c.message) << batch;
  }

  // Text that is read: a lone surrogate escape becomes U+FFFD, pairs decode.
  auto got = DecodeUpdates(
      R"([{"sku":"A\ud800","title":"\udc00\ud83d\ude00\ud800","brand":"\ud800\u0041"}])");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].SKU, "A\uFFFD");
  EXPECT_EQ((*got)[0].Title, "\uFFFD\U0001F600\uFFFD");
  EXPECT_EQ((*got)[0].Brand, "\uFFFDA");
}

// No snapshot can store an SKU with a zero byte (its key would read as
// another SKU): a batch holding one fails whole, naming it.
TEST(DecodeUpdates, AnSKUWithAZeroByteFailsTheBatch) {
  for (const auto& [batch, message] :
       std::initializer_list<std::pair<std::string_view, const char*>>{
           {R"([{"sku":"A1"},{"sku":"Z\u0000"}])",
            R"(json: update 1: sku "Z\x00" holds a zero byte)"},
           {R"([{"sku":"\u0000"}])", R"(json: update 0: sku "\x00" holds a zero byte)"},
           {R"([{"sku":"A\u0000B","deleted":true}])",
            R"(json: update 0: sku "A\x00B" holds a zero byte)"},
       }) {
    auto got = DecodeUpdates(batch);
    ASSERT_FALSE(got) << batch;
    EXPECT_EQ(got.error().Message(), message) << batch;
  }
}

TEST(DecodeUpdates, ErrorNamesTheElement) {
  auto got = DecodeUpdates(R"([{"sku":"A1"},{"deleted":"yes"}])");
  ASSERT_FALSE(got);
  // Elements count from zero, so the second one is update 1. The field part comes from readBool,
  // and DecodeUpdates adds the position in front.
  EXPECT_EQ(got.error().Message(),
            R"(json: update 1: cannot read string into field "deleted" (want boolean))");
}

}  // namespace
}  // namespace catalog
