/*
 * Accepts build machines that connect to the coordinator themselves, keeps them in a table and
 * lends them to builds by host type. HandleReverse checks the request, turns its connection into a
 * dialer for connections back to the machine, and sends a status probe; only a good answer leads
 * to addTaskling. From then on a one-shot timer per machine leads through a bounded queue of
 * health checks and is set again after each, while GetTaskling claims idle machines under the same
 * inUse flag. nukeTaskling takes out a machine that fails. The mutex mu guards the table, flags
 * and counters, and callbacks hold the pool weakly so that they may outlive it.
 */
#include "internal/coordinator/pool/reverse.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>

#include "absl/strings/str_cat.h"
#include "internal/coordinator/pool/reverse_impl.h"
#include "platform/builderkey/builderkey.h"
#include "revdial/v2/revdial.h"
#include "runtime/format.h"
#include "runtime/http/client.h"
#include "runtime/http/head.h"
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
    // 250 is a multiple of 5, so each remainder comes from exactly 50 byte values. Keeping 250 to
    // 255 as well would make 0 more likely than the rest, as both 250 and 255 give 0.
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
  // The flag belongs to the heartbeat-failure function, hence to the client; the watcher refers
  // back to it weakly, so the registration kept here makes no ownership cycle.
  rt::Registration watch;  // the watcher of the Dialer's end
};

}  // namespace

std::string builderKey(const SharedState& sh, const std::string& name) {
  const std::string& master = sh.builderMasterKey;
  if (master.empty()) return "";
  return platform::builderkey::Key(master, name);
}

namespace {

// The process's pool for status requests to reverse machines; never
// destroyed (queued checks may outlive any one pool).
rt::TaskPool& DefaultCheckPool() {
  static auto* p = new rt::TaskPool({.max_tasks = kReverseCheckTasks, .max_queued = 1 << 20});
  return *p;
}

}  // namespace

// Defaults are filled in before opts is initialized, so later code need not test for null. The
// lower bounds matter: with max_registering 0 each machine would be turned away, and with
// max_checking 0 the check queue would never drain.
ReverseTasklingPool::Impl::Impl(Options o) : opts([&] {
  if (!o.clock) o.clock = &rt::RealClock();
  if (!o.checks) o.checks = &DefaultCheckPool();
  if (o.max_registering <= 0) o.max_registering = 1;
  if (o.max_checking <= 0) o.max_checking = 1;
  return o;
}()) {}

ReverseTasklingPool::ReverseTasklingPool() : ReverseTasklingPool(Options{}) {}

ReverseTasklingPool::ReverseTasklingPool(Options o) : impl_(std::make_shared<Impl>(std::move(o))) {}

ReverseTasklingPool::~ReverseTasklingPool() {
  std::vector<std::shared_ptr<reverseTaskling>> all;
  {
    absl::MutexLock l(&impl_->mu);
    // Set in the same critical section that empties the table, so a probe ending later finds
    // closed in addTaskling and closes its own connection instead of joining a dead pool.
    impl_->closed = true;
    all.swap(impl_->tasklings);
    for (auto& m : all) impl_->disarmHealthCheck(*m);
  }
  // Closed after mu is released, because the end of a connection can lead to nukeTaskling, which
  // takes mu itself. It then finds an empty table and returns.
  for (auto& m : all) m->conn->Close().IgnoreError();
}


std::string ReverseTasklingPool::String() const { return "TODO: some reverse taskling summary"; }

