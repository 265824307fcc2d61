/*
 * Holds what the machine pools share: logged spans, pools that refuse every request, status page
 * lists, contexts with a machine lifetime, and a gate that spaces out API calls. Pools starts with
 * each slot pointing at a refusing pool it owns, so a slot can be called before a real pool is
 * assigned. SharedState creates one gate on first use, and both ways of waiting go through it, so
 * their callers share one rate.
 */
#include "internal/coordinator/pool/pool.h"

#include <atomic>
#include <cstdint>
#include <mutex>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "internal/coordinator/pool/pages/status.html.h"
#include "runtime/chan.h"
#include "runtime/format.h"
#include "runtime/random.h"
#include "runtime/status.h"
#include "runtime/log.h"
#include "runtime/timer.h"
#include "taskling/client.h"
#include "taskling/vmservice.h"

namespace pool {

namespace {

// Holds the logger and the clock without owning them; both must outlive the span.
class LoggedSpan : public spanlog::Span {
 public:
  LoggedSpan(EventTimeLogger* el, std::string event, rt::Clock& clock)
      : el_(el), event_(std::move(event)), clock_(clock), start_(clock.Now()) {}
  absl::Status Done(absl::Status err) override {
    // Only the first call logs, even with calls from several threads; later ones just hand their
    // status back.
    if (done_.exchange(true)) return err;
    std::string text = absl::StrCat("after ", friendlyDuration(clock_.Now() - start_));
    if (!err.ok()) absl::StrAppend(&text, "; err=", err.message());
    el_->LogEventTime("finish_" + event_, text);
    return err;
  }

