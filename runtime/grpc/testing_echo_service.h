// The Echo service of testing_echo.proto, for tests and benchmarks of RPC
// transport.
#ifndef ZU_RUNTIME_GRPC_TESTING_ECHO_SERVICE_H_
#define ZU_RUNTIME_GRPC_TESTING_ECHO_SERVICE_H_

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "runtime/grpc/testing_echo.grpc.pb.h"
#include "runtime/sync.h"

namespace rt::grpcutil::testutil {

// Say echoes; Hold keeps each call until `together` calls wait, then
// answers them all, and notes the calls whose client went away.
class EchoService : public zutest::Echo::CallbackService {
 public:
  grpc::ServerUnaryReactor* Say(grpc::CallbackServerContext* ctx, const zutest::EchoRequest* req,
                                zutest::EchoReply* rep) override {
    rep->set_text(req->text());
    // The context owns its default reactor, so unlike Held and Chatter it is not deleted here.
    grpc::ServerUnaryReactor* r = ctx->DefaultReactor();
    r->Finish(grpc::Status::OK);
    return r;
  }

  // With together at 3, the first two calls stay in held_; the third brings its size to 3, swaps
  // the list out and answers all three, itself included. The limit is read from the arriving call,
  // so one with together 0 waits for a later call to release it.
  grpc::ServerUnaryReactor* Hold(grpc::CallbackServerContext*, const zutest::EchoRequest* req,
                                 zutest::EchoReply* rep) override {
    auto* r = new Held(this, rep, req->text());
    // Fires before the call is listed and counted, so a test woken by it may still read the old
    // Waiting().
    held.Fire();
    std::vector<Held*> ready;
    {
      absl::MutexLock l(&mu_);
      held_.push_back(r);
      waiting_++;
      if (req->together() > 0 && static_cast<int>(held_.size()) >= req->together()) ready.swap(held_);
    }
    // Runs with mu_ released; the swap emptied held_ under the lock, so no other Hold can pick up
    // the same calls.
    for (Held* h : ready) h->Answer();
    return r;
  }

  grpc::ServerBidiReactor<zutest::EchoRequest, zutest::EchoReply>* Chat(grpc::CallbackServerContext*) override {
    return new Chatter;
  }

  // Counts the Hold calls so far; an answer or a cancellation does not lower it.
  int Waiting() {
    absl::MutexLock l(&mu_);
    return waiting_;
  }
  rt::Event cancelled;
  rt::Event held;  // a Hold call has reached the service

 private:
  class Held : public grpc::ServerUnaryReactor {
   public:
    Held(EchoService* s, zutest::EchoReply* rep, std::string text) : s_(s), rep_(rep), text_(std::move(text)) {}
    void Answer() {
      rep_->set_text(text_);
      Finish(grpc::Status::OK);
    }
    void OnCancel() override {
      {
        absl::MutexLock l(&s_->mu_);
        auto& h = s_->held_;
        // Leaves the list before finishing, or a later Hold could answer a reactor that OnDone has
        // deleted.
        h.erase(std::remove(h.begin(), h.end(), this), h.end());
      }
      s_->cancelled.Fire();
      Finish(grpc::Status::CANCELLED);
    }
    void OnDone() override { delete this; }

   private:
    EchoService* s_;
    zutest::EchoReply* rep_;
    std::string text_;
  };

  // Echoes each message: the next read starts once its answer is written.
  class Chatter : public grpc::ServerBidiReactor<zutest::EchoRequest, zutest::EchoReply> {
   public:
    Chatter() { StartRead(&req_); }
    void OnReadDone(bool ok) override {
      if (!ok) {
        Finish(grpc::Status::OK);
        return;
      }
      rep_.set_text(req_.text());
      StartWrite(&rep_);
    }
    void OnWriteDone(bool ok) override {
      if (!ok) {
        Finish(grpc::Status::CANCELLED);
        return;
      }
      StartRead(&req_);
    }
    void OnDone() override { delete this; }

   private:
    // gRPC uses these while a read or write is pending; operations take turns, so one of each is
    // enough.
    zutest::EchoRequest req_;
    zutest::EchoReply rep_;
  };

  absl::Mutex mu_;
  std::vector<Held*> held_ ABSL_GUARDED_BY(mu_);
  int waiting_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace rt::grpcutil::testutil

#endif  // ZU_RUNTIME_GRPC_TESTING_ECHO_SERVICE_H_
