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

template <typename T>
void Chan<T>::NotifyLocked() {
  cv_.notify_all();
  for (internal::Waiter* w : waiters_) w->Notify();
}

template <typename T>
absl::Status Chan<T>::Send(const Context& ctx, T v) {
  Registration wake = internal::WakeOnDone(ctx, &mu_, &cv_);
  std::unique_lock<std::mutex> l(mu_);
  if (closed_) return internal::ClosedChannelError();
  if (cap_ > 0) {
    cv_.wait(l, [&] { return closed_ || buf_.size() < cap_ || ctx.Done(); });
    if (closed_) return internal::ClosedChannelError();
    if (buf_.size() < cap_) {
      buf_.push_back(std::move(v));
      NotifyLocked();
      return absl::OkStatus();
    }
    return ctx.Err();
  }
  // Unbuffered: offer the value, then wait until a receiver has taken it.
  uint64_t id = ++next_id_;
  buf_.push_back(std::move(v));
  ids_.push_back(id);
  NotifyLocked();
  auto pending = [&] { return std::find(ids_.begin(), ids_.end(), id) != ids_.end(); };
  cv_.wait(l, [&] { return !pending() || closed_ || ctx.Done(); });
  auto it = std::find(ids_.begin(), ids_.end(), id);
  if (it == ids_.end()) return absl::OkStatus();  // taken
  buf_.erase(buf_.begin() + (it - ids_.begin()));
  ids_.erase(it);
  NotifyLocked();
  if (closed_) return internal::ClosedChannelError();
  return ctx.Err();
}

template <typename T>
bool Chan<T>::TrySend(T v) {
  return TrySendFrom(&v);
}

template <typename T>
bool Chan<T>::TrySendFrom(T* v) {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return false;
  if (cap_ > 0) {
    if (buf_.size() >= cap_) return false;
    buf_.push_back(std::move(*v));
  } else {
    // Hand over only when a blocked receiver is left without a value.
    if (receivers_waiting_ <= buf_.size()) return false;
    buf_.push_back(std::move(*v));
    ids_.push_back(0);
  }
  NotifyLocked();
  return true;
}

template <typename T>
std::optional<T> Chan<T>::Recv(const Context& ctx) {
  Registration wake = internal::WakeOnDone(ctx, &mu_, &cv_);
  std::unique_lock<std::mutex> l(mu_);
  receivers_waiting_++;
  if (cap_ == 0) NotifyLocked();  // a Select's send case may proceed now
  cv_.wait(l, [&] { return !buf_.empty() || closed_ || ctx.Done(); });
  receivers_waiting_--;
  if (buf_.empty()) return std::nullopt;
  std::optional<T> out(std::move(buf_.front()));
  buf_.pop_front();
  if (cap_ == 0) ids_.pop_front();
  NotifyLocked();
  return out;
}

template <typename T>
bool Chan<T>::TryRecv(std::optional<T>* v) {
  std::lock_guard<std::mutex> l(mu_);
  if (!buf_.empty()) {
    v->emplace(std::move(buf_.front()));
    buf_.pop_front();
    if (cap_ == 0) ids_.pop_front();
    NotifyLocked();
    return true;
  }
  if (closed_) {
    v->reset();
    return true;
  }
  return false;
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
  auto val = std::make_shared<std::optional<T>>();
  Case c;
  c.try_fire = [&ch, val] { return ch.TryRecv(val.get()); };
  c.waitable = &ch;
  c.action = [fn = std::move(fn), val] {
    if (fn) fn(std::move(*val));
  };
  cases_.push_back(std::move(c));
  return *this;
}

template <typename T>
Select& Select::Send(Chan<T>& ch, std::type_identity_t<T> v, std::function<void()> fn) {
  auto val = std::make_shared<T>(std::move(v));
  Case c;
  c.try_fire = [&ch, val] { return ch.TrySendFrom(val.get()); };
  c.waitable = &ch;
  c.action = std::move(fn);
  cases_.push_back(std::move(c));
  return *this;
}

}  // namespace rt

#endif  // ZU_RUNTIME_CHAN_IMPL_H_