// Returns before the machine is in the table: the last step, the status probe, finishes on another
// task. Refusals are ordered so that the cheap header and key tests come before a registration is
// counted, and HTTP errors are possible only until the upgrade succeeds.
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
  // An empty master key refuses everyone, rather than letting keys be checked against an empty
  // secret.
  if (master.empty() || !platform::builderkey::Valid(master, hostType, h.Get("X-Zu-Builder-Key"))) {
    rt::http::Error(w, "invalid build key", 412);
    return;
  }
  // A registration holds a task (and, waiting for its status, a second)
  // until the probe ends: only so many at once.
  // Every machine holds a descriptor: past what the limit allows, a
  // registration is refused before it holds any more.
  enum { kNone = -1, kBusy = 0, kFull = 1 } refusal = kNone;
  // The text is made under mu, since noteRefusal updates shared counters, but logged after the
  // lock is released. The values kBusy and kFull double as indexes into those counters.
  std::string note;
  {
    const int64_t max_machines = impl_->maxMachines();
    absl::MutexLock l(&impl_->mu);
    // Machines still registering hold a descriptor as well, so they count against the limit. With
    // 920 in the table and 2 registering, a limit of 922 is reached and the next one is refused.
    const int64_t machines = static_cast<int64_t>(impl_->tasklings.size()) + impl_->registering;
    if (machines >= max_machines) {
      refusal = kFull;
      note = impl_->noteRefusal(
          kFull, absl::StrCat(rt::Quote(hostname), " (", hostType, ") at ", r.remote_addr, " turned away: ", machines,
                              " reverse tasklings registered or registering, as many as the descriptors allow"));
    } else if (impl_->registering >= impl_->opts.max_registering) {
      refusal = kBusy;
      note = impl_->noteRefusal(kBusy, absl::StrCat(rt::Quote(hostname), " (", hostType, ") at ", r.remote_addr,
                                                    " turned away: ", impl_->opts.max_registering,
                                                    " registrations in progress"));
    } else {
      // Checked and counted under one lock, so two requests cannot both take the last place. From
      // here the count must be given back exactly once.
      ++impl_->registering;
    }
  }
  if (!note.empty()) rt::log::Printf("%s", note);
  if (refusal == kFull) {
    rt::http::Error(w, "too many reverse tasklings for this coordinator's descriptors; try again later", 503);
    return;
  }
  if (refusal == kBusy) {
    rt::http::Error(w, "too many registrations in progress; try again later", 503);
    return;
  }
  // Counted as registering until the probe ends (or the registration
  // fails before it).
  struct Unregistering {
    explicit Unregistering(std::weak_ptr<Impl> p) : wp(std::move(p)) {}
    Unregistering(const Unregistering&) = delete;
    Unregistering& operator=(const Unregistering&) = delete;
    std::weak_ptr<Impl> wp;
    ~Unregistering() {
      // The probe may end after the pool, hence the weak pointer. This takes mu, so the last
      // reference must not be dropped by code that holds it.
      if (auto p = wp.lock()) {
        absl::MutexLock l(&p->mu);
        --p->registering;
      }
    }
  };
  auto unregistering = std::make_shared<Unregistering>(impl_);
  auto up = rt::http::Upgrade(w, "");
  if (!up.ok()) {
    rt::http::Error(w, std::string(up.status().message()), 500);
    return;
  }
  rt::net::ConnPtr conn = up->conn;
  const std::string remote = r.remote_addr;
  // The connection no longer belongs to the HTTP server at this point, so a failed response cannot
  // be reported to the peer, and closing is up to this function.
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

  taskling::Timing timing = impl_->opts.clientTiming;
  if (!timing.runner) timing.runner = &impl_->checks();
  auto client = taskling::NewClient(hostname, taskling::NoKeyPair(), timing);
  rt::http::ClientOptions co;
  // One connection is kept after an answer, while the pool's descriptor
  // budget allows: the next health check then needs no dial back (and no
  // TLS handshake). An idle one holds a descriptor and no thread.
  co.max_idle_per_host = 1;
  co.idle_conn_timeout = kReverseIdleConnTimeout;
  co.idle_budget = impl_->idleBudget;
  // The address is ignored: whatever the client asks for, the connection is one the machine makes
  // back to us through the dialer.
  co.dial = [dialer](const rt::Context& ctx, const std::string&, const std::string&) { return dialer->Dial(ctx); };
  auto http = std::make_shared<rt::http::Client>(std::move(co));
  client->SetHTTPClient(http);
  client->SetDialer([dialer](const rt::Context& ctx) { return dialer->Dial(ctx); });
  client->SetDescription(absl::StrCat("reverse peer ", hostname, "/", remote, " for host type ", hostType));

  auto dead = std::make_shared<DeadFlag>();
  std::weak_ptr<Impl> wi = impl_;
  // Serves only as a key to compare in nukeTaskling. A shared pointer captured in a function that
  // the client itself stores would keep the client alive forever.
  const taskling::Client* id = client.get();
  // The order matters: the flag is set before the connection closes, because that close ends the
  // dialer and wakes the watcher, which must by then see that the death is handled. The flag's
  // lock is released first, as the watcher takes it too.
  client->SetOnHeartbeatFailure([dead, conn, wi, id] {
    {
      absl::MutexLock l(&dead->mu);
      dead->dead = true;
    }
    conn->Close().IgnoreError();
    if (auto i = wi.lock()) i->nukeTaskling(id);
  });
  // The client holds the dialer through its dial functions, so the watcher must not hold the
  // client or its flag strongly; otherwise neither would be freed.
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
  auto m = std::make_shared<reverseTaskling>();
  m->hostname = hostname;
  m->version = version;
  m->hostType = hostType;
  m->client = client;
  m->http = http;
  m->conn = conn;
  m->dialer = dialer;
  // The callback never uses unregistering by name: capturing it is what keeps this registration
  // counted until the callback is destroyed. The machine is not in the table yet, so its fields
  // can be filled in without mu.
  impl_->askStatus(*m, kRegistrationProbeTimeout, [wi, m, remote, t0, unregistering](absl::StatusOr<taskling::Status> st) {
    auto impl = wi.lock();
    if (!impl) {
      // The pool's destructor closes only machines in its table, and this one never got there.
      m->conn->Close().IgnoreError();
      return;
    }
    rt::Clock& clock = impl->clock();
    if (!st.ok()) {
      rt::log::Printf("Reverse connection %s/%s for %s did not answer status after %s: %s", m->hostname, remote,
                      m->hostType, rt::FormatDuration(clock.Now() - t0), st.status().message());
      m->conn->Close().IgnoreError();
      return;
    }
    if (st->Version <= 0) {
      rt::log::Printf("Taskling too old: %s, %s", remote, StatusRecord(*st));
      m->conn->Close().IgnoreError();
      return;
    }
    rt::log::Printf("Taskling %s/%s: %s for %s", m->hostname, remote, StatusRecord(*st), m->hostType);
    m->isOldRevDial = st->Version < kMinCurrentRevdialVersion;
    m->regTime = clock.Now();
    m->inUseTime = m->regTime;
    RenderStatusText(*m);
    impl->addTaskling(m);
  });
}

