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

// Tells the kernel that bytes, a whole mapping from loadSnapshotBytes, will
// be read from start to end (it was mapped for random lookups). Defined in
// mmap_posix.cc.
void adviseSequential(std::string_view bytes);

// For part of a mapping from loadSnapshotBytes: asks the kernel to read the
// pages that hold part ahead (adviseReadAhead), or gives back the pages that
// lie wholly inside it (releasePages: they leave the process's memory and
// are read from the file again when touched; their content never changes).
// Defined in mmap_posix.cc.
void adviseReadAhead(std::string_view part);
void releasePages(std::string_view part);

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

// ReadSnapshotFile for a walk through the whole file: no key index (the
// lookups search the sorted records), and the mapping read ahead.
base::Result<std::unique_ptr<SnapshotReader>> ReadSnapshotFileForScan(
    const std::string& path, FileIdentity* identity = nullptr);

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
  // Tells r that its bytes are a file mapping from loadSnapshotBytes, whose
  // pages Walk may give back.
  static void SetMapped(SnapshotReader& r) { r.mapped = true; }
};

}  // namespace internal
}  // namespace store
