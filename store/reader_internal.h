// What the store's own code, its tests and its benchmarks reach below the
// reader's interface: the loading step of ReadSnapshotFile, and a hook that
// replaces what a reader's Close releases. Not for users of the store.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "store/reader.h"

namespace store {

// What loadSnapshotBytes gives: the whole file's bytes and what releases them.
struct SnapshotBytes {
  std::string_view data;
  SnapshotCloser closer;
};

// Maps the file at path read-only. The descriptor is closed as soon as the
// mapping exists, so a reader pins memory and disk but no descriptor; the
// closer only unmaps. Defined in mmap_posix.cc.
base::Result<SnapshotBytes> loadSnapshotBytes(const std::string& path);

namespace internal {

struct ReaderAccess {
  // Installs what r's Close releases (ReadSnapshotFile installs the
  // unmapping): tests count closes with it, a benchmark hands one mapping
  // to the reader that is to unmap it.
  static void SetCloser(SnapshotReader& r, SnapshotCloser c) { r.closer = std::move(c); }
};

}  // namespace internal
}  // namespace store
