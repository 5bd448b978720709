/*
 * Feeds event bodies through routing, decoding, applying and settling, and checks the outcome each
 * delivery gets and what the tenant's snapshot then serves. Tenants are built by newTenantState
 * over files in a temporary directory, and a fixture writes a first snapshot for each, so
 * rebuildCount stands at 1 before a test acts. Single bodies go through handleEvent, whose
 * returned error is false on success; groups go through handleGroup with a settler that records
 * outcomes in order. CountedFixture also puts CountingOps under the snapshot files, to count
 * renames or make them fail or throw.
 */
#include "tenants/event_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include "store/format.h"
#include "store/testutil.h"
#include "tenants/tenant_state.h"

namespace vessand {
namespace {

using store::testutil::MakeProjection;
using store::testutil::TempDir;

// Leaves the other event fields at their defaults, since routeTenant reads just Meta and Source.
event::Event eventWith(std::map<std::string, std::string> meta, std::string source) {
  event::Event ev;
  ev.Meta = std::move(meta);
  ev.Source = std::move(source);
  return ev;
}

// The cases follow the order of choice: a Meta value that is blank after trimming counts as
// absent, and so does a blank rest after the prefix. For "catalog:   " the prefix matches, the
// rest trims to nothing, and the result is "default" with fallback set. The prefix is compared
// before any trimming, which is why a leading blank defeats it.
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
  // The case name goes into each failure message, as the loop carries on past a failed
  // expectation.
  for (const auto& c : cases) {
    routedEvent r = routeTenant(eventWith(c.meta, c.source));
    EXPECT_EQ(r.tenant, c.tenant) << c.name;
    EXPECT_EQ(r.fallback, c.fallback) << c.name;
  }
}

// Everything written to standard error while it lives.
class StderrCapture {
 public:
  // Redirects descriptor 2 itself, so it catches output whether it is written through stdio or
  // straight to the descriptor. The flush comes first so that text buffered earlier goes to the
  // old destination and not into the capture.
  StderrCapture() {
    fflush(stderr);
    file_ = std::tmpfile();
    // Keeps a second descriptor for the old standard error; dup2 closes the original 2, and
    // restore needs this one to bring it back.
    saved_ = dup(2);
    dup2(fileno(file_), 2);
  }
  // Puts standard error back even when a failed ASSERT leaves the test early.
  ~StderrCapture() { restore(); }
  // Ends the capture before reading: whatever is printed after this call goes to the normal
  // standard error again. A test therefore calls it after the step whose output it judges.
  std::string Text() {
    restore();
    std::string out;
    // The duplicated descriptor shares its file offset with file_, so after the writes the
    // position is at the end of the text and reading must start over from the beginning.
    rewind(file_);
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  // May run twice, from Text and then from the destructor; saved_ at -1 marks that the old
  // descriptor is already back. The flush must precede dup2, or captured text still in the buffer
  // would go to the wrong place.
  void restore() {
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
  // Declared before states, so it is destroyed after them and the directory outlasts the tenants
  // whose files lie in it.
  TempDir dir;
  States states;
  HandlerFixture() {
    for (std::string t : {"shop1", "default"}) add(t);
  }
  // Two items and one rebuild: the holder then serves A1 and B2, and rebuildCount is 1. The tests
  // count from there, so one applied event shows as 2 and an untouched tenant as 1.
  void add(const std::string& t) {
    auto st =
        newTenantState(t, catalog::Schema{}, store::NewSnapshotHolder(std::chrono::seconds(30)),
                       dir.File(t + ".bin"));
    st->upsert(MakeProjection("A1", "first"));
    st->upsert(MakeProjection("B2", "second"));
    EXPECT_FALSE(st->rebuild({}));
    states[t] = std::move(st);
  }
  TenantState& state(const std::string& t) { return *states.at(t); }
};

// One batch deletes, replaces and adds: from A1 and B2, A1 goes, B2 changes and C3 comes, which
// leaves two items.
TEST(HandleEventTest, AppliesDeletionsAndReplacementsToTheRoutedTenant) {
  HandlerFixture f;
  const std::string body =
      R"({"id":"e1","type":"catalog.projection_published","source":"catalog:shop1",
    "payload":[{"sku":"A1","deleted":true},{"sku":"B2","title":"renamed","price_inc_vat":990},
               {"sku":"C3","title":"new"}]})";
  StderrCapture err;
  ASSERT_FALSE(handleEvent(body, f.states));
  // The Source names the tenant, so routing does not fall back and prints no warning.
  EXPECT_EQ(err.Text(), "");

