// End-to-end tests of vessand-snap: the real binary, reading snapshot files
// written by the store's writer, by the vessand binary or byte by byte
// through store/format.h, and deltas beside them, its streams and exit
// status checked.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog/projection.h"
#include "store/delta.h"
#include "store/file_ops.h"
#include "store/format.h"
#include "store/testutil.h"
#include "store/writer.h"
#include "testkit/process.h"

// Runs the vessand-snap binary as a child process over snapshot files built in temporary
// directories, and compares its output, error text and exit status with exact expected strings.
// The write helpers make a plain snapshot, or a base with a delta file beside it, and the tests
// pass the resulting path to the command. Expected text comes mostly from the same projections
// through JSONOf, and sizes from the files on disk. The usage text is the one value shared between
// tests. In the tests below status 0 is success; status 1 is a miss, a difference or a failed read
// or write; status 2 is a usage error or a diff that could not compare.
extern char** environ;

namespace vessand::testing {
namespace {

namespace fs = std::filesystem;
using store::testutil::HeaderBytes;
using store::testutil::JSONOf;
using store::testutil::MakeProjection;
using store::testutil::RecordBytes;

// Both paths are macros that the build has to define; without them this file does not compile.
const std::string snapBin = VESSAND_SNAP_BIN;
const std::string vessandBin = VESSAND_BIN;

// Takes the arguments by value, so putting the program in front of them leaves the caller's list
// as it was and a test can go on using it. No working directory is given, so the tests pass full
// paths built from a TempDir.
RunResult snap(std::vector<std::string> args) {
  args.insert(args.begin(), snapBin);
  return Run(args);
}

// The usage text, as --help prints it.
const std::string& usage() {
  // The child runs once, at the first call, and later calls share its text. Its exit status is not
  // looked at here; a failed run would leave text that the help test rejects, since that test
  // checks how the usage begins.
  static const std::string text = snap({"--help"}).out;
  return text;
}

// Writes ps (in this order) as dir/name for tenant and gives the path.
std::string writeSnapshot(const TempDir& dir, const std::string& name, const std::string& tenant,
                          const std::vector<catalog::Projection>& ps) {
  // Append and Write report failure in opposite senses: Append gives something that tests true on
  // an error, Write a result that tests true on success. Hence EXPECT_FALSE for the one and
  // EXPECT_TRUE for the other.
  store::SnapshotWriter w = store::NewSnapshotWriter().WithTenant(tenant);
  for (const catalog::Projection& p : ps) EXPECT_FALSE(w.Append(p));
  base::Result<std::string> path = w.Write(dir.path(), name);
  // The message after << is evaluated only when the check fails, so error() is not asked of a good
  // result. The check does not end the test, which is why the next line needs an empty path to
  // fall back on.
  EXPECT_TRUE(path) << path.error().Message();
  return path ? *path : std::string();
}

// Keeps the order given, so tests can pick ps[i] by position and can append SKUs out of order on
// purpose. The title follows from the SKU, so two projections made here from the same SKU have
// equal JSON, which the diff tests rely on.
std::vector<catalog::Projection> projections(std::initializer_list<const char*> skus) {
  std::vector<catalog::Projection> ps;
  for (const char* s : skus) ps.push_back(MakeProjection(s, std::string("title of ") + s));
  return ps;
}

// Takes only lines that a line feed ends: "a\nb" gives just "a". Output that lacks its last line
// feed therefore comes out one line short and fails a count.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

// A base of a delta: ps written as dir/name for tenant by the ordered
// writer, with the trailer naming deltaSeq, the last frame it holds.
std::string writeBase(const TempDir& dir, const std::string& name, const std::string& tenant,
                      const std::vector<catalog::Projection>& ps, uint64_t deltaSeq) {
  // Hands the projections to the ordered writer in SKU order whatever order the test listed them
  // in. Equal SKUs are not merged, so callers must not pass the same one twice.
  class sorted : public store::OrderedProjections {
   public:
    // Encodes each projection once and sorts the pairs, which compares the SKU first and by
    // unsigned bytes. The blob total is added up from the same strings that ForEach hands out, so
    // the size announced and the bytes written cannot differ.
    explicit sorted(const std::vector<catalog::Projection>& ps) {
      for (const catalog::Projection& p : ps) items.emplace_back(p.SKU, JSONOf(p));
      std::sort(items.begin(), items.end());
      for (const auto& item : items) blobBytes += item.second.size();
    }
    size_t Count() const override { return items.size(); }
    size_t BlobBytes() const override { return blobBytes; }
    // The views point into items and hold only while this object lives. The temporary made in the
    // call below lasts until WriteOrderedSnapshot has returned, which is long enough.
    void ForEach(
        const std::function<void(std::string_view, std::string_view)>& visit) const override {
      for (const auto& [sku, json] : items) visit(sku, json);
    }

   private:
    std::vector<std::pair<std::string, std::string>> items;
    size_t blobBytes = 0;
  };
  // deltaSeq decides which frames count later: with 2, frame 2 is passed over as already held and
  // frame 3 is the next to apply; with 0, the delta has to start at frame 1.
  base::Result<std::string> path = store::WriteOrderedSnapshot(
      store::RealFileOps(), tenant, sorted(ps), dir.path(), name, {}, deltaSeq);
  EXPECT_TRUE(path) << path.error().Message();
  return path ? *path : std::string();
}

// The delta frame seq of tenant: each SKU's new projection, or its
// deletion (nullopt), in SKU order.
std::string frameOf(uint64_t seq, const std::string& tenant,
                    const std::vector<std::pair<std::string, std::optional<std::string>>>& cs) {
  std::vector<store::DeltaChange> changes;
  // Binds by reference because the optional view made in the loop points into the caller's
  // strings. A copy per round would be gone by the time the frame is encoded.
  for (const auto& [sku, json] : cs) {
    changes.push_back({sku, json ? std::optional<std::string_view>(*json) : std::nullopt});
  }
  base::Result<std::string> frame = store::EncodeDeltaFrame(seq, tenant, changes);
  EXPECT_TRUE(frame) << frame.error().Message();
  return frame ? *frame : std::string();
}

// Writes the frames as the delta beside base; gives the delta's size.
uint64_t writeDelta(const std::string& base, const std::vector<std::string>& frames) {
  // A delta file is its frames one after another with nothing between them. The size returned
  // covers every frame written, also one the base already holds, as stat counts it in
  // delta_file_bytes.
  std::string bytes;
  for (const std::string& f : frames) bytes += f;
  store::testutil::WriteFileBytes(store::DeltaPathFor(base), bytes);
  return bytes.size();
}

// Compares the other help runs with the cached text, so the start and the command list are checked
// first; an empty or wrong usage() would otherwise be compared only with itself.
TEST(SnapUsageTest, HelpGoesToStandardOutput) {
  ASSERT_EQ(usage().rfind("Usage: vessand-snap COMMAND", 0), 0u) << usage();
  for (const char* command :
       {"stat [--json] FILE", "get FILE SKU...", "dump FILE", "verify FILE...", "diff OLD NEW"}) {
    EXPECT_NE(usage().find(command), std::string::npos) << command;
  }
  EXPECT_NE(usage().find("with the delta beside it"), std::string::npos);
  // Help wins wherever it stands: after a command and its file, and even after an option that
  // would be an error on its own. The file f.bin is not created, so these runs also show that it
  // is not opened.
  const std::vector<std::string> asks[] = {
      {"-h"}, {"--help"}, {"get", "f.bin", "-h"}, {"stat", "--bogus", "--help", "f.bin"}};
  for (const auto& args : asks) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = snap(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, usage());
    EXPECT_EQ(r.err, "");
  }
}

TEST(SnapUsageTest, UsageErrorsGiveTheReasonAndUsageOnStandardErrorWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string why;
  };
  // None of the named files exist, yet the error is about usage and not about opening, so the
  // arguments are checked before any file is touched. An option before the command is unknown even
  // if the command would take it, and "--" ends the options without counting as a FILE.
  const Case cases[] = {
      {{}, "no command given"},
      {{"frob", "f.bin"}, "unknown command \"frob\""},
      {{"--json", "stat", "f.bin"}, "unknown option \"--json\""},
      {{"stat"}, "stat takes one FILE"},
      {{"stat", "a.bin", "b.bin"}, "stat takes one FILE"},
      {{"stat", "--verbose", "f.bin"}, "stat has no option \"--verbose\""},
      {{"get", "f.bin"}, "get takes FILE and at least one SKU"},
      {{"dump"}, "dump takes one FILE"},
      {{"dump", "f.bin", "--json"}, "dump has no option \"--json\""},
      {{"verify"}, "verify takes at least one FILE"},
      {{"verify", "--"}, "verify takes at least one FILE"},
      {{"diff", "old.bin"}, "diff takes OLD and NEW"},
      {{"diff", "a.bin", "b.bin", "c.bin"}, "diff takes OLD and NEW"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = snap(c.args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    // The reason comes first and the whole usage text after it, all on standard error, so a script
    // reading standard output gets nothing.
    EXPECT_EQ(r.err, "vessand-snap: " + c.why + "\n" + usage());
  }
}

TEST(SnapStatTest, TextAndJSON) {
  TempDir dir;
  const auto ps = projections({"b", "a", "c"});
  const std::string path = writeSnapshot(dir, "shop.bin", "nordic-home", ps);
  size_t blobBytes = 0;
  for (const auto& p : ps) blobBytes += JSONOf(p).size();
  const uint64_t fileBytes = fs::file_size(path);
  // Fatal, because the texts expected below are built from these two numbers. The file is a
  // header, three fixed-size records and the blobs; 132 record bytes are 3 records of 44.
  ASSERT_EQ(fileBytes, store::SnapshotFileSize(3, blobBytes));

  RunResult text = snap({"stat", path});
  EXPECT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(text.out, "tenant: nordic-home\nrecords: 3\nfile_bytes: " + std::to_string(fileBytes) +
                          "\nblob_bytes: " + std::to_string(blobBytes) + "\nrecord_bytes: 132\n");

  const std::string json = R"({"tenant":"nordic-home","records":3,"file_bytes":)" +
                           std::to_string(fileBytes) + R"(,"blob_bytes":)" +
                           std::to_string(blobBytes) +
                           R"(,"record_bytes":132})"
                           "\n";
  // The option may stand before or after FILE and gives the same bytes.
  for (const auto& args : {std::vector<std::string>{"stat", "--json", path},
                           std::vector<std::string>{"stat", path, "--json"}}) {
    RunResult r = snap(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, json);
  }
}

// A tenant that is not plain ASCII is quoted in the text and escaped in the
// JSON; an empty snapshot has nothing but its header.
TEST(SnapStatTest, TenantsAndAnEmptySnapshot) {
  struct Case {
    std::string tenant;
    std::string text;  // the tenant line's value
    std::string json;  // the tenant member's value
  };
  const Case cases[] = {
      {"eu/shop-1", "eu/shop-1", R"("eu/shop-1")"},
      {"", R"("")", R"("")"},
      {"two words", R"("two words")", R"("two words")"},
      {"tab\there", R"("tab\there")", R"("tab\there")"},
      {"café", R"("café")", R"("café")"},
      {"caf\xe9", R"("caf\xe9")", R"("caf\ufffd")"},
      {"<b>&\"", R"(<b>&")", R"("\u003cb\u003e\u0026\"")"},
      {"\"x\"", R"("\"x\"")", R"("\"x\"")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tenant);
    TempDir dir;
    const std::string path = writeSnapshot(dir, "t.bin", c.tenant, {});
    RunResult text = snap({"stat", path});
    EXPECT_EQ(text.exitCode, 0) << text.err;
    // The size is 72 bytes for every tenant here, the empty one included: the name sits inside the
    // fixed header and adds nothing to the file.
    EXPECT_EQ(text.out, "tenant: " + c.text +
                            "\nrecords: 0\nfile_bytes: 72\nblob_bytes: 0\nrecord_bytes: 0\n");
    RunResult json = snap({"stat", "--json", path});
    EXPECT_EQ(json.exitCode, 0) << json.err;
    EXPECT_EQ(json.out, R"({"tenant":)" + c.json +
                            R"(,"records":0,"file_bytes":72,"blob_bytes":0,"record_bytes":0})"
                            "\n");
  }
}

// With a delta, stat shows what is served, both files' sizes added up, and
// then each layer; where no frame applies, the lines are the file's alone,
// as they always were.
TEST(SnapStatTest, APairShowsTheMergedSnapshotThenItsLayers) {
  TempDir dir;
  const auto ps = projections({"a", "b", "c"});
  // The trailer says the base holds frames up to 2, so of the three frames written below only 3
  // and 4 change what is served.
  const std::string path = writeBase(dir, "shop.bin", "shop", ps, 2);
  const uint64_t baseBytes = fs::file_size(path);
  size_t baseBlobs = 0;
  for (const auto& p : ps) baseBlobs += JSONOf(p).size();
  const std::string newB = JSONOf(MakeProjection("b", "new b"));
  const std::string newD = JSONOf(MakeProjection("d", "new d"));
  // Frame 2 is in the base already.
  const std::string held = frameOf(2, "shop", {{"z", JSONOf(MakeProjection("z"))}});
  // The size of the whole delta file, with frame 2 in it although that frame is not applied. Its
  // SKU z must not turn up in any count.
  const uint64_t deltaBytes =
      writeDelta(path, {held, frameOf(3, "shop", {{"a", std::nullopt}, {"b", newB}}),
                        frameOf(4, "shop", {{"d", newD}})});
  // Three records are served: a is deleted, b replaced, c kept and d added. The byte counts are of
  // what the files store, not of what is served: the old blobs of a and b still count, the
  // deletion has no blob, and the record bytes cover 3 base and 3 delta records, 6 * 44 = 264.
  const std::string merged =
      "\nrecords: 3\nfile_bytes: " + std::to_string(baseBytes + deltaBytes) +
      "\nblob_bytes: " + std::to_string(baseBlobs + newB.size() + newD.size()) +
      "\nrecord_bytes: " + std::to_string(6 * store::recordSize);
  // The layer counts leave out frame 2: two frames with three changes, namely a and b in frame 3
  // and d in frame 4. Only the delta's file size includes it.
  const std::string layers = "base_records: 3\nbase_file_bytes: " + std::to_string(baseBytes) +
                             "\nbase_delta_seq: 2\ndelta_frames: 2\ndelta_records: 3"
                             "\ndelta_file_bytes: " +
                             std::to_string(deltaBytes) + "\ndelta_seq: 4\n";
  RunResult text = snap({"stat", path});
  EXPECT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.out, "tenant: shop" + merged + "\n" + layers);

