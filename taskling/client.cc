/*
 * Carries every request of a client to its agent and decides when that agent counts as dead.
 * Requests pass through Do, which adds the credentials and on first use starts the heartbeat;
 * DoHeaderTimeout wraps Do in a race between the response head, a time limit and the agent's
 * death. Three failed beats or a Close end in SetPeerDead, whose event cancels requests still
 * waiting for headers, stops the beats and triggers the failure function. The first recorded
 * reason of death stays, and later status requests return it.
 */
#include "taskling/client.h"

#include <atomic>


#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/strip.h"
#include "absl/time/clock.h"
#include "runtime/chan.h"
#include "runtime/format.h"
#include "runtime/http/head.h"
#include "runtime/digest.h"
#include "runtime/log.h"
#include "runtime/status.h"
#include "runtime/task.h"
#include "taskling/internal.h"
#include "taskling/respbody.h"

#include "runtime/json/json.h"

namespace taskling {

namespace internal {

// IsHeaderTimeout recognises this error by its code and exact text, so the two literals must
// change together.
absl::Status HeaderTimeoutError() { return absl::UnavailableError("timeout waiting for headers"); }

}  // namespace internal

namespace {

constexpr char kClosedText[] = "taskling: Client closed";
constexpr char kTimeoutText[] = "taskling: timeout waiting for command to complete";

// Wraps the body of an answer whose head came under a time limit: the end
// of the stream, or closing it, ends the request's private context.
class OnEOFReadCloser : public rt::ReadCloser {
 public:
  OnEOFReadCloser(std::unique_ptr<rt::ReadCloser> inner, rt::CancelFunc release)
      : inner_(std::move(inner)), release_(std::move(release)) {}
  ~OnEOFReadCloser() override { Release(); }
  absl::StatusOr<size_t> Read(char* buf, size_t n) override {
    auto r = inner_->Read(buf, n);
    // A zero-byte result means the end of the stream only if bytes were asked for, hence the test
    // of n. A read error releases nothing here; Close or the destructor does it later.
    if (r.ok() && *r == 0 && n > 0) Release();
    return r;
  }
  absl::Status Close() override {
    Release();
    return inner_->Close();
  }

