/*
 * Keeps the state of one build from its creation to its end and obtains its helper machines. A
 * build starts as running; setDone and cancelBuild compete under mu to end it, and each respects
 * the other's earlier result. Both close the live log and cancel ctx, the context that helper
 * requests run under. Helpers take a path of their own: getHelpersReadySoon arms a timer, which
 * calls onceInitHelpersFunc, which has getTasklings start one task per machine and deliver the
 * machines through a queue.
 */
#include "cmd/coordinator/buildstate.h"

#include <cstdio>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "cmd/coordinator/logurl.h"
#include "cmd/coordinator/poolchoice.h"
#include "cmd/coordinator/records.h"
#include "cmd/coordinator/sched.h"
#include "dashboard/builders.h"
#include "dashboard/hosts.h"
#include "runtime/format.h"
#include "runtime/log.h"
#include "runtime/task.h"
#include "taskling/client.h"

namespace coordinator {

buildStatus::buildStatus(buildzu::BuilderRev br, std::shared_ptr<const dashboard::BuildConfig> c, rt::Clock* clk,
                         Scheduler* s, BuildRunner* r)
    : buildzu::BuilderRev(std::move(br)),
      conf(std::move(c)),
      clock(clk ? *clk : rt::RealClock()),
      scheduler(s),
      runner(r) {
  startTime = clock.Now();
  logToken = newLogToken();
  auto [cx, cancelFn] = rt::WithCancel(rt::Background());
  ctx = cx;
  cancel = cancelFn;
  absl::MutexLock l(&mu);
  // InfinitePast marks a build without a recorded end; isRunning and the status line test for
  // exactly this value.
  done = absl::InfinitePast();
}

buildStatus::~buildStatus() {
  {
    absl::MutexLock l(&mu);
    // A timer callback that fires from here on does nothing, as its weak pointer can no longer be
    // locked.
    helperTimer_.reset();
  }
  // Releases whatever still waits on ctx when a build is dropped without setDone or cancelBuild.
  if (cancel) cancel();
}

void buildStatus::cancelBuild() {
  std::shared_ptr<taskling::Client> c;
  {
    absl::MutexLock l(&mu);
    // A finished build keeps its result (a trybot set's end cancels every
    // build of the set, the finished ones too).
    if (canceled || done != absl::InfinitePast()) return;
    canceled = true;
    output.Close().IgnoreError();
    cancel();
    // The copy keeps the client alive for the Close below, which runs without mu.
    c = bc;
  }
  if (c) c->Close().IgnoreError();
}

void buildStatus::setDone(bool ok) {
  absl::MutexLock l(&mu);
  // A late result does not replace a cancellation: succeeded and done stay untouched.
  if (canceled) return;
  succeeded = ok;
  done = clock.Now();
  output.Close().IgnoreError();
  cancel();
}

// Looks at done alone, so a cancelled build, whose done is never set, still counts as running
// here.
bool buildStatus::isRunning() const {
  absl::MutexLock l(&mu);
  return done == absl::InfinitePast();
}

bool buildStatus::hasEvent(const std::string& evt) const {
  absl::MutexLock l(&mu);
  for (const auto& e : events) {
    if (e.evt == evt) return true;
  }
  return false;
}

absl::Status buildStatus::Write(std::string_view data) {
  // Takes no mu, because the live log has its own lock; output can be written while another thread
  // renders the status.
  return output.Write(data);
}

void buildStatus::LogEventTime(const std::string& event, const std::string& text) {
  absl::MutexLock l(&mu);
  // Reading the clock under mu keeps entries from several threads in time order, which the listing
  // and the time since the last event rely on.
  events.push_back({clock.Now(), event, text});
}

namespace {
// A logged span that also leaves its Span row, written before Done returns
// (the writer's time limit bounds a slow store).
class recordedSpan : public spanlog::Span {
 public:
  recordedSpan(buildStatus* bs, std::string event, std::string text)
      : bs_(bs), event_(std::move(event)), text_(std::move(text)), start_(bs->clock.Now()),
        inner_(pool::NewLoggedSpan(bs, event_, text_, bs->clock)) {}
  absl::Status Done(absl::Status err) override {
    // A second Done only hands back its err, so a span leaves at most one row.
    if (done_) return err;
    done_ = true;
    inner_->Done(err).IgnoreError();
    // Without a runner, shared state or store client the span is logged but leaves no row.
    if (auto db = bs_->runner && bs_->runner->shared ? bs_->runner->shared->dsClient : nullptr) {
      types::BuildRecord b;
      b.ID = bs_->buildID;
      b.IsTry = bs_->isTry();
      b.ZuRev = bs_->Rev;
      b.Rev = bs_->SubRevOrZuRev();
      b.Repo = bs_->RepoOrZu();
      b.Builder = bs_->Name;
      b.OS = bs_->conf->ZUOS();
      b.Arch = bs_->conf->ZUARCH();
      auto row = spanRecordOf(b, event_, text_, start_, bs_->clock.Now(), err);
      RecordWriter(db.get(), &bs_->clock).putSpanRecord(row);
    }
    return err;
  }

