/*
 * Tests how an event body travels through the handler: decoding the envelope, choosing the tenant,
 * decoding the payload as a batch and rebuilding that tenant's snapshot. The routing test calls
 * routeTenant on hand-built events, while the others feed JSON to handleEvent or to a handler from
 * makeHandler. HandlerFixture supplies real tenants in a temporary directory, and StderrCapture
 * collects the warnings. A base::Error converts to true when it holds an error, so ASSERT_FALSE on
 * a call means that it succeeded.
 */
#include "cmd/vessand/event_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

#include "catalog/snapshot.h"
#include "catalog/store_testutil.h"
#include "cmd/vessand/tenant_state.h"

namespace vessand {
namespace {

using catalog::testutil::MakeProjection;
using catalog::testutil::TempDir;

// Sets only the two fields that routeTenant reads; the rest of the event keeps its defaults.
event::Event eventWith(std::map<std::string, std::string> meta, std::string source) {
  event::Event ev;
  ev.Meta = std::move(meta);
  ev.Source = std::move(source);
  return ev;
}

// Rows run from the strongest source of a name to the weakest. In the first, " shop1 " is trimmed
// to "shop1" and "catalog:shop2" is not consulted. A name that is blank after trimming counts as
// absent, so the next source is tried. The fallback flag is checked too, because it alone tells a
// tenant really named "default" from a missing name.
TEST(RouteTenantTest, MetaThenCatalogSourceThenDefault) {
  const struct {
    const char* name;
    std::map<std::string, std::string> meta;
    std::string source;
    std::string tenant;
    bool fallback;
  } cases[] = {
      {"meta trimmed, wins over source", {{"tenant", " shop1 "}}, "catalog:shop2", "shop1", false},
      {"meta trimmed of Unicode space", {{"tenant", "\u3000shop1\u00a0"}}, "", "shop1", false},
      {"blank meta falls to source", {{"tenant", " \t "}}, "catalog:shop2", "shop2", false},
      {"empty meta falls to source", {{"tenant", ""}}, "catalog:shop2", "shop2", false},
      {"source rest trimmed", {}, "catalog:\u2003shop2 ", "shop2", false},
      {"inner blanks kept", {}, "catalog:my shop", "my shop", false},
      {"meta key is exact", {{"Tenant", "shop1"}}, "", "default", true},
      {"prefix alone", {}, "catalog:", "default", true},
      {"prefix and blanks", {}, "catalog:   ", "default", true},
      {"prefix in other case", {}, "Catalog:shop2", "default", true},
      {"blank before prefix", {}, " catalog:shop2", "default", true},
      {"shorter than prefix", {}, "catalog", "default", true},
      {"nothing at all", {}, "", "default", true},
  };
  for (const auto& c : cases) {
    routedEvent r = routeTenant(eventWith(c.meta, c.source));
    EXPECT_EQ(r.tenant, c.tenant) << c.name;
    EXPECT_EQ(r.fallback, c.fallback) << c.name;
  }
}

// Everything written to standard error while it lives.
class StderrCapture {
 public:
  // Works on descriptor 2 rather than on the stream, so text written straight to the descriptor is
  // caught as well. The real target has to be duplicated before dup2 replaces it, or there would
  // be nothing to go back to.
  StderrCapture() {
    fflush(stderr);
    file_ = std::tmpfile();
    saved_ = dup(2);
    dup2(fileno(file_), 2);
  }
  ~StderrCapture() { restore(); }
  // Ends the capture before reading, so what is written later goes to the real standard error.
  std::string Text() {
    restore();
    std::string out;
    // Descriptor 2 was a duplicate of this file's descriptor and shared its offset, which now
    // stands after the last byte written; without the rewind the read would find nothing.
    rewind(file_);
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  void restore() {
    // A negative saved_ marks the capture as ended, so the destructor does nothing after Text()
    // has already restored the descriptor.
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  FILE* file_;
  int saved_;
};

// Two served tenants with a first snapshot each, as after start-up.
struct HandlerFixture {
  // Declared before states and so destroyed after them: the tenants' files live in this directory.
  TempDir dir;
  States states;
  HandlerFixture() {
    for (std::string t : {"shop1", "default"}) add(t);
  }
  // The rebuild with an empty batch is the tenant's first, so the tests below expect a
  // rebuildCount of 1 for a tenant left alone and 2 after one applied event.
  void add(const std::string& t) {
    auto st = newTenantState(t, catalog::Schema{}, catalog::NewSnapshotHolder(std::chrono::seconds(30)),
                             dir.file(t + ".bin"));
    st->upsert(MakeProjection("A1", "first"));
    st->upsert(MakeProjection("B2", "second"));
    EXPECT_FALSE(st->rebuild({}));
    states[t] = std::move(st);
  }
  TenantState& state(const std::string& t) { return *states.at(t); }
};

TEST(HandleEventTest, AppliesDeletionsAndReplacementsToTheRoutedTenant) {
  HandlerFixture f;
  const std::string body = R"({"id":"e1","type":"catalog.projection_published","source":"catalog:shop1",
    "payload":[{"sku":"A1","deleted":true},{"sku":"B2","title":"renamed","price_inc_vat":990},
               {"sku":"C3","title":"new"}]})";
  // The source names shop1 with the exact "catalog:" prefix, so no fallback warning may appear.
  StderrCapture err;
  ASSERT_FALSE(handleEvent(body, f.states));
  EXPECT_EQ(err.Text(), "");

