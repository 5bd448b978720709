// The follower's watch thread (inotify on the directory of the followed
// name and its delta's) and vessand_follower_*.
#include "libvessand/follower.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "libvessand/handles.h"
#include "store/delta.h"
#include "store/read_section.h"

namespace libvessand {
namespace {

constexpr uint32_t dirEvents = IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE | IN_MODIFY | IN_ATTRIB |
                               IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF |
                               IN_ONLYDIR;

// The device and inode of what path names now, if anything.
std::optional<std::pair<uint64_t, uint64_t>> inodeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// The directory part and the last element of path; the directory made
// absolute against the working directory now, so that a later chdir of the
// consumer changes nothing, but with its symlinks kept, so that a directory
// replaced under the name is followed.
base::Result<std::pair<std::string, std::string>> splitPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    return base::Fail(base::Error::New("vessand: follower path names no file: " + path));
  }
  if (dir.front() != '/') {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr) {
      return base::Fail(base::Error::Sys("getcwd", errno));
    }
    dir = std::string(buf) + "/" + dir;
  }
  return std::pair{std::move(dir), std::move(name)};
}

// What path names now, as a reader would find it (a symlink followed).
std::optional<store::FileIdentity> identityOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return store::FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                             static_cast<uint64_t>(st.st_size),
                             int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The plain reader under r: r itself, or the base its layered view shares
// (made by the store as a mutable reader; the view holds it as const).
std::shared_ptr<store::SnapshotReader> baseOf(const std::shared_ptr<store::SnapshotReader>& r) {
  if (r->Base() == nullptr) return r;
  return std::const_pointer_cast<store::SnapshotReader>(r->Base()->shared_from_this());
}

}  // namespace

Follower::Follower(std::string d, std::string n, base::Duration grace)
    : dir(std::move(d)),
      name(std::move(n)),
      path(dir + "/" + name),
      deltaName(store::DeltaPathFor(name)),
      deltaPath(dir + "/" + deltaName),
      holder(grace) {}

base::Result<std::unique_ptr<Follower>> Follower::Open(const std::string& path,
                                                       base::Duration grace) {
  base::Result<std::pair<std::string, std::string>> parts = splitPath(path);
  if (!parts) return base::Fail(parts.error());
  std::unique_ptr<Follower> f(new Follower(parts->first, parts->second, grace));
  f->inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (f->inotifyFd < 0) return base::Fail(base::Error::Sys("inotify_init1", errno));
  f->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (f->wakeFd < 0) return base::Fail(base::Error::Sys("eventfd", errno));
  // The directory must be there now: a mistyped path is the caller's to
  // hear about, not a watch that waits forever.
  if (!f->watch()) return base::Fail(base::Error::Sys("watch", f->dir, errno));
  f->load();
  f->thread = std::jthread([raw = f.get()](std::stop_token stop) { raw->run(stop); });
  return f;
}

Follower::~Follower() {
  if (thread.joinable()) {
    thread.request_stop();
    const uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
    thread.join();
  }
  closeFd(inotifyFd);
  closeFd(wakeFd);
  (void)holder.Close();
}

std::optional<std::string> Follower::LastError() const {
  std::lock_guard lock(errMu);
  return lastError;
}

void Follower::fail(std::string_view msg) {
  {
    std::lock_guard lock(errMu);
    lastError.emplace(msg);
  }
  failures.fetch_add(1, std::memory_order_relaxed);
}

void Follower::load() {
  store::PairIdentity ids;
  base::Result<std::shared_ptr<store::SnapshotReader>> r = store::ReadSnapshotPair(path, &ids);
  nameAbsent = !r && r.error().Errno() == ENOENT;
  if (!r) {
    // Gone again before it could be opened: the next name's event decides.
    if (nameAbsent) return;
    // One bad file is one failure, however many events bring it again
    // before the next file lands (its close and its rename, say).
    const std::optional<store::FileIdentity> bad = identityOf(path);
    if (bad && bad == lastFailed) return;
    lastFailed = bad;
    fail(r.error().Message());
    return;
  }
  // A base renamed over the name while its delta was read can leave the old
  // base with the new one's delta (after a compaction, a shorter one, or
  // none): served, that would be an older catalog than the one served now.
  // The pair is read again a few times for that; a base replaced after the
  // last read has its rename's event still to come, which reads both again.
  if (baseReplaced(ids.base)) return;
  install(std::move(*r), ids.base);
}

