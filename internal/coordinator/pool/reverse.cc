#include "internal/coordinator/pool/reverse.h"

#include <sys/resource.h>

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "internal/coordinator/pool/reverse_impl.h"
#include "platform/builderkey/builderkey.h"
#include "revdial/v2/revdial.h"
#include "runtime/format.h"
#include "runtime/http/client.h"
#include "runtime/log.h"
#include "runtime/random.h"
#include "runtime/status.h"
#include "runtime/task.h"

namespace pool {

namespace {

// 0 to 4 whole seconds, evenly.
absl::Duration RandomExtraSeconds() {
  for (;;) {
    std::string b = rt::RandomBytes(1);
    unsigned char v = b.empty() ? 0 : static_cast<unsigned char>(b[0]);
    if (v < 250) return absl::Seconds(v % 5);
  }
}

std::string StatusRecord(const taskling::Status& st) { return absl::StrCat("{Version:", st.Version, "}"); }

// The registration's dead flag: set by the client's heartbeat-failure
// function, read by the watcher of the Dialer so that it does not close a
// client whose death has already been handled.
struct DeadFlag {
  absl::Mutex mu;
  bool dead ABSL_GUARDED_BY(mu) = false;
  rt::Registration watch;  // the watcher of the Dialer's end
};

}  // namespace

std::string builderKey(const SharedState& sh, const std::string& name) {
  const std::string& master = sh.builderMasterKey;
  if (master.empty()) return "";
  return platform::builderkey::Key(master, name);
}

ReverseTasklingPool::Impl::Impl(Options o) : opts([&] {
  if (!o.clock) o.clock = &rt::RealClock();
  if (o.max_registering <= 0) o.max_registering = 1;
  return o;
}()) {}

ReverseTasklingPool::ReverseTasklingPool() : ReverseTasklingPool(Options{}) {}

ReverseTasklingPool::ReverseTasklingPool(Options o) : impl_(std::make_shared<Impl>(std::move(o))) {}

ReverseTasklingPool::~ReverseTasklingPool() {
  std::vector<std::shared_ptr<reverseTaskling>> all;
  {
    absl::MutexLock l(&impl_->mu);
    all.swap(impl_->tasklings);
    for (auto& m : all) {
      if (m->healthTimer) m->healthTimer->Stop();
    }
  }
  for (auto& m : all) m->conn->Close().IgnoreError();
}


std::string ReverseTasklingPool::String() const { return "TODO: some reverse taskling summary"; }

void ReverseTasklingPool::HandleReverse(rt::http::ResponseWriter& w, rt::http::Request& r) {
  if (!r.tls) {
    rt::http::Error(w, "taskling registration requires SSL", 500);
    return;
  }
  const rt::http::Header& h = r.header;
  const std::string revdialVersion = h.Get("X-Revdial-Version");
  if (revdialVersion.empty()) {
    rt::http::Error(w, "taskling binary is too old", 400);
    return;
  }
  if (revdialVersion != "2") {
    rt::http::Error(w, "unknown revdial version", 400);
    return;
  }
  const std::string hostname = h.Get("X-Zu-Builder-Hostname");
  if (hostname.empty()) {
    rt::http::Error(w, "missing X-Zu-Builder-Hostname header", 400);
    return;
  }
  const std::string hostType = h.Get("X-Zu-Host-Type");
  if (hostType.empty()) {
    rt::http::Error(w, "missing X-Zu-Host-Type; old taskling binary?", 400);
    return;
  }
  // The key is the host type's: any holder of it may register under any
  // host name. Compared in constant time.
  const std::string master = impl_->opts.shared ? impl_->opts.shared->builderMasterKey : "";
  if (master.empty() || !platform::builderkey::Valid(master, hostType, h.Get("X-Zu-Builder-Key"))) {
    rt::http::Error(w, "invalid build key", 412);
    return;
  }
  // A registration holds a task (and, waiting for its status, a second)
  // until the probe ends: only so many at once.
  bool full = false;
  {
    absl::MutexLock l(&impl_->mu);
    full = impl_->registering >= impl_->opts.max_registering;
    if (!full) ++impl_->registering;
  }
  if (full) {
    rt::log::Printf("Reverse taskling %s (%s) at %s turned away: %d registrations in progress", rt::Quote(hostname),
                    hostType, r.remote_addr, impl_->opts.max_registering);
    rt::http::Error(w, "too many registrations in progress; try again later", 503);
    return;
  }
  struct Unregistering {
    Impl& p;
    ~Unregistering() {
      absl::MutexLock l(&p.mu);
      --p.registering;
    }
  } unregistering{*impl_};
  auto up = rt::http::Upgrade(w, "");
  if (!up.ok()) {
    rt::http::Error(w, std::string(up.status().message()), 500);
    return;
  }
  rt::net::ConnPtr conn = up->conn;
  const std::string remote = r.remote_addr;
  if (!up->write_error.ok()) {
    rt::log::Printf("error writing upgrade response to reverse taskling %s (%s) at %s: %s", hostname, hostType,
                    remote, up->write_error.message());
    conn->Close().IgnoreError();
    return;
  }
  const std::string version = h.Get("X-Zu-Builder-Version");
  rt::log::Printf("Registering reverse taskling %s (%s) for host type %s; tasklingVersion=%s", rt::Quote(hostname),
                  remote, hostType, version);

  std::shared_ptr<revdial::Dialer> dialer = revdial::NewDialer(conn, impl_->opts.revdial_path, impl_->opts.revdial);

  auto client = taskling::NewClient(hostname, taskling::NoKeyPair(), impl_->opts.clientTiming);
  rt::http::ClientOptions co;
  // One connection is kept after an answer, while the pool's descriptor
  // budget allows: the next health check then needs no dial back (and no
  // TLS handshake). An idle one holds a descriptor and no thread.
  co.max_idle_per_host = 1;
  co.idle_conn_timeout = kReverseIdleConnTimeout;
  co.idle_budget = impl_->idleBudget;
  co.dial = [dialer](const rt::Context& ctx, const std::string&, const std::string&) { return dialer->Dial(ctx); };
  auto http = std::make_shared<rt::http::Client>(std::move(co));
  client->SetHTTPClient(http);
  client->SetDialer([dialer](const rt::Context& ctx) { return dialer->Dial(ctx); });
  client->SetDescription(absl::StrCat("reverse peer ", hostname, "/", remote, " for host type ", hostType));

  auto dead = std::make_shared<DeadFlag>();
  std::weak_ptr<Impl> wi = impl_;
  const taskling::Client* id = client.get();
  client->SetOnHeartbeatFailure([dead, conn, wi, id] {
    {
      absl::MutexLock l(&dead->mu);
      dead->dead = true;
    }
    conn->Close().IgnoreError();
    if (auto i = wi.lock()) i->nukeTaskling(id);
  });
  std::weak_ptr<DeadFlag> wdead = dead;
  std::weak_ptr<taskling::Client> wc = client;
  // The end of the control connection closes the client (and so, through
  // its heartbeat-failure function, removes the machine).
  dead->watch = dialer->Done().OnFire([wdead, wc] {
    absl::Status s = rt::Spawn([wdead, wc] {
      auto d = wdead.lock();
      auto c = wc.lock();
      if (!d || !c) return;
      absl::MutexLock l(&d->mu);
      if (!d->dead) c->Close().IgnoreError();
    });
    if (!s.ok()) rt::log::Printf("reverse pool: no task to close a client whose connection ended: %s", s.message());
  });

  rt::Clock& clock = impl_->clock();
  const absl::Time t0 = clock.Now();
  auto [probe_ctx, probe_cancel] = rt::WithTimeout(rt::Background(), kRegistrationProbeTimeout, clock);
  auto st = client->GetStatus(probe_ctx);
  probe_cancel();
  if (!st.ok()) {
    rt::log::Printf("Reverse connection %s/%s for %s did not answer status after %s: %s", hostname, remote, hostType,
                    rt::FormatDuration(clock.Now() - t0), st.status().message());
    conn->Close().IgnoreError();
    return;
  }
  if (st->Version <= 0) {
    rt::log::Printf("Taskling too old: %s, %s", remote, StatusRecord(*st));
    conn->Close().IgnoreError();
    return;
  }
  rt::log::Printf("Taskling %s/%s: %s for %s", hostname, remote, StatusRecord(*st), hostType);

  auto m = std::make_shared<reverseTaskling>();
  m->hostname = hostname;
  m->version = version;
  m->isOldRevDial = st->Version < kMinCurrentRevdialVersion;
  m->hostType = hostType;
  m->client = client;
  m->http = http;
  m->conn = conn;
  m->regTime = clock.Now();
  m->inUseTime = m->regTime;
  RenderStatusText(*m);
  impl_->addTaskling(std::move(m));
}

void ReverseTasklingPool::Impl::addTaskling(std::shared_ptr<reverseTaskling> m) {
  {
    absl::MutexLock l(&mu);
    tasklings.push_back(m);
    ++tableGen;
    resizeIdleBudget();
    m->inTable = true;
    recordHealthy(*m);
    std::weak_ptr<Impl> wi = weak_from_this();
    std::weak_ptr<reverseTaskling> wm = m;
    m->healthTimer = std::make_unique<rt::Timer>(
        nextHealthCheck(),
        [wi, wm] {
          auto i = wi.lock();
          auto mm = wm.lock();
          if (i && mm) i->healthCheckTasklingLoop(mm);
        },
        clock());
  }
  noteTasklingAvailable(m->hostType);
}

absl::Duration ReverseTasklingPool::Impl::nextHealthCheck() { return absl::Seconds(10) + RandomExtraSeconds(); }

void ReverseTasklingPool::Impl::recordHealthy(const reverseTaskling& m) {
  absl::Time now = clock().Now();
  hostLastGood[m.hostname] = now;
  hostLastGood[absl::StrCat(m.hostType, ":", m.hostname)] = now;
}

std::shared_ptr<taskling::Client> ReverseTasklingPool::Impl::tryToGrab(const std::string& hostType, int* busy) {
  absl::MutexLock l(&mu);
  *busy = 0;
  for (auto& m : tasklings) {
    if (m->hostType != hostType) continue;
    if (m->inUse) {
      ++*busy;
      continue;
    }
    if (m->isOldRevDial && oldInUse.size() >= kMaxOldInUse) continue;
    m->inUse = true;
    m->inUseTime = clock().Now();
    if (m->isOldRevDial) oldInUse.insert(m->client.get());
    *busy = 0;
    return m->client;
  }
  return nullptr;
}

rt::Chan<token>* ReverseTasklingPool::Impl::getWakeChan(const std::string& hostType) {
  absl::MutexLock l(&mu);
  auto& ch = wakeChan[hostType];
  if (!ch) ch = std::make_unique<rt::Chan<token>>(0);
  return ch.get();
}

void ReverseTasklingPool::Impl::noteTasklingAvailable(const std::string& hostType) {
  getWakeChan(hostType)->TrySend(token{});
}

void ReverseTasklingPool::Impl::updateWaiterCounter(const std::string& hostType, int delta) {
  absl::MutexLock l(&mu);
  waiters[hostType] += delta;
}

absl::StatusOr<std::shared_ptr<taskling::Client>> ReverseTasklingPool::GetTaskling(const rt::Context& ctx,
                                                                                   const std::string& hostType,
                                                                                   Logger& logger) {
  Impl& p = *impl_;
  p.updateWaiterCounter(hostType, +1);
  struct Leave {
    Impl& p;
    const std::string& hostType;
    ~Leave() { p.updateWaiterCounter(hostType, -1); }
  } leave{p, hostType};

  std::unique_ptr<spanlog::Span> sp = logger.CreateSpan("wait_static_builder", hostType);
  rt::Chan<token>* wake = p.getWakeChan(hostType);
  bool loggedInUse = false;
  for (;;) {
    int busy = 0;
    if (std::shared_ptr<taskling::Client> c = p.tryToGrab(hostType, &busy)) {
      sp->Done(absl::OkStatus()).IgnoreError();
      return p.cleanedTaskling(std::move(c), logger);
    }
    if (busy > 0 && !loggedInUse) {
      loggedInUse = true;
      logger.LogEventTime("waiting_machine_in_use");
    }
    bool ended = false;
    rt::Select()
        .Done(ctx, [&] { ended = true; })
        .After(kWaitRepeat, [] {}, p.clock())
        .Recv(*wake, [](std::optional<token>) {})
        .Wait();
    if (ended) return sp->Done(ctx.Err());
  }
}

absl::StatusOr<std::shared_ptr<taskling::Client>> ReverseTasklingPool::Impl::cleanedTaskling(
    std::shared_ptr<taskling::Client> c, Logger& logger) {
  std::unique_ptr<spanlog::Span> sp = logger.CreateSpan("clean_taskling", c->String());
  absl::Status err = sp->Done(c->RemoveAll(rt::Background(), {"."}));
  if (!err.ok()) {
    c->Close().IgnoreError();
    return err;
  }
  return c;
}

void ReverseTasklingPool::Impl::healthCheckTasklingLoop(const std::shared_ptr<reverseTaskling>& m) {
  if (!healthCheckTaskling(m)) return;
  absl::MutexLock l(&mu);
  if (m->inTable) m->healthTimer->Reset(nextHealthCheck());
}

bool ReverseTasklingPool::Impl::healthCheckTaskling(const std::shared_ptr<reverseTaskling>& m) {
  if (m->client->IsBroken()) return false;
  {
    absl::MutexLock l(&mu);
    if (m->inHealthCheck) rt::log::Fatal("previous health check still running");
    if (m->inUse) {
      recordHealthy(*m);
      return true;
    }
    m->inUse = true;
    m->inHealthCheck = true;
    m->inUseTime = clock().Now();
  }
  // The check runs on the timer's task, bounded on the pool's clock.
  absl::Status err;
  {
    auto [ctx, cancel] = rt::WithTimeout(rt::Background(), kHealthCheckTimeout, clock());
    err = m->client->GetStatus(ctx).status();
    if (!err.ok() && ctx.Done() && rt::IsDeadlineExceeded(ctx.Err())) {
      err = absl::DeadlineExceededError("health check timeout");
    }
    cancel();
  }
  if (!err.ok()) {
    rt::log::Printf("Health check fail; removing reverse taskling %s (type %s): %s", m->hostname, m->hostType,
                    err.message());
    std::shared_ptr<taskling::Client> c = m->client;
    if (!rt::Spawn([c] { c->Close().IgnoreError(); }).ok()) c->MarkBroken();
    std::weak_ptr<Impl> wi = weak_from_this();
    const taskling::Client* id = c.get();
    if (!rt::Spawn([wi, id] {
          if (auto i = wi.lock()) i->nukeTaskling(id);
        }).ok()) {
      nukeTaskling(id);
    }
    return false;
  }
  bool available = false;
  {
    absl::MutexLock l(&mu);
    if (m->inHealthCheck) {
      m->inUse = false;
      m->inHealthCheck = false;
      m->inUseTime = clock().Now();
      recordHealthy(*m);
      available = true;
    }
  }
  // A waiter is woken without waiting itself (the wake-up never blocks).
  if (available) noteTasklingAvailable(m->hostType);
  return true;
}

void ReverseTasklingPool::Impl::nukeTaskling(const taskling::Client* c) {
  rt::net::ConnPtr conn;
  std::shared_ptr<rt::http::Client> http;
  {
    absl::MutexLock l(&mu);
    oldInUse.erase(c);
    auto it = std::find_if(tasklings.begin(), tasklings.end(), [c](const auto& m) { return m->client.get() == c; });
    if (it == tasklings.end()) return;
    (*it)->inTable = false;
    (*it)->healthTimer->Stop();
    conn = (*it)->conn;
    http = (*it)->http;
    tasklings.erase(it);
    ++tableGen;
    resizeIdleBudget();
  }
  conn->Close().IgnoreError();
  if (http) http->CloseIdleConnections();
}

void ReverseTasklingPool::Impl::resizeIdleBudget() {
  // A fifth of the descriptors stays for everything else (listeners,
  // requests in flight, builds' files).
  rlimit rl{};
  int64_t fds = 1024;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) fds = rl.rlim_cur == RLIM_INFINITY ? (1 << 20) : static_cast<int64_t>(rl.rlim_cur);
  int64_t room = fds - fds / 5 - static_cast<int64_t>(tasklings.size());
  idleBudget->SetMax(static_cast<int>(std::clamp<int64_t>(room, 0, 1 << 20)));
}

