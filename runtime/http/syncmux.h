// A router that takes routes while it serves: ServeMux's patterns and
// matching, with registrations from any task at any time, also while
// requests are being routed. A handler runs outside the router's lock, so
// it may itself register routes.
#ifndef ZU_RUNTIME_HTTP_SYNCMUX_H_
#define ZU_RUNTIME_HTTP_SYNCMUX_H_

#include <string>

#include "absl/synchronization/mutex.h"
#include "runtime/http/http.h"

namespace rt::http {

class SyncServeMux {
 public:
  // As ServeMux::Handle (a pattern given again keeps the first handler).
  void Handle(const std::string& pattern, Handler h);
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  Handler AsHandler() const;  // the mux must outlive the handler

 private:
  mutable absl::Mutex mu_;
  ServeMux mux_ ABSL_GUARDED_BY(mu_);
};

}  // namespace rt::http

#endif  // ZU_RUNTIME_HTTP_SYNCMUX_H_