 private:
  buildStatus* bs_;
  std::string event_, text_;
  absl::Time start_;
  // Must stay declared after event_ and text_: members are initialized in declaration order, and
  // inner_ is built from those two.
  std::unique_ptr<spanlog::Span> inner_;
  bool done_ = false;
};
}  // namespace

std::unique_ptr<spanlog::Span> buildStatus::CreateSpan(const std::string& event, const std::string& text) {
  return std::make_unique<recordedSpan>(this, event, text);
}

pool::Taskling* tasklingPool(const buildStatus& bs) {
  if (bs.runner == nullptr) return nullptr;
  return poolForConf(bs.runner->pools, bs.runner->shared, &bs.conf->HostConfig());
}

absl::Duration buildStatus::expectedMakeBashDuration() const {
  if (conf->ZUOS() == "linux") {
    return conf->ZUARCH() == "arm" ? absl::Minutes(4) : absl::Seconds(45);
  }
  return absl::Seconds(60);
}

absl::Duration buildStatus::expectedTasklingStartDuration() const {
  // Compares pool pointers: boot time counts only if the build's host type is served by this very
  // pool.
  if (runner != nullptr && tasklingPool(*this) == runner->pools.qce) {
    return absl::StartsWith(Name, "android-") ? absl::Minutes(2) : absl::Minutes(1);
  }
  return absl::ZeroDuration();
}

void buildStatus::getHelpersReadySoon() {
  if (IsSubrepo() || conf->NumTestHelpers(isTry()) == 0 || conf->IsReverse()) return;
  absl::Duration d = expectedMakeBashDuration() - expectedTasklingStartDuration();
  // Boot can take longer than the make step: 45 s less 1 minute is negative, so the request goes
  // out at once. On linux/arm, 4 minutes less 1 leaves a 3-minute wait.
  if (d < absl::ZeroDuration()) d = absl::ZeroDuration();
  absl::MutexLock l(&mu);
  helperTimer_ = std::make_unique<rt::Timer>(
      d,
      [w = weak_from_this()] {
        if (auto b = w.lock()) {
          b->LogEventTime("starting_helpers");
          b->onceInitHelpersFunc();
        }
      },
      clock);
}

void buildStatus::onceInitHelpersFunc() {
  // The timer and a direct caller may both get here; the first makes the requests. Until then
  // helpers is null.
  onceInitHelpers.Do([this] {
    SchedItem tmpl;
    static_cast<buildzu::BuilderRev&>(tmpl) = *this;
    tmpl.HostType = conf->HostType;
    tmpl.IsTry = isTry();
    tmpl.CommitTime = commitTime;
    tmpl.Branch = branch;
    if (scheduler == nullptr) {  // no machines to be had: no helpers
      helpers = std::make_shared<ClientQueue>(0);
      // A closed queue tells a receiver that no machine will come, instead of leaving it waiting.
      helpers->Close();
      return;
    }
    helpers = getTasklings(ctx, conf->NumTestHelpers(isTry()), tmpl, shared_from_this(), *scheduler);
  });
}

std::shared_ptr<ClientQueue> getTasklings(const rt::Context& ctx, int n, const SchedItem& tmpl,
                                          std::shared_ptr<pool::Logger> logger, Scheduler& s) {
  auto ch = std::make_shared<ClientQueue>(0);
  auto wg = std::make_shared<rt::WaitGroup>();
  // The full count is added before any task starts, so the closer can't see zero while requests
  // are still to be started.
  wg->Add(n);
  for (int i = 0; i < n; ++i) {
    // Copies everything but the scheduler, which is held by reference and must outlive the tasks.
    // The logger copy keeps the build alive meanwhile.
    auto task = [=, &s] {
      auto sp = logger->CreateSpan("get_helper", absl::StrFormat("helper %d/%d", i + 1, n));
      SchedItem item;
      static_cast<buildzu::BuilderRev&>(item) = tmpl;
      item.HostType = tmpl.HostType;
      item.IsLorrin = tmpl.IsLorrin;
      item.IsTry = tmpl.IsTry;
      item.IsHelper = tmpl.IsHelper;
      item.Branch = tmpl.Branch;
      item.CommitTime = tmpl.CommitTime;
      auto bc = s.GetTaskling(ctx, &item);
      // Ended before the hand-over, so the span measures the request and not the wait for a taker.
      sp->Done(bc.status()).IgnoreError();
      if (!bc.ok()) {
        // Cancellation is the ordinary end of a request whose build has finished, so it is not
        // logged as a failure.
        if (!rt::IsCanceled(bc.status())) {
          rt::log::Printf("failed to get a %s taskling: %s", tmpl.HostType, std::string(bc.status().message()));
        }
      } else {
        std::shared_ptr<taskling::Client> c = *bc;
        logger->LogEventTime("empty_helper_ready", c->Name());
        if (!ch->Send(ctx, c).ok()) {
          c->Close().IgnoreError();
          logger->LogEventTime("helper_killed_before_use", c->Name());
        }
      }
      wg->DoneOne();
    };
    if (auto st = rt::Spawn(task); !st.ok()) {
      rt::log::Printf("failed to get a %s taskling: %s", tmpl.HostType, std::string(st.message()));
      // The task never ran, so its share of the count is returned here; otherwise the queue would
      // never close.
      wg->DoneOne();
    }
  }
  auto closer = [ch, wg] {
    wg->Wait();
    ch->Close();
  };
  if (!rt::Spawn(closer).ok()) closer();
  return ch;
}

}  // namespace coordinator