  store::SnapshotHolder& h = f.state("shop1").holder();
  EXPECT_FALSE(h.Get("A1"));
  ASSERT_TRUE(h.Get("B2"));
  EXPECT_EQ(h.Get("B2")->Title, "renamed");
  EXPECT_EQ(h.Get("B2")->PriceIncVat, money::Cents(990));
  ASSERT_TRUE(h.Get("C3"));
  EXPECT_EQ(h.Len(), 2);
  EXPECT_EQ(f.state("shop1").rebuildCount.load(), 2u);
  // The other tenant is untouched.
  EXPECT_EQ(f.state("default").rebuildCount.load(), 1u);
  EXPECT_TRUE(f.state("default").holder().Get("A1"));
}

// An empty list is a valid batch, unlike a missing payload: it reaches the tenant and counts as a
// rebuild, taking rebuildCount from 1 to 2 with both items kept.
TEST(HandleEventTest, EmptyBatchRewritesTheSameItems) {
  HandlerFixture f;
  ASSERT_FALSE(handleEvent(R"({"meta":{"tenant":"shop1"},"payload":[]})", f.states));
  EXPECT_EQ(f.state("shop1").rebuildCount.load(), 2u);
  EXPECT_EQ(f.state("shop1").holder().Len(), 2);
}

// Valid JSON never fails an event because of a member nobody reads; a
// member that is read fails with the step that reads it.
TEST(HandleEventTest, OddButValidJSONIsJudgedOnlyWhereItIsRead) {
  HandlerFixture f;
  // Each element strains a JSON reader: an integer one below the smallest 64-bit value, one of
  // thirty digits, an exponent beyond the range of a double, and a lone surrogate escape. All are
  // grammatical JSON.
  const std::string odd = R"([-9223372036854775809,123456789012345678901234567890,1e400,"\ud800"])";
  // The odd values sit in members nobody reads, both in the envelope and in the update. The title
  // is read, and its lone surrogate arrives as the replacement character U+FFFD instead of failing
  // the event.
  const std::string body = R"({"id":"e1","extra":)" + odd + R"(,"meta":{"tenant":"shop1"},)" +
                           R"("payload":[{"sku":"C3","title":"t\ud800","colour":)" + odd + "}]}";
  ASSERT_FALSE(handleEvent(body, f.states));
  ASSERT_TRUE(f.state("shop1").holder().Get("C3"));
  EXPECT_EQ(f.state("shop1").holder().Get("C3")->Title, "t\uFFFD");

  // The same integer in updated_at, which is read, does fail. The error comes from the payload
  // step, before the batch is handed to the tenant, so D4 never appears.
  base::Error err = handleEvent(
      R"({"meta":{"tenant":"shop1"},"payload":[{"sku":"D4","updated_at":-9223372036854775809}]})",
      f.states);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "decode payload as []ProjectionUpdate: json: update 0: cannot read number beyond the "
            "64-bit range into field \"updated_at\" (want integer)");
  EXPECT_FALSE(f.state("shop1").holder().Get("D4"));
}

// A capital C is enough to miss the prefix, so the event lands in default although shop1 is
// served. The warning is compared whole, to the final newline, because it is what tells an
// operator why an event went there.
TEST(HandleEventTest, FallbackWarnsAndUsesDefault) {
  HandlerFixture f;
  StderrCapture err;
  ASSERT_FALSE(handleEvent(
      R"({"id":"e7","source":"Catalog:shop1","type":"t.x","payload":[{"sku":"Z9"}]})", f.states));
  EXPECT_EQ(
      err.Text(),
      "watch WARN: event id=e7 source=Catalog:shop1 type=t.x \u2014 no Meta[\"tenant\"] and no "
      "\"catalog:<tenant>\" Source prefix \u2014 routing to default\n");
  EXPECT_TRUE(f.state("default").holder().Get("Z9"));
  EXPECT_FALSE(f.state("shop1").holder().Get("Z9"));
}