  RunResult json = snap({"stat", "--json", path});
  EXPECT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(json.out, R"({"tenant":"shop","records":3,"file_bytes":)" +
                          std::to_string(baseBytes + deltaBytes) + R"(,"blob_bytes":)" +
                          std::to_string(baseBlobs + newB.size() + newD.size()) +
                          R"(,"record_bytes":264,"base_records":3,"base_file_bytes":)" +
                          std::to_string(baseBytes) +
                          R"(,"base_delta_seq":2,"delta_frames":2,"delta_records":3,)"
                          R"("delta_file_bytes":)" +
                          std::to_string(deltaBytes) +
                          R"(,"delta_seq":4})"
                          "\n");

  // Only the frame the base holds: the base alone.
  writeDelta(path, {held});
  // With no frame to apply, the delta's bytes drop out of file_bytes too and the layer lines are
  // gone. This differs from the case above, where the held frame was counted along with the
  // others.
  const std::string alone = "\nrecords: 3\nfile_bytes: " + std::to_string(baseBytes) +
                            "\nblob_bytes: " + std::to_string(baseBlobs) + "\nrecord_bytes: 132\n";
  EXPECT_EQ(snap({"stat", path}).out, "tenant: shop" + alone);
  EXPECT_EQ(snap({"stat", "--json", path}).out,
            R"({"tenant":"shop","records":3,"file_bytes":)" + std::to_string(baseBytes) +
                R"(,"blob_bytes":)" + std::to_string(baseBlobs) +
                R"(,"record_bytes":132})"
                "\n");
}

