// The scheduler's cost with many waiting requests: filing a request
// (addWaiter) and handing a ready machine to the best waiter of its host
// type (matchTaskling), at 100 to 10,000 waiting requests over 60 host
// types. Creations are counted but not run (a spawn hook keeps them), and
// the hand-over goes to requests that nobody blocks on, so the figures are
// the scheduler's own bookkeeping.
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "cmd/coordinator/sched.h"
#include "dashboard/hosts.h"
#include "internal/coordinator/pool/pool.h"
#include "runtime/log.h"
#include "taskling/client.h"

namespace {

class NullPool : public pool::Taskling {
 public:
  absl::StatusOr<std::shared_ptr<taskling::Client>> GetTaskling(const rt::Context&, const std::string&,
                                                                pool::Logger&) override {
    return absl::UnavailableError("unused");
  }
  std::string String() const override { return "null"; }
};

}  // namespace

int main() {
  rt::log::SetOutput([](std::string_view) {});
  using coordinator::Scheduler;
  using coordinator::SchedItem;
  NullPool np;
  static dashboard::HostConfig row;  // one row stands for every host type
  row.VMImage.assign(1, 'x');
  constexpr int kHostTypes = 60;
  std::vector<std::string> hostTypes;
  for (int i = 0; i < kHostTypes; ++i) hostTypes.push_back(absl::StrCat("host-bench-", i));
  auto client = taskling::NewClient("127.0.0.1:1", taskling::NoKeyPair());

  std::printf("%8s %14s %18s\n", "waiting", "add (ns/op)", "hand-out (ns/op)");
  for (int n : {100, 1000, 10000}) {
    std::vector<std::function<void()>> parked;  // creations, never run
    Scheduler::Options o;
    o.lookupHost = [](const std::string&) { return &row; };
    o.poolFor = [&](const dashboard::HostConfig&) -> pool::Taskling* { return &np; };
    o.spawn = [&](std::function<void()> fn) { parked.push_back(std::move(fn)); };
    // Never destroyed: the parked creations keep it from finishing.
    Scheduler& s = *new Scheduler(o);
    std::mt19937 rng(1);
    std::vector<std::unique_ptr<SchedItem>> items;
    auto make = [&](int i) {
      auto it = std::make_unique<SchedItem>();
      it->HostType = hostTypes[rng() % kHostTypes];
      int kind = rng() % 10;
      it->IsLorrin = kind == 0;
      it->IsTry = kind >= 1 && kind <= 3;
      it->CommitTime = absl::FromUnixSeconds(1700000000 + static_cast<int64_t>(rng() % 1000000));
      it->requestTime = absl::FromUnixSeconds(1700000000 + i);
      return it;
    };
    for (int i = 0; i < n; ++i) {
      items.push_back(make(i));
      s.addWaiter(items.back().get());
    }
    // Add at size n: file and withdraw, so the size stays n.
    constexpr int kOps = 20000;
    std::vector<std::unique_ptr<SchedItem>> extra;
    for (int i = 0; i < kOps; ++i) extra.push_back(make(n + i));
    absl::Time t0 = absl::Now();
    for (int i = 0; i < kOps; ++i) s.addWaiter(extra[i].get());
    absl::Duration add = (absl::Now() - t0) / kOps;
    for (int i = 0; i < kOps; ++i) s.removeWaiter(extra[i].get());
    // Hand-out at size n: a machine to the best waiter, then a new request
    // of that host type, so the size stays n.
    std::vector<std::unique_ptr<SchedItem>> refill;
    for (int i = 0; i < kOps; ++i) refill.push_back(make(2 * n + kOps + i));
    absl::Duration handout = absl::ZeroDuration();
    for (int i = 0; i < kOps; ++i) {
      s.addWaiter(refill[i].get());
      absl::Time h0 = absl::Now();
      s.matchTaskling(&np, refill[i]->HostType, client);
      handout += absl::Now() - h0;
    }
    handout /= kOps;
    std::printf("%8d %14.0f %18.0f\n", n, absl::ToDoubleNanoseconds(add), absl::ToDoubleNanoseconds(handout));
  }
  return 0;
}
