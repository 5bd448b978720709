// What the store's own code, its tests and its benchmarks reach below the
// reader's interface: the loading step of ReadSnapshotFile, a hook that
// replaces what a reader's Close releases, and the choice of key index. Not for users of the store.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "store/reader.h"

namespace store {

// Which file a path named when it was opened, and its size and change time
// then: a follower tells a new file from the one it serves, and notices one
// changed in place.
struct FileIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t size = 0;
  int64_t mtimeNs = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// What loadSnapshotBytes gives: the whole file's bytes, what releases them,
// and the file they came from.
struct SnapshotBytes {
  std::string_view data;
  SnapshotCloser closer;
  FileIdentity identity;
};

// Maps the file at path read-only. The descriptor is closed as soon as the
// mapping exists, so a reader pins memory and disk but no descriptor; the
// closer only unmaps. Defined in mmap_posix.cc.
base::Result<SnapshotBytes> loadSnapshotBytes(const std::string& path);

// ReadSnapshotFile that also tells which file it read (when identity is not
// null; set on success). Errors from opening, stating or mapping the file
// carry its errno (base::Error::Errno); validation errors do not.
base::Result<std::unique_ptr<SnapshotReader>> ReadSnapshotFile(const std::string& path,
                                                               FileIdentity* identity);

namespace internal {

// How a reader indexes its keys; the defaults are production's. Tests force
// the fallback searches with maxIndexed 0 and every key into one probe run
// with hashMask 0.
struct IndexOptions {
  uint64_t maxIndexed = KeyIndex::maxRecords;
  uint64_t hashMask = ~uint64_t{0};
};

struct ReaderAccess {
  // newSnapshotReader with the given indexing.
  static base::Result<std::unique_ptr<SnapshotReader>> Open(std::string_view data,
                                                            const IndexOptions& opts);
  // Whether r answers lookups from its key index.
  static bool Indexed(const SnapshotReader& r) { return r.index.Built(); }
  // Installs what r's Close releases (ReadSnapshotFile installs the
  // unmapping): tests count closes with it, a benchmark hands one mapping
  // to the reader that is to unmap it.
  static void SetCloser(SnapshotReader& r, SnapshotCloser c) { r.closer = std::move(c); }
};

}  // namespace internal
}  // namespace store
