// The hand-off's inner parts, shared by serve.cc and the tests.
#ifndef ZU_RUNTIME_GRPC_HANDOFF_H_
#define ZU_RUNTIME_GRPC_HANDOFF_H_

#include <functional>
#include <string>

#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "runtime/grpc/serve.h"

namespace rt::grpcutil::internal {

// HandOff of a connection whose first bytes (first) have been read already.
absl::Status HandOffWith(grpc::Server* server, net::ConnPtr conn, std::string first, const Limits& limits,
                         std::function<void()> done);

// Runs fn on a task of the runtime's pool (rt::TaskPool::Shared()). Never
// on the calling thread, unless no task can start at all.
void RunPooled(std::function<void()> fn);

// A log line at most once a period; the lines dropped in between are
// counted in the next. Thread-safe.
class LogThrottle {
 public:
  explicit LogThrottle(absl::Duration period) : period_(period) {}
  void Print(const std::string& line);

 private:
  const absl::Duration period_;
  absl::Mutex mu_;
  absl::Time last_ ABSL_GUARDED_BY(mu_) = absl::InfinitePast();
  int dropped_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace rt::grpcutil::internal

#endif  // ZU_RUNTIME_GRPC_HANDOFF_H_
