/*
 * Routes requests through an inner mux, locked exclusively to register and shared to look up.
 */
#include "runtime/http/syncmux.h"

namespace rt::http {

void SyncServeMux::Handle(const std::string& pattern, Handler h) {
  absl::WriterMutexLock l(&mu_);
  mux_.Handle(pattern, std::move(h));
}

void SyncServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (r.request_uri == "*") {
    if (r.proto == "HTTP/1.1") w.header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  // Outlives the lock scope, so a slow handler cannot hold up Handle.
  Handler h;
  {
    absl::ReaderMutexLock l(&mu_);
    h = mux_.Find(r).first;
  }
  h(w, r);
}

Handler SyncServeMux::AsHandler() const {
  // Captures this, so routes registered later are served too.
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

}  // namespace rt::http
