#include "store/file_ops.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

namespace store {
namespace {

// MkdirAll with every directory it makes synced into its parent through
// ops.SyncDir. A new directory's name lives only in the parent's cached
// entries until the parent is synced: after a power loss the directory,
// and every snapshot since published in it, could be gone.
base::Error mkdirAllSynced(FileOps& ops, const std::string& path, unsigned mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Error::Sys("mkdir", path, ENOTDIR);
  }
  // Create the parent first, then this element.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const size_t slash = path.find_last_of('/', end - 1);
  std::string parent = ".";
  if (slash == 0) {
    parent = "/";
  } else if (slash != std::string::npos) {
    parent = path.substr(0, slash);
    if (base::Error err = mkdirAllSynced(ops, parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int e = errno;
    // Lost a race with another creator, or the name was "..": fine if it is
    // a directory now. The other creator may not have synced its parent
    // yet, so this one does.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return base::Error::Sys("mkdir", path, e);
    }
  }
  if (base::Error err = ops.SyncDir(parent)) {
    // Gone again, so that the next attempt makes it anew and syncs it; a
    // directory left behind unsynced would be taken as done.
    (void)::rmdir(path.c_str());
    return err;
  }
  return {};
}

class RealOps final : public FileOps {
 public:
  base::Result<int> Create(const std::string& path, unsigned mode) override {
    // Whatever sits under the name is never written through: a symlink
    // planted there would redirect the snapshot's bytes into its target (or
    // truncate the live snapshot), a hard link would share them with another
    // file. So a stale entry is removed and the file made anew, exclusively.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      const int e = errno;
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return base::Fail(
            base::Errorf("catalog: temporary path {} is a directory; remove it", path));
      }
      return base::Fail(base::Error::Sys("remove", path, e));
    }
    int fd;
    do {
      // O_EXCL also refuses a symlink, dangling or not, planted since the
      // unlink; O_NOFOLLOW says so twice.
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return base::Fail(base::Error::Sys("open", path, errno));
    return fd;
  }

  base::Result<size_t> WriteSome(int fd, std::string_view path, std::string_view data) override {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) return base::Fail(base::Error::Sys("write", path, errno));
    return static_cast<size_t>(n);
  }

  base::Result<size_t> WriteGather(int fd, std::string_view path,
                                   std::span<const std::string_view> pieces) override {
    iovec iov[maxGatherPieces];
    const size_t n = std::min(pieces.size(), maxGatherPieces);
    for (size_t i = 0; i < n; ++i) {
      iov[i].iov_base = const_cast<char*>(pieces[i].data());
      iov[i].iov_len = pieces[i].size();
    }
    ssize_t written = ::writev(fd, iov, static_cast<int>(n));
    if (written < 0) return base::Fail(base::Error::Sys("write", path, errno));
    return static_cast<size_t>(written);
  }

  base::Error Fsync(int fd, std::string_view path) override {
    int rc;
    do {
      rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? base::Error() : base::Error::Sys("sync", path, errno);
  }

  base::Error Close(int fd, std::string_view path) override {
    // Linux releases the descriptor even when close reports EINTR, so a
    // retry could close someone else's descriptor: never retry.
    return ::close(fd) == 0 ? base::Error() : base::Error::Sys("close", path, errno);
  }

  base::Error Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    return base::Error::Sys("rename", from + " " + to, errno);
  }