// Both payloads would fail to decode, one being a string and the other absent. Success shows that
// the tenant is looked up before the payload is read.
TEST(HandleEventTest, UnservedTenantIsAcceptedWithoutLookingAtThePayload) {
  HandlerFixture f;
  f.states.erase("default");
  for (std::string body : {R"({"meta":{"tenant":"shop9"},"payload":"not a batch"})",
                           R"({"meta":{"tenant":"shop9"}})"}) {
    StderrCapture err;
    EXPECT_FALSE(handleEvent(body, f.states)) << body;
    EXPECT_EQ(err.Text(), "") << body;
  }
  // Routed to "default", which is not served: the warning, then nothing.
  StderrCapture err;
  // Here nothing names a tenant, so the warning is printed before the lookup finds that default is
  // not served. The event is still accepted, and shop1 keeps its count of 1.
  EXPECT_FALSE(handleEvent(R"({"id":"e2","payload":42})", f.states));
  EXPECT_NE(err.Text().find("routing to default"), std::string::npos);
  EXPECT_EQ(f.state("shop1").rebuildCount.load(), 1u);
}

// The first five bodies fail while the envelope is read, the last three while the payload is. A
// bad time fails the envelope even though its payload is a valid empty batch.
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
      {R"({"meta":{"tenant":"shop1"},"payload":{"sku":"A1"}})",
       "decode payload as []ProjectionUpdate: "},
      {R"({"meta":{"tenant":"shop1"},"payload":[{"sku":5}]})",
       "decode payload as []ProjectionUpdate: "},
  };
  for (const auto& c : cases) {
    // A new fixture for each body, so the count of 1 and the two items checked below cannot be the
    // work of an earlier case.
    HandlerFixture f;
    base::Error err = handleEvent(c.body, f.states);
    ASSERT_TRUE(err) << c.body;
    EXPECT_TRUE(err.Message().starts_with(c.prefix)) << c.body << " gave " << err.Message();
    // More than the prefix: the reader's own reason follows.
    EXPECT_GT(err.Message().size(), std::string_view(c.prefix).size()) << c.body;
    // A failed decode leaves the tenant pointer unset, so the delivery is settled without joining
    // a tenant group and no rebuild is attempted.
    EXPECT_EQ(f.state("shop1").rebuildCount.load(), 1u) << c.body;
    EXPECT_EQ(f.state("shop1").holder().Len(), 2) << c.body;
  }
}

// Without a durable queue the batch is applied first and fails when the snapshot is written. The
// wrapping adds the tenant and the SKU in front but keeps the cause, so base::Is still finds it.
TEST(HandleEventTest, FailedRebuildIsReportedWithTenantAndKeepsTheCause) {
  HandlerFixture f;
  // One byte over the limit of 32.
  const std::string longSKU(33, 'x');
  base::Error err = handleEvent(
      R"({"meta":{"tenant":"shop1"},"payload":[{"sku":")" + longSKU + R"("}]})", f.states);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("rebuild shop1: append " + longSKU + ": "))
      << err.Message();
  EXPECT_TRUE(base::Is(err, store::ErrSKUTooLong));
  // The last good snapshot keeps serving.
  EXPECT_EQ(f.state("shop1").holder().Len(), 2);
  // The failed attempt counts too: 1 from the fixture and 1 for this batch.
  EXPECT_EQ(f.state("shop1").rebuildCount.load(), 2u);
}

// Each delivery's outcome, in the order the handler settled them.
struct RecordingSettler final : rabbit::Settler {
  struct Outcome {
    size_t index;
    std::string error;   // empty: acknowledged
    bool retry = false;  // to be tried again rather than rejected
    bool operator==(const Outcome&) const = default;
  };
  // Settle and Retry append to the same list, so its order is the order of settling across both,
  // while index tells which delivery was meant.
  std::vector<Outcome> settled;
  void Settle(size_t i, base::Error err) override {
    settled.push_back({i, err ? std::string(err.Message()) : std::string()});
  }
  void Retry(size_t i, base::Error err) override {
    settled.push_back({i, std::string(err.Message()), true});
  }
};

// Lets a failed comparison print outcomes in readable form, for example "#3 retry" followed by the
// error, or "#0 ack".
std::ostream& operator<<(std::ostream& os, const RecordingSettler::Outcome& o) {
  return os << "#" << o.index << " " << (o.retry ? "retry " : "")
            << (o.error.empty() ? "ack" : o.error);
}

// Fills in just the body, the one part of a delivery that handleGroup reads.
std::vector<rabbit::Delivery> deliveries(const std::vector<std::string>& bodies) {
  std::vector<rabbit::Delivery> out(bodies.size());
  for (size_t i = 0; i < bodies.size(); ++i) out[i].body = bodies[i];
  return out;
}

