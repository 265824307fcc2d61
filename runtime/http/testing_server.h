// A test's HTTP server on 127.0.0.1: serves handler from construction until
// destruction; base() is its "http://127.0.0.1:port" URL (empty when the
// listener could not be made).
//
//   rt::testutil::LoopbackServer srv([](rt::http::ResponseWriter& w, rt::http::Request&) { ... });
//   client.Get(ctx, srv.base() + "/x");
#ifndef ZU_RUNTIME_HTTP_TESTING_SERVER_H_
#define ZU_RUNTIME_HTTP_TESTING_SERVER_H_

#include <memory>
#include <string>

#include "runtime/http/server.h"
#include "runtime/net/conn.h"
#include "runtime/task.h"

namespace rt::testutil {

class LoopbackServer {
 public:
  explicit LoopbackServer(rt::http::Handler handler) : srv_(std::make_unique<rt::http::Server>(std::move(handler))) {
    auto l = rt::net::Listen("tcp", "127.0.0.1:0");
    if (!l.ok()) return;
    base_ = "http://" + (*l)->Addr();
    if (!serving_.Spawn([s = srv_.get(), lp = std::shared_ptr<rt::net::Listener>(std::move(*l))] {
          s->ServeShared(lp).IgnoreError();
        }).ok()) {
      base_.clear();
    }
  }
  ~LoopbackServer() {
    srv_->Close();
    serving_.Wait();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  const std::string& base() const { return base_; }

 private:
  std::unique_ptr<rt::http::Server> srv_;
  rt::TaskGroup serving_;
  std::string base_;
};

}  // namespace rt::testutil

#endif  // ZU_RUNTIME_HTTP_TESTING_SERVER_H_
