#include "revdial/v2/revdial.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "absl/cleanup/cleanup.h"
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

std::atomic<int64_t> keepalive_ns{absl::ToInt64Nanoseconds(absl::Seconds(30))};
std::atomic<rt::Clock*> test_clock{nullptr};  // null: the real clock
std::mutex on_queued_mu;
std::function<void()>* on_queued = nullptr;  // guarded by on_queued_mu; null: none

constexpr absl::Duration kControlWriteTimeout = absl::Seconds(10);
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

// Reads control lines; a line over kMaxLineBytes (newline included) is an
// error. At the end of the stream a last unterminated line is still given.
class LineReader {
 public:
  explicit LineReader(rt::Reader& r) : br_(r, kMaxLineBytes) {}
  // True with *line set; false at the end or on a read error.
  bool Next(std::string* line) {
    if (done_) return false;
    bool eof = false;
    auto l = br_.ReadLine(&eof, kMaxLineBytes - 1);
    if (!l.ok()) {
      done_ = true;
      return false;
    }
    if (eof) {
      done_ = true;
      if (l->empty()) return false;
      *line = *std::move(l);
      return true;
    }
    l->pop_back();  // the newline
    *line = *std::move(l);
    return true;
  }

 private:
  rt::BufReader br_;
  bool done_ = false;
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

namespace testing {
void SetKeepAliveInterval(absl::Duration d) { keepalive_ns = absl::ToInt64Nanoseconds(d); }
void SetClock(rt::Clock* c) { test_clock = c; }
void SetOnQueued(std::function<void()> f) {
  std::lock_guard<std::mutex> l(on_queued_mu);
  delete on_queued;
  on_queued = f ? new std::function<void()>(std::move(f)) : nullptr;
}
}  // namespace testing

// ---------------------------------------------------------------------------
// Dialer

// The rendezvous points of a Dialer. Each queue holds offers whose makers
// wait until a counterpart takes them (the queues are unbuffered): dial
// requests wait for the control writer, picked-up connections and pick-up
// errors wait for a Dial.
struct Dialer::State {
  struct DialReq {
    bool taken = false;
  };
  struct ConnOffer {
    rt::net::ConnPtr conn;
    bool taken = false;
  };
  struct ErrOffer {
    absl::Status err;
    bool taken = false;
  };
  std::mutex mu;
  std::condition_variable cv;  // any change below, and context ends
  bool closed = false;
  std::deque<std::shared_ptr<DialReq>> conn_ready;
  std::deque<std::shared_ptr<ConnOffer>> incoming_conn;
  std::deque<std::shared_ptr<ErrOffer>> pickup_failed;

  void Wake() {
    std::lock_guard<std::mutex> l(mu);
    cv.notify_all();
  }
};

Dialer::Dialer(rt::net::ConnPtr c, std::string path)
    : conn_(std::move(c)),
      path_(std::move(path)),
      uniq_id_(NewUniqID()),
      pickup_path_(absl::StrCat(path_, absl::StrContains(path_, "?") ? "&" : "?", "revdial.dialer=", uniq_id_)),
      keepalive_(absl::Nanoseconds(keepalive_ns.load())),
      clock_(test_clock.load() != nullptr ? test_clock.load() : &rt::RealClock()),
      st_(std::make_shared<State>()) {}

Dialer::~Dialer() = default;

std::shared_ptr<Dialer> NewDialer(rt::net::ConnPtr c, std::string conn_path) {
  std::shared_ptr<Dialer> d(new Dialer(std::move(c), std::move(conn_path)));
  {
    std::lock_guard<std::mutex> l(dmap_mu);
    Dialers()[d->uniq_id_] = d;
  }
  // Without a task to serve it the Dialer is closed at once (Dial fails).
  if (!rt::Spawn([d] { d->Serve(); }).ok()) d->Close().IgnoreError();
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
    {
      std::lock_guard<std::mutex> l(st_->mu);
      st_->closed = true;
      st_->cv.notify_all();
    }
    donec_.Fire();
  });
  return absl::OkStatus();
}

absl::Status Dialer::SendMessage(const std::string& command) {
  ControlMsg m{command, command == "conn-ready" ? pickup_path_ : "", ""};
  std::string line = EncodeMsg(m);
  conn_->SetWriteDeadline(absl::Now() + kControlWriteTimeout).IgnoreError();
  absl::Status s = conn_->Write(line);
  conn_->SetWriteDeadline(absl::InfiniteFuture()).IgnoreError();
  return s;
}

void Dialer::Serve() {
  auto self = shared_from_this();
  if (!rt::Spawn([self] { self->ReadLoop(); }).ok()) {
    Close().IgnoreError();
    return;
  }
  for (;;) {
    if (!SendMessage("keep-alive").ok()) {
      Close().IgnoreError();
      return;
    }
    const absl::Time deadline = clock_->Now() + keepalive_;
    std::weak_ptr<State> weak = st_;
    const uint64_t wake = clock_->ScheduleAt(deadline, [weak] {
      if (auto st = weak.lock()) st->Wake();
    });
    absl::Cleanup unschedule = [&] { clock_->Unschedule(wake); };
    std::shared_ptr<State::DialReq> req;
    {
      std::unique_lock<std::mutex> l(st_->mu);
      for (;;) {
        if (st_->closed) return;
        if (!st_->conn_ready.empty()) {
          req = st_->conn_ready.front();
          st_->conn_ready.pop_front();
          req->taken = true;
          st_->cv.notify_all();
          break;
        }
        if (clock_->Now() >= deadline) break;
        st_->cv.wait(l);
      }
    }
    std::move(unschedule).Invoke();
    if (req && !SendMessage("conn-ready").ok()) {
      Close().IgnoreError();
      return;
    }
  }
}

