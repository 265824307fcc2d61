#include "revdial/v2/revdial.h"

#include <algorithm>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "runtime/chan.h"
#include "runtime/format.h"
#include "runtime/http/client.h"
#include "runtime/http/head.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/log.h"
#include "runtime/random.h"
#include "runtime/status.h"
#include "runtime/task.h"

namespace revdial {

namespace {

constexpr absl::Duration kPickupDialTimeout = absl::Seconds(20);

struct ControlMsg {
  std::string command, conn_path, err;
};
RT_JSON_RECORD(ControlMsg, Field("command", &R::command, kOmitEmpty), Field("connPath", &R::conn_path, kOmitEmpty),
               Field("err", &R::err, kOmitEmpty));

// One JSON object a line, keys in a fixed order, empty ones left out,
// HTML-safe as the peers expect.
std::string EncodeMsg(const ControlMsg& m) { return rt::json::Marshal(m) + "\n"; }

absl::StatusOr<ControlMsg> DecodeMsg(const std::string& line) {
  ControlMsg m;
  RT_RETURN_IF_ERROR(rt::json::Unmarshal(line, &m));
  return m;
}

std::string NewUniqID() { return rt::RandHex(32); }

// Splits control bytes into lines as a parked connection's reads bring
// them; a line over kMaxLineBytes (newline included) ends the connection.
class LineBuffer {
 public:
  // Appends data and calls fn on each line it completes (without its
  // newline); false when a line is too long or fn returns false.
  bool Add(std::string_view data, const std::function<bool(const std::string&)>& fn) {
    buf_.append(data);
    size_t start = 0;
    for (;;) {
      size_t nl = buf_.find('\n', start);
      if (nl == std::string::npos) break;
      if (nl - start + 1 > kMaxLineBytes) return false;
      if (!fn(buf_.substr(start, nl - start))) return false;
      start = nl + 1;
    }
    buf_.erase(0, start);
    // Even its newline would make the line too long.
    return buf_.size() < kMaxLineBytes;
  }
  // At the end: the last unterminated line (a line still counts), emptied.
  std::string TakeRest() {
    std::string rest;
    rest.swap(buf_);
    return rest;
  }

 private:
  std::string buf_;
};

// Process-wide table of open Dialers by identifier.
std::mutex dmap_mu;
std::unordered_map<std::string, std::shared_ptr<Dialer>>& Dialers() {
  static auto* m = new std::unordered_map<std::string, std::shared_ptr<Dialer>>;
  return *m;
}

std::shared_ptr<Dialer> LookupDialer(const std::string& id) {
  std::lock_guard<std::mutex> l(dmap_mu);
  auto it = Dialers().find(id);
  return it == Dialers().end() ? nullptr : it->second;
}

absl::Status DialerClosedError() { return absl::UnavailableError("revdial.Dialer closed"); }

}  // namespace

// ---------------------------------------------------------------------------
// Dialer

// What a Dialer's tasks share. Picked-up connections wait (their makers
// blocked) until a Dial takes them; pick-up failures are queued for the
// next Dial, at most one for each "conn-ready" not yet answered.
struct Dialer::State {
  struct ConnOffer {
    rt::net::ConnPtr conn;
    bool taken = false;
  };
  std::mutex mu;
  std::condition_variable cv;  // any change below, and context ends
  bool closed = false;
  int unanswered = 0;  // "conn-ready" lines sent, not yet answered
  std::deque<std::shared_ptr<ConnOffer>> incoming_conn;
  std::deque<absl::Status> pickup_failed;
  // DialThen calls waiting for a connection (each with its limit's clock
  // callback), the oldest first.
  struct AsyncDial {
    DialResult then;
    uint64_t limit_id = 0;
  };
  std::deque<std::shared_ptr<AsyncDial>> async_dials;
  uint64_t keepalive_id = 0;  // the pending keep-alive callback; 0: none
  // The write in progress (write_seq counts writes) and its time limit.
  bool writing = false;
  uint64_t write_seq = 0;
  absl::Time write_started;
  uint64_t write_timer_id = 0;  // 0: no time-limit callback pending

