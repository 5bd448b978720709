/*
 * Deliveries pass from a pushing thread to a taking one under a single mutex, with a condition
 * variable that wakes takers on a push or a close. Push raises the held byte count; Next lowers it
 * at once, while NextGroup leaves that to the caller's later Release. Close is final: it drops the
 * queue, wakes the waiters, then runs the callbacks outside the lock.
 */
#include "rabbit/delivery_stream.h"

#include <algorithm>

namespace rabbit {

bool DeliveryStream::Push(Delivery d) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    // Read before the move below, which leaves the body unspecified.
    held_ += d.body.size();
    queue_.push_back(std::move(d));
  }
  cv_.notify_one();
  return true;
}

std::optional<Delivery> DeliveryStream::Next() {
  std::optional<Delivery> d;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !queue_.empty(); });
    if (closed_) return std::nullopt;
    d = std::move(queue_.front());
    queue_.pop_front();
    // Clamped, because an unsigned count would wrap to a huge value below zero.
    held_ -= std::min(d->body.size(), held_);
  }
  released();
  return d;
}

std::vector<Delivery> DeliveryStream::NextGroup(size_t maxCount, size_t maxBytes) {
  std::vector<Delivery> group;
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !queue_.empty(); });
  if (closed_) return group;
  size_t bytes = 0;
  // With maxBytes 100 and bodies of 60, 30 and 20, the first two go (90) and the third stays, as
  // only 10 is left. A first body of 150 leaves 0, not a wrapped difference.
  do {
    bytes += queue_.front().body.size();
    group.push_back(std::move(queue_.front()));
    queue_.pop_front();
  } while (!queue_.empty() && group.size() < maxCount &&
           queue_.front().body.size() <= maxBytes - std::min(bytes, maxBytes));
  return group;
}

void DeliveryStream::Release(size_t bytes) {
  {
    std::lock_guard lk(mu_);
    held_ -= std::min(bytes, held_);
  }
  released();
}

size_t DeliveryStream::HeldBytes() const {
  std::lock_guard lk(mu_);
  return held_;
}

void DeliveryStream::OnRelease(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  onRelease_ = std::move(fn);
}

void DeliveryStream::released() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    // Copied so that the callback runs unlocked and may itself call HeldBytes.
    fn = onRelease_;
  }
  if (fn) fn();
}

void DeliveryStream::Close(StreamEnd why) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    end_ = why;
    // Bytes of groups already taken stay counted until Release, even after the close.
    for (const Delivery& d : queue_) held_ -= std::min(d.body.size(), held_);
    queue_.clear();
  }
  cv_.notify_all();
  released();
  std::function<void(const StreamEnd&)> fn;
  {
    std::lock_guard lk(mu_);
    fn = onEnd_;
  }
  if (fn && why.kind != StreamEnd::Kind::stopped) fn(why);
}

bool DeliveryStream::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

bool DeliveryStream::WaitClosed(std::chrono::nanoseconds d) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return closed_; });
}

std::optional<StreamEnd> DeliveryStream::End() const {
  std::lock_guard lk(mu_);
  if (!closed_) return std::nullopt;
  return end_;
}

void DeliveryStream::OnEnd(std::function<void(const StreamEnd&)> fn) {
  std::optional<StreamEnd> already;
  {
    std::lock_guard lk(mu_);
    onEnd_ = fn;
    if (closed_) already = end_;
  }
  // Ended before anyone listened: told now, on this thread.
  if (already && already->kind != StreamEnd::Kind::stopped) fn(*already);
}

}  // namespace rabbit
