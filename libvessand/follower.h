// A follower: the snapshot published at one path, with the delta beside it,
// swapped in whenever a new file lands on the name or the delta changes,
// served through the store's hot-swap holder so that lookups never wait and
// never touch an unmapped page. Internal to the library; consumers reach it
// through vessand_follower_*.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/duration.h"
#include "base/error.h"
#include "store/holder.h"
#include "store/reader_internal.h"

namespace libvessand {

// Owned by the caller of Open (the C handle). Lookups (Holder), the
// counters and LastError may run on any thread; the watch thread alone
// loads files and swaps them in. The destructor stops the watch thread and
// releases every reader not pinned; it must not run inside a read section.
//
// What the watch does, case by case:
//   - a file renamed onto the name (vessand's publish), or written there and
//     closed, or a symlink created or renamed there: loaded (a symlink is
//     followed) with the delta beside it and, if both validate, swapped in;
//     if they do not, the current snapshot stays and the failure is counted;
//   - the delta appended to (vessand writes each frame in one write and
//     keeps the file open, so every write is looked at), renamed onto its
//     name (a compaction's shorter delta) or removed: read again over the
//     base already mapped and swapped in. A delta that fails validation
//     (one that does not follow the base on the name included) is a
//     failure like a bad file; a frame still being appended is left for the
//     write that completes it;
//   - a new base renamed onto the name while its delta was being read (a
//     compaction between the two reads): what was read is not served, since
//     the old base with the new delta can be an older catalog than the one
//     served; the rename's own event reads both again;
//   - the name removed: the current snapshot stays (its mapping keeps the
//     data) until a new file lands on the name;
//   - the served base changed in place (its size or change time differs,
//     such as a truncation or a write into it): taken out of service at
//     once, lookups miss, a failure is counted; a write that ends with the
//     file closed whole loads it again. A lookup that runs in the instant
//     between the change and its notice can still fault, as on any mapped
//     file: publish by rename;
//   - the directory removed, or moved away and replaced: the current
//     snapshot stays, the watch is set up again on the path every
//     rewatchEvery until a directory is there, and the file in it, if any,
//     is loaded.
class Follower {
 public:
  static constexpr std::chrono::milliseconds rewatchEvery{100};

  // Watches the directory of path (which must exist) and loads the file if
  // it is there. Throws std::system_error when no thread can be started.
  static base::Result<std::unique_ptr<Follower>> Open(const std::string& path,
                                                      base::Duration grace);
  ~Follower();
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  const store::SnapshotHolder& Holder() const { return holder; }
  uint64_t Swaps() const { return swaps.load(std::memory_order_relaxed); }
  uint64_t Failures() const { return failures.load(std::memory_order_relaxed); }
  // The last failure's text, if any.
  std::optional<std::string> LastError() const;

 private:
  Follower(std::string dir, std::string name, base::Duration grace);

  void run(std::stop_token stop);
  // Sets up the watch on dir; false (and the reason recorded) when it cannot.
  bool watch();
  // Loads path with its delta and swaps them in if they validate; a missing
  // file is no failure.
  void load();
  // Reads the delta again over the base served and swaps the result in.
  void layerDelta();
  // Installs r, read over a base whose file is baseId, unless it serves
  // what is served already.
  void install(std::shared_ptr<store::SnapshotReader> r, const store::FileIdentity& baseId);
  // Whether a file other than the one named by id is at path now.
  bool baseReplaced(const store::FileIdentity& id) const;
  // Whether dir no longer names the directory being watched.
  bool dirReplaced() const;
  // Takes the served base out of service if it changed in place.
  void checkInPlace();
  void fail(std::string_view msg);

  const std::string dir;        // absolute, as given (symlinks not resolved)
  const std::string name;       // the last path element
  const std::string path;       // dir + "/" + name
  const std::string deltaName;  // the delta's last path element
  const std::string deltaPath;  // dir + "/" + deltaName
  store::SnapshotHolder holder;
  std::atomic<uint64_t> swaps{0};
  std::atomic<uint64_t> failures{0};
  mutable std::mutex errMu;
  std::optional<std::string> lastError;  // guarded by errMu

  // Watch-thread state (and Open's, before the thread starts).
  int inotifyFd = -1;
  int wakeFd = -1;  // an eventfd the destructor writes to stop the thread
  int wd = -1;      // the directory's watch, -1 while it has none
  std::optional<std::pair<uint64_t, uint64_t>> watched;  // its device and inode
  bool nameAbsent = false;                               // no file under the name, last we looked
  // What is served: the base (the view's, or served alone), its file, and
  // the last delta frame served (store::SnapshotReader::DeltaSeq). The
  // base is kept mapped here, so a change of the delta alone is read over
  // it; null while none is served.
  std::shared_ptr<store::SnapshotReader> base;
  std::optional<store::FileIdentity> served;
  uint64_t servedSeq = 0;
  std::optional<store::FileIdentity> lastFailed;  // the base file that failed last
  bool outOfService = false;  // the base changed in place: wait for a whole file
  std::jthread thread;        // last: starts after every field it uses
};

}  // namespace libvessand

struct vessand_follower {
  std::unique_ptr<libvessand::Follower> f;
};
