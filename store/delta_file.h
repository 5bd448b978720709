// DeltaFile: the writing side of a tenant's delta file (format:
// store/format.h). Frames are appended and made durable one at a time, so a
// publish writes what it changed and no more; the whole file is replaced
// when a compaction leaves fewer frames to keep, or after an append that
// failed half way; it is removed once a full base holds all of it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/file_ops.h"

namespace store {

// Owned by one tenant's state and used under its rebuild lock: one thread
// at a time. Every file operation goes through ops.
class DeltaFile {
 public:
  // validBytes: the length of the whole frames already in the file at path
  // (0 when there is none); bytes after them are cut off before the first
  // append.
  DeltaFile(FileOps& ops, std::string path, uint64_t validBytes);
  DeltaFile(const DeltaFile&) = delete;
  DeltaFile& operator=(const DeltaFile&) = delete;
  ~DeltaFile();  // closes the descriptor, quietly

  // Appends frame and makes it durable: one write, one fsync, and the
  // directory's sync when the file is new. On failure what may have landed
  // is cut off again and synced; should that fail too (or the file be new),
  // the file may end in part of the frame: Broken() holds until a Replace.
  base::Error Append(std::string_view frame);
  // Makes the frames the whole file: written to path.tmp, fsynced, renamed
  // over path, the directory synced. On failure path is as it was (or
  // renamed but not known durable: store::ErrNotDurable), and Broken().
  base::Error Replace(std::span<const std::string_view> frames);
  // Removes the file (missing is fine) and syncs the directory.
  base::Error Remove();

  // Whether the file may end in a torn frame: the next write must Replace.
  bool Broken() const { return broken; }
  // Makes the next write a Replace: for a file whose last frame is not the
  // one the next append would follow.
  void ForceReplace() { broken = true; }
  // The bytes of whole frames in the file.
  uint64_t Bytes() const { return size; }
  const std::string& Path() const { return path; }

 private:
  // Opens the file for appending and cuts it to size; false on failure.
  base::Error open();
  void closeFd();

  FileOps& ops;
  const std::string path;
  uint64_t size;
  bool created = false;  // the descriptor's file was made by this object
  bool broken = false;
  int fd = -1;
};

}  // namespace store