// The arguments are pasted into the JSON without escaping, so they must hold no quotes,
// backslashes or control characters. The same goes for del.
std::string put(const std::string& tenant, const std::string& sku, const std::string& title) {
  return R"({"meta":{"tenant":")" + tenant + R"("},"payload":[{"sku":")" + sku + R"(","title":")" +
         title + R"("}]})";
}

std::string del(const std::string& tenant, const std::string& sku) {
  return R"({"meta":{"tenant":")" + tenant + R"("},"payload":[{"sku":")" + sku +
         R"(","deleted":true}]})";
}

TEST(MakeHandlerTest, ReadsTheDeliveryBody) {
  HandlerFixture f;
  // The handler refers to the states and does not copy them, so the fixture is declared first and
  // outlives it.
  rabbit::GroupHandler h = makeHandler(f.states);
  std::vector<rabbit::Delivery> group =
      deliveries({R"({"meta":{"tenant":"shop1"},"payload":[{"sku":"N1"}]})"});
  // Routing comes from the body alone, so an unrelated key changes nothing.
  group[0].routingKey = "ignored";
  RecordingSettler settler;
  h(group, settler);
  EXPECT_EQ(settler.settled, (std::vector<RecordingSettler::Outcome>{{0, ""}}));
  EXPECT_TRUE(f.state("shop1").holder().Get("N1"));
}

// Counts published snapshots per file.
class CountingOps final : public store::ForwardingFileOps {
 public:
  std::map<std::string, int> renames;
  // Both faults are checked before the count, so a rename that fails or throws is not counted as a
  // published snapshot. A full disk is a passing cause, which matters for the durable queue: it
  // leads to a retry and not to a rejection.
  base::Error Rename(const std::string& from, const std::string& to) override {
    if (failRename.count(to)) return base::Error::Sys("rename", from + " " + to, ENOSPC);
    if (auto t = throwOnRename.find(to); t != throwOnRename.end()) t->second();
    ++renames[to];
    return ForwardingFileOps::Rename(from, to);
  }
  // Keyed by destination path, which ties a fault to one tenant and leaves the others writing
  // normally. Tests set these after the tenants exist.
  std::set<std::string> failRename;
  std::map<std::string, std::function<void()>> throwOnRename;
};

// Tenants shop1 and default as after start-up, publishing through ops.
struct CountedFixture {
  TempDir dir;
  // Declared before states, so it is still there while the tenants that publish through it are
  // destroyed.
  CountingOps ops;
  States states;
  CountedFixture() {
    for (std::string t : {"shop1", "default"}) {
      auto st =
          newTenantState(t, catalog::Schema{}, store::NewSnapshotHolder(std::chrono::seconds(30)),
                         dir.File(t + ".bin"), ops);
      st->upsert(MakeProjection("A1", "first"));
      EXPECT_FALSE(st->rebuild({}));
      states[t] = std::move(st);
    }
    // Drops the start-up renames, so the counts cover just what a test does. rebuildCount is not
    // reset, hence the 1u in the sums below.
    ops.renames.clear();
  }
  std::string path(const std::string& t) const { return states.at(t)->path; }
  // Reads through the holder, so it shows what is being served and not what waits in the item map
  // after a failed write.
  std::optional<std::string> title(const std::string& t, const std::string& sku) {
    auto p = states.at(t)->holder().Get(sku);
    return p ? std::optional(p->Title) : std::nullopt;
  }
};

