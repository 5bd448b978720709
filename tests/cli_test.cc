// End-to-end tests of the vessand command line: the real binary, run in a
// fresh working directory, its streams and exit status checked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "store/reader.h"
#include "testkit/process.h"

namespace vessand::testing {
namespace {

namespace fs = std::filesystem;

const std::string bin = VESSAND_BIN;
const std::string examples = VESSAND_EXAMPLES;

std::string usage() {
  return "Usage of " + bin +
         ":\n"
         "  -delta-max string\n"
         "    \twatch mode: publish changes as a delta beside each snapshot, compacted into a new "
         "snapshot once it holds more than this percentage of its records or bytes (0: rewrite "
         "the whole snapshot every time) (default \"0\")\n"
         "  -drain-grace duration\n"
         "    \tSnapshotHolder drain grace (override for tight tests) (default 30s)\n"
         "  -exchange string\n"
         "    \tRabbitMQ topic exchange to bind on (default 'ombrix') (default \"ombrix\")\n"
         "  -items string\n"
         "    \tJSON file mapping tenant -> []source-item (optional; loadOrSynthesize falls back "
         "to -n "
         "synth per tenant if absent)\n"
         "  -n int\n"
         "    \tsynthesised item count per tenant when -items is omitted (default 10000)\n"
         "  -out-dir string\n"
         "    \toutput directory; per-tenant files <out-dir>/<tenant>.bin (default \"./out\")\n"
         "  -probe-tick duration\n"
         "    \twatch mode: probe interval; one-shot ignores it (default 2s)\n"
         "  -queue string\n"
         "    \twatch mode: consume from this durable quorum queue (kept across restarts; "
         "rejected events go to <queue>.rejected) instead of a private one\n"
         "  -rabbit string\n"
         "    \tif set, watch mode consumes catalog.projection_published from this RabbitMQ URL\n"
         "  -resume\n"
         "    \tstart each tenant whose <out-dir>/<tenant>.bin exists from that snapshot: served "
         "at once, not rewritten, not rebuilt from -items or -n (one-shot probes it)\n"
         "  -sample int\n"
         "    \tnumber of random SKUs to verify per probe call (default 200)\n"
         "  -schemas string\n"
         "    \tJSON file mapping tenant -> catalog.Schema\n"
         "  -seed int\n"
         "    \tRNG seed for synthesised items / probe sample (default 42)\n"
         "  -tenants string\n"
         "    \tcomma-separated tenant names to operate on (default \"default\")\n";
}

RunResult runIn(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), bin);
  return Run(args, dir.path());
}

TEST(CommandLineTest, NoArgumentsAsksForSchemasAndCreatesNothing) {
  TempDir dir;
  RunResult r = runIn(dir, {});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ERROR: -schemas is required\n" + usage());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(CommandLineTest, HelpPrintsUsageAndSucceeds) {
  for (const char* flag : {"-h", "--help", "-help"}) {
    TempDir dir;
    RunResult r = runIn(dir, {"-schemas", "s.json", flag, "-n", "1"});
    EXPECT_EQ(r.exitCode, 0) << flag;
    EXPECT_EQ(r.out, "") << flag;
    EXPECT_EQ(r.err, usage()) << flag;
    EXPECT_TRUE(fs::is_empty(dir.path())) << flag;
  }
}