namespace {

// One "/status" of a machine over a connection picked up for it alone:
// the request is written on the task that receives the connection, and
// the answer read on a pooled task once its bytes have come. The first of
// the answer, a failure and the time limit decides; the connection is
// closed afterwards.
struct StatusAsk : std::enable_shared_from_this<StatusAsk> {
  std::shared_ptr<taskling::Client> client;
  rt::TaskPool* pool = nullptr;
  rt::Clock* clock = nullptr;
  std::function<void(absl::StatusOr<taskling::Status>)> done;
  std::atomic<bool> finished{false};
  absl::Mutex mu;
  rt::net::ConnPtr conn ABSL_GUARDED_BY(mu);
  uint64_t limit_id ABSL_GUARDED_BY(mu) = 0;

  void Finish(absl::StatusOr<taskling::Status> r) {
    // The answer, an error and the time limit may race to this point; the first one through wins
    // and the others leave without a trace, so done is called once.
    if (finished.exchange(true)) return;
    rt::net::ConnPtr c;
    uint64_t id = 0;
    {
      absl::MutexLock l(&mu);
      c = std::move(conn);
      std::swap(id, limit_id);
    }
    if (id != 0) clock->Unschedule(id);
    if (c) c->Close().IgnoreError();
    // The caller's function may take locks and start tasks: never on the
    // clock's thread or a server's handler.
    auto self = shared_from_this();
    auto run = [self, r = std::move(r)]() mutable { self->done(std::move(r)); };
    // run is passed without a move, so it is still whole if the pool refuses it. It is then called
    // on the spot: a lost result would leave a check slot or a registration counted for good.
    if (!pool->Run(run).ok()) run();
  }