// Deliveries 5 to 7 depend on each other: 5 puts an SKU of 33 bytes in the map, 6 fails because it
// is still there, and 7 removes it. One shared write must still give each delivery the outcome it
// would have had alone.
TEST(HandleGroupTest, EachDeliveryGetsItsOwnOutcomeFromOneWritePerTenant) {
  const std::string longSKU(33, 'L');
  const std::vector<std::string> bodies = {
      put("shop1", "N1", "v1"),                       // 0
      "not json",                                     // 1
      put("default", "X", "x1"),                      // 2
      R"({"meta":{"tenant":"shop1"},"payload":{}})",  // 3 payload is not a batch
      put("nobody", "Z", "z"),                        // 4 not served: acknowledged untouched
      put("shop1", longSKU, "too long"),              // 5 leaves an SKU the snapshot cannot store
      put("shop1", "N2", "v2"),                       // 6 still fails: the SKU is there
      del("shop1", longSKU),                          // 7 writable again
      put("shop1", "N3", "v3"),                       // 8
      put("default", "X", "x2"),                      // 9
  };
  const std::string tooLong =
      "rebuild shop1: append " + longSKU + ": catalog: SKU longer than 32 bytes";

  CountedFixture grouped;
  RecordingSettler settler;
  StderrCapture captured;
  std::vector<rabbit::Delivery> group = deliveries(bodies);
  handleGroup(group, settler, grouped.states);
  captured.Text();

  // Decode failures and the unserved tenant as they are taken; then each
  // tenant's deliveries in arrival order after its write.
  ASSERT_EQ(settler.settled.size(), bodies.size());
  std::vector<size_t> order;
  for (const auto& o : settler.settled) order.push_back(o.index);
  // Deliveries 1, 3 and 4 are settled during decoding. Then comes shop1 with 0, 5, 6, 7 and 8,
  // since delivery 0 made it the first tenant seen, and last default with 2 and 9.
  EXPECT_EQ(order, (std::vector<size_t>{1, 3, 4, 0, 5, 6, 7, 8, 2, 9}));

  // The same deliveries one at a time give the same outcomes.
  CountedFixture single;
  // The bodies run in arrival order on one fixture, because each outcome depends on the items the
  // earlier ones left.
  for (size_t i = 0; i < bodies.size(); ++i) {
    base::Error alone = handleEvent(bodies[i], single.states);
    auto it = std::find_if(settler.settled.begin(), settler.settled.end(),
                           [&](const auto& o) { return o.index == i; });
    EXPECT_EQ(it->error, alone ? std::string(alone.Message()) : "") << "delivery " << i;
  }
  // Positions here are places in the settling order, not delivery numbers: place 4 is delivery 5,
  // and places 0 and 1 are deliveries 1 and 3.
  EXPECT_EQ(settler.settled[4].error, tooLong);
  EXPECT_TRUE(settler.settled[0].error.starts_with("decode event: ")) << settler.settled[0].error;
  EXPECT_TRUE(settler.settled[1].error.starts_with("decode payload as []ProjectionUpdate: "))
      << settler.settled[1].error;

  for (CountedFixture* f : {&grouped, &single}) {
    EXPECT_EQ(f->title("shop1", "N1"), "v1");
    EXPECT_EQ(f->title("shop1", "N2"), "v2");  // kept in the map, written later
    EXPECT_EQ(f->title("shop1", "N3"), "v3");
    EXPECT_EQ(f->title("default", "X"), "x2");
    EXPECT_EQ(f->states.at("shop1")->rebuildCount.load(), 1u + 5u);  // every applied batch counts
    EXPECT_EQ(f->states.at("default")->rebuildCount.load(), 1u + 2u);
  }
  // shop1: the write before the over-long SKU, then one for the rest.
  EXPECT_EQ(grouped.ops.renames[grouped.path("shop1")], 2);
  // Deliveries 2 and 9 both store X, and a single write carries the later title.
  EXPECT_EQ(grouped.ops.renames[grouped.path("default")], 1);
}

// Settling goes by tenant, so the two shop1 deliveries, 0 and 2, come before delivery 1 for
// default.
TEST(HandleGroupTest, AFailedSharedWriteRejectsEveryDeliveryOfThatTenantOnly) {
  CountedFixture f;
  f.ops.failRename.insert(f.path("shop1"));
  RecordingSettler settler;
  std::vector<rabbit::Delivery> group =
      deliveries({put("shop1", "N1", "a"), put("default", "X", "x"), put("shop1", "N2", "b")});
  handleGroup(group, settler, f.states);

  ASSERT_EQ(settler.settled.size(), 3u);
  // Just the beginning is compared, up to the failed operation; the detail after it is left out.
  const std::string prefix = "rebuild shop1: snapshot write " + f.path("shop1") + ": rename ";
  EXPECT_EQ(settler.settled[0].index, 0u);
  EXPECT_TRUE(settler.settled[0].error.starts_with(prefix)) << settler.settled[0].error;
  EXPECT_EQ(settler.settled[1].index, 2u);
  EXPECT_TRUE(settler.settled[1].error.starts_with(prefix)) << settler.settled[1].error;
  EXPECT_EQ(settler.settled[2], (RecordingSettler::Outcome{1, ""}));
  EXPECT_EQ(f.title("default", "X"), "x");
  EXPECT_FALSE(f.title("shop1", "N1"));  // the last good snapshot keeps serving
  EXPECT_EQ(f.title("shop1", "A1"), "first");
  // Both batches count although neither was published: 1 from start-up and 2 here.
  EXPECT_EQ(f.states.at("shop1")->rebuildCount.load(), 3u);
}

