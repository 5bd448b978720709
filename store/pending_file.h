// PendingFile: the temporary file of one atomic publish, from its creation
// until it is renamed into place; every writer of the store publishes
// through it. Internal to the store.
#pragma once

#include <fmt/format.h>

#include <string>
#include <utility>

#include "base/error.h"
#include "store/file_ops.h"
#include "store/writer.h"

namespace store::internal {

// The directory of a cleaned path: what holds its name.
inline std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The temporary file of one write and its open descriptor, from its
// creation until it is published. Whatever leaves the write before that
// (an error, or an exception from the work beside the fsync, from a visitor
// of the items or from an allocation) closes the descriptor and removes the
// file: a failed write leaves neither behind.
class PendingFile {
 public:
  PendingFile(FileOps& ops, std::string path, int fd)
      : ops_(ops), path_(std::move(path)), fd_(fd) {}
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() {
    // Neither may throw out of here; each is tried whatever the other did.
    if (!published_) {
      try {
        (void)ops_.Unlink(path_);
      } catch (...) {
      }
    }
    if (fd_ >= 0) {
      try {
        (void)ops_.Close(fd_, path_);
      } catch (...) {
      }
    }
  }

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Closes the descriptor, once: a failed close has released it too.
  base::Error Close() { return ops_.Close(std::exchange(fd_, -1), path_); }
  // Renames the closed file to finalPath; from then on it is no longer
  // this object's to remove. Then syncs the directory, without which a
  // power loss could take the rename back: only then is the snapshot
  // published. A failed sync is ErrNotDurable, with the new file already
  // under finalPath.
  base::Error Publish(const std::string& finalPath) {
    if (base::Error err = ops_.Rename(path_, finalPath)) return err;
    published_ = true;
    base::Error err = ops_.SyncDir(directoryOf(finalPath));
    if (!err) return {};
    return base::Error::WithCauses(fmt::format("{}: {}", ErrNotDurable.msg, err.Message()),
                                   ErrNotDurable, err);
  }

 private:
  FileOps& ops_;
  const std::string path_;
  int fd_;
  bool published_ = false;
};

}  // namespace store::internal
