// The handful of file operations the snapshot writer needs to publish a file
// atomically, behind an interface so tests can make any one of them fail.
// RealFileOps() is the operating system; every descriptor it opens is
// close-on-exec. Operating-system errors read "<op> <path>: <strerror>".
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace store {

// Stateless; one implementation may be used from any number of threads.
class FileOps {
 public:
  virtual ~FileOps() = default;

  // Creates path as a new regular file with mode (less the umask), open
  // write-only. Anything already under the name (a stale file, a symlink) is
  // removed first, never opened: a link cannot redirect the write. A
  // directory in the way is an error naming it. The descriptor belongs to
  // the caller.
  virtual base::Result<int> Create(const std::string& path, unsigned mode) = 0;
  // One write(2): may write fewer bytes than given. path is only for messages.
  virtual base::Result<size_t> WriteSome(int fd, std::string_view path, std::string_view data) = 0;
  // One gathered write of the pieces in order (at most maxGatherPieces of
  // them): may write fewer bytes than given. The default writes only the
  // first non-empty piece through WriteSome, which keeps a test double that
  // overrides WriteSome alone in charge of every byte.
  virtual base::Result<size_t> WriteGather(int fd, std::string_view path,
                                           std::span<const std::string_view> pieces);
  virtual base::Error Fsync(int fd, std::string_view path) = 0;
  virtual base::Error Close(int fd, std::string_view path) = 0;
  // Replaces to atomically.
  virtual base::Error Rename(const std::string& from, const std::string& to) = 0;
  // Flushes the directory dir itself to stable storage: the names a rename
  // made or replaced in it survive a power loss only once it has.
  virtual base::Error SyncDir(const std::string& dir) = 0;
  virtual base::Error Unlink(const std::string& path) = 0;
  // Creates path and its missing parents with mode; an existing directory is
  // fine. Each directory it makes is synced into its parent (SyncDir of the
  // parent) before it returns, so that the new name survives a power loss
  // like a published file's; one whose sync fails is removed again and the
  // sync's error returned.
  virtual base::Error MkdirAll(const std::string& path, unsigned mode) = 0;

  // For a file that grows by appends (a tenant's delta): opens path for
  // appending, write-only, creating it with mode (less the umask) if
  // missing (then *created is set). Never through a symlink. The default,
  // like Truncate's, is the operating system's.
  virtual base::Result<int> OpenAppend(const std::string& path, unsigned mode, bool* created);
  // Cuts the open file fd down to size bytes.
  virtual base::Error Truncate(int fd, std::string_view path, uint64_t size);
};

// The process's one real implementation.
FileOps& RealFileOps();

// Passes every operation to RealFileOps(): a test double or a benchmark's
// hook derives from it and overrides only the operations it changes.
// MkdirAll makes its directories itself and syncs them through this
// object's SyncDir.
class ForwardingFileOps : public FileOps {
 public:
  base::Result<int> Create(const std::string& path, unsigned mode) override;
  base::Result<size_t> WriteSome(int fd, std::string_view path, std::string_view data) override;
  base::Result<size_t> WriteGather(int fd, std::string_view path,
                                   std::span<const std::string_view> pieces) override;
  base::Error Fsync(int fd, std::string_view path) override;
  base::Error Close(int fd, std::string_view path) override;
  base::Error Rename(const std::string& from, const std::string& to) override;
  base::Error SyncDir(const std::string& dir) override;
  base::Error Unlink(const std::string& path) override;
  base::Error MkdirAll(const std::string& path, unsigned mode) override;
};

// The most pieces one WriteGather takes: the kernel's limit for one writev.
inline constexpr size_t maxGatherPieces = 1024;

// Writes all of data, retrying short writes and EINTR; fails on the first
// other error or on a write that makes no progress.
base::Error WriteFull(FileOps& ops, int fd, std::string_view path, std::string_view data);
// Writes all of the pieces back to back, in as few gathered writes as the
// kernel allows; same retries and failures as WriteFull.
base::Error WriteGatherFull(FileOps& ops, int fd, std::string_view path,
                            std::span<const std::string_view> pieces);

// dir and name joined by "/" and cleaned lexically: no doubled separators, no
// "." elements, ".." resolved where the path allows ("" becomes ".").
std::string JoinClean(std::string_view dir, std::string_view name);

// The file in a snapshot directory whose lock says who writes there.
inline constexpr std::string_view directoryLockName = ".vessand.lock";

// What LockDirectory gives when another process holds the lock.
inline constexpr base::Sentinel ErrDirectoryLocked{"store: directory locked by another writer"};

// An exclusive lock on a directory for one writing process: two writers of
// one directory would publish each other's half-written temporary files.
// An advisory lock (flock) on directoryLockName in the directory, held as
// long as the object (or the process) lives; readers of the snapshots take
// no lock and are not affected. The file stays when the lock goes, holding
// the ID of its last holder. Move-only; owned by the thread that took it.
class DirectoryLock {
 public:
  DirectoryLock(DirectoryLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DirectoryLock& operator=(DirectoryLock&& other) noexcept;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock();

 private:
  friend base::Result<DirectoryLock> LockDirectory(const std::string& dir);
  explicit DirectoryLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Takes the lock on dir (an existing directory) without waiting, and writes
// the calling process's ID into the lock file. Errors: ErrDirectoryLocked,
// with a message naming the lock file and, when it can be read, the
// holder's process ID ("<file> is held by process <pid>"); or the operating
// system's ("open <file>: ...").
base::Result<DirectoryLock> LockDirectory(const std::string& dir);

}  // namespace store
