// Concurrent callers of the same key share one call: the first runs the
// function in its own task, the others wait for it and get its result.
// Results are not kept: a later Do with the key runs the function again.
//
//   singleflight::Group<std::shared_ptr<const std::string>> g;
//   auto r = g.Do("zu-abc", [&] { return Fetch(...); });
//   if (!r.val.ok()) ...; r.shared tells whether another caller shared it.
#ifndef ZU_INTERNAL_SINGLEFLIGHT_SINGLEFLIGHT_H_
#define ZU_INTERNAL_SINGLEFLIGHT_SINGLEFLIGHT_H_

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "runtime/net/conn.h"

namespace singleflight {

template <typename V>
struct Result {
  absl::StatusOr<V> val;
  bool shared = false;  // other callers joined the call
};

template <typename V>
class Group {
 public:
  Result<V> Do(const std::string& key, const std::function<absl::StatusOr<V>()>& fn) {
    // Both ways wait: for the call in flight, or for fn (a fetch).
    rt::net::WillWait();
    mu_.Lock();
    if (auto it = m_.find(key); it != m_.end()) {
      std::shared_ptr<Call> c = it->second;
      c->dups++;
      mu_.Unlock();
      c->done.WaitForNotification();
      return Result<V>{*c->val, true};
    }
    auto c = std::make_shared<Call>();
    m_[key] = c;
    mu_.Unlock();

    c->val = std::make_unique<absl::StatusOr<V>>(fn());
    c->done.Notify();

    mu_.Lock();
    m_.erase(key);
    bool shared = c->dups > 0;
    mu_.Unlock();
    return Result<V>{*c->val, shared};
  }

  // How many callers wait on the call in flight for key; 0 when none runs.
  int Waiting(const std::string& key) {
    absl::MutexLock l(&mu_);
    auto it = m_.find(key);
    return it == m_.end() ? 0 : it->second->dups;
  }

 private:
  struct Call {
    absl::Notification done;
    std::unique_ptr<absl::StatusOr<V>> val;  // set before done
    int dups = 0;                            // guarded by the group's mu_
  };
  absl::Mutex mu_;
  absl::flat_hash_map<std::string, std::shared_ptr<Call>> m_ ABSL_GUARDED_BY(mu_);
};

}  // namespace singleflight

#endif  // ZU_INTERNAL_SINGLEFLIGHT_SINGLEFLIGHT_H_
