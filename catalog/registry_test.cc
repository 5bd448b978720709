/*
 * Tests which schemas the registry refuses, what it stores, and how it loads schemas from a file.
 * A lookup for an unknown tenant returns the fallback schema, so the tests compare with
 * DefaultSchema() to show that nothing was stored and that the fallback itself is untouched. The
 * file tests write JSON into a temporary directory and check the exact start of error messages,
 * together with what remained registered after a failure.
 */
#include "catalog/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace catalog {
namespace {

// Fills just the fields Register insists on, so a test can break one rule at a time.
Schema valid(std::string tenant) {
  Schema s;
  s.Tenant = std::move(tenant);
  s.SKUField = "id";
  s.PriceField = "p";
  return s;
}

TEST(Register, Refusals) {
  struct Case {
    std::function<void(Schema&)> change;
    std::string_view want;
  } cases[] = {
      {[](Schema& s) { s.SKUField.clear(); },
       R"(catalog: schema for "t" must declare sku_field and price_field)"},
      {[](Schema& s) { s.PriceField.clear(); },
       R"(catalog: schema for "t" must declare sku_field and price_field)"},
      {[](Schema& s) { s.PriceScale = -1; },
       R"(catalog: schema "t" has negative price_scale (-1))"},
      {[](Schema& s) { s.UpdatedAtSource = UseSourceField; },
       "catalog: schema \"t\" has updated_at_source=UseSourceField but no updated_at_field "
       "(would silently stamp-now)"},
  };
  // A fresh registry for each case keeps one result from hiding another.
  for (const auto& c : cases) {
    Registry r;
    Schema s = valid("t");
    c.change(s);
    base::Error err = r.Register(s);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(r.SchemaFor("t"), DefaultSchema());  // unchanged
  }
  // Accepted neighbours of the refusals.
  Registry r;
  Schema s = valid("t");
  // Zero is the lowest scale accepted, next to the refused -1.
  s.PriceScale = 0;
  s.UpdatedAtSource = 2;  // any other value needs no key
  // An error converts to true, so a false result means the schema was accepted.
  EXPECT_FALSE(r.Register(s));
}

TEST(Register, NormalisesAndCopies) {
  Registry r;
  Schema s = valid("shop");
  ASSERT_FALSE(r.Register(s));
  Schema got = r.SchemaFor("shop");
  EXPECT_EQ(got.TrueValues, DefaultTrueValues());  // absent list filled in
  got.SKUField = "changed";
  EXPECT_EQ(r.SchemaFor("shop").SKUField, "id");  // a copy went out

  // emplace() turns the absent list into a present, empty one. Registering "shop" again replaces
  // its earlier entry.
  s.TrueValues.emplace();  // an empty list stays empty
  ASSERT_FALSE(r.Register(s));
  EXPECT_EQ(r.SchemaFor("shop").TrueValues, std::vector<std::string>{});
  EXPECT_EQ(r.SchemaFor("other"), DefaultSchema());
}

// The entry "default" and the fallback schema are separate: a lookup by that name reads the map,
// while the empty name and unknown tenants get the fallback. Only a schema without a tenant
// changes both.
TEST(Register, TheDefaultSchema) {
  Registry r;
  // Named "default": only that entry, the built-in default stays.
  ASSERT_FALSE(r.Register(valid("default")));
  EXPECT_EQ(r.SchemaFor("default").SKUField, "id");
  EXPECT_EQ(r.SchemaFor("x"), DefaultSchema());
  EXPECT_EQ(r.SchemaFor(""), DefaultSchema());
  // No tenant: it becomes the default and the "default" entry.
  Schema s = valid("");
  // Differs from the "id" registered above, so the last check proves that the "default" entry was
  // replaced too.
  s.SKUField = "code";
  ASSERT_FALSE(r.Register(s));
  EXPECT_EQ(r.SchemaFor("x").SKUField, "code");
  EXPECT_EQ(r.SchemaFor("x").Tenant, "default");  // not the caller's name
  EXPECT_EQ(r.SchemaFor("").SKUField, "code");
  EXPECT_EQ(r.SchemaFor("default").SKUField, "code");
}

// Gives each test a directory of its own and removes it with its content afterwards.
class LoadFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/registry_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string write(std::string_view content) {
    std::string path = dir_ + "/schemas.json";
    // The temporary stream is closed at the end of this statement, so the content is written out
    // before the path is returned. A second call in the same test overwrites the file.
    std::ofstream(path) << content;
    return path;
  }
  std::string dir_;
};