  void OnConn(absl::StatusOr<rt::net::ConnPtr> c) {
    if (!c.ok()) return Finish(c.status());
    {
      absl::MutexLock l(&mu);
      // finished is set before Finish takes mu. So either this test sees it and closes the late
      // connection here, or conn is stored first and Finish picks it up and closes it.
      if (finished.load()) {
        (*c)->Close().IgnoreError();
        return;
      }
      conn = *c;
    }
    if (absl::Status w = (*c)->Write(client->StatusRequestHead()); !w.ok()) return Finish(w);
    auto self = shared_from_this();
    // Waiting for readability costs no task. Where the connection cannot offer that, a pooled task
    // reads at once and blocks until the answer comes.
    if (!(*c)->NotifyReadable([self] { self->OnReadable(); })) {
      if (!pool->Run([self] { self->OnReadable(); }).ok()) Finish(absl::ResourceExhaustedError("no task to read"));
    }
  }

  void OnReadable() {
    rt::net::ConnPtr c;
    {
      absl::MutexLock l(&mu);
      c = conn;
    }
    if (!c) return;  // finished meanwhile
    // No deadline is passed to the read: the limit reaches it only through Finish closing the
    // connection. The local reference keeps the connection object alive if that happens during the
    // read.
    auto resp = rt::http::ReadResponse(rt::Background(), c, "GET");
    if (!resp.ok()) return Finish(resp.status());
    Finish(client->StatusFromAnswer(**resp));
  }
};

}  // namespace

// Calls done once, but possibly before returning: a client already known dead is reported on the
// caller's own stack. Callers must therefore not hold mu.
void ReverseTasklingPool::Impl::askStatus(const reverseTaskling& m, absl::Duration limit,
                                          std::function<void(absl::StatusOr<taskling::Status>)> done) {
  if (absl::Status dead = m.client->DeadErr(); !dead.ok()) {
    done(dead);
    return;
  }
  auto ask = std::make_shared<StatusAsk>();
  ask->client = m.client;
  ask->pool = &checks();
  ask->clock = &clock();
  ask->done = std::move(done);
  {
    // Held across the scheduling so that a limit that fires at once waits in Finish until its own
    // id has been stored.
    absl::MutexLock l(&ask->mu);
    ask->limit_id = clock().ScheduleAt(clock().Now() + limit, [ask] {
      ask->Finish(absl::DeadlineExceededError("context deadline exceeded"));
    });
  }
  // Dialing starts only after the limit is set, so even a dial that never reports back ends in a
  // result.
  m.dialer->DialThen(limit, [ask](absl::StatusOr<rt::net::ConnPtr> c) { ask->OnConn(std::move(c)); });
}

void ReverseTasklingPool::Impl::addTaskling(std::shared_ptr<reverseTaskling> m) {
  {
    absl::MutexLock l(&mu);
    if (closed) {  // a probe that ended after the pool
      m->conn->Close().IgnoreError();
      return;
    }
    // There is no test for duplicates: a host that registers twice has two entries, each with its
    // own client and timer.
    tasklings.push_back(m);
    ++tableGen;
    resizeIdleBudget();
    m->inTable = true;
    recordHealthy(*m);
    armHealthCheck(m);
  }
  // Must come after the lock is released, since getWakeChan takes mu again and the mutex is not
  // reentrant.
  noteTasklingAvailable(m->hostType);
}