  base::Error SyncDir(const std::string& dir) override {
    int fd;
    do {
      fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return base::Error::Sys("open directory", dir, errno);
    int rc;
    do {
      rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    const int e = errno;
    ::close(fd);
    return rc == 0 ? base::Error() : base::Error::Sys("sync directory", dir, e);
  }

  base::Error Unlink(const std::string& path) override {
    return ::unlink(path.c_str()) == 0 ? base::Error() : base::Error::Sys("remove", path, errno);
  }

  base::Error MkdirAll(const std::string& path, unsigned mode) override {
    return mkdirAllSynced(*this, path, mode);
  }
};

base::Result<int> openAppend(const std::string& path, unsigned mode, bool* created) {
  if (created != nullptr) *created = false;
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return fd;
  if (errno != ENOENT) return base::Fail(base::Error::Sys("open", path, errno));
  do {
    fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(base::Error::Sys("open", path, errno));
  if (created != nullptr) *created = true;
  return fd;
}

base::Error truncateFd(int fd, std::string_view path, uint64_t size) {
  int rc;
  do {
    rc = ::ftruncate(fd, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? base::Error() : base::Error::Sys("truncate", path, errno);
}

}  // namespace

base::Result<int> FileOps::OpenAppend(const std::string& path, unsigned mode, bool* created) {
  return openAppend(path, mode, created);
}

base::Error FileOps::Truncate(int fd, std::string_view path, uint64_t size) {
  return truncateFd(fd, path, size);
}

base::Result<size_t> FileOps::WriteGather(int fd, std::string_view path,
                                          std::span<const std::string_view> pieces) {
  for (std::string_view piece : pieces) {
    if (!piece.empty()) return WriteSome(fd, path, piece);
  }
  return size_t{0};
}

FileOps& RealFileOps() {
  static RealOps ops;
  return ops;
}

base::Result<int> ForwardingFileOps::Create(const std::string& path, unsigned mode) {
  return RealFileOps().Create(path, mode);
}
base::Result<size_t> ForwardingFileOps::WriteSome(int fd, std::string_view path,
                                                  std::string_view data) {
  return RealFileOps().WriteSome(fd, path, data);
}
base::Result<size_t> ForwardingFileOps::WriteGather(int fd, std::string_view path,
                                                    std::span<const std::string_view> pieces) {
  return RealFileOps().WriteGather(fd, path, pieces);
}
base::Error ForwardingFileOps::Fsync(int fd, std::string_view path) {
  return RealFileOps().Fsync(fd, path);
}
base::Error ForwardingFileOps::Close(int fd, std::string_view path) {
  return RealFileOps().Close(fd, path);
}
base::Error ForwardingFileOps::Rename(const std::string& from, const std::string& to) {
  return RealFileOps().Rename(from, to);
}
base::Error ForwardingFileOps::SyncDir(const std::string& dir) {
  return RealFileOps().SyncDir(dir);
}
base::Error ForwardingFileOps::Unlink(const std::string& path) {
  return RealFileOps().Unlink(path);
}
base::Error ForwardingFileOps::MkdirAll(const std::string& path, unsigned mode) {
  // Through this object's own SyncDir, so that a double sees (or fails)
  // the syncs of the directories made.
  return mkdirAllSynced(*this, path, mode);
}

base::Error WriteFull(FileOps& ops, int fd, std::string_view path, std::string_view data) {
  while (!data.empty()) {
    base::Result<size_t> n = ops.WriteSome(fd, path, data);
    if (!n) {
      if (base::IsErrno(n.error(), EINTR)) continue;
      return n.error();
    }
    if (*n == 0) return base::Error::Sys("write", path, EIO);  // no progress: never spin
    data.remove_prefix(std::min(*n, data.size()));
  }
  return {};
}

base::Error WriteGatherFull(FileOps& ops, int fd, std::string_view path,
                            std::span<const std::string_view> pieces) {
  // Short writes leave a piece half written: keep a copy of the pieces so the
  // rest of that one can be sent from where the kernel stopped.
  std::string_view window[maxGatherPieces];
  while (!pieces.empty()) {
    const size_t n = std::min(pieces.size(), maxGatherPieces);
    std::copy_n(pieces.begin(), n, window);
    std::span<std::string_view> left(window, n);
    pieces = pieces.subspan(n);
    while (!left.empty() && left.front().empty()) left = left.subspan(1);
    while (!left.empty()) {
      base::Result<size_t> written = ops.WriteGather(fd, path, left);
      if (!written) {
        if (base::IsErrno(written.error(), EINTR)) continue;
        return written.error();
      }
      if (*written == 0) return base::Error::Sys("write", path, EIO);  // no progress: never spin
      size_t done = *written;
      while (!left.empty() && done >= left.front().size()) {
        done -= left.front().size();
        left = left.subspan(1);
      }
      if (!left.empty()) left.front().remove_prefix(done);
      while (!left.empty() && left.front().empty()) left = left.subspan(1);
    }
  }
  return {};
}

std::string JoinClean(std::string_view dir, std::string_view name) {
  std::string joined;
  if (dir.empty()) {
    joined = name;
  } else if (name.empty()) {
    joined = dir;
  } else {
    joined.reserve(dir.size() + 1 + name.size());
    joined.append(dir).append("/").append(name);
  }
  if (joined.empty()) return ".";
  const bool rooted = joined.front() == '/';
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view elem = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;  // "/.." is "/"
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);  // and with it the lock
}

namespace {

// The process ID a holder wrote into the lock file, or 0 when there is none
// to read (the holder has only just taken the lock, say).
long holderOf(int fd) {
  char buf[32];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf - 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  long pid = 0;
  auto [end, ec] = std::from_chars(buf, buf + n, pid);
  if (ec != std::errc() || pid <= 0 || (end != buf + n && *end != '\n')) return 0;
  return pid;
}

}  // namespace

base::Result<DirectoryLock> LockDirectory(const std::string& dir) {
  const std::string path = JoinClean(dir, directoryLockName);
  int fd;
  do {
    // Never through a link: the lock file is ours to write.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(base::Error::Sys("open", path, errno));
  DirectoryLock lock(fd);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno != EWOULDBLOCK) return base::Fail(base::Error::Sys("lock", path, errno));
    const long pid = holderOf(fd);
    return base::Fail(
        base::Error::WithCauses(pid > 0 ? fmt::format("{} is held by process {}", path, pid)
                                        : fmt::format("{} is held by another process", path),
                                ErrDirectoryLocked));
  }
  // Who holds it, for the next one that tries. Only a help: a failure here
  // leaves the lock as good as it is.
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return lock;
}

}  // namespace store
