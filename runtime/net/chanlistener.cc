// A Listener whose connections are handed in by code.
#include <deque>
#include <memory>
#include <string>

#include "absl/synchronization/mutex.h"
#include "runtime/net/conn.h"
#include "runtime/net/conn_impl.h"

namespace rt::net {

using internal::ClosedError;

// ---- ChanListener ----

struct ChanListener::State {
  // With 64 connections waiting, the next Push blocks until Accept takes one or Close runs.
  static constexpr size_t kCap = 64;
  absl::Mutex mu;
  std::deque<ConnPtr> q ABSL_GUARDED_BY(mu);
  bool closed ABSL_GUARDED_BY(mu) = false;
};

ChanListener::ChanListener(std::string addr) : s_(std::make_shared<State>()), addr_(std::move(addr)) {}

ChanListener::~ChanListener() { Close().IgnoreError(); }

// Takes over c either way: queued for Accept, or closed here when the listener is closed.
absl::Status ChanListener::Push(ConnPtr c) {
  {
    absl::MutexLock l(&s_->mu);
    // Testing closed as well lets Close release a Push that is blocked on a full queue.
    auto room = [this]() ABSL_SHARED_LOCKS_REQUIRED(s_->mu) { return s_->closed || s_->q.size() < State::kCap; };
    s_->mu.Await(absl::Condition(&room));
    if (!s_->closed) {
      s_->q.push_back(std::move(c));
      return absl::OkStatus();
    }
  }
  // The move above happens only on success, so c still holds the connection here.
  if (c) c->Close().IgnoreError();
  return ClosedError();
}

absl::StatusOr<ConnPtr> ChanListener::Accept() {
  absl::MutexLock l(&s_->mu);
  auto ready = [this]() ABSL_SHARED_LOCKS_REQUIRED(s_->mu) { return s_->closed || !s_->q.empty(); };
  s_->mu.Await(absl::Condition(&ready));
  // Close empties q, so this must come before front().
  if (s_->closed) return ClosedError();
  ConnPtr c = std::move(s_->q.front());
  s_->q.pop_front();
  return c;
}

absl::Status ChanListener::Close() {
  std::deque<ConnPtr> left;
  {
    absl::MutexLock l(&s_->mu);
    if (s_->closed) return ClosedError();
    s_->closed = true;
    // Taken out under the lock, closed after it, so no connection's Close runs with mu held.
    left.swap(s_->q);
  }
  for (auto& c : left) {
    if (c) c->Close().IgnoreError();
  }
  return absl::OkStatus();
}

}  // namespace rt::net