void Follower::layerDelta() {
  if (!base) {
    // Nothing served to put it over: a pair that failed before may read
    // now; a base changed in place waits for a whole file.
    if (!outOfService) load();
    return;
  }
  base::Result<std::shared_ptr<store::SnapshotReader>> r = store::LayerDeltaFile(base, deltaPath);
  // As in load: a compaction's delta, over the base before it, either
  // leaves a gap or serves an older catalog; the new base's event follows.
  if (baseReplaced(*served)) return;
  if (!r) {
    // A gap over the base on the name is a delta that lost frames, a
    // failure like any other.
    fail(r.error().Message());
    return;
  }
  install(std::move(*r), *served);
}

void Follower::install(std::shared_ptr<store::SnapshotReader> r,
                       const store::FileIdentity& baseId) {
  std::shared_ptr<store::SnapshotReader> under = baseOf(r);
  // A write that adds no whole frame (the first part of an append, the
  // truncation of a reopened delta) reads back what is served: no swap.
  if (under == base && r->DeltaSeq() == servedSeq) return;
  base = std::move(under);
  served = baseId;
  servedSeq = r->DeltaSeq();
  outOfService = false;
  // Counted before it serves: a lookup that finds the new view then reads
  // a count that includes it.
  swaps.fetch_add(1, std::memory_order_relaxed);
  holder.Set(std::move(r));
}

bool Follower::baseReplaced(const store::FileIdentity& id) const {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;  // removed: what was read is the last
  return static_cast<uint64_t>(st.st_dev) != id.dev || static_cast<uint64_t>(st.st_ino) != id.ino;
}

void Follower::checkInPlace() {
  if (!served) return;
  const std::optional<store::FileIdentity> seen = identityOf(path);
  if (!seen) return;
  const store::FileIdentity& now = *seen;
  if (now.dev != served->dev || now.ino != served->ino || now == *served) return;
  // Pages of a mapped file that shrinks fault for every reader, and bytes
  // rewritten under a validated index can point anywhere: stop serving it.
  holder.Clear();
  base.reset();
  served.reset();
  servedSeq = 0;
  outOfService = true;
  fail("vessand: " + path +
       " was changed in place while served; taken out of service until a whole file is "
       "published (rename a new file over the name)");
}

bool Follower::watch() {
  wd = ::inotify_add_watch(inotifyFd, dir.c_str(), dirEvents);
  if (wd < 0) return false;
  const int err = errno;
  watched = inodeOf(dir);
  errno = err;
  return true;
}

bool Follower::dirReplaced() const { return !watched || inodeOf(dir) != watched; }

void Follower::run(std::stop_token stop) {
  alignas(inotify_event) char buf[64 * 1024];
  while (!stop.stop_requested()) {
    if (wd < 0 && watch()) load();
    pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // The directory's own removal is told only once nothing holds it, and
    // a mapped file in it does: while the name is absent (the first step
    // of removing the directory), look at the path now and then instead.
    const int timeout = wd < 0 || nameAbsent ? static_cast<int>(rewatchEvery.count()) : -1;
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
      fail(std::string("vessand: poll: ") + std::strerror(errno));
      std::this_thread::sleep_for(rewatchEvery);
      continue;
    }
    if (stop.stop_requested()) break;
    bool reload = false, check = false, lost = false, deltaChanged = false;
    for (;;) {
      const ssize_t n = ::read(inotifyFd, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->mask & IN_Q_OVERFLOW) {
          // Events were dropped: whatever is on the name now is the newest.
          reload = true;
          continue;
        }
        if (ev->wd != wd) continue;  // a watch given up before
        if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
          lost = true;
          continue;
        }
        if (ev->len == 0) continue;
        if (std::strcmp(ev->name, deltaName.c_str()) == 0) {
          // Appended to, replaced, removed: read again. Only a change of
          // its attributes leaves what it holds as it was.
          if (ev->mask & ~uint32_t{IN_ATTRIB}) deltaChanged = true;
          continue;
        }
        if (std::strcmp(ev->name, name.c_str()) != 0) continue;
        if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) {
          nameAbsent = true;
        } else if (ev->mask & (IN_MOVED_TO | IN_CLOSE_WRITE)) {
          reload = true;
        } else if (ev->mask & IN_CREATE) {
          // A file created under the name is still empty; its close brings
          // it. A symlink is whole at once.
          nameAbsent = false;
          struct stat st;
          if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) reload = true;
        } else if (ev->mask & (IN_MODIFY | IN_ATTRIB)) {
          check = true;
        }
      }
    }
    if (!lost && nameAbsent && !reload && dirReplaced()) lost = true;
    if (lost) {
      // The watch follows the directory's inode, which is no longer what
      // the path names: give it up and set it up again on the path.
      (void)::inotify_rm_watch(inotifyFd, wd);
      wd = -1;
      fail("vessand: directory " + dir +
           " was removed or moved; serving the last snapshot until it is back");
      continue;
    }
    if (check) checkInPlace();
    // A new base is read with its delta; the delta alone over the base
    // that stays.
    if (reload) {
      load();
    } else if (deltaChanged) {
      layerDelta();
    }
  }
}

}  // namespace libvessand