  std::mutex write_mu;  // one control write at a time
  std::mutex read_mu;   // one reader at a time; guards lines
  LineBuffer lines;     // bytes of the control line not yet complete

  void Wake() {
    std::lock_guard<std::mutex> l(mu);
    cv.notify_all();
  }
};

Dialer::Dialer(rt::net::ConnPtr c, std::string path, DialerOptions opts)
    : conn_(std::move(c)),
      path_(std::move(path)),
      uniq_id_(NewUniqID()),
      pickup_path_(absl::StrCat(path_, absl::StrContains(path_, "?") ? "&" : "?", "revdial.dialer=", uniq_id_)),
      opts_(opts),
      clock_(opts.clock != nullptr ? opts.clock : &rt::RealClock()),
      st_(std::make_shared<State>()) {}

Dialer::~Dialer() = default;

std::shared_ptr<Dialer> NewDialer(rt::net::ConnPtr c, std::string conn_path, DialerOptions opts) {
  std::shared_ptr<Dialer> d(new Dialer(std::move(c), std::move(conn_path), opts));
  {
    std::lock_guard<std::mutex> l(dmap_mu);
    Dialers()[d->uniq_id_] = d;
  }
  // The first keep-alive goes out at once, from a task: the caller may be
  // the only reader of the other end.
  if (!rt::Spawn([d] { d->WriteControl(EncodeMsg(ControlMsg{"keep-alive", "", ""})).IgnoreError(); }).ok()) {
    d->Close().IgnoreError();
    return d;
  }
  d->Park();
  return d;
}

absl::Status Dialer::Close() {
  close_once_.Do([this] {
    {
      std::lock_guard<std::mutex> l(dmap_mu);
      auto it = Dialers().find(uniq_id_);
      if (it != Dialers().end() && it->second.get() == this) Dialers().erase(it);
    }
    conn_->Close().IgnoreError();
    uint64_t ka = 0, wt = 0;
    std::deque<std::shared_ptr<State::AsyncDial>> waiting;
    {
      std::lock_guard<std::mutex> l(st_->mu);
      st_->closed = true;
      std::swap(ka, st_->keepalive_id);
      std::swap(wt, st_->write_timer_id);
      waiting.swap(st_->async_dials);
      st_->cv.notify_all();
    }
    if (ka != 0) clock_->Unschedule(ka);
    if (wt != 0) clock_->Unschedule(wt);
    for (auto& a : waiting) {
      clock_->Unschedule(a->limit_id);
      a->then(DialerClosedError());
    }
    donec_.Fire();
  });
  return absl::OkStatus();
}

void Dialer::Park() {
  std::weak_ptr<Dialer> weak = weak_from_this();
  if (conn_->NotifyReadable([weak] {
        auto d = weak.lock();
        if (!d) return;
        if (d->ReadSome()) {
          d->Park();
        } else {
          d->Close().IgnoreError();
        }
      })) {
    return;
  }
  // This connection cannot be parked: a task of its own reads it.
  auto self = shared_from_this();
  if (!rt::Spawn([self] {
        while (self->ReadSome()) {
        }
        self->Close().IgnoreError();
      }).ok()) {
    Close().IgnoreError();
  }
}

bool Dialer::ReadSome() {
  std::lock_guard<std::mutex> rl(st_->read_mu);
  char buf[kMaxLineBytes];
  auto n = conn_->Read(buf, sizeof buf);
  if (!n.ok() || *n == 0) {
    std::string rest = st_->lines.TakeRest();
    if (n.ok() && !rest.empty()) HandleLine(rest);
    return false;
  }
  return st_->lines.Add(std::string_view(buf, *n), [this](const std::string& line) { return HandleLine(line); });
}

bool Dialer::HandleLine(const std::string& line) {
  auto m = DecodeMsg(line);
  if (!m.ok()) {
    rt::log::Printf("revdial.Dialer read invalid JSON: %s: %s", rt::Quote(line), m.status().message());
    return false;
  }
  if (m->command != "pickup-failed") return true;
  absl::Status err = absl::UnavailableError(absl::StrCat("revdial listener failed to pick up connection: ", m->err));
  std::shared_ptr<State::AsyncDial> a;
  {
    std::lock_guard<std::mutex> l(st_->mu);
    if (st_->closed) return false;
    // A failure for no "conn-ready" of ours answers nothing.
    if (st_->unanswered == 0) return true;
    --st_->unanswered;
    if (st_->async_dials.empty()) {
      st_->pickup_failed.push_back(err);
      st_->cv.notify_all();
      return true;
    }
    a = st_->async_dials.front();
    st_->async_dials.pop_front();
  }
  clock_->Unschedule(a->limit_id);
  a->then(err);
  return true;
}

absl::Status Dialer::WriteControl(const std::string& lines) {
  std::lock_guard<std::mutex> wl(st_->write_mu);
  std::weak_ptr<Dialer> weak = weak_from_this();
  {
    std::lock_guard<std::mutex> l(st_->mu);
    if (st_->closed) return DialerClosedError();
    st_->writing = true;
    const uint64_t seq = ++st_->write_seq;
    st_->write_started = clock_->Now();
    // One time-limit callback at a time; it re-arms itself for a later write.
    if (st_->write_timer_id == 0) {
      st_->write_timer_id = clock_->ScheduleAt(st_->write_started + opts_.write_timeout, [weak, seq] {
        if (auto d = weak.lock()) d->OnWriteTimer(seq);
      });
    }
  }
  absl::Status s = conn_->Write(lines);
  {
    std::lock_guard<std::mutex> l(st_->mu);
    st_->writing = false;
  }
  if (!s.ok()) {
    Close().IgnoreError();
    return DialerClosedError();
  }
  ArmKeepAlive();
  return absl::OkStatus();
}

void Dialer::OnWriteTimer(uint64_t seq) {
  std::weak_ptr<Dialer> weak = weak_from_this();
  bool expired = false;
  {
    std::lock_guard<std::mutex> l(st_->mu);
    st_->write_timer_id = 0;
    if (st_->closed || !st_->writing) return;
    if (st_->write_seq == seq) {
      expired = true;
    } else {
      // A later write is under way: its own limit.
      const uint64_t now_seq = st_->write_seq;
      st_->write_timer_id = clock_->ScheduleAt(st_->write_started + opts_.write_timeout, [weak, now_seq] {
        if (auto d = weak.lock()) d->OnWriteTimer(now_seq);
      });
    }
  }
  if (!expired) return;
  // Closing ends the write; it runs off the clock's thread.
  auto self = shared_from_this();
  if (!rt::Spawn([self] { self->Close().IgnoreError(); }).ok()) Close().IgnoreError();
}

void Dialer::ArmKeepAlive() {
  std::weak_ptr<Dialer> weak = weak_from_this();
  uint64_t old = 0;
  {
    std::lock_guard<std::mutex> l(st_->mu);
    if (st_->closed) return;
    old = st_->keepalive_id;
    st_->keepalive_id = clock_->ScheduleAt(clock_->Now() + opts_.keep_alive, [weak] {
      auto d = weak.lock();
      if (!d) return;
      // The write may wait on the network: not on the clock's thread.
      if (!rt::Spawn([d] { d->WriteControl(EncodeMsg(ControlMsg{"keep-alive", "", ""})).IgnoreError(); }).ok()) {
        d->Close().IgnoreError();
      }
    });
  }
  if (old != 0) clock_->Unschedule(old);
}

absl::StatusOr<rt::net::ConnPtr> Dialer::Dial(const rt::Context& ctx) {
  auto st = st_;
  rt::Registration reg;
  if (!rt::internal::IsBackground(ctx)) reg = ctx.OnDone([st] { st->Wake(); });
  {
    std::lock_guard<std::mutex> l(st->mu);
    if (st->closed) return DialerClosedError();
    if (ctx.Done()) return ctx.Err();
    ++st->unanswered;
  }
  // "conn-ready", then a keep-alive at once (the period starts anew).
  RT_RETURN_IF_ERROR(WriteControl(EncodeMsg(ControlMsg{"conn-ready", pickup_path_, ""}) +
                                  EncodeMsg(ControlMsg{"keep-alive", "", ""})));
  // Wait for a picked-up connection or a pick-up failure.
  std::unique_lock<std::mutex> l(st->mu);
  for (;;) {
    if (!st->incoming_conn.empty()) {
      auto offer = st->incoming_conn.front();
      st->incoming_conn.pop_front();
      offer->taken = true;
      st->cv.notify_all();
      return offer->conn;
    }
    if (!st->pickup_failed.empty()) {
      absl::Status err = st->pickup_failed.front();
      st->pickup_failed.pop_front();
      return err;
    }
    if (st->closed) return DialerClosedError();
    if (ctx.Done()) return ctx.Err();
    st->cv.wait(l);
  }
}

void Dialer::DialThen(absl::Duration limit, DialResult then) {
  auto a = std::make_shared<State::AsyncDial>();
  a->then = std::move(then);
  {
    std::unique_lock<std::mutex> l(st_->mu);
    if (st_->closed) {
      l.unlock();
      a->then(DialerClosedError());
      return;
    }
    // A connection picked up for a Dial that gave up is taken first.
    if (!st_->incoming_conn.empty()) {
      auto offer = st_->incoming_conn.front();
      st_->incoming_conn.pop_front();
      offer->taken = true;
      st_->cv.notify_all();
      l.unlock();
      a->then(offer->conn);
      return;
    }
    ++st_->unanswered;
    st_->async_dials.push_back(a);
    std::weak_ptr<State> ws = st_;
    std::weak_ptr<State::AsyncDial> wa = a;
    a->limit_id = clock_->ScheduleAt(clock_->Now() + limit, [ws, wa] {
      auto st = ws.lock();
      auto a = wa.lock();
      if (!st || !a) return;
      {
        std::lock_guard<std::mutex> l(st->mu);
        auto it = std::find(st->async_dials.begin(), st->async_dials.end(), a);
        if (it == st->async_dials.end()) return;  // answered meanwhile
        st->async_dials.erase(it);
      }
      a->then(absl::DeadlineExceededError("context deadline exceeded"));
    });
  }
  // "conn-ready", then a keep-alive at once (the period starts anew).
  absl::Status w = WriteControl(EncodeMsg(ControlMsg{"conn-ready", pickup_path_, ""}) +
                                EncodeMsg(ControlMsg{"keep-alive", "", ""}));
  if (w.ok()) return;
  {
    std::lock_guard<std::mutex> l(st_->mu);
    auto it = std::find(st_->async_dials.begin(), st_->async_dials.end(), a);
    if (it == st_->async_dials.end()) return;  // answered meanwhile (closed)
    st_->async_dials.erase(it);
  }
  clock_->Unschedule(a->limit_id);
  a->then(w);
}

void Dialer::MatchConn(rt::net::ConnPtr c) {
  auto offer = std::make_shared<State::ConnOffer>();
  offer->conn = c;
  {
    std::unique_lock<std::mutex> l(st_->mu);
    if (!st_->closed && !st_->async_dials.empty()) {
      if (st_->unanswered > 0) --st_->unanswered;
      auto a = st_->async_dials.front();
      st_->async_dials.pop_front();
      l.unlock();
      clock_->Unschedule(a->limit_id);
      a->then(c);
      return;
    }
    if (!st_->closed) {
      if (st_->unanswered > 0) --st_->unanswered;
      st_->incoming_conn.push_back(offer);
      st_->cv.notify_all();
      st_->cv.wait(l, [&] { return offer->taken || st_->closed; });
      if (offer->taken) return;
      for (auto it = st_->incoming_conn.begin(); it != st_->incoming_conn.end(); ++it) {
        if (*it == offer) {
          st_->incoming_conn.erase(it);
          break;
        }
      }
    }
  }
  c->Close().IgnoreError();
}

rt::http::Handler ConnHandler() {
  return [](rt::http::ResponseWriter& w, rt::http::Request& r) {
    if (!r.tls) {
      rt::http::Error(w, "handler requires TLS", 500);
      return;
    }
    if (r.method != "GET") {
      w.header().Set("Allow", "GET");
      rt::http::Error(w, "expected GET request to revdial conn handler", 405);
      return;
    }
    std::string id;
    if (auto q = rt::http::ParseQuery(r.url.raw_query); q.ok()) id = q->Get("revdial.dialer");
    std::shared_ptr<Dialer> d = id.empty() ? nullptr : LookupDialer(id);
    if (!d) {
      rt::http::Error(w, "unknown dialer", 400);
      return;
    }
    auto up = rt::http::Upgrade(w, "");
    if (!up.ok()) {
      rt::http::Error(w, std::string(up.status().message()), 500);
      return;
    }
    d->MatchConn(std::move(up->conn));  // a failed write of the answer is ignored
  };
}

// ---------------------------------------------------------------------------
// Listener

absl::Status ErrListenerClosed() { return absl::CancelledError("revdial: Listener closed"); }

bool IsListenerClosed(const absl::Status& s) {
  return s.code() == absl::StatusCode::kCancelled && s.message() == "revdial: Listener closed";
}

struct Listener::State {
  rt::net::ConnPtr sc;
  rt::Chan<rt::net::ConnPtr> connc{8};
  rt::Event donec;
  DialServerFunc dial;
  rt::Clock* clock = nullptr;  // of the pick-up dials' time limit
  std::function<void()> on_queued;  // may be empty
  mutable std::mutex mu;
  bool closed = false;  // guarded by mu
  std::mutex read_mu;   // one reader at a time; guards lines
  LineBuffer lines;
  std::mutex write_mu;  // one control write at a time
};

Listener::Listener(rt::net::ConnPtr sc, DialServerFunc dial, ListenerOptions opts) : st_(std::make_shared<State>()) {
  st_->sc = std::move(sc);
  st_->dial = std::move(dial);
  st_->clock = opts.clock != nullptr ? opts.clock : &rt::RealClock();
  st_->on_queued = std::move(opts.on_queued);
}

Listener::~Listener() = default;

std::shared_ptr<Listener> NewListener(rt::net::ConnPtr server_conn, DialServerFunc dial_server,
                                      ListenerOptions opts) {
  std::shared_ptr<Listener> ln(new Listener(std::move(server_conn), std::move(dial_server), std::move(opts)));
  if (!rt::Spawn([ln] { ln->Run(); }).ok()) ln->Close().IgnoreError();
  return ln;
}

absl::StatusOr<rt::net::ConnPtr> Listener::Accept() {
  auto c = st_->connc.Recv();
  if (!c) return ErrListenerClosed();
  return *std::move(c);
}

absl::Status Listener::Close() {
  std::lock_guard<std::mutex> l(st_->mu);
  if (st_->closed) return absl::OkStatus();
  rt::net::ConnPtr sc = st_->sc;
  bool closing = rt::Spawn([sc] { sc->Close().IgnoreError(); }).ok();
  if (!closing) sc->Close().IgnoreError();
  st_->closed = true;
  st_->connc.Close();
  st_->donec.Fire();
  return absl::OkStatus();
}

const rt::Event& Listener::Done() const { return st_->donec; }

bool Listener::Closed() const {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->closed;
}

std::string Listener::Addr() const { return "revdialconn"; }

std::unique_ptr<rt::net::Listener> Listener::NetListener() {
  class Handle : public rt::net::Listener {
   public:
    explicit Handle(std::shared_ptr<revdial::Listener> ln) : ln_(std::move(ln)) {}
    absl::StatusOr<rt::net::ConnPtr> Accept() override { return ln_->Accept(); }
    absl::Status Close() override { return ln_->Close(); }
    std::string Addr() const override { return ln_->Addr(); }

   private:
    std::shared_ptr<revdial::Listener> ln_;
  };
  return std::make_unique<Handle>(shared_from_this());
}

void Listener::Run() { Park(); }

void Listener::Park() {
  // The notice holds the Listener until the control connection has
  // something to read or ends (Close fires it).
  auto self = shared_from_this();
  if (st_->sc->NotifyReadable([self] {
        if (self->ReadSome()) {
          self->Park();
        } else {
          self->Close().IgnoreError();
        }
      })) {
    return;
  }
  // This connection cannot be parked: a task of its own reads it.
  if (!rt::Spawn([self] {
        while (self->ReadSome()) {
        }
        self->Close().IgnoreError();
      }).ok()) {
    Close().IgnoreError();
  }
}

bool Listener::ReadSome() {
  std::lock_guard<std::mutex> rl(st_->read_mu);
  char buf[kMaxLineBytes];
  auto n = st_->sc->Read(buf, sizeof buf);
  if (!n.ok() || *n == 0) {
    std::string rest = st_->lines.TakeRest();
    if (n.ok() && !rest.empty()) HandleLine(rest);
    return false;
  }
  return st_->lines.Add(std::string_view(buf, *n), [this](const std::string& line) { return HandleLine(line); });
}

bool Listener::HandleLine(const std::string& line) {
  auto m = DecodeMsg(line);
  if (!m.ok()) {
    rt::log::Printf("revdial.Listener read invalid JSON: %s: %s", rt::Quote(line), m.status().message());
    return false;
  }
  if (m->command == "conn-ready") {
    std::string path = m->conn_path;
    auto self = shared_from_this();
    // Without a task for it the pick-up runs here, holding up later lines.
    if (!rt::Spawn([self, path] { self->GrabConn(path); }).ok()) GrabConn(path);
  }
  return true;
}

void Listener::SendMessage(const std::string& command, const std::string& path, const std::string& err) {
  std::string line = EncodeMsg(ControlMsg{command, path, err});
  if (Closed()) return;
  std::lock_guard<std::mutex> wl(st_->write_mu);
  absl::Status s = st_->sc->Write(line);
  if (!s.ok()) {
    if (!Closed()) rt::log::Printf("revdial.Listener: error writing message to server: %s", s.message());
    Close().IgnoreError();
  }
}

void Listener::GrabConn(const std::string& path) {
  absl::StatusOr<rt::net::ConnPtr> dialed;
  {
    auto [ctx, cancel] = rt::WithTimeout(rt::Background(), kPickupDialTimeout, *st_->clock);
    dialed = st_->dial(ctx);
    cancel();
  }
  if (!dialed.ok()) {
    SendMessage("pickup-failed", path, std::string(dialed.status().message()));
    return;
  }
  rt::net::ConnPtr c = *dialed;
  auto pickup = [&]() -> absl::StatusOr<rt::net::ConnPtr> {
    RT_RETURN_IF_ERROR(c->Write(rt::http::RequestHead("GET", path, "", rt::http::Header())));
    RT_ASSIGN_OR_RETURN(auto resp, rt::http::ReadResponse(rt::Background(), c, "GET"));
    if (resp->status_code != 101) return absl::FailedPreconditionError(absl::StrCat("non-101 response ", resp->status));
    RT_ASSIGN_OR_RETURN(rt::http::TakenConn taken, resp->TakeConn());
    return taken.conn;
  }();
  if (!pickup.ok()) {
    c->Close().IgnoreError();
    rt::log::Printf("revdial.Listener: failed to pick up connection to %s: %s", path, pickup.status().message());
    SendMessage("pickup-failed", path, std::string(pickup.status().message()));
    return;
  }
  if (!st_->connc.Send(*pickup).ok()) {
    (*pickup)->Close().IgnoreError();
  } else if (st_->on_queued) {
    st_->on_queued();
  }
}

}  // namespace revdial
