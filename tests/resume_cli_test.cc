// End-to-end tests of -resume: the real binary started over snapshots it
// (or a hostile hand) left in the output directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "catalog/projection.h"
#include "store/delta.h"
#include "store/format.h"
#include "store/writer.h"
#include "testkit/process.h"

namespace vessand::testing {
namespace {

namespace fs = std::filesystem;

RunResult runIn(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), VESSAND_BIN);
  return Run(args, dir.path());
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

ino_t inodeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The names in a directory, recursively, relative to it.
std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.insert(fs::relative(e.path(), dir).string());
  }
  return out;
}

// Writes a snapshot of tenant holding the given SKUs (titled after
// themselves) as dir/name.
void writeSnapshot(const std::string& dir, const std::string& name, const std::string& tenant,
                   const std::vector<std::string>& skus) {
  store::SnapshotWriter w = store::NewSnapshotWriter().WithTenant(tenant);
  for (const std::string& sku : skus) {
    catalog::Projection p;
    p.SKU = sku;
    p.ID = "id-" + sku;
    p.Title = sku;
    p.PriceIncVat = money::Cents(100);
    ASSERT_FALSE(w.Append(p));
  }
  ASSERT_TRUE(w.Write(dir, name));
}

// A tenant with a published snapshot is served from it as it is (no rewrite,
// not rebuilt from its source, probed by the one-shot run); one without
// starts from its source with the very items a start without -resume gives
// it, though the tenant before it in the list drew none.
TEST(ResumeCommandTest, ATenantWithASnapshotResumesAndOneWithoutStartsFromItsSource) {
  TempDir plain;
  RunResult normal = runIn(plain, {"-schemas", "none.json", "-tenants", "a,b", "-n", "50"});
  ASSERT_EQ(normal.exitCode, 0) << normal.err;

  TempDir dir;
  writeSnapshot(dir.path() + "/out", "a.bin", "a", {"x", "y", "z"});
  const std::string aPath = dir.path() + "/out/a.bin";
  const std::string aBytes = readAll(aPath);
  const ino_t aInode = inodeOf(aPath);

  RunResult r = runIn(dir, {"-schemas", "none.json", "-tenants", "a,b", "-n", "50", "-resume",
                            "-out-dir", "./out/"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 4u) << r.out;
  EXPECT_EQ(out[0], "resume a: 3 items from out/a.bin");
  EXPECT_EQ(out[1], "initial b: 50 items -> out/b.bin");
  EXPECT_EQ(out[2], "seeded 53 items across 2 tenants, skipped 0");
  EXPECT_EQ(out[3].rfind("probe: 53 hits, 0 misses, ", 0), 0u) << out[3];

  EXPECT_EQ(readAll(aPath), aBytes);
  EXPECT_EQ(inodeOf(aPath), aInode);  // not even renamed over
  EXPECT_EQ(readAll(dir.path() + "/out/b.bin"), readAll(plain.path() + "/out/b.bin"));
}

// With no snapshot to resume, -resume changes nothing: the same lines (but
// the probe's time) and the same files.
TEST(ResumeCommandTest, WithoutSnapshotsItIsAPlainStart) {
  TempDir plain, dir;
  const std::vector<std::string> args = {"-schemas", "none.json", "-tenants", "a,b,a", "-n", "20"};
  RunResult normal = runIn(plain, args);
  std::vector<std::string> withResume = args;
  withResume.push_back("-resume");
  RunResult r = runIn(dir, withResume);
  ASSERT_EQ(normal.exitCode, 0) << normal.err;
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, normal.err);
  auto got = lines(r.out), want = lines(normal.out);
  ASSERT_EQ(got.size(), want.size()) << r.out;
  ASSERT_FALSE(got.empty());
  const auto cut = [](const std::string& probe) { return probe.substr(0, probe.rfind(',')); };
  got.back() = cut(got.back());
  want.back() = cut(want.back());
  EXPECT_EQ(got, want);
  EXPECT_EQ(listing(dir.path()), listing(plain.path()));
  for (const char* f : {"/out/a.bin", "/out/b.bin"}) {
    EXPECT_EQ(readAll(dir.path() + f), readAll(plain.path() + f)) << f;
  }
}