using libvessand::Failed;
using libvessand::Guarded;
using libvessand::readScopes;

extern "C" {

int vessand_follower_open(const char* path, uint32_t grace_ms, vessand_follower** out) {
  if (out != nullptr) *out = nullptr;
  if (path == nullptr || out == nullptr) {
    return Failed(VESSAND_EINVAL, "vessand_follower_open: null path or handle pointer");
  }
  return Guarded([&]() -> int {
    base::Result<std::unique_ptr<libvessand::Follower>> f =
        libvessand::Follower::Open(path, std::chrono::milliseconds(grace_ms));
    if (!f) {
      return Failed(f.error().Errno() == ENOMEM ? VESSAND_ENOMEM : VESSAND_EIO,
                    f.error().Message());
    }
    *out = new vessand_follower{std::move(*f)};
    return VESSAND_OK;
  });
}

void vessand_follower_close(vessand_follower* f) { delete f; }

int vessand_follower_get(const vessand_follower* f, const char* sku, size_t sku_len,
                         const char** json, size_t* json_len) {
  if (f == nullptr || (sku == nullptr && sku_len > 0) || json == nullptr || json_len == nullptr) {
    return Failed(VESSAND_EINVAL, "vessand_follower_get: null argument");
  }
  if (readScopes == 0) {
    return Failed(VESSAND_ENOSCOPE,
                  "vessand_follower_get: call it between vessand_read_begin and vessand_read_end");
  }
  const std::optional<std::string_view> found =
      f->f->Holder().GetJSON(std::string_view(sku_len > 0 ? sku : "", sku_len));
  if (!found) return VESSAND_NOTFOUND;
  *json = found->data();
  *json_len = found->size();
  return VESSAND_OK;
}

int vessand_follower_copy(const vessand_follower* f, const char* sku, size_t sku_len, char* buf,
                          size_t cap, size_t* json_len) {
  if (f == nullptr || (sku == nullptr && sku_len > 0) || (buf == nullptr && cap > 0) ||
      json_len == nullptr) {
    return Failed(VESSAND_EINVAL, "vessand_follower_copy: null argument");
  }
  store::ReadSection section;
  const std::optional<std::string_view> found =
      f->f->Holder().GetJSON(std::string_view(sku_len > 0 ? sku : "", sku_len));
  if (!found) return VESSAND_NOTFOUND;
  *json_len = found->size();
  if (found->size() > cap) return VESSAND_ERANGE;
  if (!found->empty()) std::memcpy(buf, found->data(), found->size());
  return VESSAND_OK;
}

int vessand_follower_snapshot(const vessand_follower* f, vessand_snapshot** out) {
  if (out != nullptr) *out = nullptr;
  if (f == nullptr || out == nullptr) {
    return Failed(VESSAND_EINVAL, "vessand_follower_snapshot: null argument");
  }
  return Guarded([&]() -> int {
    std::shared_ptr<const store::SnapshotReader> r = f->f->Holder().Pin();
    if (!r) return VESSAND_NOTFOUND;
    auto* snap = new vessand_snapshot;
    snap->reader = std::move(r);
    *out = snap;
    return VESSAND_OK;
  });
}

uint64_t vessand_follower_count(const vessand_follower* f) {
  return f != nullptr ? static_cast<uint64_t>(f->f->Holder().Len()) : 0;
}

uint64_t vessand_follower_swaps(const vessand_follower* f) {
  return f != nullptr ? f->f->Swaps() : 0;
}

uint64_t vessand_follower_failures(const vessand_follower* f) {
  return f != nullptr ? f->f->Failures() : 0;
}

int vessand_follower_last_error(const vessand_follower* f, char* buf, size_t cap, size_t* len) {
  if (f == nullptr || (buf == nullptr && cap > 0)) {
    return Failed(VESSAND_EINVAL, "vessand_follower_last_error: null argument");
  }
  return Guarded([&]() -> int {
    const std::optional<std::string> msg = f->f->LastError();
    if (!msg) return VESSAND_NOTFOUND;
    if (len != nullptr) *len = msg->size();
    if (cap > 0) {
      const size_t n = msg->size() < cap - 1 ? msg->size() : cap - 1;
      std::memcpy(buf, msg->data(), n);
      buf[n] = '\0';
    }
    return VESSAND_OK;
  });
}

}  // extern "C"
