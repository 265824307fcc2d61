/*
 * Leases machines to remote users: a table of named leases guarded by mu_, handlers that create
 * and list them, and a proxy that forwards an owner's requests to the machine's agent.
 * handleTasklingCreate gets a client from the scheduler and files it in the table;
 * proxyTasklingHTTP finds it there by name, checks the owner and extends the lease. A sweep that
 * re-arms itself on the clock removes leases whose time has passed. Timers hold weak pointers, so
 * a pending one does not keep the table alive, and clients are closed with mu_ released.
 */
#include "cmd/coordinator/remote.h"

#include <algorithm>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "cmd/coordinator/pages.h"
#include "cmd/coordinator/sched.h"
#include "dashboard/builders.h"
#include "dashboard/hosts.h"
#include "platform/builderkey/builderkey.h"
#include "runtime/chan.h"
#include "runtime/format.h"
#include "runtime/json/json.h"
#include "runtime/log.h"
#include "runtime/net/bridge.h"
#include "runtime/net/conn.h"
#include "runtime/status.h"
#include "runtime/task.h"
#include "taskling/client.h"

namespace coordinator {

namespace {

// The JSON form of a lease.
struct leaseJSON {
  std::string User, Name, HostType, BuilderType;
  absl::Time Created, Expires;
};
RT_JSON_RECORD(leaseJSON, Field("User", &R::User), Field("Name", &R::Name), Field("HostType", &R::HostType),
               Field("BuilderType", &R::BuilderType), Field("Created", &R::Created), Field("Expires", &R::Expires));

// One line of the create stream: exactly one of the three members.
struct createMsg {
  std::string Error;
  std::optional<rt::json::Value> Taskling;
  std::optional<types::TasklingWaitStatus> Status;
};
// kOmitEmpty leaves out the unset members, so a reader tells the kind of line by the one key it
// carries: "error", "taskling" or "status".
RT_JSON_RECORD(createMsg, Field("error", &R::Error, kOmitEmpty), Field("taskling", &R::Taskling, kOmitEmpty),
               Field("status", &R::Status, kOmitEmpty));

// Copies the lease's plain fields and leaves out its client. Expires changes under mu_ when a
// lease is renewed, so the list and create handlers call this with the lock held.
leaseJSON toJSON(const remoteTaskling& l) {
  return leaseJSON{l.User, l.Name, l.HostType, l.BuilderType, l.Created, l.Expires};
}

// One message is one line, flushed at once so that the caller sees progress while it waits. Write
// errors are dropped: the create loop ends with the scheduler's result, not with a failed write.
void writeMsg(rt::http::ResponseWriter& w, const createMsg& m) {
  w.Write(rt::json::Marshal(m) + "\n").IgnoreError();
  w.Flush().IgnoreError();
}

createMsg statusMsg(const std::string& message, int64_t ahead) {
  createMsg m;
  m.Status = types::TasklingWaitStatus{message, ahead};
  return m;
}

// Headers that belong to one hop and never pass the proxy, and the
// caller's own credentials, which the leased machine must not see.
bool dropOnForward(const std::string& key, const std::vector<std::string>& connectionTokens) {
  // Content-Length and Host are listed because the forwarded request gets its own: the length is
  // passed as a field and the host comes from the target URL. The response path uses the same list
  // but lets Content-Length through.
  static const char* const kHop[] = {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                                     "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade",
                                     "Authorization", "Content-Length", "Host"};
  for (const char* h : kHop) {
    if (absl::EqualsIgnoreCase(key, h)) return true;
  }
  for (const auto& t : connectionTokens) {
    if (absl::EqualsIgnoreCase(key, t)) return true;
  }
  return false;
}

// Collects the header names that Connection declares as belonging to this hop. "keep-alive, X-Foo"
// gives two tokens; empty pieces, as from a trailing comma, are skipped.
std::vector<std::string> connectionTokens(const rt::http::Header& h) {
  std::vector<std::string> out;
  for (const auto& v : h.Values("Connection")) {
    for (absl::string_view t : absl::StrSplit(v, ',')) {
      std::string s(absl::StripAsciiWhitespace(t));
      if (!s.empty()) out.push_back(s);
    }
  }
  return out;
}

}  // namespace

std::string remoteTasklingJSON(const remoteTaskling& l, const std::string& indent) {
  if (indent.empty()) return rt::json::Marshal(toJSON(l));
  return rt::json::MarshalIndent(toJSON(l), "", indent);
}

// The sweep is armed here and not in the constructor, because weak_from_this gives a usable
// pointer only once a shared_ptr owns the object.
std::shared_ptr<RemoteTasklings> RemoteTasklings::New(Options o) {
  std::shared_ptr<RemoteTasklings> t(new RemoteTasklings(std::move(o)));
  t->armSweep();
  return t;
}

RemoteTasklings::RemoteTasklings(Options o)
    : opts_(std::move(o)), clock_(opts_.clock ? *opts_.clock : rt::RealClock()) {}

// By now the weak pointers held by timers can no longer be locked, so a sweep or renewal that
// still fires does nothing. Unscheduling removes the pending sweep as well.
RemoteTasklings::~RemoteTasklings() {
  uint64_t id;
  {
    absl::MutexLock l(&mu_);
    closed_ = true;
    id = sweepID_;
  }
  if (id != 0) clock_.Unschedule(id);
}

void RemoteTasklings::spawn(std::function<void()> fn) {
  if (opts_.spawn) {
    opts_.spawn(std::move(fn));
    return;
  }
  // fn is passed as a copy, not moved, so that it is still there to run below if no task can be
  // started.
  if (auto s = rt::Spawn(fn); !s.ok()) {
    // No task to be had: the work is done here instead.
    fn();
  }
}

// Schedules one sweep, whose callback schedules the next. The callback calls expireTasklings and
// armSweep one after the other, each taking mu_ for itself; absl::Mutex is not reentrant, so
// neither may be called with the lock held.
void RemoteTasklings::armSweep() {
  std::weak_ptr<RemoteTasklings> weak = weak_from_this();
  absl::MutexLock l(&mu_);
  if (closed_) return;
  sweepID_ = clock_.ScheduleAt(clock_.Now() + kLeaseSweepPeriod, [weak] {
    auto self = weak.lock();
    if (!self) return;
    // The sweep closes clients on tasks of its own; the clock's callback
    // only does the table work.
    self->expireTasklings();
    self->armSweep();
  });
}

// Wraps a handler so that it runs only for a valid user name and key. The master key is asked for
// on each request, so a changed key takes effect without wrapping again. Missing credentials give
// 400, wrong ones 401, and a table that has been destroyed gives 503.
rt::http::Handler RemoteTasklings::requireTasklingProxyAuth(rt::http::Handler h) {
  std::weak_ptr<RemoteTasklings> weak = weak_from_this();
  return [weak, h = std::move(h)](rt::http::ResponseWriter& w, rt::http::Request& r) {
    auto self = weak.lock();
    if (!self) return rt::http::Error(w, "service unavailable", 503);
    auto auth = r.BasicAuth();
    if (!auth) return rt::http::Error(w, "missing required authentication", 400);
    const auto& [user, pass] = *auth;
    const std::string key = self->opts_.masterKey ? self->opts_.masterKey() : "";
    // An empty master key refuses every login before Valid is asked, and the "user-" prefix keeps
    // the keys of ordinary builders from working here.
    if (key.empty() || !absl::StartsWith(user, "user-") || !platform::builderkey::Valid(key, user, pass)) {
      return rt::http::Error(w, "bad username or password", 401);
    }
    h(w, r);
  };
}

// Takes the lowest free number for this user and builder type. For user-a and linux-amd64 the
// first lease is user-a-linux-amd64-0 and the next user-a-linux-amd64-1; once the first is gone,
// its name is given out again. The search and the insertion share one lock, so two callers cannot
// take the same name.
std::string RemoteTasklings::addRemoteTaskling(const std::shared_ptr<remoteTaskling>& lease) {
  absl::MutexLock l(&mu_);
  for (int n = 0;; ++n) {
    std::string name = absl::StrCat(lease->User, "-", lease->BuilderType, "-", n);
    if (tasklings_.count(name) == 0) {
      tasklings_[name] = lease;
      return name;
    }
  }
}

std::shared_ptr<remoteTaskling> RemoteTasklings::lookup(const std::string& name) {
  absl::MutexLock l(&mu_);
  auto it = tasklings_.find(name);
  return it == tasklings_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<remoteTaskling>> RemoteTasklings::leases() {
  absl::MutexLock l(&mu_);
  std::vector<std::shared_ptr<remoteTaskling>> out;
  for (const auto& [name, lease] : tasklings_) out.push_back(lease);  // the map is ordered by name
  return out;
}

void RemoteTasklings::renew(const std::shared_ptr<remoteTaskling>& lease, const rt::Context& ctx) {
  renewStep(lease, ctx);
}

// Extends the lease now, then schedules itself again after each sweep period until ctx ends, the
// table closes or the lease is no longer in it. The timer holds the lease weakly, so renewing does
// not keep a removed lease in memory.
void RemoteTasklings::renewStep(std::weak_ptr<remoteTaskling> weakLease, rt::Context ctx) {
  auto lease = weakLease.lock();
  if (!lease) return;
  {
    absl::MutexLock l(&mu_);
    if (closed_ || ctx.Err() != absl::OkStatus()) return;
    auto it = tasklings_.find(lease->Name);
    // Names are reused, so finding the name is not enough: the entry must be this very lease, or
    // the loop would prolong somebody else's.
    if (it == tasklings_.end() || it->second != lease) return;
    lease->Expires = clock_.Now() + kLeaseLife;
  }
  std::weak_ptr<RemoteTasklings> weak = weak_from_this();
  clock_.ScheduleAt(clock_.Now() + kLeaseSweepPeriod, [weak, weakLease, ctx] {
    if (auto self = weak.lock()) self->renewStep(weakLease, ctx);
  });
}

// Works in two steps: expired leases are taken out of the table under the lock, then logged and
// closed without it, so that a slow close does not hold up other requests.
void RemoteTasklings::expireTasklings() {
  const absl::Time now = clock_.Now();
  std::vector<std::shared_ptr<remoteTaskling>> ended;
  {
    absl::MutexLock l(&mu_);
    for (auto it = tasklings_.begin(); it != tasklings_.end();) {
      // The comparison is strict: a lease that ends exactly now stays until a later sweep. Until
      // it is swept, an overdue lease can still be found, and its owner's next request revives it.
      if (it->second->Expires < now) {
        ended.push_back(it->second);
        it = tasklings_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& lease : ended) {
    rt::log::Printf("remote: lease %s expired", lease->Name);
    if (lease->tc) {
      spawn([tc = lease->tc] { tc->Close().IgnoreError(); });
    }
  }
}

// Removes the entry only if the name still belongs to this lease, since a newer lease may have
// taken it. Close runs on the caller's own task, after the lock is released, so the caller waits
// for it.
void RemoteTasklings::destroy(const std::shared_ptr<remoteTaskling>& lease) {
  {
    absl::MutexLock l(&mu_);
    auto it = tasklings_.find(lease->Name);
    if (it != tasklings_.end() && it->second == lease) tasklings_.erase(it);
  }
  if (lease->tc) lease->tc->Close().IgnoreError();
}

bool RemoteTasklings::isQCERemoteTaskling(const std::string& instanceName) {
  absl::MutexLock l(&mu_);
  for (const auto& [name, lease] : tasklings_) {
    if (lease->tc && lease->tc->QCEInstanceName() == instanceName) return true;
  }
  return false;
}

// Ages and remaining times are taken against a single now, so the rows agree with each other. A
// lease that is overdue but not yet swept has a negative remaining time. The page is rendered
// after the lock is released; if that fails, the error text is returned in its place.
std::string RemoteTasklings::remoteTasklingStatus() {
  const absl::Time now = clock_.Now();
  rt::tmpl::List leases;
  {
    absl::MutexLock l(&mu_);
    for (const auto& [name, lease] : tasklings_) {
      leases.push_back(rt::tmpl::Value::Record({{"Name", name},
                                                {"Created", rt::FormatDuration(now - lease->Created)},
                                                {"Expires", rt::FormatDuration(lease->Expires - now)}}));
    }
  }
  auto out = RenderPage("leases.html", rt::tmpl::Value(std::move(leases)));
  return out.ok() ? *std::move(out) : std::string(out.status().message());
}

void RemoteTasklings::handleTasklingList(rt::http::ResponseWriter& w, rt::http::Request& r) {
  if (r.method != "GET") return rt::http::Error(w, "GET required", 400);
  const std::string user = r.BasicAuth() ? r.BasicAuth()->first : "";
  std::vector<leaseJSON> mine;
  {
    absl::MutexLock l(&mu_);
    for (const auto& [name, lease] : tasklings_) {
      if (lease->User == user) mine.push_back(toJSON(*lease));
    }
  }
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  // A user without leases still gets a JSON array, not an error.
  w.Write(mine.empty() ? std::string("[]") : rt::json::MarshalIndent(mine, "", "  ")).IgnoreError();
  w.Write("\n").IgnoreError();
}

// Asks the scheduler for a machine, waits for it, and files it as a lease under the caller's name.
// Newer clients get a stream of JSON lines with status, then a lease or an error; older ones get a
// single JSON object, preceded by status lines if the host type is a reverse one. Once the 200
// answer has begun, a failure can only be reported in the body.
void RemoteTasklings::handleTasklingCreate(rt::http::ResponseWriter& w, rt::http::Request& r) {
  if (r.method != "POST") return rt::http::Error(w, "POST required", 400);
  r.ParseForm().IgnoreError();
  const std::string version = r.FormValue("version");
  // Versions are compared as strings, byte by byte, both here and for wantsStream below.
  if (version < kLorrinMinVersion) {
    return rt::http::Error(w,
                           absl::StrFormat("lorrin client version %s is too old; predates server minimum version %s",
                                           rt::Quote(version), rt::Quote(kLorrinMinVersion)),
                           400);
  }
  const std::string builderType = r.FormValue("builderType");
  if (builderType.empty()) return rt::http::Error(w, "missing 'builderType' parameter", 400);
  auto bit = dashboard::Builders().find(builderType);
  if (bit == dashboard::Builders().end()) {
    return rt::http::Error(w, "unknown builder type in 'builderType' parameter", 400);
  }
  std::shared_ptr<const dashboard::BuildConfig> bconf = bit->second;
  const dashboard::HostConfig& hconf = bconf->HostConfig();
  // Needs a request with basic auth, as requireTasklingProxyAuth ensures for the handlers it
  // wraps; the optional is read without a check.
  const std::string user = r.BasicAuth()->first;

  // Set before begin can run, because headers must be in place when the status line is written.
  w.header().Set("X-Supported-Version", kLorrinStreamVersion);
  const bool wantsStream = version >= kLorrinStreamVersion;
  // Once anything is written, the plain form has begun its 200 answer too.
  bool begun = false;
  // Starts the 200 answer at most once. Streaming clients get it right away, reverse hosts before
  // their first status line, and otherwise it waits for the lease, which leaves room for a real
  // error code.
  auto begin = [&] {
    if (begun) return;
    begun = true;
    w.header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(200);
    w.Flush().IgnoreError();
  };
  if (wantsStream) begin();

  // The machine request, filed by a task of its own; its result comes back
  // over a queue with room for it, so the task never blocks.
  auto item = std::make_shared<SchedItem>();
  item->HostType = hconf.HostType;
  item->IsLorrin = true;
  using Result = absl::StatusOr<std::shared_ptr<taskling::Client>>;
  // The task shares ownership of the queue and the item, so both stay valid for it whatever this
  // handler does.
  auto result = std::make_shared<rt::Chan<Result>>(1);
  rt::Context ctx = r.ctx;
  Scheduler* sched = opts_.sched;
  auto ask = [sched, item, result, ctx] {
    Result res = sched ? sched->GetTaskling(ctx, item.get()) : Result(absl::UnavailableError("no scheduler"));
    result->Send(std::move(res)).IgnoreError();
  };
  // The failure to start a task is sent as the result, so the loop below ends as it would for a
  // scheduler error and does not wait for a task that never ran.
  if (auto s = rt::Spawn(ask); !s.ok()) {
    result->Send(Result(s)).IgnoreError();
  }

  if (hconf.IsReverse) {
    types::ReverseBuilderStatus st = opts_.reverseStatus ? opts_.reverseStatus() : types::ReverseBuilderStatus{};
    begin();
    auto hit = st.HostTypes.find(hconf.HostType);
    if (hit == st.HostTypes.end()) {
      writeMsg(w, statusMsg(absl::StrFormat("host type %s is not elastic; no machines are connected",
                                            rt::Quote(hconf.HostType)),
                            0));
    } else {
      const auto& hs = hit->second;
      writeMsg(w, statusMsg(absl::StrFormat("host type %s is not elastic; %d of %d machines connected, %d busy",
                                            rt::Quote(hconf.HostType), hs.Connected, hs.Expect, hs.Busy),
                            0));
      // A build is cancelled only if machines are connected and none is idle. With 3 connected and
      // 1 idle nothing is cancelled, since the request can be met; with 0 connected there is
      // nothing to free.
      if (hs.Connected > 0 && hs.Idle == 0 && opts_.cancelOnePostSubmitBuild &&
          opts_.cancelOnePostSubmitBuild(hconf.HostType)) {
        writeMsg(w, statusMsg(absl::StrFormat("canceled a post-submit build on a machine of type %s; it should "
                                              "reconnect and get assigned to you",
                                              rt::Quote(hconf.HostType)),
                              0));
      }
    }
  }

  std::optional<Result> got;
  // Each round waits for either the result or, for streaming clients only, one status tick. A tick
  // writes the number of requests ahead and goes round again; without streaming the result is the
  // only thing that ends the wait.
  while (!got) {
    rt::Select sel;
    sel.Recv(*result, [&](std::optional<Result> v) {
      got = v ? std::move(*v) : Result(absl::InternalError("no result"));
    });
    if (wantsStream) {
      sel.After(
          opts_.statusTick,
          [&] {
            types::TasklingWaitStatus ws = sched ? sched->waiterState(item.get()) : types::TasklingWaitStatus{};
            writeMsg(w, statusMsg("", ws.Ahead));
          },
          clock_);
    }
    sel.Wait();
  }

  if (!got->ok()) {
    const std::string msg(got->status().message());
    rt::log::Printf("error creating lorrin taskling: %s", msg);
    if (wantsStream) {
      createMsg m;
      m.Error = msg;
      writeMsg(w, m);
    } else if (begun) {
      // The status lines have already begun a 200 answer: the failure's
      // text follows them.
      w.Write(msg + "\n").IgnoreError();
    } else {
      rt::http::Error(w, msg, 500);
    }
    return;
  }

  auto lease = std::make_shared<remoteTaskling>();
  lease->User = user;
  lease->BuilderType = builderType;
  lease->HostType = hconf.HostType;
  lease->tc = **got;
  lease->Created = clock_.Now();
  lease->Expires = lease->Created + kLeaseLife;
  std::string name = addRemoteTaskling(lease);
  lease->Name = name;  // before anyone else can see the lease through its name's owner check
  lease->tc->SetName(name);
  rt::log::Printf("created taskling %s for %s (%s)", name, user, lease->tc->String());
  leaseJSON j;
  {
    absl::MutexLock l(&mu_);
    j = toJSON(*lease);
  }
  if (wantsStream) {
    createMsg m;
    // The Taskling member is a generic JSON value, so the lease is marshalled and parsed back to
    // be nested inside the message.
    m.Taskling = rt::json::Parse(rt::json::Marshal(j)).value_or(rt::json::Value());
    writeMsg(w, m);
    return;
  }
  // Does nothing if status lines for a reverse host have already begun the answer.
  begin();
  w.Write(rt::json::Marshal(j) + "\n").IgnoreError();
}

// Forwards a request to the leased machine named by X-Taskling-Proxy and streams the answer back.
// Two paths are handled here instead: /halt ends the lease, and /tcpproxy turns the connection
// into a raw tunnel. The shared_ptr taken under the lock keeps the lease and its client valid for
// the whole call, even if a sweep removes the entry meanwhile.
void RemoteTasklings::proxyTasklingHTTP(rt::http::ResponseWriter& w, rt::http::Request& r) {
  if (!r.tls) return rt::http::Error(w, "https required", 400);
  const std::string name = r.header.Get("X-Taskling-Proxy");
  if (name.empty()) return rt::http::Error(w, "missing X-Taskling-Proxy; server misconfig", 500);
  const std::string user = r.BasicAuth() ? r.BasicAuth()->first : "";
  std::shared_ptr<remoteTaskling> lease;
  bool owner = false;
  {
    absl::MutexLock l(&mu_);
    auto it = tasklings_.find(name);
    if (it != tasklings_.end()) {
      lease = it->second;
      // Only the owner's requests keep a lease alive.
      owner = lease->User == user;
      if (owner) lease->Expires = clock_.Now() + kLeaseLife;
    }
  }
  // An unknown name gives 502, while a lease of another user gives 401 and has not been extended.
  if (!lease) return rt::http::Error(w, "unknown or expired taskling", 502);
  if (!owner) return rt::http::Error(w, "you don't own that taskling", 401);

  // Answered here and not passed on to the agent: the lease leaves the table first, then its
  // client is closed, and only then does the caller get its 200.
  if (r.method == "POST" && r.url.path == "/halt") {
    destroy(lease);
    w.WriteHeader(200);
    return;
  }
  if (r.method == "POST" && r.url.path == "/tcpproxy") return proxyTasklingTCP(w, r, *lease);

  // Forwarded to the agent. The request is not bound to the caller's
  // context: it ends when the caller's connection does (below).
  const std::string target = absl::StrCat(lease->tc->URL(), r.url.path, "?", r.url.raw_query);
  rt::http::Request out = rt::http::NewRequest(rt::Background(), r.method, target);
  if (!out.build_error.ok()) {
    rt::log::Printf("bad proxy request: %s", std::string(out.build_error.message()));
    return rt::http::Error(w, std::string(out.build_error.message()), 500);
  }
  out.url.force_query = true;  // the agent sees "?" after the path, query or not
  const auto tokens = connectionTokens(r.header);
  for (const auto& [key, values] : r.header.map()) {
    if (dropOnForward(key, tokens)) continue;
    for (const auto& v : values) out.header.Add(key, v);
  }
  // Te was dropped with the other hop headers. Its value "trailers" is set again, because it tells
  // the agent that trailers are welcome, and those are passed on below.
  if (absl::EqualsIgnoreCase(r.header.Get("Te"), "trailers")) out.header.Set("Te", "trailers");
  {
    std::string fwd = r.header.Get("X-Forwarded-For");
    std::string host = r.remote_addr, port;
    if (!rt::net::SplitHostPort(r.remote_addr, &host, &port).ok()) host = r.remote_addr;
    // Set replaces the value copied by the loop above. An incoming "a" from a caller at host b
    // becomes "a, b"; without an incoming value it is just b. The port is cut off, and an address
    // that cannot be split is used whole.
    out.header.Set("X-Forwarded-For", fwd.empty() ? host : fwd + ", " + host);
  }
  out.body = r.body;
  // Passed as a field because the Content-Length header was left out of the copy.
  out.content_length = r.content_length;
  out.get_body = nullptr;

  // The caller's going away ends the forwarded request.
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  out.ctx = ctx;
  rt::Context callerCtx = r.ctx;
  // Must stay in scope until the answer has been copied: the registration is what links the
  // caller's context to the forwarded request.
  auto watcher = callerCtx.OnDone([cancel = cancel] { cancel(); });

  auto resp = lease->tc->GetProxyRoundTripper().RoundTrip(std::move(out));
  if (!resp.ok()) {
    cancel();
    rt::log::Printf("lorrin proxy error for %s: %s", name, std::string(resp.status().message()));
    w.WriteHeader(502);
    w.Write(absl::StrCat("(", "https://zu.example/issue/28365", "): lorrin proxy error: ",
                         std::string(resp.status().message())))
        .IgnoreError();
    return;
  }
  auto& res = **resp;
  const auto rtokens = connectionTokens(res.header);
  std::vector<std::string> trailers;
  // The announced trailer names are gathered first, because the Trailer header itself is dropped
  // by the copy below and then set again from this list.
  for (const auto& v : res.header.Values("Trailer")) {
    for (absl::string_view t : absl::StrSplit(v, ',')) {
      std::string s(absl::StripAsciiWhitespace(t));
      if (!s.empty()) trailers.push_back(s);
    }
  }
  for (const auto& [key, values] : res.header.map()) {
    // Content-Length is let through here, unlike on the request, so the caller learns the size of
    // the body that is copied unchanged.
    if (dropOnForward(key, rtokens) && !absl::EqualsIgnoreCase(key, "Content-Length")) continue;
    for (const auto& v : values) w.header().Add(key, v);
  }
  if (!trailers.empty()) w.header().Set("Trailer", absl::StrJoin(trailers, ", "));
  // The answer streams: what arrives is passed on at once.
  w.SetFlushEachWrite(true);
  w.WriteHeader(res.status_code);
  absl::Status copyErr = rt::Copy(w, *res.body).status();
  res.body->Close().IgnoreError();
  cancel();
  // The status and perhaps part of the body are already out, so the error cannot become a status
  // code; ending normally would make a cut answer look complete.
  if (!copyErr.ok()) {
    // A broken answer from the agent stays broken for the caller.
    w.Abort();
    return;
  }
  // Trailer values exist only after the body has been read, so they are added last, and only for
  // the names announced before the body.
  for (const auto& t : trailers) {
    for (const auto& v : res.trailer.Values(t)) w.header().Add(t, v);
  }
}

// Connects the caller to a port of the leased machine. The checks and the dial come before the
// connection is taken over, while a failure can still be answered as ordinary HTTP. After that the
// code writes raw bytes and must close both connections itself on each early return.
void RemoteTasklings::proxyTasklingTCP(rt::http::ResponseWriter& w, rt::http::Request& r,
                                       const remoteTaskling& lease) {
  // These protocols carry many streams over one connection, so a single request cannot take the
  // connection over.
  if (absl::StartsWith(r.proto, "HTTP/2") || absl::StartsWith(r.proto, "HTTP/3")) {
    return rt::http::Error(w, "unexpected HTTP/2 request", 500);
  }
  int port = 0;
  const std::string portText = r.header.Get("X-Target-Port");
  // Text that is not a whole number fails, as do 0 and 65536; "22" passes.
  if (!absl::SimpleAtoi(portText, &port) || port < 1 || port > 65535) {
    return rt::http::Error(w, "invalid or missing X-Target-Port", 400);
  }
  auto hit = dashboard::Hosts().find(lease.HostType);
  if (hit == dashboard::Hosts().end() || hit->second->VMImage.empty()) {
    return rt::http::Error(w, absl::StrFormat("unsupported non-VM host type %s", rt::Quote(lease.HostType)), 400);
  }
  std::string host, agentPort;
  // Only the host of the agent's address is used; its port is replaced by the requested one, so
  // "h:80" with port 22 dials "h:22".
  if (!rt::net::SplitHostPort(lease.tc->IPPort(), &host, &agentPort).ok()) {
    return rt::http::Error(w, absl::StrFormat("unexpected backend ip:port %s", rt::Quote(lease.tc->IPPort())), 500);
  }
  auto backend = rt::net::Dial(r.ctx, "tcp", rt::net::JoinHostPort(host, std::to_string(port)), {});
  if (!backend.ok()) {
    return rt::http::Error(w, absl::StrCat("failed to connect to port ", port, ": ", backend.status().message()), 500);
  }
  auto taken = w.TakeOver();
  if (!taken.ok()) {
    (*backend)->Close().IgnoreError();
    return rt::http::Error(w, absl::StrCat("Hijack: ", taken.status().message()), 500);
  }
  rt::net::ConnPtr client = std::move(taken->conn);
  // Bytes that the caller sent before the switch was confirmed sit in the server's buffer and not
  // in the connection, so the tunnel would miss them. The call is refused instead.
  if (taken->buffered > 0) {
    client->Write("HTTP/1.0 400 Bad Request\r\n\r\nUnexpected buffered data.\n").IgnoreError();
    client->Close().IgnoreError();
    (*backend)->Close().IgnoreError();
    return;
  }
  if (auto s = client->Write(rt::http::SwitchingProtocols("tcpproxy", "upgrade")); !s.ok()) {
    client->Close().IgnoreError();
    (*backend)->Close().IgnoreError();
    return;
  }
  // Both connections are handed over by move, so this function has nothing left to close.
  rt::net::Bridge(std::move(client), std::move(*backend)).IgnoreError();
}

}  // namespace coordinator