TEST(SnapGetTest, FoundTextsInArgumentOrderAndEveryMissOnStandardError) {
  TempDir dir;
  const auto ps = projections({"b", "a", "-x", "c"});
  const std::string path = writeSnapshot(dir, "t.bin", "shop", ps);
  // The indexes follow the order appended, not SKU order: ps[0] is b, ps[1] is a and ps[2] is -x.
  const std::string a = JSONOf(ps[1]), b = JSONOf(ps[0]), dash = JSONOf(ps[2]);
  const std::string longSKU(33, 'a');
  struct Case {
    std::vector<std::string> skus;
    std::string out;
    std::string err;
    int status;
  };
  // A SKU asked for twice is printed twice, and a miss neither stops the later lookups nor leaves
  // a gap in standard output. Lookup minds case, so "A" misses although "a" is there. After "--"
  // the name -x is a SKU and not an option.
  const Case cases[] = {
      {{"a"}, a + "\n", "", 0},
      {{"b", "a", "b"}, b + "\n" + a + "\n" + b + "\n", "", 0},
      {{"b", "zz", "a"}, b + "\n" + a + "\n", "not found: \"zz\"\n", 1},
      {{"nope", "a\tb", "A", longSKU},
       "",
       "not found: \"nope\"\nnot found: \"a\\tb\"\nnot found: \"A\"\nnot found: \"" + longSKU +
           "\"\n",
       1},
      {{"--", "-x", "a"}, dash + "\n" + a + "\n", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.skus));
    std::vector<std::string> args = {"get", path};
    args.insert(args.end(), c.skus.begin(), c.skus.end());
    RunResult r = snap(args);
    EXPECT_EQ(r.exitCode, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(SnapDumpTest, EveryProjectionInSKUOrder) {
  TempDir dir;
  // Appended out of order; bytes above ASCII sort after it (unsigned order).
  const auto ps = projections({"m", "\xc3\xa9t\xc3\xa9", "B", "a", "ab", "Z9"});
  const std::string path = writeSnapshot(dir, "t.bin", "shop", ps);
  RunResult r = snap({"dump", path});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string want;
  // Indexes into ps in byte order: B, Z9, a, ab, m, été. Capitals come before small letters, a
  // prefix before the longer name, and é last because its first byte is c3. A comparison by signed
  // char would put it first.
  for (int i : {2, 5, 3, 4, 0, 1}) want += JSONOf(ps[i]) + "\n";
  EXPECT_EQ(r.out, want);

  const std::string empty = writeSnapshot(dir, "empty.bin", "shop", {});
  RunResult none = snap({"dump", empty});
  EXPECT_EQ(none.exitCode, 0) << none.err;
  EXPECT_EQ(none.out, "");
}

// A file the real command wrote, larger than the output buffer: every record
// once, in order, and the same count stat gives.
TEST(SnapDumpTest, FileWrittenByVessand) {
  TempDir dir;
  // No -tenants is given, so the snapshot lands under the name default.bin.
  RunResult made = vessand::testing::Run({vessandBin, "-schemas", "none.json", "-n", "20000",
                                          "-sample", "0", "-out-dir", dir.path() + "/out"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const std::string path = dir.path() + "/out/default.bin";
  RunResult r = snap({"dump", path});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Makes sure the output passes 2 MiB, so that the run really crosses buffer borders; a smaller
  // file could pass without testing that.
  EXPECT_GT(r.out.size(), size_t{2} << 20);
  const auto got = lines(r.out);
  // Fatal, since skus[12345] and got[12345] are read below without another check.
  ASSERT_EQ(got.size(), 20000u);
  std::vector<std::string> skus;
  for (const std::string& line : got) {
    const size_t at = line.find(R"("sku":")");
    ASSERT_NE(at, std::string::npos) << line;
    // The marker "sku":" is 7 characters long, so the value starts at at + 7 and runs to the next
    // quote. This reads SKUs without escaped quotes only.
    skus.push_back(line.substr(at + 7, line.find('"', at + 7) - at - 7));
  }
  // Sorted, and with no two equal neighbours on the next line, means strictly rising, so no SKU
  // occurs twice. The neighbour check finds every duplicate only because the list is sorted.
  EXPECT_TRUE(std::is_sorted(skus.begin(), skus.end()));
  EXPECT_EQ(std::adjacent_find(skus.begin(), skus.end()), skus.end());
  // Looks up one record from the middle on its own; it must be the very line that dump printed at
  // that position.
  RunResult one = snap({"get", path, skus[12345]});
  EXPECT_EQ(one.out, got[12345] + "\n");
  EXPECT_NE(snap({"stat", path}).out.find("\nrecords: 20000\n"), std::string::npos);
}

// Runs vessand-snap with its standard output on a pipe whose reader takes
// the first line and then closes it; gives the wait status.
int statusAfterReaderLeaves(const std::vector<std::string>& args, std::string& firstLine) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  // The child must not keep the read end. With a reader left open in its own process, its writes
  // would block on a full pipe instead of failing once the parent has closed its end.
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  std::vector<std::string> all = {snapBin};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of all, so that vector must stay unchanged until the spawn
  // is done. The list ends with a null pointer, as posix_spawn requires.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, snapBin.c_str(), &fa, nullptr, argv.data(), environ);
  // From here the parent gives up its own write end whether or not the spawn worked; while it held
  // that end open, the read loop could not see the end of the output if the child stopped early.
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return -1;
  }
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') firstLine.push_back(c);
  ::close(fds[0]);
  // The read end is closed before this wait. In the other order a child blocked on a full pipe
  // would never finish, and neither would the test.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(SnapDumpTest, ReaderClosingThePipeEndsItQuietlyWithStatus141) {
  TempDir dir;
  std::vector<catalog::Projection> ps;
  // The numbers 100000 to 119999 all have six digits, so the order appended is also SKU order and
  // ps[0] is the first line dumped. That many lines do not fit in a pipe's usual 64 KiB, so the
  // command is still writing when the reader leaves.
  for (int i = 0; i < 20000; ++i) ps.push_back(MakeProjection("SKU-" + std::to_string(100000 + i)));
  const std::string path = writeSnapshot(dir, "t.bin", "shop", ps);
  std::string first;
  const int status = statusAfterReaderLeaves({"dump", path}, first);
  EXPECT_EQ(first, JSONOf(ps[0]));
  // The command must exit by itself: 141 is 128 + 13, the status a shell reports for a process
  // ended by SIGPIPE, but here it is a real exit status.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 141);

  // And quietly: nothing on standard error.
  RunResult r = vessand::testing::Run(
      {"bash", "-c", "\"$0\" dump \"$1\" | head -c 10 >/dev/null", snapBin, path});
  // Without pipefail this is the status of head, not of vessand-snap, so the check that matters in
  // this run is the empty standard error.
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
}

// Writes to /dev/full always fail with "No space left on device". One short record is enough to
// show that a failed write is reported even when the output is tiny. The paths go in as $0 and $1,
// so the script text needs no quoting of them.
TEST(SnapDumpTest, FailingStandardOutputIsReported) {
  TempDir dir;
  const std::string path = writeSnapshot(dir, "t.bin", "shop", projections({"a"}));
  RunResult r =
      vessand::testing::Run({"bash", "-c", "exec \"$0\" dump \"$1\" >/dev/full", snapBin, path});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "vessand-snap: write standard output: No space left on device\n");
}

TEST(SnapVerifyTest, OneLinePerFileAndStatusOneIfAnyFails) {
  TempDir dir;
  const std::string good = writeSnapshot(dir, "good.bin", "shop", projections({"a", "b"}));
  const std::string empty = writeSnapshot(dir, "empty.bin", "", {});
  // One byte less than the 72-byte header, so the length is refused before the content matters.
  const std::string bad = dir.WriteFile("bad.bin", std::string(71, '\0'));

  RunResult ok = snap({"verify", good, empty});
  EXPECT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_EQ(ok.out, good + ": ok, 2 records\n" + empty + ": ok, 0 records\n");
  EXPECT_EQ(ok.err, "");

  RunResult mixed = snap({"verify", bad, good});
  EXPECT_EQ(mixed.exitCode, 1);
  // A failure is a result of verify, not an error message: it goes to standard output in argument
  // order, and the files after it are still checked.
  EXPECT_EQ(mixed.out, bad + ": catalog: snapshot truncated\n" + good + ": ok, 2 records\n");
  EXPECT_EQ(mixed.err, "");
}

TEST(SnapDiffTest, AddedRemovedAndChangedInSKUOrder) {
  TempDir dir;
  auto before = projections({"e", "a", "c", "b"});
  auto after = projections({"f", "b", "c", "d", "e"});
  // Index 2 is c in the order listed above. It is in both lists, as are b and e, which stay equal
  // and must not be printed.
  after[2].PriceIncVat = 999;  // c changes
  const std::string oldPath = writeSnapshot(dir, "old.bin", "shop", before);
  const std::string newPath = writeSnapshot(dir, "new.bin", "shop", after);

  RunResult r = snap({"diff", oldPath, newPath});
  // Status 1 means that differences were found, as with diff(1), and standard error stays empty.
  // Swapping the files turns each + into - and leaves ~ as it is.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "- a\n~ c\n+ d\n+ f\n");
  EXPECT_EQ(r.err, "");

  RunResult back = snap({"diff", newPath, oldPath});
  EXPECT_EQ(back.exitCode, 1);
  EXPECT_EQ(back.out, "+ a\n~ c\n- d\n- f\n");

  // The same projections, appended in another order: equal.
  const std::string shuffled =
      writeSnapshot(dir, "shuffled.bin", "shop", projections({"b", "c", "a", "e"}));
  const std::string again =
      writeSnapshot(dir, "again.bin", "shop", projections({"a", "b", "c", "e"}));
  RunResult same = snap({"diff", shuffled, again});
  EXPECT_EQ(same.exitCode, 0) << same.err;
  EXPECT_EQ(same.out, "");

  // One side empty.
  const std::string none = writeSnapshot(dir, "none.bin", "shop", {});
  RunResult all = snap({"diff", none, again});
  EXPECT_EQ(all.exitCode, 1);
  EXPECT_EQ(all.out, "+ a\n+ b\n+ c\n+ e\n");
}

// SKUs that could garble the terminal or the line are quoted, plain ones not.
TEST(SnapDiffTest, SKUsThatAreNotPlainASCIIAreQuoted) {
  TempDir dir;
  const std::string oldPath = writeSnapshot(dir, "old.bin", "shop", {});
  // The rule is the one stat uses for tenants: a quote at the start leads to quoting, a backslash
  // inside a name does not. The expected lines are in byte order, from the escape byte 1b over the
  // quote 22 to the letters, and valid UTF-8 stays readable while the lone ff is shown as \xff.
  const auto added = projections({"A-1/x_y.z", "two words", "\x1b[31mred", "caf\xc3\xa9", "bad\xff",
                                  "\"quoted\"", "back\\slash"});
  const std::string newPath = writeSnapshot(dir, "new.bin", "shop", added);
  RunResult r = snap({"diff", oldPath, newPath});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out,
            "+ \"\\x1b[31mred\"\n"
            "+ \"\\\"quoted\\\"\"\n"
            "+ A-1/x_y.z\n"
            "+ back\\slash\n"
            "+ \"bad\\xff\"\n"
            "+ \"café\"\n"
            "+ \"two words\"\n");
}

