#include "store/delta_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "store/pending_file.h"

namespace store {

DeltaFile::DeltaFile(FileOps& o, std::string p, uint64_t validBytes)
    : ops(o), path(std::move(p)), size(validBytes) {}

DeltaFile::~DeltaFile() { closeFd(); }

void DeltaFile::closeFd() {
  if (fd >= 0) (void)ops.Close(std::exchange(fd, -1), path);
}

base::Error DeltaFile::open() {
  bool made = false;
  base::Result<int> opened = ops.OpenAppend(path, 0644, &made);
  if (!opened) return opened.error();
  fd = *opened;
  // A file made by an open that failed after it is still new: its name is
  // durable only once the directory is synced, whichever open follows.
  created = created || made;
  // Whatever follows the whole frames is an append a crash (or a failed
  // write) cut off: appended after, a frame would never be read.
  if (base::Error err = ops.Truncate(fd, path, made ? 0 : size)) {
    closeFd();
    return err;
  }
  if (made) size = 0;
  return {};
}

base::Error DeltaFile::Append(std::string_view frame) {
  if (broken) return base::Errorf("catalog: delta {} may end in a torn frame", path);
  if (fd < 0) {
    if (base::Error err = open()) return err;
  }
  base::Error err = WriteFull(ops, fd, path, frame);
  if (!err) err = ops.Fsync(fd, path);
  // A new file's name is durable only once its directory is.
  if (!err && created) {
    err = ops.SyncDir(internal::directoryOf(path));
    if (!err) created = false;
  }
  if (err) {
    // Cut the part that may have landed; a failure here too leaves the file
    // to a Replace.
    broken = true;
    if (!ops.Truncate(fd, path, size) && !ops.Fsync(fd, path) && !created) broken = false;
    if (broken) closeFd();
    return err;
  }
  size += frame.size();
  return {};
}

base::Error DeltaFile::Replace(std::span<const std::string_view> frames) {
  closeFd();
  broken = true;
  const std::string tmpPath = path + ".tmp";
  base::Result<int> made = ops.Create(tmpPath, 0644);
  if (!made) return made.error();
  internal::PendingFile tmp(ops, tmpPath, *made);
  uint64_t total = 0;
  for (std::string_view f : frames) total += f.size();
  if (base::Error err = WriteGatherFull(ops, tmp.fd(), tmp.path(), frames)) return err;
  if (base::Error err = ops.Fsync(tmp.fd(), tmp.path())) return err;
  if (base::Error err = tmp.Close()) return err;
  if (base::Error err = tmp.Publish(path)) return err;
  size = total;
  created = false;  // its directory is synced
  broken = false;
  return {};
}

base::Error DeltaFile::Remove() {
  closeFd();
  size = 0;
  if (base::Error err = ops.Unlink(path)) {
    if (err.Errno() == ENOENT) {
      broken = false;
      return {};  // nothing to remove, nothing to sync
    }
    broken = true;
    return err;
  }
  broken = false;
  return ops.SyncDir(internal::directoryOf(path));
}

}  // namespace store