// The caller holds mu. The timer fires once, and whoever finishes the check sets the next, so
// checks of one machine cannot overlap. Only weak pointers are kept, so a pending timer holds
// neither pool nor machine alive.
void ReverseTasklingPool::Impl::armHealthCheck(const std::shared_ptr<reverseTaskling>& m) {
  std::weak_ptr<Impl> wi = weak_from_this();
  std::weak_ptr<reverseTaskling> wm = m;
  m->healthCheckID = clock().ScheduleAt(clock().Now() + nextHealthCheck(), [wi, wm] {
    auto i = wi.lock();
    if (!i) return;
    absl::Status s = i->checks().Run([wi, wm] {
      auto i = wi.lock();
      auto mm = wm.lock();
      if (i && mm) i->healthCheckTaskling(mm);
    });
    if (s.ok()) return;
    auto mm = wm.lock();
    if (!mm) return;
    absl::MutexLock l(&i->mu);
    // The pool took no task, so this check is skipped and the next one set. Without this the
    // machine would never be checked again; the inTable test keeps a removed machine from getting
    // a new timer.
    if (mm->inTable) i->armHealthCheck(mm);
  });
}

void ReverseTasklingPool::Impl::disarmHealthCheck(reverseTaskling& m) {
  if (m.healthCheckID != 0) clock().Unschedule(m.healthCheckID);
  m.healthCheckID = 0;
}

// 10 to 14 seconds, drawn anew each time, so that machines which registered together drift apart
// instead of being checked in bursts.
absl::Duration ReverseTasklingPool::Impl::nextHealthCheck() { return absl::Seconds(10) + RandomExtraSeconds(); }

// The caller holds mu. Host m1 of type t is stored as both "m1" and "t:m1", so TasklingLastSeen
// accepts either form. Entries stay after a machine leaves, which is what makes its last time
// available.
void ReverseTasklingPool::Impl::recordHealthy(const reverseTaskling& m) {
  absl::Time now = clock().Now();
  hostLastGood[m.hostname] = now;
  hostLastGood[absl::StrCat(m.hostType, ":", m.hostname)] = now;
}

// Claims the first idle machine of the type in table order. On failure *busy tells how many were
// in use, including those under a health check; machines held back by the limit on old ones are
// not counted. On success it is 0.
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
    // Takes one of the kMaxOldInUse places, which nukeTaskling gives back when the machine is
    // removed.
    if (m->isOldRevDial) oldInUse.insert(m->client.get());
    *busy = 0;
    return m->client;
  }
  return nullptr;
}

rt::Chan<token>* ReverseTasklingPool::Impl::getWakeChan(const std::string& hostType) {
  absl::MutexLock l(&mu);
  auto& ch = wakeChan[hostType];
  // The channel is allocated apart from the map entry, so the returned pointer stays valid after
  // mu is released and as other types are added.
  if (!ch) ch = std::make_unique<rt::Chan<token>>(0);
  return ch.get();
}

void ReverseTasklingPool::Impl::noteTasklingAvailable(const std::string& hostType) {
  // The channel has no buffer: with no waiter receiving at this moment the token is dropped.
  // GetTaskling makes up for that by looking again after kWaitRepeat.
  getWakeChan(hostType)->TrySend(token{});
}

void ReverseTasklingPool::Impl::updateWaiterCounter(const std::string& hostType, int delta) {
  absl::MutexLock l(&mu);
  waiters[hostType] += delta;
}

