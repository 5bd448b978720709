// End-to-end tests of the vessand command line: the real binary, run in a
// fresh working directory, its streams and exit status checked.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/process.h"

namespace vessand::testing {
namespace {

namespace fs = std::filesystem;

const std::string bin = VESSAND_BIN;

std::string usage() {
  return "Usage of " + bin +
         ":\n"
         "  -drain-grace duration\n"
         "    \tSnapshotHolder drain grace (override for tight tests) (default 30s)\n"
         "  -exchange string\n"
         "    \tRabbitMQ topic exchange to bind on (default 'ombrix') (default \"ombrix\")\n"
         "  -items string\n"
         "    \tJSON file mapping tenant -> []source-item (optional; loadOrSynthesize falls back to -n "
         "synth per tenant if absent)\n"
         "  -n int\n"
         "    \tsynthesised item count per tenant when -items is omitted (default 10000)\n"
         "  -out-dir string\n"
         "    \toutput directory; per-tenant files <out-dir>/<tenant>.bin (default \"./out\")\n"
         "  -probe-tick duration\n"
         "    \twatch mode: probe interval; one-shot ignores it (default 2s)\n"
         "  -rabbit string\n"
         "    \tif set, watch mode consumes catalog.projection_published from this RabbitMQ URL\n"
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
      {{"-schemas", "s.json", "-sample", "many"}, "invalid value \"many\" for flag -sample: parse error"},
      {{"-schemas=s.json", "-seed", "0x8000000000000000"},
       "invalid value \"0x8000000000000000\" for flag -seed: value out of range"},
      {{"-schemas=s.json", "--probe-tick=2"},
       "invalid value \"2\" for flag -probe-tick: time: missing unit in duration \"2\""},
      {{"---schemas=s.json"}, "bad flag syntax: ---schemas=s.json"},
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
      {{"-schemas", "s.json", "-tenants", " , ,"}, "FATAL: no tenants parsed from -tenants \" , ,\"\n"},
      {{"-schemas", "s.json", "-tenants", ""}, "FATAL: no tenants parsed from -tenants \"\"\n"},
      {{"-schemas", "s.json", "-sample", "-1"}, "FATAL: invalid -sample -1: must be zero or more\n"},
      {{"-schemas", "s.json", "-rabbit", "amqp://127.0.0.1:1/", "-probe-tick", "0"},
       "FATAL: invalid -probe-tick 0s: must be greater than zero in watch mode\n"},
      {{"-schemas", "s.json", "-rabbit", "amqp://127.0.0.1:1/", "-probe-tick", "-1.5s"},
       "FATAL: invalid -probe-tick -1.5s: must be greater than zero in watch mode\n"},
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

}  // namespace
}  // namespace vessand::testing