// Both files hold x, so without the tenant check this would look like an ordinary comparison.
// Status 2 keeps the refusal apart from status 1 for a difference.
TEST(SnapDiffTest, SnapshotsOfTwoTenantsAreRefusedWithStatusTwo) {
  TempDir dir;
  const std::string a = writeSnapshot(dir, "a.bin", "shop-a", projections({"x"}));
  const std::string b = writeSnapshot(dir, "b.bin", "shop b", projections({"x"}));
  RunResult r = snap({"diff", a, b});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vessand-snap: diff compares two snapshots of one tenant: " + a +
                       " holds tenant shop-a, " + b + " holds tenant \"shop b\"\n");
}

// get, dump, verify and diff see the delta's changes over the file, every
// command through the same library.
TEST(SnapPairTest, EveryCommandSeesTheDeltaMerged) {
  TempDir dir;
  const auto ps = projections({"a", "b", "c"});
  const std::string path = writeBase(dir, "shop.bin", "shop", ps, 0);
  // The plain copy has the same file name and so needs a directory of its own; in the first one it
  // would overwrite the base and have the delta beside it.
  TempDir other;
  const std::string plain = writeSnapshot(other, "shop.bin", "shop", ps);
  const std::string newB = JSONOf(MakeProjection("b", "new b"));
  const std::string newD = JSONOf(MakeProjection("d", "new d"));
  writeDelta(path, {frameOf(1, "shop", {{"a", std::nullopt}, {"b", newB}}),
                    frameOf(2, "shop", {{"d", newD}})});

  RunResult get = snap({"get", path, "a", "b", "c", "d"});
  EXPECT_EQ(get.exitCode, 1);
  // c comes from the base, b and d from the delta. The deleted a is a miss although the base file
  // still holds its record.
  EXPECT_EQ(get.out, newB + "\n" + JSONOf(ps[2]) + "\n" + newD + "\n");
  EXPECT_EQ(get.err, "not found: \"a\"\n");

  RunResult dump = snap({"dump", path});
  EXPECT_EQ(dump.exitCode, 0) << dump.err;
  EXPECT_EQ(dump.out, newB + "\n" + JSONOf(ps[2]) + "\n" + newD + "\n");

  RunResult verify = snap({"verify", path, plain});
  EXPECT_EQ(verify.exitCode, 0) << verify.err;
  // Both counts are 3 by coincidence: b, c and d for the pair, a, b and c for the plain file. The
  // diff below shows that the contents differ.
  EXPECT_EQ(verify.out, path + ": ok, 3 records\n" + plain + ": ok, 3 records\n");

  RunResult diff = snap({"diff", plain, path});
  EXPECT_EQ(diff.exitCode, 1);
  EXPECT_EQ(diff.out, "- a\n~ b\n+ d\n");
  EXPECT_EQ(diff.err, "");
}