void Dialer::ReadLoop() {
  LineReader lr(*conn_);
  std::string line;
  while (lr.Next(&line)) {
    auto m = DecodeMsg(line);
    if (!m.ok()) {
      rt::log::Printf("revdial.Dialer read invalid JSON: %s: %s", rt::Quote(line), m.status().message());
      break;
    }
    if (m->command != "pickup-failed") continue;
    auto offer = std::make_shared<State::ErrOffer>();
    offer->err = absl::UnavailableError(absl::StrCat("revdial listener failed to pick up connection: ", m->err));
    std::unique_lock<std::mutex> l(st_->mu);
    if (st_->closed) break;
    st_->pickup_failed.push_back(offer);
    st_->cv.notify_all();
    st_->cv.wait(l, [&] { return offer->taken || st_->closed; });
    if (!offer->taken) break;
  }
  Close().IgnoreError();
}

absl::StatusOr<rt::net::ConnPtr> Dialer::Dial(const rt::Context& ctx) {
  auto st = st_;
  rt::Registration reg;
  if (!rt::internal::IsBackground(ctx)) reg = ctx.OnDone([st] { st->Wake(); });

  // Hand a token to the control writer, which answers it with "conn-ready".
  {
    auto req = std::make_shared<State::DialReq>();
    std::unique_lock<std::mutex> l(st->mu);
    if (st->closed) return DialerClosedError();
    st->conn_ready.push_back(req);
    st->cv.notify_all();
    st->cv.wait(l, [&] { return req->taken || st->closed || ctx.Done(); });
    if (!req->taken) {
      for (auto it = st->conn_ready.begin(); it != st->conn_ready.end(); ++it) {
        if (*it == req) {
          st->conn_ready.erase(it);
          break;
        }
      }
      if (st->closed) return DialerClosedError();
      return ctx.Err();
    }
  }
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
      auto offer = st->pickup_failed.front();
      st->pickup_failed.pop_front();
      offer->taken = true;
      st->cv.notify_all();
      return offer->err;
    }
    if (st->closed) return DialerClosedError();
    if (ctx.Done()) return ctx.Err();
    st->cv.wait(l);
  }
}

void Dialer::MatchConn(rt::net::ConnPtr c) {
  auto offer = std::make_shared<State::ConnOffer>();
  offer->conn = c;
  {
    std::unique_lock<std::mutex> l(st_->mu);
    if (!st_->closed) {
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
  rt::Chan<std::string> writec{8};
  rt::Clock* clock = nullptr;  // of the pick-up dials' time limit
  std::function<void()> on_queued;  // testing::SetOnQueued's; may be empty
  mutable std::mutex mu;
  bool closed = false;  // guarded by mu
};

Listener::Listener(rt::net::ConnPtr sc, DialServerFunc dial) : st_(std::make_shared<State>()) {
  st_->sc = std::move(sc);
  st_->dial = std::move(dial);
  st_->clock = test_clock.load() != nullptr ? test_clock.load() : &rt::RealClock();
  {
    std::lock_guard<std::mutex> l(on_queued_mu);
    if (on_queued != nullptr) st_->on_queued = *on_queued;
  }
}

Listener::~Listener() = default;

std::shared_ptr<Listener> NewListener(rt::net::ConnPtr server_conn, DialServerFunc dial_server) {
  std::shared_ptr<Listener> ln(new Listener(std::move(server_conn), std::move(dial_server)));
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

void Listener::Run() {
  auto self = shared_from_this();
  if (!rt::Spawn([self] { self->WriteLoop(); }).ok()) {
    Close().IgnoreError();
    return;
  }
  LineReader lr(*st_->sc);
  std::string line;
  while (lr.Next(&line)) {
    auto m = DecodeMsg(line);
    if (!m.ok()) {
      rt::log::Printf("revdial.Listener read invalid JSON: %s: %s", rt::Quote(line), m.status().message());
      break;
    }
    if (m->command == "conn-ready") {
      std::string path = m->conn_path;
      // Without a task for it the pick-up runs here, holding up later lines.
      if (!rt::Spawn([self, path] { self->GrabConn(path); }).ok()) GrabConn(path);
    }
  }
  Close().IgnoreError();
}

void Listener::WriteLoop() {
  auto st = st_;
  for (;;) {
    std::optional<std::string> line;
    bool done = false;
    rt::Select()
        .On(st->donec, [&] { done = true; })
        .Recv(st->writec, [&](std::optional<std::string> v) {
          if (v) line = std::move(v);
          else done = true;
        })
        .Wait();
    if (done) return;
    absl::Status s = st->sc->Write(*line);
    if (!s.ok()) {
      rt::log::Printf("revdial.Listener: error writing message to server: %s", s.message());
      Close().IgnoreError();
      return;
    }
  }
}

void Listener::SendMessage(const std::string& command, const std::string& path, const std::string& err) {
  std::string line = EncodeMsg(ControlMsg{command, path, err});
  rt::Select().Send(st_->writec, std::move(line)).On(st_->donec, [] {}).Wait();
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
