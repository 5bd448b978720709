// Helpers shared by the snapshot store's tests and the command's tests that
// look at snapshots: a scratch directory, whole file reads, small
// projections (store/test_projection.h), written snapshots, and snapshot
// bytes made and read through store/format.h.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/projection.h"
#include "store/format.h"
#include "store/test_projection.h"
#include "store/writer.h"

namespace store::testutil {

// A fresh directory under the system's temp dir, removed with its content.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vessand-store-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) std::abort();
    path = made;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  const std::string& Path() const { return path; }
  std::string File(std::string_view name) const { return path + "/" + std::string(name); }

 private:
  std::string path;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteFileBytes(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Writes ps (in this order) with a fresh writer for tenant as dir/t.bin and
// returns the file's bytes.
inline std::string WrittenSnapshot(const TempDir& dir, std::string tenant,
                                   const std::vector<catalog::Projection>& ps) {
  SnapshotWriter w = NewSnapshotWriter().WithTenant(std::move(tenant));
  for (const catalog::Projection& p : ps) EXPECT_FALSE(w.Append(p));
  base::Result<std::string> path = w.Write(dir.Path(), "t.bin");
  EXPECT_TRUE(path) << path.error().Message();
  return path ? ReadAll(*path) : std::string();
}

// sku zero-padded to the SKU field's width, as a record stores it.
inline std::string PaddedSKU(std::string_view sku) {
  std::string f(sku);
  f.resize(maxSKULen, '\0');
  return f;
}

// The header of a snapshot file's bytes; a default header (and a test
// failure) when there are too few bytes for one.
inline Header HeaderOf(std::string_view file) {
  if (file.size() < headerSize) {
    ADD_FAILURE() << "no header in " << file.size() << " bytes";
    return {};
  }
  return DecodeHeader(file.data());
}

// Record i of a snapshot file's bytes, where its header places it; an empty
// record (and a test failure) when the bytes end before it.
inline snapshotRecord RecordOf(std::string_view file, uint64_t i) {
  const uint64_t at = HeaderOf(file).recordStart + i * recordSize;
  if (at > file.size() || file.size() - at < recordSize) {
    ADD_FAILURE() << "no record " << i << " in " << file.size() << " bytes";
    return {};
  }
  return DecodeRecord(file.data() + at);
}

inline std::string HeaderBytes(const Header& h) {
  std::string b(headerSize, '\0');
  EncodeHeader(h, b.data());
  return b;
}

inline std::string RecordBytes(std::string_view sku, uint64_t blobOffset, uint32_t blobLength) {
  std::string b(recordSize, '\0');
  EncodeRecord({sku, blobOffset, blobLength}, b.data());
  return b;
}

}  // namespace store::testutil
