// Test-only: a stand-in results dashboard on a loopback port that answers
// with the test's handler and remembers the request targets it was sent.
#ifndef ZU_CMD_COORDINATOR_TESTING_DASH_H_
#define ZU_CMD_COORDINATOR_TESTING_DASH_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "runtime/http/server.h"
#include "runtime/net/conn.h"
#include "runtime/task.h"

namespace coordinator::testing {

class FakeDash {
 public:
  explicit FakeDash(rt::http::Handler h)
      : srv_([this, h](rt::http::ResponseWriter& w, rt::http::Request& r) {
          {
            absl::MutexLock l(&mu_);
            targets_.push_back(r.url.RequestURI());
            types_.push_back(r.header.Get("Content-Type"));
          }
          h(w, r);
        }) {
    auto l = rt::net::Listen("tcp", "127.0.0.1:0");
    if (!l.ok()) return;
    base_ = "http://" + (*l)->Addr() + "/";
    serving_
        .Spawn([this, lp = std::shared_ptr<rt::net::Listener>(std::move(*l))] { srv_.ServeShared(lp).IgnoreError(); })
        .IgnoreError();
  }
  ~FakeDash() {
    srv_.Close();
    serving_.Wait();
  }
  // "http://127.0.0.1:<port>/"; empty when the listener could not be made.
  const std::string& base() const { return base_; }
  std::vector<std::string> targets() {
    absl::MutexLock l(&mu_);
    return targets_;
  }
  std::vector<std::string> types() {
    absl::MutexLock l(&mu_);
    return types_;
  }

 private:
  absl::Mutex mu_;
  std::vector<std::string> targets_, types_;
  rt::http::Server srv_;
  rt::TaskGroup serving_;
  std::string base_;
};

}  // namespace coordinator::testing

#endif  // ZU_CMD_COORDINATOR_TESTING_DASH_H_