 private:
  void Release() {
    if (release_) {
      // The function is moved out and the member cleared before the call, so end of stream, Close
      // and the destructor together run it once.
      auto f = std::move(release_);
      release_ = nullptr;
      f();
    }
  }
  std::unique_ptr<rt::ReadCloser> inner_;
  rt::CancelFunc release_;
};

}  // namespace

std::string KeyPair::Password() const {
  // A pair with a certificate but no key is not IsZero, yet it has no password, so Do sends it
  // without authorisation.
  if (KeyPEM.empty()) return "";
  return rt::DigestHex(rt::DigestKind::kSHA1, KeyPEM);
}

absl::Status ErrClosed() { return absl::UnknownError(kClosedText); }
absl::Status ErrTimeout() { return absl::DeadlineExceededError(kTimeoutText); }
// Compares code and whole text, so an error that wraps this one in a longer message no longer
// matches.
bool IsErrClosed(const absl::Status& s) {
  return s.code() == absl::StatusCode::kUnknown && s.message() == kClosedText;
}
bool IsErrTimeout(const absl::Status& s) {
  return s.code() == absl::StatusCode::kDeadlineExceeded && s.message() == kTimeoutText;
}
bool IsHeaderTimeout(const absl::Status& s) {
  return s.code() == absl::StatusCode::kUnavailable && s.message() == "timeout waiting for headers";
}

std::shared_ptr<Client> NewClient(const std::string& ip_port, const KeyPair& kp, const Timing& timing) {
  std::shared_ptr<Client> c(new Client());
  c->ip_port_ = ip_port;
  c->timing_ = timing;
  c->tls_ = kp;
  c->password_ = kp.Password();
  rt::http::ClientOptions o;
  o.idle_conn_timeout = absl::Seconds(60);
  if (!kp.IsZero()) {
    auto d = internal::PinnedKeyDialer(kp);
    if (d.ok()) {
      o.dial = *d;
    } else {
      absl::Status err = d.status();
      o.dial = [err](const rt::Context&, const std::string&, const std::string&)
          -> absl::StatusOr<rt::net::ConnPtr> { return err; };
    }
    // Set whichever dialer was installed: Do then passes plain "http" URLs to the transport and
    // leaves TLS, or the stored parse error, to the dialer.
    c->pinned_transport_ = true;
  }
  auto hc = std::make_shared<rt::http::Client>(o);
  c->http_client_ = hc;
  c->close_funcs_.push_back([hc] { hc->CloseIdleConnections(); });
  return c;
}

// ip_port_ and tls_ stay empty, so URL answers from base_url_, and pinned_transport_ stays false,
// so Do passes "https" URLs on unchanged.
std::shared_ptr<Client> Client::NewLeaseClient(LeaseParams p) {
  std::shared_ptr<Client> c(new Client());
  c->base_url_ = std::move(p.base_url);
  c->auth_user_ = std::move(p.auth_user);
  c->password_ = std::move(p.password);
  c->remote_taskling_ = std::move(p.remote_taskling);
  c->timing_ = p.timing;
  c->http_client_ = p.http_client ? p.http_client : std::make_shared<rt::http::Client>();
  auto hc = c->http_client_;
  c->close_funcs_.push_back([hc] { hc->CloseIdleConnections(); });
  return c;
}

Client::~Client() = default;

void Client::SetHTTPClient(std::shared_ptr<rt::http::Client> c) {
  http_client_ = std::move(c);
  // The replacement lacks the pinning dialer, so Do must stop rewriting "https" URLs to "http" for
  // it.
  pinned_transport_ = false;
}

std::string Client::Name() const {
  if (!name_.empty()) return name_;
  if (!remote_taskling_.empty()) return remote_taskling_;
  if (!ip_port_.empty()) return ip_port_;
  return "(unnamed-taskling)";
}

std::string Client::URL() const {
  if (!base_url_.empty()) {
    std::string_view u = base_url_;
    while (!u.empty() && u.back() == '/') u.remove_suffix(1);
    return std::string(u);
  }
  std::string hp = ip_port_;
  auto drop = [&hp](const std::string& suffix) {
    if (hp.size() >= suffix.size() && hp.compare(hp.size() - suffix.size(), suffix.size(), suffix) == 0) {
      hp.resize(hp.size() - suffix.size());
    }
  };
  if (tls_.IsZero()) {
    drop(":80");
    return "http://" + hp;
  }
  drop(":443");
  return "https://" + hp;
}

std::string Client::String() const {
  return std::string(absl::StripAsciiWhitespace(absl::StrCat(URL(), " ", desc_)));
}

std::string Describe(const Client* c) { return c == nullptr ? "(nil *taskling.Client)" : c->String(); }

void Client::MarkBroken() {
  absl::MutexLock l(&mu_);
  broken_ = true;
}

bool Client::IsBroken() const {
  absl::MutexLock l(&mu_);
  return broken_;
}

absl::Status Client::DeadErr() const {
  if (!peer_dead_.Fired()) return absl::OkStatus();
  return dead_err_;
}

void Client::SetPeerDead(absl::Status err) {
  // The first reason wins: a Close after three failed beats leaves the heartbeat's error in place.
  // The event fires last, so whoever it wakes finds the client marked broken and dead_err_ set,
  // which is why dead_err_ is read without the lock.
  set_peer_dead_once_.Do([&] {
    MarkBroken();
    if (err.ok()) err = absl::UnknownError("peer dead (no specific error)");
    dead_err_ = err;
    peer_dead_.Fire();
  });
}

// The heartbeat of one client. Between beats it holds no thread: the next
// beat is a callback on the clock, which starts a short task for the status
// request (or hands it to Timing::runner). It ends when the agent is declared dead (the failure function
// then runs once, on a task of its own) or when the owner has dropped a
// client that never died.
struct Client::Heartbeat : std::enable_shared_from_this<Client::Heartbeat> {
  std::weak_ptr<Client> wc;
  rt::Event dead;
  std::function<void()> on_failure;
  Timing timing;
  int failures = 0;  // only the beat's task touches it
  rt::Once finished;
  rt::Registration on_dead;

  // The callback holds the heartbeat alive, and Beat arms the next one only when it is done, so
  // beats never overlap and a slow request delays the next. With the default limits and an agent
  // that never sends headers, beats start at about 10, 30 and 50 s and death comes at about 60 s.
  void Arm() {
    auto self = shared_from_this();
    timing.clock->ScheduleAt(timing.clock->Now() + timing.heartbeat, [self] {
      if (self->dead.Fired()) return;  // the death's own callback finishes
      auto beat = [self] { self->Beat(); };
      absl::Status s = self->timing.runner ? self->timing.runner->Run(beat) : rt::Spawn(beat);
      if (!s.ok()) self->Arm();  // no task now: the next period
    });
  }

