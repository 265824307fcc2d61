// HasAncestor calls per second through the shared port, 16 clients, over a
// linear history of 10,000 commits (each call walks from the tip to a
// commit in the middle).
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/service_type.h>

#include <atomic>
#include <cstdio>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "corpex/corpexd/apipb/client.h"
#include "corpex/corpexd/corpexapi/corpexapi.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "corpex/corpus.h"
#include "corpex/mutlog.h"
#include "corpex/testing_commits.h"
#include "runtime/grpc/serve.h"
#include "runtime/http/server.h"
#include "runtime/init.h"
#include "runtime/net/conn.h"
#include "runtime/task.h"

namespace {

// Shifted by one so that index 0 does not give the all-zero hash.
std::string HashOf(int i) { return absl::StrFormat("%040x", i + 1); }

// Generates a linear history while it is being read, one commit per mutation, instead of building
// it beforehand.
class History : public corpex::MutationSource {
 public:
  explicit History(int n) : n_(n) {}
  // A separate task fills the queue, which has a fixed capacity, so the caller can drain it
  // meanwhile. The task captures the queue and the count by value and so does not depend on this
  // object.
  std::shared_ptr<corpex::MutationQueue> GetMutations(const rt::Context& ctx) override {
    auto q = std::make_shared<corpex::MutationQueue>(corpex::kMutationQueueCap);
    int n = n_;
    (void)rt::Spawn([q, n, ctx] {
      for (int i = 0; i < n; i++) {
        corpex::testutil::CommitText t;
        // Parents are sent before their children, as index i refers back to i - 1.
        if (i > 0) t.parents = {HashOf(i - 1)};
        auto m = std::make_shared<corpexpb::Mutation>(corpex::testutil::CommitMutation(HashOf(i), t));
        (void)q->Send(ctx, corpex::MutationStreamEvent{m, absl::OkStatus(), false});
      }
      (void)q->Send(ctx, corpex::MutationStreamEvent{nullptr, absl::OkStatus(), true});
    });
    return q;
  }
  std::string TypeName() const override { return "history"; }

 private:
  int n_;
};

}  // namespace

int main() {
  rt::InitProcess();  // also raises the open-file limit
  constexpr int kCommits = 10000, kClients = 16;
  corpex::Corpus c;
  History h(kCommits);
  if (!c.Initialize(rt::Context(), &h).ok()) return 1;
  auto svc = corpexapi::NewService(&c);
  grpc::ServerBuilder b;
  rt::grpcutil::ApplyServerLimits(b);
  b.RegisterService(svc.get());
  auto rpc = b.BuildAndStart();
  // No routes are registered: the HTTP server is there because Serve takes one, and the load is
  // RPC calls alone.
  rt::http::ServeMux mux;
  rt::http::Server web(mux.AsHandler());
  std::shared_ptr<rt::net::Listener> sl(*rt::net::Listen("tcp", "127.0.0.1:0"));
  std::string addr = sl->Addr();
  auto [ctx, cancel] = rt::WithCancel(rt::Context());
  rt::TaskGroup serve;
  (void)serve.Spawn([&, ctx = ctx]() mutable { rt::grpcutil::Serve(ctx, sl, web, rpc.get()).IgnoreError(); });

  // The tip is index 9999, so the ancestors asked for are index 9998, one step away, and index
  // 4999, which takes 5000 steps. The short walk shows mostly the cost of the call itself.
  for (int depth : {1, kCommits / 2}) {
    std::atomic<long> calls{0}, errors{0};
    // One deadline for all clients. It is tested between calls, so a call begun before it still
    // completes and is counted.
    absl::Time end = absl::Now() + absl::Seconds(3);
    rt::TaskGroup g;
    for (int i = 0; i < kClients; i++) {
      (void)g.Spawn([&, i] {
        // One connection per client.
        grpc::ChannelArguments args;
        // gRPC may share a connection between channels with equal target and arguments; a
        // different value per client keeps them apart.
        args.SetInt("zu.client", i);
        auto cl = apipb::NewCorpexServiceClient(
            grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), args));
        apipb::HasAncestorRequest req;
        req.set_commit(HashOf(kCommits - 1));
        req.set_ancestor(HashOf(kCommits - 1 - depth));
        while (absl::Now() < end) {
          auto res = cl->HasAncestor(rt::Context(), req);
          // A wrong answer counts as an error too, so it cannot raise the reported rate.
          if (res.ok() && (*res)->has_ancestor()) {
            calls++;
          } else {
            errors++;
          }
        }
      });
    }
    // The counters and the deadline live in this loop round and are used by reference, so the
    // clients must finish before it ends.
    g.Wait();
    // The divisor is the 3 seconds of the run: 30000 calls print as 10000 calls/s.
    std::printf("HasAncestor, %d clients, walk of %d commits: %.0f calls/s (%ld errors)\n", kClients, depth,
                calls.load() / 3.0, errors.load());
  }
  // The serving task uses web and rpc by reference, so it is stopped and waited for before the RPC
  // server shuts down.
  cancel();
  serve.Wait();
  rpc->Shutdown();
  return 0;
}