// The handler is the one layer that catches: the listener relies on it and
// catches nothing. What a write throws rejects that tenant's deliveries only.
TEST(HandleGroupTest, AnExceptionInASharedWriteRejectsEveryDeliveryOfThatTenantOnly) {
  const struct {
    const char* name;
    std::function<void()> raise;
    std::string error;
  } cases[] = {
      {"standard exception", [] { throw std::runtime_error("disk on fire"); },
       "handler panic recovered: disk on fire"},
      {"any other type", [] { throw 42; }, "handler panic recovered: unknown exception"},
  };
  for (const auto& c : cases) {
    CountedFixture f;
    // The throw leaves rebuildGroup and is caught around the whole tenant step, so one error
    // stands for every delivery of shop1. It carries no "rebuild shop1:" in front, unlike a
    // failure that rebuildGroup reports itself.
    f.ops.throwOnRename[f.path("shop1")] = c.raise;
    RecordingSettler settler;
    std::vector<rabbit::Delivery> group =
        deliveries({put("shop1", "N1", "a"), put("default", "X", "x"), put("shop1", "N2", "b")});
    handleGroup(group, settler, f.states);
    EXPECT_EQ(settler.settled,
              (std::vector<RecordingSettler::Outcome>{{0, c.error}, {2, c.error}, {1, ""}}))
        << c.name;
    EXPECT_EQ(f.title("default", "X"), "x") << c.name;
    EXPECT_FALSE(f.title("shop1", "N1")) << c.name;
  }
}

// From a durable queue, whose rejections are kept for good, only what can
// never apply is rejected: a batch leaving an SKU no snapshot can store is
// refused before it touches the tenant (so the tenant's next batch is not
// held back by it, as it is from a private queue), and a failed write is a
// retry for every delivery of that tenant, with the error it would have
// been rejected with.
TEST(HandleGroupTest, FromADurableQueueOnlyWhatCanNeverApplyIsRejected) {
  const std::string longSKU(33, 'L');
  const std::vector<std::string> bodies = {
      put("shop1", longSKU, "too long"),  // 0
      put("shop1", "N2", "v2"),           // 1
      // 2: stored and deleted again in one batch: nothing unstorable left.
      R"({"meta":{"tenant":"shop1"},"payload":[{"sku":")" + longSKU + R"(","title":"t"},{"sku":")" +
          longSKU + R"(","deleted":true}]})",
      put("default", "X", "x"),  // 3
      put("default", "Y", "y"),  // 4
  };
  CountedFixture f;
  // Makes each write of default fail for a passing cause, while shop1 can still publish.
  f.ops.failRename.insert(f.path("default"));
  RecordingSettler settler;
  std::vector<rabbit::Delivery> group = deliveries(bodies);
  // Delivery 2 passes the check before applying because a batch is read from its end: the delete
  // is met first and settles the fate of that SKU, so the earlier store no longer counts.
  handleGroup(group, settler, f.states, nullptr, /*durableQueue=*/true);

  ASSERT_EQ(settler.settled.size(), bodies.size());
  // Delivery 0 is refused while decoding, before any tenant is written, and is a rejection and not
  // a retry, since applying it again would fail again. In this group the settling order happens to
  // match the arrival order, so places and indexes agree.
  EXPECT_EQ(settler.settled[0],
            (RecordingSettler::Outcome{
                0, "rebuild shop1: append " + longSKU + ": catalog: SKU longer than 32 bytes"}));
  EXPECT_EQ(settler.settled[1], (RecordingSettler::Outcome{1, ""}));
  EXPECT_EQ(settler.settled[2], (RecordingSettler::Outcome{2, ""}));
  const std::string failed = "rebuild default: snapshot write " + f.path("default") + ": rename ";
  // Both deliveries share the failed write, and each must be given back on its own.
  for (size_t i : {3u, 4u}) {
    EXPECT_EQ(settler.settled[i].index, i);
    EXPECT_TRUE(settler.settled[i].retry) << settler.settled[i];
    EXPECT_TRUE(settler.settled[i].error.starts_with(failed)) << settler.settled[i];
  }
  EXPECT_EQ(f.title("shop1", "N2"), "v2");
  EXPECT_FALSE(f.title("default", "X"));
  EXPECT_EQ(f.states.at("shop1")->rebuildCount.load(), 1u + 2u);  // the refused one not applied
}

}  // namespace
}  // namespace vessand