  void Beat() {
    if (dead.Fired()) return;
    // Holds the client through the request, so if the owner lets go meanwhile, the client is
    // destroyed on this task when Beat returns.
    std::shared_ptr<Client> c = wc.lock();
    if (!c) return;  // dropped by its owner: nothing left to watch
    rt::Clock& clock = *timing.clock;
    absl::Time t0 = clock.Now();
    bool answered_lately = false;
    {
      absl::MutexLock l(&c->mu_);
      // Before the first answer the stored time is InfinitePast, so the difference is infinite and
      // the beat asks. The previous beat's own answer is at least one period old by now, so it
      // does not suppress this request; only a more recent one does.
      answered_lately = t0 - c->status_answered_ < timing.heartbeat;
    }
    if (answered_lately) {
      failures = 0;
      if (!dead.Fired()) Arm();
      return;
    }
    auto st = c->GetStatus(rt::Background());
    if (st.ok()) {
      failures = 0;
    } else if (++failures == 3) {
      rt::log::Printf("Taskling %s failed three heartbeats; final error: %s", c->String(), st.status().message());
      c->SetPeerDead(rt::Errorf("Taskling %s failed heartbeat after %s; marking dead; err=%s", c->String(),
                                rt::FormatDuration(clock.Now() - t0), st.status().message()));
    }
    if (!dead.Fired()) Arm();
  }