// A delta that is not this file's fails every command as a file that is no
// snapshot does: the store's message, which names the delta.
TEST(SnapPairTest, AHostileDeltaFailsEveryCommand) {
  TempDir dir;
  const std::string path = writeBase(dir, "shop.bin", "shop", projections({"a"}), 0);
  const std::string good = writeSnapshot(dir, "good.bin", "shop", projections({"a"}));
  std::string badMagic = frameOf(1, "shop", {{"a", "{}"}});
  // Flips one bit within the magic, the frame's first eight bytes.
  badMagic[3] ^= 1;
  // One delta for each reason: a damaged magic, a frame of another tenant, and a gap, since the
  // base holds frames to 0 and the delta starts at 2.
  const std::string deltas[] = {badMagic, frameOf(1, "other", {{"a", "{}"}}),
                                frameOf(2, "shop", {{"a", "{}"}})};
  for (const std::string& delta : deltas) {
    store::testutil::WriteFileBytes(store::DeltaPathFor(path), delta);
    // The expected message is taken from the library at run time, so the test holds the command to
    // the same words without repeating them. The failure has to be asserted before error() is
    // read.
    base::Result<std::shared_ptr<store::SnapshotReader>> want = store::ReadSnapshotPair(path);
    ASSERT_FALSE(want);
    const std::string message(want.error().Message());
    SCOPED_TRACE(message);
    // The delta's path does not contain the base's path (shop.delta.bin against shop.bin), so a
    // message that names the delta still does not name the file the user gave. This is why diff
    // adds it below.
    ASSERT_NE(message.find(store::DeltaPathFor(path)), std::string::npos);
    for (const auto& args :
         {std::vector<std::string>{"stat", path}, std::vector<std::string>{"get", path, "a"},
          std::vector<std::string>{"dump", path}}) {
      SCOPED_TRACE(args[0]);
      RunResult r = snap(args);
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "vessand-snap: " + message + "\n");
    }
    // diff names which of its two files failed: the message names the
    // delta, not the file.
    RunResult d = snap({"diff", good, path});
    EXPECT_EQ(d.exitCode, 2);
    EXPECT_EQ(d.err, "vessand-snap: " + path + ": " + message + "\n");
    RunResult v = snap({"verify", path});
    EXPECT_EQ(v.exitCode, 1);
    EXPECT_EQ(v.out, path + ": " + message + "\n");
  }
}

