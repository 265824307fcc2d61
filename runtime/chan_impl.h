// Template definitions of Chan and Select; included by chan.h only.
#ifndef ZU_RUNTIME_CHAN_IMPL_H_
#define ZU_RUNTIME_CHAN_IMPL_H_

#include <algorithm>
#include <memory>
#include <utility>

namespace rt {

namespace internal {

// Wakes the waiters of cv when ctx ends. The returned registration must be
// destroyed after mu is released.
inline Registration WakeOnDone(const Context& ctx, std::mutex* mu, std::condition_variable* cv) {
  if (IsBackground(ctx)) return Registration();
  return ctx.OnDone([mu, cv] {
    // Taking mu keeps the notification out of the gap between a waiter's check of ctx.Done() and
    // its sleep on cv; notified inside that gap, the waiter would sleep on.
    std::lock_guard<std::mutex> l(*mu);
    cv->notify_all();
  });
}

inline absl::Status ClosedChannelError() {
  return absl::FailedPreconditionError("send on closed channel");
}

}  // namespace internal

template <typename T>
Chan<T>::Chan(size_t capacity) : cap_(capacity) {}

template <typename T>
Chan<T>::~Chan() = default;

// Must be called with mu_ held, after the state has changed. cv_ reaches the threads blocked in
// Send, SendMany and Recv, and waiters_ reaches the parked Selects; telling just one of the two
// groups could leave the other asleep.
template <typename T>
void Chan<T>::NotifyLocked() {
  cv_.notify_all();
  for (internal::Waiter* w : waiters_) w->Notify();
}

// Hands v straight to a parked receive case by filling its slot. An entry whose claim fails is
// passed over and stays in precv_ until it is unparked. v is moved from only after a claim
// succeeds, so on false the caller still has it.
template <typename T>
bool Chan<T>::GiveToParkedLocked(T& v) {
  for (auto it = precv_.begin(); it != precv_.end(); ++it) {
    if (!internal::ClaimPeer(it->w, it->idx)) continue;
    it->slot->emplace(std::move(v));
    precv_.erase(it);
    return true;
  }
  return false;
}

template <typename T>
bool Chan<T>::TakeFromParkedLocked(std::optional<T>* out) {
  for (auto it = psend_.begin(); it != psend_.end(); ++it) {
    if (!internal::ClaimPeer(it->w, it->idx)) continue;
    out->emplace(std::move(*it->value));
    psend_.erase(it);
    return true;
  }
  return false;
}

template <typename T>
absl::Status Chan<T>::Send(const Context& ctx, T v) {
  // Declared before the lock so that it is destroyed after the unlock: locals go in reverse order,
  // and the callback needs mu_.
  Registration wake = internal::WakeOnDone(ctx, &mu_, &cv_);
  std::unique_lock<std::mutex> l(mu_);
  if (closed_) return internal::ClosedChannelError();
  if (cap_ > 0) {
    cv_.wait(l, [&] { return closed_ || buf_.size() < cap_ || ctx.Done(); });
    if (closed_) return internal::ClosedChannelError();
    // Room is tested before the context, so a Send whose context has already ended still succeeds
    // when the buffer has space.
    if (buf_.size() < cap_) {
      buf_.push_back(std::move(v));
      NotifyLocked();
      return absl::OkStatus();
    }
    return ctx.Err();
  }
  if (GiveToParkedLocked(v)) return absl::OkStatus();
  // Unbuffered: offer the value, then wait until a receiver has taken it.
  uint64_t id = ++next_id_;
  buf_.push_back(std::move(v));
  ids_.push_back(id);
  NotifyLocked();
  // The offer is found by id, not by position, because receivers pop the front and shift the
  // entries behind it.
  auto pending = [&] { return std::find(ids_.begin(), ids_.end(), id) != ids_.end(); };
  cv_.wait(l, [&] { return !pending() || closed_ || ctx.Done(); });
  // Whether the value was taken is settled before closed_ and the context are looked at, so a
  // value received just before a Close is still reported as sent.
  auto it = std::find(ids_.begin(), ids_.end(), id);
  if (it == ids_.end()) return absl::OkStatus();  // taken
  // ids_ and buf_ run in parallel on an unbuffered channel: with ids_ {4, 5, 6} and id 5 the
  // offset is 1, and buf_[1] goes together with ids_[1].
  buf_.erase(buf_.begin() + (it - ids_.begin()));
  ids_.erase(it);
  NotifyLocked();
  if (closed_) return internal::ClosedChannelError();
  return ctx.Err();
}

template <typename T>
absl::Status Chan<T>::SendMany(const Context& ctx, std::vector<T>* vs) {
  size_t sent = 0;
  // The status starts as OK, so an empty *vs returns OK even on a closed channel.
  absl::Status err;
  if (cap_ == 0) {
    for (; sent < vs->size(); sent++) {
      err = Send(ctx, std::move((*vs)[sent]));
      if (!err.ok()) break;
    }
  } else {
    Registration wake = internal::WakeOnDone(ctx, &mu_, &cv_);
    std::unique_lock<std::mutex> l(mu_);
    // Each pass fills the room there is under one hold of the lock and notifies once per lot. With
    // cap_ 3, an empty buffer and five values, the first pass pushes three and the next waits with
    // sent at 3.
    while (sent < vs->size()) {
      cv_.wait(l, [&] { return closed_ || buf_.size() < cap_ || ctx.Done(); });
      if (closed_) {
        err = internal::ClosedChannelError();
        break;
      }
      if (buf_.size() >= cap_) {
        err = ctx.Err();
        break;
      }
      while (sent < vs->size() && buf_.size() < cap_) buf_.push_back(std::move((*vs)[sent++]));
      NotifyLocked();
    }
  }
  vs->erase(vs->begin(), vs->begin() + static_cast<std::ptrdiff_t>(sent));
  return err;
}

template <typename T>
bool Chan<T>::TrySend(T v) {
  return SelectSend(nullptr, 0, &v);
}

template <typename T>
bool Chan<T>::TrySendFrom(T* v) {
  // *v is moved from only when the result is true, so after false the caller can offer the same
  // object again. TrySend gives that up by working on its own parameter.
  return SelectSend(nullptr, 0, v);
}

template <typename T>
bool Chan<T>::SelectSend(internal::Waiter* w, int idx, T* v) {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return false;
  if (cap_ > 0) {
    if (buf_.size() >= cap_) return false;
    if (!internal::ClaimSelf(w, idx)) return false;
    buf_.push_back(std::move(*v));
    NotifyLocked();
    return true;
  }
  // A receiver blocked in Recv without a value yet takes it from the buffer.
  if (receivers_waiting_ > buf_.size()) {
    // Values already in buf_ are spoken for by that many receivers: with two in Recv and one value
    // queued, 2 > 1 admits one more, after which 2 > 2 refuses.
    if (!internal::ClaimSelf(w, idx)) return false;
    buf_.push_back(std::move(*v));
    // Blocking sends take ids from 1 up, so 0 marks a value with no sender waiting on it and keeps
    // ids_ as long as buf_.
    ids_.push_back(0);
    NotifyLocked();
    return true;
  }
  for (auto it = precv_.begin(); it != precv_.end(); ++it) {
    if (it->w == w) continue;  // our own Recv case on this channel
    int r = internal::ClaimPair(w, idx, it->w, it->idx);
    if (r == 1) return false;
    if (r == 2) continue;
    it->slot->emplace(std::move(*v));
    precv_.erase(it);
    return true;
  }
  return false;
}

template <typename T>
std::optional<T> Chan<T>::Recv(const Context& ctx) {
  Registration wake = internal::WakeOnDone(ctx, &mu_, &cv_);
  std::unique_lock<std::mutex> l(mu_);
  receivers_waiting_++;
  if (cap_ == 0) NotifyLocked();  // a Select's send case may proceed now
  std::optional<T> out;
  while (true) {
    // The buffer and the parked senders come before closed_ and the context, so what is left after
    // a Close is drained first, and a value that SelectSend queued for a counted receiver is not
    // stranded when that receiver's context ends.
    if (!buf_.empty()) {
      out.emplace(std::move(buf_.front()));
      buf_.pop_front();
      if (cap_ == 0) ids_.pop_front();
      NotifyLocked();
      break;
    }
    if (cap_ == 0 && TakeFromParkedLocked(&out)) break;
    if (closed_ || ctx.Done()) break;
    cv_.wait(l);
  }
  receivers_waiting_--;
  return out;
}

template <typename T>
bool Chan<T>::TryRecv(std::optional<T>* v) {
  return SelectRecv(nullptr, 0, v);
}

template <typename T>
size_t Chan<T>::TryRecvMany(std::vector<T>* out, size_t max) {
  if (max == 0) return 0;
  if (cap_ == 0) {
    std::optional<T> v;
    // A closed, drained channel makes TryRecv return true without a value. That becomes 0 here, so
    // the count does not tell closed from empty.
    if (!TryRecv(&v) || !v.has_value()) return 0;
    out->push_back(std::move(*v));
    return 1;
  }
  std::lock_guard<std::mutex> l(mu_);
  size_t n = 0;
  for (; n < max && !buf_.empty(); n++) {
    out->push_back(std::move(buf_.front()));
    buf_.pop_front();
  }
  if (n > 0) NotifyLocked();
  return n;
}

template <typename T>
bool Chan<T>::SelectRecv(internal::Waiter* w, int idx, std::optional<T>* slot) {
  std::lock_guard<std::mutex> l(mu_);
  if (!buf_.empty()) {
    if (!internal::ClaimSelf(w, idx)) return false;
    slot->emplace(std::move(buf_.front()));
    buf_.pop_front();
    if (cap_ == 0) ids_.pop_front();
    NotifyLocked();
    return true;
  }
  for (auto it = psend_.begin(); it != psend_.end(); ++it) {
    if (it->w == w) continue;  // our own Send case on this channel
    int r = internal::ClaimPair(w, idx, it->w, it->idx);
    if (r == 1) return false;
    if (r == 2) continue;
    slot->emplace(std::move(*it->value));
    psend_.erase(it);
    return true;
  }
  // Closed counts as ready, with an empty slot, but comes last so that values still on offer are
  // received first.
  if (closed_) {
    if (!internal::ClaimSelf(w, idx)) return false;
    slot->reset();
    return true;
  }
  return false;
}

template <typename T>
void Chan<T>::ParkRecv(internal::Waiter* w, int idx, std::optional<T>* slot) {
  std::lock_guard<std::mutex> l(mu_);
  waiters_.push_back(w);
  if (cap_ == 0) {
    precv_.push_back({w, idx, slot});
    NotifyLocked();  // Selects waiting to send here may now complete
  }
}

template <typename T>
void Chan<T>::ParkSend(internal::Waiter* w, int idx, T* v) {
  std::lock_guard<std::mutex> l(mu_);
  waiters_.push_back(w);
  if (cap_ == 0) {
    psend_.push_back({w, idx, v});
    NotifyLocked();  // receivers may now take it
  }
}

// Drops the entries of w in one go. A Select with two cases on this channel parks twice; the first
// Unpark clears both and the second finds nothing. RemoveWaiter, in contrast, takes out a single
// entry.
template <typename T>
void Chan<T>::Unpark(internal::Waiter* w) {
  std::lock_guard<std::mutex> l(mu_);
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
  precv_.erase(std::remove_if(precv_.begin(), precv_.end(), [w](const ParkedRecv& p) { return p.w == w; }),
               precv_.end());
  psend_.erase(std::remove_if(psend_.begin(), psend_.end(), [w](const ParkedSend& p) { return p.w == w; }),
               psend_.end());
}

template <typename T>
void Chan<T>::Close() {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return;
  closed_ = true;
  NotifyLocked();
}

template <typename T>
bool Chan<T>::Closed() const {
  std::lock_guard<std::mutex> l(mu_);
  return closed_;
}

template <typename T>
size_t Chan<T>::Len() const {
  std::lock_guard<std::mutex> l(mu_);
  return cap_ == 0 ? 0 : buf_.size();
}

template <typename T>
void Chan<T>::AddWaiter(internal::Waiter* w) {
  std::lock_guard<std::mutex> l(mu_);
  waiters_.push_back(w);
}

template <typename T>
void Chan<T>::RemoveWaiter(internal::Waiter* w) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it != waiters_.end()) waiters_.erase(it);
}