TEST_F(LoadFileTest, NothingToLoad) {
  for (std::string_view content : {"null", "{}", " { } \n"}) {
    Registry r;
    EXPECT_FALSE(r.LoadFile(write(content))) << content;
    EXPECT_EQ(r.SchemaFor("a"), DefaultSchema());
  }
  Registry r;
  // The empty path returns before any read; the missing file below is read and fails with ENOENT,
  // which LoadFile treats as success.
  EXPECT_FALSE(r.LoadFile(""));
  EXPECT_FALSE(r.LoadFile(dir_ + "/missing.json"));
  EXPECT_EQ(r.SchemaFor("default"), DefaultSchema());
}

// The first three contents fail while decoding, before any schema is registered. The last one
// decodes but fails in Register: "a" has no price_field and goes first although "b" is written
// first, so the valid "b" is never stored.
TEST_F(LoadFileTest, Failures) {
  struct Case {
    std::string_view content;
    std::string_view wantPrefix;
  } cases[] = {
      {"", "catalog: parse schema file \"PATH\": "},
      {"[]", "catalog: parse schema file \"PATH\": "},
      {R"({"a":{"sku_field":"x","price_field":"p","price_scale":2.5}})",
       "catalog: parse schema file \"PATH\": "},
      {R"({"b":{"sku_field":"x","price_field":"p"},"a":{"sku_field":"x"}})",
       "catalog: schema \"a\" in \"PATH\": catalog: schema for \"a\" must declare sku_field and "
       "price_field"},
  };
  for (const auto& c : cases) {
    Registry r;
    std::string path = write(c.content);
    base::Error err = r.LoadFile(path);
    std::string want(c.wantPrefix);
    // The directory name differs on each run, so the real path is put in here. Only the start of
    // the message is compared, because the decoder's own text follows it in the parse cases.
    want.replace(want.find("PATH"), 4, path);
    EXPECT_EQ(err.Message().substr(0, want.size()), want) << c.content;
    EXPECT_EQ(r.SchemaFor("b"), DefaultSchema());  // nothing registered
  }
  // A read failure other than a missing file: a directory.
  Registry r;
  base::Error err = r.LoadFile(dir_);
  EXPECT_EQ(err.Message(),
            "catalog: read schema file \"" + dir_ + "\": read " + dir_ + ": Is a directory");
  // The error code can still be found through the text that LoadFile wraps around it.
  EXPECT_TRUE(base::IsErrno(err, EISDIR));
}

TEST_F(LoadFileTest, OrderTenantsAndPartialLoads) {
  Registry r;
  std::string path = write(R"({
    "shop": {"tenant": "other", "sku_field": "s", "price_field": "p"},
    "b": {"sku_field": "x", "price_field": "p", "updated_at_source": 1},
    "a": {"sku_field": "a1", "price_field": "p"},
    "default": {"sku_field": "d", "price_field": "p"},
    "": {"sku_field": "e", "price_field": "p"},
    "c": {"sku_field": "c", "price_field": "p"}
  })");
  // Loading runs "", "a", "b" and stops there, because "b" asks for a source field without naming
  // one.
  base::Error err = r.LoadFile(path);
  EXPECT_EQ(err.Message(),
            "catalog: schema \"b\" in \"" + path +
                "\": catalog: schema \"b\" has updated_at_source=UseSourceField but no "
                "updated_at_field (would silently stamp-now)");
  // "" (the default), "a" came before "b" in byte order; "c", "default", "shop" never ran.
  EXPECT_EQ(r.SchemaFor("a").SKUField, "a1");
  // The file gives "a" no tenant, so the member name was filled in.
  EXPECT_EQ(r.SchemaFor("a").Tenant, "a");
  // "zzz" is in no entry and gets the fallback, which the member "" had set to "e" before the
  // failure.
  EXPECT_EQ(r.SchemaFor("zzz").SKUField, "e");
  // "c" is valid by itself but sorts after "b", so it was not registered and also falls back to
  // "e".
  EXPECT_EQ(r.SchemaFor("c").SKUField, "e");

  Registry r2;
  path = write(R"({"shop": {"tenant": "other", "sku_field": "s", "price_field": "p"},
                   "default": {"sku_field": "d", "price_field": "p"}})");
  ASSERT_FALSE(r2.LoadFile(path));
  // The tenant inside the schema wins over the member name, so the entry is stored as "other" and
  // "shop" stays unknown.
  EXPECT_EQ(r2.SchemaFor("other").SKUField, "s");
  EXPECT_EQ(r2.SchemaFor("shop"), DefaultSchema());
  // A member named "default" has a tenant that is not empty, so it adds an entry and leaves the
  // fallback for "x" alone.
  EXPECT_EQ(r2.SchemaFor("default").SKUField, "d");
  EXPECT_EQ(r2.SchemaFor("x"), DefaultSchema());
}

}  // namespace
}  // namespace catalog