TEST(CommandLineTest, FlagErrorsPrintOneLineAndUsageWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"-schemas", "s.json", "-foo"}, "flag provided but not defined: -foo"},
      {{"-schemas"}, "flag needs an argument: -schemas"},
      {{"-schemas", "s.json", "-sample", "many"},
       "invalid value \"many\" for flag -sample: parse error"},
      {{"-schemas=s.json", "-seed", "0x8000000000000000"},
       "invalid value \"0x8000000000000000\" for flag -seed: value out of range"},
      {{"-schemas=s.json", "--probe-tick=2"},
       "invalid value \"2\" for flag -probe-tick: time: missing unit in duration \"2\""},
      {{"---schemas=s.json"}, "bad flag syntax: ---schemas=s.json"},
      // A list of broker URLs with a hole in it; the passwords stay hidden.
      {{"-schemas=s.json", "-rabbit", "amqp://u:s3cret@a:1/,,amqp://u:s3cret@b:2/"},
       "invalid value \"amqp://u:xxxxx@a:1/,,amqp://u:xxxxx@b:2/\" for flag -rabbit: empty URL "
       "at position 2 of the list"},
      {{"-schemas=s.json", "-rabbit=amqp://a:1/, "},
       "invalid value \"amqp://a:1/, \" for flag -rabbit: empty URL at position 2 of the list"},
      // The queue and its ".rejected" companion must be names the broker takes.
      {{"-schemas", "s.json", "-queue", ""},
       "invalid value \"\" for flag -queue: empty queue name"},
      {{"-schemas", "s.json", "-queue", std::string(247, 'q')},
       "invalid value \"" + std::string(247, 'q') +
           "\" for flag -queue: 247 bytes, longer than the 246 that leave room for \".rejected\""},
      // The delta's bound is a share of the base, in percent.
      {{"-schemas", "s.json", "-delta-max", "two"},
       "invalid value \"two\" for flag -delta-max: not a percentage (such as 2 or 2%)"},
      {{"-schemas", "s.json", "-delta-max", "2%%"},
       "invalid value \"2%%\" for flag -delta-max: not a percentage (such as 2 or 2%)"},
      {{"-schemas", "s.json", "-delta-max=101"},
       "invalid value \"101\" for flag -delta-max: must be from 0 to 100"},
      {{"-schemas", "s.json", "-delta-max=-1%"},
       "invalid value \"-1%\" for flag -delta-max: must be from 0 to 100"},
      {{"-schemas", "s.json", "-delta-max=nan"},
       "invalid value \"nan\" for flag -delta-max: not a percentage (such as 2 or 2%)"},
      {{"-schemas", "s.json", "-queue=amq.events"},
       "invalid value \"amq.events\" for flag -queue: queue names starting with \"amq.\" are "
       "reserved by the broker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TempDir dir;
    RunResult r = runIn(dir, c.args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.line + "\n" + usage());
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

TEST(CommandLineTest, FatalBeforeAnythingIsCreated) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"-schemas", "s.json", "-tenants", " , ,"},
       "FATAL: no tenants parsed from -tenants \" , ,\"\n"},
      {{"-schemas", "s.json", "-tenants", ""}, "FATAL: no tenants parsed from -tenants \"\"\n"},
      {{"-schemas", "s.json", "-sample", "-1"},
       "FATAL: invalid -sample -1: must be zero or more\n"},
      {{"-schemas", "s.json", "-rabbit", "amqp://127.0.0.1:1/", "-probe-tick", "0"},
       "FATAL: invalid -probe-tick 0s: must be greater than zero in watch mode\n"},
      {{"-schemas", "s.json", "-rabbit", "amqp://127.0.0.1:1/", "-probe-tick", "-1.5s"},
       "FATAL: invalid -probe-tick -1.5s: must be greater than zero in watch mode\n"},
      // Names that would leave -out-dir, or alias another name's file.
      {{"-schemas", "s.json", "-tenants", "ok,../escaped"},
       "FATAL: invalid tenant name \"../escaped\": has a \"..\" path element\n"},
      {{"-schemas", "s.json", "-tenants", "x/../a"},
       "FATAL: invalid tenant name \"x/../a\": has a \"..\" path element\n"},
      {{"-schemas", "s.json", "-tenants", "/abs"},
       "FATAL: invalid tenant name \"/abs\": starts with \"/\"\n"},
      {{"-schemas", "s.json", "-tenants", "a,./a"},
       "FATAL: invalid tenant name \"./a\": has a \".\" path element\n"},
      {{"-schemas", "s.json", "-tenants", "a/./b"},
       "FATAL: invalid tenant name \"a/./b\": has a \".\" path element\n"},
      {{"-schemas", "s.json", "-tenants", "a//b"},
       "FATAL: invalid tenant name \"a//b\": has an empty path element\n"},
      {{"-schemas", "s.json", "-tenants", "eu/"},
       "FATAL: invalid tenant name \"eu/\": has an empty path element\n"},
      {{"-schemas", "s.json", "-tenants", ".."},
       "FATAL: invalid tenant name \"..\": has a \"..\" path element\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TempDir dir;
    RunResult r = runIn(dir, c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

TEST(OneShotTest, TenantNameWithADirectoryGetsItsOwnSubdirectory) {
  TempDir dir;
  RunResult r = runIn(dir, {"-schemas", "none.json", "-tenants", "eu/shop,eu", "-n", "3"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("initial eu/shop: 3 items -> out/eu/shop.bin\n"), std::string::npos)
      << r.out;
  EXPECT_TRUE(fs::is_regular_file(dir.path() + "/out/eu/shop.bin"));
  EXPECT_TRUE(fs::is_regular_file(dir.path() + "/out/eu.bin"));
}

// The lines of a stream, without their line feeds.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(OneShotTest, DefaultsWithoutSchemasFile) {
  TempDir dir;
  RunResult r = runIn(dir, {"-schemas", "missing.json"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 3u) << r.out;
  EXPECT_EQ(out[0], "initial default: 10000 items -> out/default.bin");
  EXPECT_EQ(out[1], "seeded 10000 items across 1 tenants, skipped 0");
  EXPECT_TRUE(startsWith(out[2], "probe: 200 hits, 0 misses, ")) << out[2];
  EXPECT_TRUE(fs::is_regular_file(dir.path() + "/out/default.bin"));
}

TEST(OneShotTest, ExampleShopsInTheirOwnShapes) {
  TempDir dir;
  RunResult r = runIn(
      dir, {"-schemas", examples + "/shops-schemas.json", "-items", examples + "/shops-items.json",
            "-tenants", "nordic-home, acme-tools", "-out-dir", "./snap/"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 4u) << r.out;
  EXPECT_EQ(out[0], "initial nordic-home: 3 items -> snap/nordic-home.bin");
  EXPECT_EQ(out[1], "initial acme-tools: 2 items -> snap/acme-tools.bin");
  EXPECT_EQ(out[2], "seeded 5 items across 2 tenants, skipped 0");
  EXPECT_TRUE(startsWith(out[3], "probe: 5 hits, 0 misses, ")) << out[3];
  EXPECT_FALSE(fs::exists(dir.path() + "/snap/not-listed.bin"));

  // What the snapshots hold: major-unit texts scaled, minor units as given,
  // each shop's own keys mapped onto the same record.
  auto nordic = store::ReadSnapshotFile(dir.path() + "/snap/nordic-home.bin");
  ASSERT_TRUE(nordic) << nordic.error().Message();
  EXPECT_EQ((*nordic)->Tenant(), "nordic-home");
  auto cup = (*nordic)->Get("NH-1002");
  ASSERT_TRUE(cup);
  EXPECT_EQ(cup->ID, "nh-NH-1002");
  EXPECT_EQ(cup->PriceIncVat.Int64(), 8950);
  EXPECT_EQ(cup->Currency, "SEK");
  EXPECT_FALSE(cup->InventoryTracked);
  EXPECT_TRUE(cup->DropShip);
  EXPECT_EQ(cup->UpdatedAt, 1700000000500);
  EXPECT_EQ((*nordic)->Get("NH-1003")->PriceIncVat.Int64(), 24900);

  auto acme = store::ReadSnapshotFile(dir.path() + "/snap/acme-tools.bin");
  ASSERT_TRUE(acme) << acme.error().Message();
  auto hammer = (*acme)->Get("AT-01");
  ASSERT_TRUE(hammer);
  EXPECT_EQ(hammer->PriceIncVat.Int64(), 1999);
  EXPECT_EQ(hammer->Currency, "EUR");
  EXPECT_EQ(hammer->TaxClass, "reduced");
  EXPECT_TRUE(hammer->InventoryTracked);
  EXPECT_EQ(hammer->Category, "hand tools");
}

TEST(OneShotTest, EmptyRunsPrintNoProbeLine) {
  struct Case {
    std::vector<std::string> args;
    std::string seeded;
  };
  const Case cases[] = {
      {{"-n", "0"}, "seeded 0 items across 1 tenants, skipped 0"},
      {{"-n", "-5"}, "seeded 0 items across 1 tenants, skipped 0"},
      {{"-n", "10", "-sample", "0"}, "seeded 10 items across 1 tenants, skipped 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TempDir dir;
    std::vector<std::string> args = {"-schemas", "none.json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = runIn(dir, args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    auto out = lines(r.out);
    ASSERT_EQ(out.size(), 2u) << r.out;
    EXPECT_EQ(out[1], c.seeded);
    EXPECT_TRUE(fs::is_regular_file(dir.path() + "/out/default.bin"));
  }
}

TEST(OneShotTest, RepeatedTenantIsBuiltReportedAndProbedTwice) {
  TempDir dir;
  RunResult r = runIn(dir, {"-schemas", "none.json", "-tenants", " a, b, , a ", "-n", "3"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 5u) << r.out;
  EXPECT_EQ(out[0], "initial a: 3 items -> out/a.bin");
  EXPECT_EQ(out[1], "initial b: 3 items -> out/b.bin");
  EXPECT_EQ(out[2], "initial a: 3 items -> out/a.bin");
  EXPECT_EQ(out[3], "seeded 6 items across 3 tenants, skipped 0");
  EXPECT_TRUE(startsWith(out[4], "probe: 9 hits, 0 misses, ")) << out[4];
}

TEST(OneShotTest, RejectedItemsAreSkippedAndTheTenantStillGetsItsFile) {
  TempDir dir;
  std::string items = dir.WriteFile("items.json", R"({"default": [{"title": "no sku"}, null]})");
  RunResult r = runIn(dir, {"-schemas", "none.json", "-items", items});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto err = lines(r.err);
  ASSERT_EQ(err.size(), 2u) << r.err;
  EXPECT_TRUE(startsWith(err[0], "skip default: catalog: projection build failed")) << err[0];
  EXPECT_TRUE(startsWith(err[1], "skip default: ")) << err[1];
  EXPECT_EQ(
      r.out,
      "initial default: 0 items -> out/default.bin\nseeded 0 items across 1 tenants, skipped 2\n");
  EXPECT_TRUE(fs::is_regular_file(dir.path() + "/out/default.bin"));
}

// Valid JSON never fails the schemas or items file because of what nobody
// reads; what is read keeps its own rule (a price of 1e400 is skipped).
TEST(OneShotTest, OddButValidJSONInSchemasAndItemsFiles) {
  TempDir dir;
  const std::string odd = R"([-9223372036854775809,123456789012345678901234567890,1e400,"\ud800"])";
  std::string schemas = dir.WriteFile(
      "schemas.json",
      R"({"shop":{"sku_field":"id","price_field":"p","title_field":"title","colour":)" + odd +
          R"(,"\udc00":1e400},"other":{"sku_field":"s","price_field":"p","x":)" + odd + "}}");
  std::string items = dir.WriteFile(
      "items.json", R"({"shop":[{"id":"A1","p":100,"title":"t\ud800","notes":)" + odd +
                        R"(},{"id":"A2","p":1e400}],"elsewhere":[{"n":-1e400}]})");
  RunResult r = runIn(dir, {"-schemas", schemas, "-items", items, "-tenants", "shop"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto err = lines(r.err);
  ASSERT_EQ(err.size(), 1u) << r.err;
  EXPECT_TRUE(startsWith(err[0], "skip shop: ")) << err[0];
  EXPECT_NE(err[0].find("1e400"), std::string::npos) << err[0];
  auto out = lines(r.out);
  ASSERT_GE(out.size(), 2u) << r.out;
  EXPECT_EQ(out[0], "initial shop: 1 items -> out/shop.bin");
  EXPECT_EQ(out[1], "seeded 1 items across 1 tenants, skipped 1");
  auto snap = store::ReadSnapshotFile(dir.path() + "/out/shop.bin");
  ASSERT_TRUE(snap) << snap.error().Message();
  ASSERT_TRUE((*snap)->Get("A1"));
  EXPECT_EQ((*snap)->Get("A1")->Title, "t\uFFFD");
}

TEST(OneShotTest, FatalStartUpErrors) {
  const std::string longName(33, 'n');
  const std::string longSKU(33, 's');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string items;  // written to items.json when not empty
    std::string fatal;  // the line's start
  };
  const Case cases[] = {
      {"tenant name over 32 bytes",
       {"-tenants", "ok," + longName, "-n", "2"},
       "",
       "FATAL: initial rebuild " + longName + ": snapshot write out/" + longName +
           ".bin: catalog: tenant name longer than 32 bytes"},
      {"SKU over 32 bytes",
       {"-items", "items.json"},
       R"({"default": [{"sku": ")" + longSKU + R"(", "price_inc_vat": 100, "updated_at": 1}]})",
       "FATAL: initial rebuild default: append " + longSKU + ": catalog: SKU longer than 32 bytes"},
      {"missing items file", {"-items", "nope.json"}, "", "FATAL: load items: "},
      {"empty items file", {"-items", "items.json"}, " ", "FATAL: load items: parse items: "},
      {"items file of the wrong shape",
       {"-items", "items.json"},
       "[1]",
       "FATAL: load items: parse items: "},
      {"schemas file that does not parse",
       {"-schemas", "items.json"},
       "{",
       "FATAL: load schemas: "},
      {"output directory under a file",
       {"-out-dir", "items.json/out"},
       "{}",
       "FATAL: mkdir out-dir \"items.json/out\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.items.empty()) dir.WriteFile("items.json", c.items);
    std::vector<std::string> args = {"-schemas", "none.json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = runIn(dir, args);
    EXPECT_EQ(r.exitCode, 1);
    auto err = lines(r.err);
    ASSERT_EQ(err.size(), 1u) << r.err;
    EXPECT_TRUE(startsWith(err[0], c.fatal)) << err[0];
    EXPECT_EQ(r.out.find("seeded"), std::string::npos) << r.out;
  }
}

// A link planted under the temporary name must not carry the snapshot's
// bytes to its target (as root, any file), nor make the published name a
// link; a stale regular file is simply replaced.
TEST(OneShotTest, PlantedTemporaryFileIsReplacedNotFollowed) {
  struct Case {
    const char* name;
    std::function<void(const std::string& out)> plant;
  };
  const Case cases[] = {
      {"symlink out of the directory",
       [](const std::string& out) { fs::create_symlink("../victim", out + "/default.bin.tmp"); }},
      {"symlink to the published file",
       [](const std::string& out) { fs::create_symlink("default.bin", out + "/default.bin.tmp"); }},
      {"stale file",
       [](const std::string& out) { fs::copy_file(out + "/../victim", out + "/default.bin.tmp"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string victim = dir.WriteFile("victim", "not a snapshot");
    fs::create_directory(dir.path() + "/out");
    c.plant(dir.path() + "/out");
    RunResult r = runIn(dir, {"-schemas", "none.json", "-n", "20"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(fs::file_size(victim), 14u);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path() + "/out/default.bin")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() + "/out/default.bin.tmp")));
    auto snap = store::ReadSnapshotFile(dir.path() + "/out/default.bin");
    ASSERT_TRUE(snap) << snap.error().Message();
    EXPECT_EQ((*snap)->Len(), 20);
  }
}

TEST(OneShotTest, DirectoryUnderTheTemporaryNameIsFatalAndNamed) {
  TempDir dir;
  fs::create_directories(dir.path() + "/out/default.bin.tmp");
  RunResult r = runIn(dir, {"-schemas", "none.json", "-n", "3"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(
      r.err,
      "FATAL: initial rebuild default: snapshot write out/default.bin: catalog: temporary path "
      "out/default.bin.tmp is a directory; remove it\n");
  EXPECT_FALSE(fs::exists(dir.path() + "/out/default.bin"));
}

// An SKU holding a zero byte cannot be a snapshot key (the zero-padded
// index would store it as the SKU without that byte, where no lookup of it
// finds it): the item is skipped with its line, the rest is built and found.
TEST(OneShotTest, AnSKUWithAZeroByteIsSkipped) {
  TempDir dir;
  std::string items = dir.WriteFile(
      "items.json", R"({"default": [{"sku": "Z\u0000", "price_inc_vat": 1, "updated_at": 1},
                                    {"sku": "Z", "title": "plain", "price_inc_vat": 1, "updated_at": 1},
                                    {"sku": "B", "price_inc_vat": 1, "updated_at": 1}]})");
  RunResult r = runIn(dir, {"-schemas", "none.json", "-items", items});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err,
            "skip default: catalog: projection build failed: SKU \"Z\\x00\" at \"sku\" holds a "
            "zero byte\n");
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 3u) << r.out;
  EXPECT_EQ(out[1], "seeded 2 items across 1 tenants, skipped 1");
  EXPECT_TRUE(startsWith(out[2], "probe: 2 hits, 0 misses, ")) << out[2];
  auto snap = store::ReadSnapshotFile(dir.path() + "/out/default.bin");
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_EQ((*snap)->Len(), 2);
  EXPECT_EQ((*snap)->Get("Z")->Title, "plain");
}

// A reader of standard output that went away ends that output, not the
// process: no SIGPIPE, the snapshots are written and probed, status 0.
TEST(OneShotTest, AClosedOutputPipeEndsTheOutputNotTheProcess) {
  TempDir dir;
  auto p = Process::Start({bin, "-schemas", "none.json", "-tenants", "a,b", "-n", "50"}, dir.path(),
                          {}, Output::readerGone);
  ASSERT_TRUE(p->Wait(std::chrono::seconds(120)));
  EXPECT_EQ(p->termSignal(), 0);
  EXPECT_EQ(p->exitCode(), 0) << p->Text(Stream::err);
  EXPECT_EQ(p->Text(Stream::err), "");
  for (const char* t : {"a", "b"}) {
    auto snap = store::ReadSnapshotFile(dir.path() + "/out/" + t + ".bin");
    ASSERT_TRUE(snap) << t << ": " << snap.error().Message();
    EXPECT_EQ((*snap)->Len(), 50);
  }
}

// The flags end at the first word that is not a flag; what follows stays
// ignored (here a broker URL: the run is one-shot), but not silently, and
// the password in it is not shown.
TEST(CommandLineTest, ArgumentsAfterAStrayWordAreReportedAsIgnored) {
  TempDir dir;
  RunResult r = runIn(dir, {"-schemas", "none.json", "-n", "3", "-tenants", "a,", "b", "-rabbit",
                            "amqp://u:s3cret@127.0.0.1:1/", "x\ny"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err,
            "WARN: arguments after the flags are ignored: \"b\" \"-rabbit\" "
            "\"amqp://u:xxxxx@127.0.0.1:1/\" \"x\\ny\"\n");
  EXPECT_TRUE(startsWith(r.out, "initial a: 3 items -> out/a.bin\n")) << r.out;
  EXPECT_FALSE(fs::exists(dir.path() + "/out/b.bin"));
}

TEST(OneShotTest, LinesArriveWhileTheCommandRuns) {
  TempDir dir;
  auto p = Process::Start({bin, "-schemas", "none.json", "-tenants", "a,b,c", "-n", "100000"},
                          dir.path());
  auto first = p->WaitForText(Stream::out, "initial a:", std::chrono::seconds(120));
  ASSERT_TRUE(first);
  // b and c still have their snapshots to write: the line came through the
  // pipe as it was printed, not when the process ended.
  EXPECT_TRUE(p->Running());
  ASSERT_TRUE(p->Wait(std::chrono::seconds(120)));
  EXPECT_EQ(p->exitCode(), 0) << p->Text(Stream::err);
}

// Running out of memory or threads ends in a FATAL line and status 1, not in
// an abort. The limits are set on the child alone, through prlimit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;  // their runtimes need more than these limits allow
#else
constexpr bool sanitized = false;
#endif

TEST(ResourceLimitTest, RunningOutOfMemoryIsFatal) {
  if (sanitized)
    GTEST_SKIP() << "a sanitizer's runtime does not run under a small address-space limit";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {"endless schemas file",
       {"-schemas", "/dev/zero"},
       "FATAL: load schemas: catalog: read schema file \"/dev/zero\": read /dev/zero: file larger "
       "than 67108864 "
       "bytes\n"},
      {"more synthetic items than can be listed",
       {"-schemas", "none.json", "-n", "100000000"},
       "FATAL: load items: out of memory\n"},
      {"synthetic items that fill memory on the way",
       {"-schemas", "none.json", "-n", "10000000"},
       "FATAL: load items: out of memory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> argv = {"prlimit", "--as=536870912", "--", bin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = testing::Run(argv, dir.path());
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(ResourceLimitTest, RunningOutOfThreadsIsFatal) {
  if (sanitized) GTEST_SKIP() << "a sanitizer's runtime starts threads of its own";
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  // The limit counts every process and thread of the real user, and root is
  // exempt from it: run as nobody, where one is already the limit.
  std::vector<std::string> argv;
  if (::geteuid() == 0) argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  const std::vector<std::string> rest = {"prlimit",  "--nproc=1", "--",       bin,
                                         "-schemas", "none.json", "-tenants", "a,b,c,d,e,f,g,h",
                                         "-n",       "3"};
  argv.insert(argv.end(), rest.begin(), rest.end());
  RunResult r = testing::Run(argv, dir.path());
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, 1);
  auto err = lines(r.err);
  ASSERT_EQ(err.size(), 1u) << r.err;
  EXPECT_TRUE(startsWith(err[0], "FATAL: ")) << err[0];
  EXPECT_TRUE(err[0].ends_with(": Resource temporarily unavailable")) << err[0];
}

}  // namespace
}  // namespace vessand::testing