  catalog::SnapshotHolder& h = f.state("shop1").holder();
  EXPECT_FALSE(h.Get("A1"));
  ASSERT_TRUE(h.Get("B2"));
  EXPECT_EQ(h.Get("B2")->Title, "renamed");
  EXPECT_EQ(h.Get("B2")->PriceIncVat, money::Cents(990));
  ASSERT_TRUE(h.Get("C3"));
  // Two items at the start, less A1, plus C3; replacing B2 leaves the count alone.
  EXPECT_EQ(h.Len(), 2);
  // The three updates share one rebuild, which takes the count from 1 to 2.
  EXPECT_EQ(f.state("shop1").rebuildCount.load(), 2u);
  // The other tenant is untouched.
  EXPECT_EQ(f.state("default").rebuildCount.load(), 1u);
  EXPECT_TRUE(f.state("default").holder().Get("A1"));
}

// An empty array is a valid batch and still causes a rebuild, unlike a missing payload, which is
// rejected as a decoding error further down.
TEST(HandleEventTest, EmptyBatchRewritesTheSameItems) {
  HandlerFixture f;
  ASSERT_FALSE(handleEvent(R"({"meta":{"tenant":"shop1"},"payload":[]})", f.states));
  EXPECT_EQ(f.state("shop1").rebuildCount.load(), 2u);
  EXPECT_EQ(f.state("shop1").holder().Len(), 2);
}

// The capital C keeps "Catalog:shop1" from matching the prefix, so Z9 must land in "default" and
// not in shop1. The whole warning is compared, line feed included.
TEST(HandleEventTest, FallbackWarnsAndUsesDefault) {
  HandlerFixture f;
  StderrCapture err;
  ASSERT_FALSE(handleEvent(R"({"id":"e7","source":"Catalog:shop1","type":"t.x","payload":[{"sku":"Z9"}]})",
                           f.states));
  EXPECT_EQ(err.Text(),
            "watch WARN: event id=e7 source=Catalog:shop1 type=t.x \u2014 no Meta[\"tenant\"] and no "
            "\"catalog:<tenant>\" Source prefix \u2014 routing to default\n");
  EXPECT_TRUE(f.state("default").holder().Get("Z9"));
  EXPECT_FALSE(f.state("shop1").holder().Get("Z9"));
}

// Neither payload in the loop would decode as a batch. Success therefore shows that the tenant is
// looked up first and that an unserved one ends the work there.
TEST(HandleEventTest, UnservedTenantIsAcceptedWithoutLookingAtThePayload) {
  HandlerFixture f;
  // With "default" gone, an event that names no tenant also ends up at an unserved one.
  f.states.erase("default");
  for (std::string body : {R"({"meta":{"tenant":"shop9"},"payload":"not a batch"})",
                           R"({"meta":{"tenant":"shop9"}})"}) {
    StderrCapture err;
    EXPECT_FALSE(handleEvent(body, f.states)) << body;
    EXPECT_EQ(err.Text(), "") << body;
  }
  // Routed to "default", which is not served: the warning, then nothing.
  StderrCapture err;
  // The payload 42 would be an error if "default" were served. The warning still comes, since it
  // is written before the lookup.
  EXPECT_FALSE(handleEvent(R"({"id":"e2","payload":42})", f.states));
  EXPECT_NE(err.Text().find("routing to default"), std::string::npos);
  EXPECT_EQ(f.state("shop1").rebuildCount.load(), 1u);
}

// The prefix shows which step refused the body: a tenant of the wrong JSON type already fails with
// the envelope, while a missing payload passes that step and fails as a batch.
TEST(HandleEventTest, RejectsBadEnvelopesAndBatchesWithoutChangingTheTenant) {
  const struct {
    const char* body;
    const char* prefix;
  } cases[] = {
      {"not json", "decode event: "},
      {"", "decode event: "},
      {R"([1,2])", "decode event: "},
      {R"({"meta":{"tenant":"shop1"},"time":"yesterday","payload":[]})", "decode event: "},
      {R"({"meta":{"tenant":7},"payload":[]})", "decode event: "},
      {R"({"meta":{"tenant":"shop1"}})", "decode payload as []ProjectionUpdate: "},
      {R"({"meta":{"tenant":"shop1"},"payload":{"sku":"A1"}})", "decode payload as []ProjectionUpdate: "},
      {R"({"meta":{"tenant":"shop1"},"payload":[{"sku":5}]})", "decode payload as []ProjectionUpdate: "},
  };
  for (const auto& c : cases) {
    // A new fixture for each row, so the counts checked below start from 1 and 2 whatever earlier
    // rows did.
    HandlerFixture f;
    base::Error err = handleEvent(c.body, f.states);
    ASSERT_TRUE(err) << c.body;
    EXPECT_TRUE(err.Message().starts_with(c.prefix)) << c.body << " gave " << err.Message();
    // More than the prefix: the reader's own reason follows.
    EXPECT_GT(err.Message().size(), std::string_view(c.prefix).size()) << c.body;
    // Still the fixture's own rebuild: both kinds of error return before the tenant is touched.
    EXPECT_EQ(f.state("shop1").rebuildCount.load(), 1u) << c.body;
    EXPECT_EQ(f.state("shop1").holder().Len(), 2) << c.body;
  }
}

// The 33-byte SKU decodes well and is refused only during the rebuild. The message then reads from
// the outside in, with the tenant added by the handler, and base::Is must still find the cause
// under those layers.
TEST(HandleEventTest, FailedRebuildIsReportedWithTenantAndKeepsTheCause) {
  HandlerFixture f;
  const std::string longSKU(33, 'x');
  base::Error err =
      handleEvent(R"({"meta":{"tenant":"shop1"},"payload":[{"sku":")" + longSKU + R"("}]})", f.states);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("rebuild shop1: append " + longSKU + ": ")) << err.Message();
  EXPECT_TRUE(base::Is(err, catalog::ErrSKUTooLong));
  // The last good snapshot keeps serving.
  EXPECT_EQ(f.state("shop1").holder().Len(), 2);
  // The failed attempt is counted too, so this number alone does not show that a new snapshot was
  // published.
  EXPECT_EQ(f.state("shop1").rebuildCount.load(), 2u);
}

// The routing key is set to a value that names no tenant, to show that the handler goes by the
// body alone. The handler holds a reference to the states, so the fixture has to outlive it.
TEST(MakeHandlerTest, ReadsTheDeliveryBody) {
  HandlerFixture f;
  rabbit::Handler h = makeHandler(f.states);
  rabbit::Delivery d;
  d.body = R"({"meta":{"tenant":"shop1"},"payload":[{"sku":"N1"}]})";
  d.routingKey = "ignored";
  ASSERT_FALSE(h(d));
  EXPECT_TRUE(f.state("shop1").holder().Get("N1"));
}

}  // namespace
}  // namespace vessand
