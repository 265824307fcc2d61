#include "runtime/gate.h"

namespace rt {

Gate::Pass Gate::Enter() {
  std::unique_lock<std::mutex> l(mu_);
  auto room = [this] { return inside_ < n_; };
  if (patience_ == absl::InfiniteDuration()) {
    cv_.wait(l, room);
  } else if (patience_ > absl::ZeroDuration()) {
    cv_.wait_for(l, absl::ToChronoNanoseconds(patience_), room);
  }
  inside_++;
  return Pass(this);
}

Gate::Pass::~Pass() {
  if (g_ == nullptr) return;
  {
    std::lock_guard<std::mutex> l(g_->mu_);
    g_->inside_--;
  }
  g_->cv_.notify_one();
}

size_t Gate::inside() const {
  std::lock_guard<std::mutex> l(mu_);
  return inside_;
}

}  // namespace rt