// A snapshot that exists but cannot be resumed ends the start with a fatal
// line naming the file and the reason, before anything is written: the
// file stays as it was and the tenant before it in the list gets no file.
TEST(ResumeCommandTest, ASnapshotThatCannotBeResumedIsFatalAndNothingIsWritten) {
  struct Case {
    const char* name;
    std::function<void(const std::string& out)> plant;
    std::string reason;
  };
  const auto good = [](const std::string& out) { writeSnapshot(out, "a.bin", "a", {"x", "y"}); };
  const Case cases[] = {
      {"corrupt",
       [&](const std::string& out) {
         good(out);
         std::fstream f(out + "/a.bin", std::ios::in | std::ios::out | std::ios::binary);
         f.write("NOTASNAP", 8);
       },
       "catalog: not a snapshot file (bad magic)"},
      {"truncated",
       [&](const std::string& out) {
         good(out);
         fs::resize_file(out + "/a.bin", fs::file_size(out + "/a.bin") - 1);
       },
       "catalog: snapshot truncated"},
      {"another tenant's", [](const std::string& out) { writeSnapshot(out, "a.bin", "b", {"x"}); },
       R"(snapshot of tenant "b", not "a")"},
      {"a blob of another SKU",
       [](const std::string& out) {
         store::SnapshotWriter w = store::NewSnapshotWriter().WithTenant("a");
         ASSERT_FALSE(w.AppendEncoded("x", R"({"sku":"y"})"));
         ASSERT_TRUE(w.Write(out, "a.bin"));
       },
       R"(record 0 (SKU "x"): projection of SKU "y")"},
      {"a directory", [](const std::string& out) { fs::create_directories(out + "/a.bin"); },
       ""},  // the reason depends on the file system
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string out = dir.path() + "/out";
    fs::create_directories(out);
    c.plant(out);
    const std::set<std::string> before = listing(out);
    const std::string bytes = fs::is_regular_file(out + "/a.bin") ? readAll(out + "/a.bin") : "";

    RunResult r = runIn(dir, {"-schemas", "none.json", "-tenants", "b,a", "-n", "10", "-resume"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    auto err = lines(r.err);
    ASSERT_EQ(err.size(), 1u) << r.err;
    const std::string want = "FATAL: resume a from out/a.bin: " + c.reason;
    EXPECT_EQ(err[0].substr(0, want.size()), want) << err[0];

    std::set<std::string> after = listing(out);
    after.erase(".vessand.lock");  // the lock is taken first
    EXPECT_EQ(after, before);
    if (!bytes.empty()) {
      EXPECT_EQ(readAll(out + "/a.bin"), bytes);
    }
  }
}

// The bytes of delta frame seq of tenant holding changes (SKU and JSON text,
// or nullopt for a deletion), in SKU order.
std::string frame(uint64_t seq, const std::string& tenant,
                  const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  std::vector<store::DeltaChange> cs;
  for (const auto& [sku, json] : changes) {
    cs.push_back({sku, json ? std::optional<std::string_view>(*json) : std::nullopt});
  }
  base::Result<std::string> f = store::EncodeDeltaFrame(seq, tenant, cs);
  EXPECT_TRUE(f) << f.error().Message();
  return f.value_or("");
}

std::string titled(const std::string& sku, const std::string& title) {
  catalog::Projection p;
  p.SKU = sku;
  p.ID = "id-" + sku;
  p.Title = title;
  p.PriceIncVat = money::Cents(100);
  std::string json;
  catalog::AppendJSON(json, p);
  return json;
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The delta beside a snapshot is read and checked at a start with -resume
// like the snapshot itself: one that cannot be served over it ends the start
// with a fatal line naming the snapshot and, in the reason, the delta, and
// nothing is written. A deletion of an SKU the snapshot does not hold is
// only a change that had nothing to delete: the tenant resumes.
TEST(ResumeCommandTest, ADeltaThatCannotBeResumedIsFatalAndNothingIsWritten) {
  struct Case {
    const char* name;
    std::function<std::string()> delta;  // the file's bytes
    std::string reason;                  // empty: the tenant resumes
  };
  const std::string deltaName = "out/a.delta.bin";
  const Case cases[] = {
      {"bad magic",
       [] {
         std::string f = frame(1, "a", {{"x", titled("x", "new")}});
         f.replace(0, 8, "NOTDELTA");
         return f;
       },
       "delta " + deltaName + ": delta frame at offset 0: catalog: not a delta file (bad magic)"},
      {"another tenant's",
       [] {
         return frame(1, "b", {{"x", titled("x", "new")}});
       },
       "delta " + deltaName + ": delta frame at offset 0: catalog: delta of another tenant"},
      {"a frame failing its checksum before the last",
       [] {
         std::string first = frame(1, "a", {{"x", titled("x", "one")}});
         first[first.size() - 50] ^= 1;
         return first + frame(2, "a", {{"y", titled("y", "two")}});
       },
       "delta " + deltaName + ": delta frame at offset 0: catalog: delta frame fails its checksum"},
      {"a projection of another SKU",
       [] {
         return frame(1, "a", {{"x", titled("y", "new")}});
       },
       "delta " + deltaName + R"(: record 0 (SKU "x"): projection of SKU "y")"},
      {"a gap between the snapshot and the delta",
       [] {
         return frame(2, "a", {{"x", titled("x", "new")}});
       },
       "delta " + deltaName +
           ": catalog: delta does not follow its base (read across a compaction): base holds "
           "frames to 0, the delta goes on from frame 2"},
      {"a deletion of an SKU the snapshot lacks",
       [] {
         return frame(1, "a", {{"gone", std::nullopt}, {"x", titled("x", "new")}}) +
                frame(2, "a", {{"never", std::nullopt}});
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string out = dir.path() + "/out";
    fs::create_directories(out);
    writeSnapshot(out, "a.bin", "a", {"x", "y"});
    writeFile(out + "/a.delta.bin", c.delta());
    const std::set<std::string> before = listing(out);
    const std::string baseBytes = readAll(out + "/a.bin");
    const std::string deltaBytes = readAll(out + "/a.delta.bin");

    RunResult r = runIn(dir, {"-schemas", "none.json", "-tenants", "b,a", "-n", "10", "-resume"});
    if (c.reason.empty()) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(r.err, "");
      auto got = lines(r.out);
      ASSERT_GE(got.size(), 2u) << r.out;
      EXPECT_EQ(got[0], "resume a: 2 items from out/a.bin");
      EXPECT_EQ(got[1], "initial b: 10 items -> out/b.bin");
      // The served catalog: x from the delta, y from the snapshot.
      auto pair = store::ReadSnapshotPair(out + "/a.bin");
      ASSERT_TRUE(pair) << pair.error().Message();
      EXPECT_EQ((*pair)->Get("x")->Title, "new");
      EXPECT_EQ((*pair)->Get("y")->Title, "y");
      EXPECT_EQ((*pair)->Len(), 2);
    } else {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.out, "");
      auto err = lines(r.err);
      ASSERT_EQ(err.size(), 1u) << r.err;
      EXPECT_EQ(err[0], "FATAL: resume a from out/a.bin: " + c.reason);
    }
    std::set<std::string> after = listing(out);
    after.erase(".vessand.lock");
    if (c.reason.empty()) after.erase("b.bin");
    EXPECT_EQ(after, before);
    EXPECT_EQ(readAll(out + "/a.bin"), baseBytes);
    EXPECT_EQ(readAll(out + "/a.delta.bin"), deltaBytes);
  }
}

}  // namespace
}  // namespace vessand::testing