 private:
  EventTimeLogger* el_;
  std::string event_;
  rt::Clock& clock_;
  absl::Time start_;
  std::atomic<bool> done_{false};
};

}  // namespace

std::unique_ptr<spanlog::Span> NewLoggedSpan(EventTimeLogger* el, const std::string& event, const std::string& text,
                                             rt::Clock& clock) {
  // Logged before the span reads its start time, so the time spent logging is not measured.
  el->LogEventTime(event, text);
  return std::make_unique<LoggedSpan>(el, event, clock);
}

absl::StatusOr<std::shared_ptr<taskling::Client>> UnavailablePool::GetTaskling(const rt::Context&,
                                                                               const std::string& hostType, Logger&) {
  return absl::UnavailableError(absl::StrCat(name_, " is not available; cannot create a ", hostType, " machine"));
}
std::string UnavailablePool::String() const { return name_ + " (not available)"; }

Pools::Pools()
    : none_qce_(std::make_shared<UnavailablePool>("VM pool")),
      none_kube_(std::make_shared<UnavailablePool>("container pool")),
      none_reverse_(std::make_shared<UnavailablePool>("reverse pool")) {
  qce = none_qce_.get();
  kube = none_kube_.get();
  reverse = none_reverse_.get();
}

std::pair<rt::Context, rt::CancelFunc> SharedState::WithTasklingTimeout(const rt::Context& parent,
                                                                        absl::Duration lifetime) {
  auto [ctx, cancel] = rt::WithCancel(parent);
  absl::MutexLock l(&timeouts_mu_);
  // Entries whose context is gone are dropped at each new registration, which keeps the list from
  // growing without end.
  std::erase_if(timeouts_, [](const auto& e) { return e.first.expired(); });
  timeouts_.emplace_back(ctx.state(), lifetime);
  return {ctx, cancel};
}

std::optional<absl::Duration> SharedState::TasklingTimeout(const rt::Context& ctx) const {
  absl::MutexLock l(&timeouts_mu_);
  for (const auto& e : timeouts_) {
    // Compares the context's own state and does not search its parents. An expired entry cannot be
    // locked and so never matches.
    if (auto s = e.first.lock(); s && s == ctx.state()) return e.second;
  }
  return std::nullopt;
}

absl::StatusOr<std::string> RenderStatusFragment(std::string_view name, const rt::tmpl::Value& data) {
  // Parsed once, on first use, and never freed. A parse error is kept too and returned by each
  // later call.
  static const absl::StatusOr<rt::tmpl::Template>* t = new absl::StatusOr<rt::tmpl::Template>(
      rt::tmpl::Template::Parse("status.html", zu_embedded::internal_coordinator_pool_pages_status_html));
  if (!t->ok()) return t->status();
  std::string out;
  RT_RETURN_IF_ERROR((*t)->ExecuteTemplate(&out, name, data));
  return out;
}

rt::tmpl::Value activeList(const std::vector<ResourceTime>& active, absl::Time now,
                           const std::function<std::string(absl::Duration)>& age) {
  using rt::tmpl::Value;
  const size_t n = active.size();
  rt::tmpl::List l;
  for (size_t i = 0; i < n; ++i) {
    // With n = 10 this lists indexes 0 to 2 and 7 to 9; index 3 adds one record with Omitted 4 and
    // Total 10, and 4 to 6 add nothing. Adding 3 to i avoids n - 3, which would wrap for fewer
    // than three entries.
    if (i < 3 || i + 3 >= n) {
      l.push_back(Value::Record({{"Omitted", 0}, {"Name", active[i].Name}, {"Age", age(now - active[i].Creation)}}));
    } else if (i == 3) {
      l.push_back(Value::Record({{"Omitted", static_cast<int64_t>(n - 6)}, {"Total", static_cast<int64_t>(n)}}));
    }
  }
  return Value(std::move(l));
}

std::string activeListHTML(const std::vector<ResourceTime>& active, absl::Time now,
                           const std::function<std::string(absl::Duration)>& age) {
  auto out = RenderStatusFragment("active", activeList(active, now, age));
  // A rendering error becomes the text itself, so the page still shows something.
  return out.ok() ? *std::move(out) : std::string(out.status().message());
}

// Tested before the cast, which would turn a negative n into a huge size.
std::string randHex(int n) { return n <= 0 ? "" : rt::RandHex(static_cast<size_t>(n)); }

// Rounds more coarsely as durations grow: 12.36 s uses a unit of 100 ms, becomes 12.41 s with half
// a unit added, and is cut to 12.4 s. Exactly 10 s still uses the 10 ms unit.
std::string friendlyDuration(absl::Duration d) {
  absl::Duration unit;
  if (d > absl::Seconds(10)) {
    unit = absl::Milliseconds(100);
  } else if (d > absl::Seconds(1)) {
    unit = absl::Milliseconds(10);
  } else {
    unit = absl::Microseconds(100);
  }
  // Add half the unit, then drop the remainder toward zero.
  absl::Duration r = absl::Trunc(d + unit / 2, unit);
  return rt::FormatDuration(r);
}

struct APIGate::State {
  explicit State(absl::Duration period, rt::Clock& clock) : ticker(period, clock) {}
  rt::Ticker ticker;
};

APIGate::APIGate(absl::Duration period, rt::Clock& clock) : s_(std::make_unique<State>(period, clock)) {}
// Defined here because State is a complete type only in this file, as the unique_ptr needs for
// deletion.
APIGate::~APIGate() = default;
// Waits on a background context, so a caller cannot cancel it.
void APIGate::Wait() { s_->ticker.Wait(rt::Background()); }

SharedState::SharedState(rt::Clock& clock) : clock_(clock) {}

std::shared_ptr<APIGate> SharedState::gate() {
  absl::MutexLock l(&gate_mu_);
  // Created under the lock, so simultaneous first callers get the same gate, with one tick every
  // 100 ms.
  if (!gate_) gate_ = std::make_shared<APIGate>(absl::Milliseconds(100), clock_);
  return gate_;
}

// gate() has released its lock before the wait begins, so a waiting caller does not block others
// from fetching the gate.
void SharedState::qceAPIGate() { gate()->Wait(); }

std::function<void()> SharedState::gateFunc() {
  // The function shares ownership of the gate and may outlive the SharedState, though not the
  // clock.
  return [g = gate()] { g->Wait(); };
}

void TextCell::Store(std::string s) {
  absl::MutexLock l(&mu_);
  v_ = std::move(s);
}

// Returns a copy made under the lock, which a later Store does not change.
std::optional<std::string> TextCell::Load() const {
  absl::MutexLock l(&mu_);
  return v_;
}

}  // namespace pool
