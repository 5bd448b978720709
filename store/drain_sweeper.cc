#include "store/drain_sweeper.h"

#include <algorithm>

namespace store {

std::shared_ptr<DrainSweeper> DrainSweeper::Shared() {
  static std::mutex mu;
  static std::weak_ptr<DrainSweeper> current;
  std::lock_guard lock(mu);
  std::shared_ptr<DrainSweeper> s = current.lock();
  if (!s) {
    s = std::make_shared<DrainSweeper>();
    current = s;
  }
  return s;
}

DrainSweeper::DrainSweeper() : thread([this](std::stop_token stop) { loop(stop); }) {}

DrainSweeper::~DrainSweeper() {
  thread.request_stop();  // the wait below is stop-aware
  if (thread.joinable()) thread.join();
}

uint64_t DrainSweeper::Join(base::Duration interval, std::function<void()> reap) {
  std::lock_guard lock(mu);
  const uint64_t id = ++lastId;
  members.push_back(Member{id, interval, Clock::now() + interval, std::move(reap)});
  ++changes;
  cv.notify_all();
  return id;
}

void DrainSweeper::Leave(uint64_t id) {
  std::unique_lock lock(mu);
  std::erase_if(members, [id](const Member& m) { return m.id == id; });
  ++changes;
  cv.notify_all();
  cv.wait(lock, [&] { return reaping != id; });
}

void DrainSweeper::Wake(uint64_t id, base::Duration within) {
  std::lock_guard lock(mu);
  auto m =
      std::find_if(members.begin(), members.end(), [id](const Member& x) { return x.id == id; });
  if (m == members.end()) return;
  const Clock::time_point at = Clock::now() + within;
  if (at >= m->next) return;  // due sooner already: one wake serves many
  m->next = at;
  ++changes;
  cv.notify_all();
}

void DrainSweeper::loop(std::stop_token stop) {
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    const uint64_t seen = changes;
    auto due = std::min_element(members.begin(), members.end(),
                                [](const Member& a, const Member& b) { return a.next < b.next; });
    if (due == members.end()) {
      cv.wait(lock, stop, [&] { return changes != seen; });
      continue;
    }
    // A copy: members may grow (and move) while the lock is released.
    const Clock::time_point wakeAt = due->next;
    if (Clock::now() < wakeAt) {
      cv.wait_until(lock, stop, wakeAt, [&] { return changes != seen; });
      continue;
    }
    const uint64_t id = due->id;
    std::function<void()> reap = due->reap;  // the member may leave meanwhile
    reaping = id;
    lock.unlock();
    reap();
    lock.lock();
    reaping = 0;
    cv.notify_all();  // a Leave may wait for this reap
    auto m =
        std::find_if(members.begin(), members.end(), [id](const Member& x) { return x.id == id; });
    if (m == members.end()) continue;
    // Like a ticker: keep the cadence, and drop ticks a slow reap has missed.
    m->next += m->interval;
    const auto t = Clock::now();
    if (m->next <= t) m->next = t + m->interval;
  }
}

}  // namespace store