template <typename T>
Select& Select::Recv(Chan<T>& ch, std::function<void(std::optional<std::type_identity_t<T>>)> fn) {
  // One heap slot is shared by the closures, so the address given to ParkRecv stays valid when the
  // Case is moved, and std::function can copy the closures even for a move-only T.
  auto val = std::make_shared<std::optional<T>>();
  int idx = static_cast<int>(cases_.size());
  Case c;
  c.try_fire = [&ch, val, idx](internal::Waiter* w) { return ch.SelectRecv(w, idx, val.get()); };
  c.park = [&ch, val, idx](internal::Waiter* w) { ch.ParkRecv(w, idx, val.get()); };
  c.unpark = [&ch](internal::Waiter* w) { ch.Unpark(w); };
  c.action = [fn = std::move(fn), val] {
    if (fn) fn(std::move(*val));
  };
  cases_.push_back(std::move(c));
  return *this;
}

template <typename T>
Select& Select::Send(Chan<T>& ch, std::type_identity_t<T> v, std::function<void()> fn) {
  auto val = std::make_shared<T>(std::move(v));
  // Taken before the push_back, so it equals this case's position: 0 for the first one added.
  int idx = static_cast<int>(cases_.size());
  Case c;
  c.try_fire = [&ch, val, idx](internal::Waiter* w) { return ch.SelectSend(w, idx, val.get()); };
  c.park = [&ch, val, idx](internal::Waiter* w) { ch.ParkSend(w, idx, val.get()); };
  c.unpark = [&ch](internal::Waiter* w) { ch.Unpark(w); };
  c.action = std::move(fn);
  cases_.push_back(std::move(c));
  return *this;
}

}  // namespace rt

#endif  // ZU_RUNTIME_CHAN_IMPL_H_