  void Finish() {
    finished.Do([this] {
      if (on_failure) on_failure();
    });
  }
};

// Copies the failure function and timing at the first request; setting another failure function
// afterwards has no effect on this heartbeat.
void Client::StartHeartbeat() {
  auto hb = std::make_shared<Heartbeat>();
  hb->wc = weak_from_this();
  hb->dead = peer_dead_;
  hb->on_failure = heartbeat_failure_;
  hb->timing = timing_;
  // The death, from anywhere, runs the failure function off the thread that
  // declared it. The registration lives as long as the heartbeat's chain.
  std::weak_ptr<Heartbeat> weak = hb;
  // The heartbeat owns this registration, so the callback holds it weakly; a strong reference
  // would let the heartbeat keep itself alive.
  hb->on_dead = peer_dead_.OnFire([weak] {
    auto h = weak.lock();
    if (!h) return;
    if (!rt::Spawn([h] { h->Finish(); }).ok()) {
      rt::log::Printf("no task for the failure function of a dead client; running it here");
      h->Finish();
    }
  });
  hb->Arm();
}

absl::StatusOr<std::unique_ptr<rt::http::Response>> Client::Do(rt::http::Request req) {
  // This only schedules a beat, so the caller's request does not wait for one. The beats' own
  // status requests come through here too and find the heartbeat already started.
  init_heartbeat_once_.Do([this] { StartHeartbeat(); });
  if (!password_.empty()) req.SetBasicAuth(auth_user_.empty() ? "lorrin" : auth_user_, password_);
  if (!remote_taskling_.empty()) req.header.Set("X-Taskling-Proxy", remote_taskling_);
  if (pinned_transport_ && req.url.scheme == "https") {
    // The transport's own dialer speaks TLS and checks the agent's key; the
    // exchange above it is plain.
    if (req.host.empty()) req.host = req.url.host;
    if (req.url.Port().empty()) req.url.host = rt::net::JoinHostPort(req.url.Hostname(), "443");
    req.url.scheme = "http";
  }
  return http_client_->Do(std::move(req));
}

absl::StatusOr<std::unique_ptr<rt::http::Response>> Client::DoHeaderTimeout(rt::http::Request req,
                                                                            absl::Duration limit) {
  // The request runs on this task; the time limit (a callback on the clock)
  // and the agent's death cancel it. Whichever comes first of the headers,
  // the death and the limit decides the answer.
  enum : int { kWaiting, kHeaders, kDead, kLimit };
  auto [pctx, cancel] = rt::WithCancel(req.ctx);
  req.ctx = pctx;
  const std::string path = req.url.path;
  auto outcome = std::make_shared<std::atomic<int>>(kWaiting);
  // Succeeds for the first caller only; a later event finds the outcome taken and must not cancel.
  auto decide = [outcome](int v) {
    int w = kWaiting;
    return outcome->compare_exchange_strong(w, v);
  };
  rt::Registration on_dead = peer_dead_.OnFire([decide, cancel] {
    if (decide(kDead)) cancel();
  });
  rt::Clock& clock = *timing_.clock;
  const uint64_t limit_id = clock.ScheduleAt(clock.Now() + limit, [decide, cancel] {
    if (decide(kLimit)) cancel();
  });
  auto r = Do(std::move(req));
  // A failed Do also claims this outcome if it returns first. If death or the limit cancelled it,
  // the claim fails and the caller gets that cause instead of a cancellation error.
  const bool headers_first = decide(kHeaders);
  clock.Unschedule(limit_id);
  on_dead.Reset();
  if (headers_first) {
    if (!r.ok()) {
      cancel();
      return r.status();
    }
    std::unique_ptr<rt::http::Response> resp = *std::move(r);
    // Cancelling now would cut off the body, so the cancel function travels with it. From here
    // neither the limit nor the agent's death interrupts reading.
    resp->body = std::make_unique<OnEOFReadCloser>(std::move(resp->body), cancel);
    return resp;
  }
  cancel();
  // The head may have arrived just after the race was lost; the unused response still has to be
  // closed.
  if (r.ok()) (*r)->body->Close().IgnoreError();
  if (outcome->load() == kDead) {
    rt::log::Printf("%s: peer dead with %s, waiting for headers for %s", Name(), dead_err_.message(), path);
    return dead_err_;
  }
  rt::log::Printf("%s: timeout after %s waiting for headers for %s", Name(), rt::FormatDuration(limit), path);
  return internal::HeaderTimeoutError();
}

absl::Status Client::DoOK(rt::http::Request req) {
  RT_ASSIGN_OR_RETURN(auto resp, Do(std::move(req)));
  if (resp->status_code == 200) {
    resp->body->Close().IgnoreError();
    return absl::OkStatus();
  }
  std::string body = ReadAtMost(*resp->body, 4096);
  resp->body->Close().IgnoreError();
  return rt::Errorf("%s; body: %s", resp->status, body);
}

RT_JSON_RECORD(Status, Field("Version", &R::Version));

absl::StatusOr<Status> Client::GetStatus(const rt::Context& ctx) {
  if (peer_dead_.Fired()) return dead_err_;
  rt::http::Request req = rt::http::NewRequest(ctx, "GET", URL() + "/status");
  RT_ASSIGN_OR_RETURN(auto resp, DoHeaderTimeout(std::move(req), timing_.status_head));
  return StatusFromAnswer(*resp);
}

// This request bypasses Do, so the headers set there are repeated here and must be kept in step.
// It does not start the heartbeat.
std::string Client::StatusRequestHead() const {
  rt::http::Request req = rt::http::NewRequest(rt::Background(), "GET", URL() + "/status");
  if (!password_.empty()) req.SetBasicAuth(auth_user_.empty() ? "lorrin" : auth_user_, password_);
  if (!remote_taskling_.empty()) req.header.Set("X-Taskling-Proxy", remote_taskling_);
  return rt::http::RequestHead("GET", "/status", req.url.host, req.header);
}

absl::StatusOr<Status> Client::StatusFromAnswer(rt::http::Response& resp) {
  if (resp.status_code != 200) {
    resp.body->Close().IgnoreError();
    return rt::Errorf("%s", resp.status);
  }
  RT_ASSIGN_OR_RETURN(std::string body, resp.ReadBody());
  Status st;
  RT_RETURN_IF_ERROR(rt::json::Unmarshal(body, &st));
  // Reached only after the body has parsed, so a malformed answer does not count for the
  // heartbeat, and the lock is not held while reading.
  absl::MutexLock l(&mu_);
  status_answered_ = timing_.clock->Now();
  return st;
}

absl::Status Client::Close() {
  // The halt request goes out before death is declared, since death would cancel it. Any response
  // head, whatever its status code, leaves ErrClosed as the reason. The request itself starts the
  // heartbeat if nothing did before, so the failure function runs after a Close too.
  close_once_.Do([this] {
    rt::http::Request req = rt::http::NewRequest(rt::Background(), "POST", URL() + "/halt");
    auto resp = DoHeaderTimeout(std::move(req), timing_.halt_head);
    absl::Status reason = ErrClosed();
    if (resp.ok()) {
      (*resp)->body->Close().IgnoreError();
    } else {
      reason = resp.status();
    }
    for (const auto& f : close_funcs_) f();
    SetPeerDead(reason);
  });
  return absl::OkStatus();
}

absl::StatusOr<std::unique_ptr<rt::http::Response>> ProxyRoundTripper::RoundTrip(rt::http::Request req) const {
  // Uses Do without a header limit, so a forwarded request may wait for its response as long as
  // its own context allows.
  return c_->Do(std::move(req));
}

}  // namespace taskling