// Tries the table before looking at ctx, so an idle machine is handed out even if ctx has already
// ended. A wake-up is only a hint: another waiter may be quicker, and then the loop waits again.
absl::StatusOr<std::shared_ptr<taskling::Client>> ReverseTasklingPool::GetTaskling(const rt::Context& ctx,
                                                                                   const std::string& hostType,
                                                                                   Logger& logger) {
  Impl& p = *impl_;
  p.updateWaiterCounter(hostType, +1);
  struct Leave {
    Impl& p;
    const std::string& hostType;
    // Runs on each way out. On success that is after the cleaning, so a caller whose machine is
    // being cleaned still counts as waiting.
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
  // Runs under the background context, so a caller that gives up does not leave the directory half
  // emptied.
  absl::Status err = sp->Done(c->RemoveAll(rt::Background(), {"."}));
  if (!err.ok()) {
    // The machine is already marked in use and nobody else will release it, so a failed cleaning
    // closes the client rather than returning the machine to the idle ones.
    c->Close().IgnoreError();
    return err;
  }
  return c;
}

void ReverseTasklingPool::Impl::healthCheckTaskling(const std::shared_ptr<reverseTaskling>& m) {
  // A broken client is neither queued nor given a new timer, so its chain of checks ends here.
  if (m->client->IsBroken()) return;
  {
    absl::MutexLock l(&mu);
    checkQueue.push_back(m);
  }
  startChecks();
}

void ReverseTasklingPool::Impl::startChecks() {
  std::vector<std::shared_ptr<reverseTaskling>> start;
  {
    absl::MutexLock l(&mu);
    // At most max_checking requests are out at once. Queue entries are weak, and a machine removed
    // while it waited is dropped.
    while (checking < opts.max_checking && !checkQueue.empty()) {
      std::shared_ptr<reverseTaskling> m = checkQueue.front().lock();
      checkQueue.pop_front();
      if (!m || !m->inTable) continue;
      // Tested before inUse, because a machine under check also has inUse set and would otherwise
      // pass for one at work.
      if (m->inHealthCheck) rt::log::Fatal("previous health check still running");
      if (m->inUse) {  // at work: healthy, and not asked
        recordHealthy(*m);
        armHealthCheck(m);
        continue;
      }
      // Claimed just like a build's machine, so tryToGrab cannot hand it out while the answer is
      // pending; inHealthCheck tells finishCheck that the claim is its own.
      m->inUse = true;
      m->inHealthCheck = true;
      m->inUseTime = clock().Now();
      ++checking;
      start.push_back(std::move(m));
    }
  }
  // No task waits for the answers: healthCheckDone takes each (within 5 s
  // on the pool's clock).
  std::weak_ptr<Impl> wi = weak_from_this();
  // Outside the lock, because askStatus may report a dead client at once, and healthCheckDone then
  // takes mu.
  for (auto& m : start) {
    askStatus(*m, kHealthCheckTimeout, [wi, m](absl::StatusOr<taskling::Status> st) {
      if (auto i = wi.lock()) i->healthCheckDone(m, st.status());
    });
  }
}

void ReverseTasklingPool::Impl::healthCheckDone(const std::shared_ptr<reverseTaskling>& m, absl::Status err) {
  {
    absl::MutexLock l(&mu);
    // The slot is freed before the result is handled, and startChecks below then fills it from the
    // queue.
    --checking;
  }
  finishCheck(m, std::move(err));
  startChecks();
}

void ReverseTasklingPool::Impl::finishCheck(const std::shared_ptr<reverseTaskling>& m, absl::Status err) {
  if (rt::IsDeadlineExceeded(err)) err = absl::DeadlineExceededError("health check timeout");
  if (!err.ok()) {
    rt::log::Printf("Health check fail; removing reverse taskling %s (type %s): %s", m->hostname, m->hostType,
                    err.message());
    std::shared_ptr<taskling::Client> c = m->client;
    // Closing gets a task of its own, so removal does not wait for it; if none can be started, the
    // client is at least marked broken. When the client's failure function later calls
    // nukeTaskling again, it finds nothing.
    if (!rt::Spawn([c] { c->Close().IgnoreError(); }).ok()) c->MarkBroken();
    nukeTaskling(c.get());
    return;
  }
  bool available = false;
  {
    absl::MutexLock l(&mu);
    // Only a claim made by startChecks is undone here, not one made by tryToGrab for a build.
    if (m->inHealthCheck) {
      m->inUse = false;
      m->inHealthCheck = false;
      m->inUseTime = clock().Now();
      recordHealthy(*m);
      available = true;
    }
    // The machine may have been removed while the answer was on its way; a new timer would then
    // check something no longer in the table.
    if (m->inTable) armHealthCheck(m);
  }
  // A waiter is woken without waiting itself (the wake-up never blocks).
  if (available) noteTasklingAvailable(m->hostType);
}

// May be called more than once for a client: later calls find no entry and return. The pointer is
// only compared, never followed.
void ReverseTasklingPool::Impl::nukeTaskling(const taskling::Client* c) {
  rt::net::ConnPtr conn;
  std::shared_ptr<rt::http::Client> http;
  {
    absl::MutexLock l(&mu);
    oldInUse.erase(c);
    auto it = std::find_if(tasklings.begin(), tasklings.end(), [c](const auto& m) { return m->client.get() == c; });
    if (it == tasklings.end()) return;
    (*it)->inTable = false;
    disarmHealthCheck(**it);
    // Copied out so that both can be closed after mu is released, as closing may run code that
    // needs the lock.
    conn = (*it)->conn;
    http = (*it)->http;
    tasklings.erase(it);
    ++tableGen;
    resizeIdleBudget();
  }
  conn->Close().IgnoreError();
  if (http) http->CloseIdleConnections();
}

int64_t ReverseTasklingPool::Impl::maxMachines() const {
  int64_t fds = opts.descriptor_limit;
  if (fds <= 0) {
    rlimit rl{};
    // Used when the limit cannot be read; an unlimited one counts as 1048576. With 1024
    // descriptors, 102 are set aside and 922 machines fit.
    fds = 1024;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
      fds = rl.rlim_cur == RLIM_INFINITY ? (1 << 20) : static_cast<int64_t>(rl.rlim_cur);
    }
  }
  // A tenth stays for everything else (listeners, connections picked up
  // for requests in flight, registrations being answered, builds' files).
  return fds - fds / 10;
}