// Files that are not snapshots, each through every command: the library's
// message after "vessand-snap: " (diff names the file when the message does
// not), or after "FILE: " for verify.
TEST(SnapOpenErrorTest, EveryCommandReportsTheLibraryMessage) {
  TempDir dir;
  const std::string good = writeSnapshot(dir, "good.bin", "shop", projections({"a"}));

  // A valid header for count records whose section starts right after it.
  const auto header = [](uint64_t count, uint64_t recordStart) {
    // Fields not set here keep the defaults of store::Header, so each file made below is wrong
    // only in what its case changes.
    store::Header h;
    h.count = count;
    h.recordStart = recordStart;
    h.Tenant = "shop";
    return HeaderBytes(h);
  };
  store::Header badMagic;
  badMagic.magic = 0x1122334455667788ULL;
  store::Header badVersion;
  badVersion.version = 3;
  store::Header badBlobStart;
  badBlobStart.blobStart = 0;

  struct Case {
    const char* name;
    std::string path;
    std::string message;
  };
  const std::string missing = dir.path() + "/missing.bin";
  // Sizes to follow: a header of 72 and a record of 44 bytes. With count 1 and only a header, the
  // record section is missing. A count of 2^62 times 44 is 11 * 2^64, which would wrap to exactly
  // 0 and seem to fit if the product were not checked. In the last case the file has 72 + 44 = 116
  // bytes, and a blob at 100 of length 17 ends at 117, one byte past it.
  const Case cases[] = {
      {"missing", missing, "open " + missing + ": No such file or directory"},
      {"directory", dir.path(), "catalog: mmap " + dir.path() + ": No such device"},
      {"empty", dir.WriteFile("empty.bin", ""), "catalog: snapshot truncated"},
      {"shorter than a header", dir.WriteFile("short.bin", header(0, 72).substr(0, 71)),
       "catalog: snapshot truncated"},
      {"bad magic", dir.WriteFile("magic.bin", HeaderBytes(badMagic)),
       "catalog: not a snapshot file (bad magic)"},
      {"bad version", dir.WriteFile("version.bin", HeaderBytes(badVersion)),
       "catalog: unsupported snapshot version"},
      {"blob start", dir.WriteFile("blobstart.bin", HeaderBytes(badBlobStart)),
       "catalog: blobStart=0 expected 72"},
      {"record section cut short", dir.WriteFile("cut.bin", header(1, 72)),
       "catalog: snapshot truncated"},
      {"count overflows", dir.WriteFile("count.bin", header(uint64_t{1} << 62, 72)),
       "catalog: snapshot record-section size overflows uint64: count*recordSize overflows "
       "(count=4611686018427387904)"},
      {"record past the file", dir.WriteFile("past.bin", header(1, 72) + RecordBytes("a", 100, 17)),
       "catalog: snapshot record points past file: record 0 blobOff=100 len=17 exceeds file "
       "size 116"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = "vessand-snap: " + c.message + "\n";
    for (const auto& args :
         {std::vector<std::string>{"stat", c.path},
          std::vector<std::string>{"stat", "--json", c.path},
          std::vector<std::string>{"get", c.path, "a"}, std::vector<std::string>{"dump", c.path}}) {
      SCOPED_TRACE(args[0]);
      RunResult r = snap(args);
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, line);
    }

    // The good file goes first, so its line must appear although the run as a whole ends with
    // status 1.
    RunResult v = snap({"verify", good, c.path});
    EXPECT_EQ(v.exitCode, 1);
    EXPECT_EQ(v.out, good + ": ok, 1 records\n" + c.path + ": " + c.message + "\n");
    EXPECT_EQ(v.err, "");

    // The missing file and the directory already have their path in the message, so diff must not
    // put it there twice; for the others the path goes in front.
    const std::string named = c.message.find(c.path) == std::string::npos
                                  ? "vessand-snap: " + c.path + ": " + c.message + "\n"
                                  : line;
    // The broken file is tried on either side, since diff has to name the one that failed and not
    // just its first argument.
    for (const auto& args : {std::vector<std::string>{"diff", c.path, good},
                             std::vector<std::string>{"diff", good, c.path}}) {
      RunResult d = snap(args);
      EXPECT_EQ(d.exitCode, 2);
      EXPECT_EQ(d.out, "");
      EXPECT_EQ(d.err, named);
    }
  }
}

}  // namespace
}  // namespace vessand::testing