bool ReverseTasklingPool::CanBuild(const std::string& hostType) const {
  absl::MutexLock l(&impl_->mu);
  for (const auto& m : impl_->tasklings) {
    if (m->hostType == hostType) return true;
  }
  return false;
}

std::map<std::string, int> ReverseTasklingPool::HostTypeCount() const {
  absl::MutexLock l(&impl_->mu);
  std::map<std::string, int> n;
  for (const auto& m : impl_->tasklings) ++n[m->hostType];
  return n;
}

int ReverseTasklingPool::SingleHostTypeCount(const std::string& hostType) const {
  absl::MutexLock l(&impl_->mu);
  int n = 0;
  for (const auto& m : impl_->tasklings) n += m->hostType == hostType;
  return n;
}

std::vector<std::string> ReverseTasklingPool::HostTypes() const {
  std::vector<std::string> out;
  for (const auto& [ht, n] : HostTypeCount()) out.push_back(ht);
  return out;
}

std::vector<std::string> ReverseTasklingPool::TasklingHostnames() const {
  absl::MutexLock l(&impl_->mu);
  std::vector<std::string> out;
  out.reserve(impl_->tasklings.size());
  for (const auto& m : impl_->tasklings) out.push_back(m->hostname);
  return out;
}

std::vector<std::string> ReverseTasklingPool::TasklingHostKeys() const {
  absl::MutexLock l(&impl_->mu);
  std::vector<std::string> out;
  out.reserve(impl_->tasklings.size());
  for (const auto& m : impl_->tasklings) out.push_back(absl::StrCat(m->hostType, ":", m->hostname));
  return out;
}

std::optional<absl::Time> ReverseTasklingPool::TasklingLastSeen(const std::string& key) const {
  absl::MutexLock l(&impl_->mu);
  auto it = impl_->hostLastGood.find(key);
  if (it == impl_->hostLastGood.end()) return std::nullopt;
  return it->second;
}

}  // namespace pool