// The caller holds mu. Logs at most one note a minute for each kind, and an empty result means
// stay silent. If three refusals follow a note within the minute and a fourth comes later, the
// count is 4 and the text adds "3 more such".
std::string ReverseTasklingPool::Impl::noteRefusal(int kind, const std::string& what) {
  const absl::Time now = clock().Now();
  ++refusedSinceNote[kind];
  if (now - lastRefusalNote[kind] < absl::Minutes(1)) return "";
  std::string text = absl::StrCat("Reverse taskling ", what);
  if (refusedSinceNote[kind] > 1) {
    absl::StrAppend(&text, " (", refusedSinceNote[kind] - 1, " more such since the last note)");
  }
  refusedSinceNote[kind] = 0;
  lastRefusalNote[kind] = now;
  return text;
}

void ReverseTasklingPool::Impl::resizeIdleBudget() {
  // Each kept connection holds a descriptor: a twentieth of the machines
  // keep one, so the pool holds at most 1.05 descriptors per machine
  // between requests.
  const int64_t n = static_cast<int64_t>(tasklings.size());
  // With 922 places, 200 machines and 5 registering, room is 717 and the budget 200 / 20 = 10.
  // With 900 and 10, room is 12 and wins over 45. Below 20 machines none is kept, and a negative
  // room becomes 0.
  const int64_t room = maxMachines() - n - registering;
  idleBudget->SetMax(static_cast<int>(std::clamp<int64_t>(std::min(room, n / 20), 0, 1 << 20)));
}

// Tells whether a machine of the type is registered, not whether one is idle: it is true even when
// they are all in use.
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
  // No lock is taken here, since HostTypeCount takes mu itself. The map's keys make the result
  // sorted and free of duplicates.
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
  // The same form that recordHealthy stores, so each key can be passed to TasklingLastSeen.
  for (const auto& m : impl_->tasklings) out.push_back(absl::StrCat(m->hostType, ":", m->hostname));
  return out;
}

std::optional<absl::Time> ReverseTasklingPool::TasklingLastSeen(const std::string& key) const {
  absl::MutexLock l(&impl_->mu);
  auto it = impl_->hostLastGood.find(key);
  // Empty for a machine that was never in the table; one that has left still gives the time it was
  // last healthy.
  if (it == impl_->hostLastGood.end()) return std::nullopt;
  return it->second;
}

}  // namespace pool
