// The HTTP/1.1 server.
//
// One task per connection. Requests are parsed with Beast's parser over a
// small synchronous stream adapter on our Conn; bodies stream to the handler
// as they arrive (body_reader.cc). Answers are framed by the response
// writer (response_writer.cc); answers that wait parked are resumed by
// server_park.cc.
//
// While a handler runs with its request body consumed, the connection is on
// the process's one peer-close watcher (runtime/net): the client shutting
// down or resetting the connection fires ClientGone and ends the request's
// context. No thread waits per request.
#include "runtime/http/server.h"

#include <sys/resource.h>

#include <atomic>
#include <boost/asio/error.hpp>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <set>
#include <thread>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "runtime/backoff.h"
#include "runtime/http/conn_stream_impl.h"
#include "runtime/http/head.h"
#include "runtime/http/beast_impl.h"
#include "runtime/http/parser_impl.h"
#include "runtime/http/server_core_impl.h"
#include "runtime/http/server_impl.h"
#include "runtime/init.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "runtime/status.h"
#include "runtime/task.h"
#include "runtime/timer.h"

namespace rt::http {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using error_code = boost::system::error_code;
using internal::ConnStream;

}  // namespace

namespace {
using internal::BodyReader;
using internal::Exchange;
using internal::HasToken;
using internal::kBufferSize;
using internal::kMaxDrain;
using internal::RequestParser;
using internal::ResponseWriterImpl;
using internal::StatusLine;
using internal::DrainBody;
using internal::WriteSimpleError;
}  // namespace

bool Server::Impl::Start(net::ConnPtr c, bool parked_ok, bool counted) {
  auto cs = std::make_shared<ConnState>(c);
  {
    absl::MutexLock l(&mu);
    if (closing || shutting_down) {
      c->Close().IgnoreError();
      return false;
    }
    conns.insert(cs.get());
  }
  if (counted) trim->Add(1);
  auto [cctx, ccancel] = WithCancel(base);
  cs->ctx = cctx;
  cs->cancel_ctx = ccancel;
  cs->info.remote_addr = c->RemoteAddr();
  cs->is_tls = std::dynamic_pointer_cast<tls::TLSConn>(c) != nullptr;
  cs->can_park = parked_ok;
  cs->counted = counted;
  if (opts.clock != nullptr) cs->opened_on_clock = opts.clock->Now() - (absl::Now() - cs->opened);
  Drive(cs, /*woke=*/false, /*may_block=*/!parked_ok);
  return true;
}

void Server::Impl::Drive(std::shared_ptr<ConnState> cs, bool woke, bool may_block) {
  for (;;) {
    Next next = Advance(*cs, woke);
    if (next == Next::kEnd) {
      Finish(*cs);
      return;
    }
    if (next == Next::kSuspend) {
      ArmPark(std::move(cs->parked));  // (it may resume on another task at once)
      return;
    }
    if (next == Next::kHandedOff) return;
    if (Park(cs)) return;  // (another task may run it already)
    // This connection cannot be parked: it keeps a task of its own.
    cs->can_park = false;
    woke = false;
    if (may_block) continue;
    auto impl = shared_from_this();
    absl::Status started = rt::Spawn([impl, cs] { impl->Drive(cs, false, true); });
    if (started.ok()) return;
    LogError(absl::StrCat("http: serving a connection: ", started.message()));
    Finish(*cs);
    return;
  }
}

bool Server::Impl::Park(const std::shared_ptr<ConnState>& cs) {
  if (!cs->can_park) return false;
  // Nothing read ahead: the read buffer goes while the connection waits
  // (a head that has partly come keeps it).
  if (cs->buf.size() == 0) cs->buf.shrink_to_fit();
  auto impl = shared_from_this();
  return cs->conn->NotifyReadable([impl, cs] { impl->Drive(cs, /*woke=*/true, /*may_block=*/true); });
}

namespace {

enum class HeadState { kDone, kMore, kFailed };

// Feeds the buffered bytes to the head parser.
HeadState FeedHead(ConnState& cs, error_code& ec) {
  RequestParser& p = *cs.parser;
  while (cs.buf.size() > 0 && !p.is_header_done()) {
    size_t n = p.put(cs.buf.data(), ec);
    cs.buf.consume(n);
    if (ec == bhttp::error::need_more) {
      ec = {};
      return HeadState::kMore;
    }
    if (ec) return HeadState::kFailed;
    if (n == 0) break;
  }
  return p.is_header_done() ? HeadState::kDone : HeadState::kMore;
}

// Appends what one Read gives; false at EOF or on an error.
bool ReadMore(ConnState& cs) {
  auto mb = cs.buf.prepare(kBufferSize);
  auto r = cs.conn->Read(static_cast<char*>(mb.data()), mb.size());
  if (!r.ok() || *r == 0) return false;
  cs.buf.commit(*r);
  return true;
}

}  // namespace

// The connection's requests, one after another. Where it would wait for
// bytes it returns kPark instead, unless it cannot park or has just woken
// (one Read is then sure not to wait).
Server::Impl::Next Server::Impl::Advance(ConnState& cs, bool woke) {
  auto may_read = [&] {
    if (woke) {
      woke = false;
      return true;
    }
    return !cs.can_park;
  };
  if (!cs.handshaken) {
    if (cs.is_tls && cs.can_park && !woke) {
      // The handshake runs a step at a time as the client's flights come
      // (see tls::TLSConn), under the limit of a request head.
      SetLimit(cs, cs.opened, header_limit);
      cs.conn->SetWriteDeadline(header_limit == absl::InfiniteDuration() ? absl::InfiniteFuture()
                                                                          : cs.opened + header_limit)
          .IgnoreError();
      return Next::kPark;
    }
    if (!Handshake(cs, &cs.info)) return Next::kEnd;
    cs.handshaken = true;
    if (opts.http2 && cs.info.tls_negotiated_protocol == "h2") {
      StartHTTP2(cs);
      return Next::kHandedOff;
    }
  }
  for (;;) {
    if (cs.awaiting) {
      if (!cs.waiting) {
        if (!BeginWait(cs)) return Next::kEnd;
        cs.waiting = true;
      }
      if (cs.buf.size() == 0) {
        if (!may_read()) return Next::kPark;
        if (!ReadMore(cs)) return Next::kEnd;
      }
      if (!EndWait(cs)) return Next::kEnd;
    }
    error_code ec;
    HeadState hs = FeedHead(cs, ec);
    if (hs == HeadState::kMore) {
      if (!may_read()) return Next::kPark;
      // At the end or the limit mid-head: nothing to answer.
      if (!ReadMore(cs)) return Next::kEnd;
      continue;
    }
    if (hs == HeadState::kFailed) {
      if (ec == bhttp::error::header_limit) {
        WriteSimpleError(*cs.conn, 431, "431 Request Header Fields Too Large");
      } else {
        WriteSimpleError(*cs.conn, 400, "400 Bad Request");
      }
      return Next::kEnd;
    }
    ClearClockLimit(cs);
    Request req;
    RequestFacts facts;
    facts.body_dl = cs.body_dl;
    if (!CheckHead(cs, *cs.parser, cs.info, &req, &facts)) return Next::kEnd;
    Sent sent = Dispatch(cs, *cs.parser, req, facts);
    if (sent == Sent::kParked) return Next::kSuspend;
    if (sent == Sent::kEnd || !NextRequest(cs)) return Next::kEnd;
  }
}

// After an answer: false when the connection ends here.
bool Server::Impl::NextRequest(ConnState& cs) {
  if (InShutdown()) return false;
  cs.parser.reset();
  cs.first = false;
  cs.awaiting = true;
  return true;
}

void Server::Impl::SetLimit(ConnState& cs, absl::Time since, absl::Duration limit, absl::Time cap) {
  ClearClockLimit(cs);
  if (limit == absl::InfiniteDuration()) {
    cs.SetReadDeadline(cap);
  } else if (opts.clock != nullptr) {
    cs.SetReadDeadline(cap);
    net::ConnPtr conn = cs.conn;
    // A limit from the opening stays where it was on the clock however
    // late it is set again (the clock may have moved in between).
    absl::Time since_on_clock =
        since == cs.opened ? cs.opened_on_clock : opts.clock->Now() - (absl::Now() - since);
    cs.clock_timer = opts.clock->ScheduleAt(since_on_clock + limit,
                                            [conn] { conn->SetReadDeadline(absl::InfinitePast()).IgnoreError(); });
  } else {
    cs.SetReadDeadline(std::min(since + limit, cap));
  }
}

void Server::Impl::ClearClockLimit(ConnState& cs) {
  if (cs.clock_timer != 0) opts.clock->Unschedule(cs.clock_timer);
  cs.clock_timer = 0;
}

void Server::Impl::Finish(ConnState& cs) {
  ClearClockLimit(cs);
  bool counted = cs.counted;
  CancelFunc cancel = cs.cancel_ctx;
  EndConnection(cs);
  if (cancel) cancel();
  if (counted) trim->Add(-1);
  absl::MutexLock lk(&mu);
  if (counted) --active_conns;
  --tasks;
}

// Server side of TLS: the handshake under the header time limit, and the
// facts its requests carry. False (logged) when it fails. After a parked
// handshake it only collects the outcome.
bool Server::Impl::Handshake(ConnState& cs, ConnInfo* info) {
  net::Conn& c = *cs.conn;
  auto tlsc = std::dynamic_pointer_cast<tls::TLSConn>(cs.conn);
  if (!tlsc) return true;
  SetLimit(cs, cs.opened, header_limit);
  if (header_limit != absl::InfiniteDuration()) c.SetWriteDeadline(cs.opened + header_limit).IgnoreError();
  auto [hctx, hcancel] = WithCancel(cs.ctx);
  absl::Status hs = tlsc->Handshake(hctx);
  hcancel();
  if (!hs.ok()) {
    if (!closing) LogError(absl::StrCat("http: TLS handshake error from ", info->remote_addr, ": ", hs.message()));
    return false;
  }
  ClearClockLimit(cs);
  c.SetDeadline(absl::InfiniteFuture()).IgnoreError();
  info->tls = true;
  info->tls_server_name = tlsc->ServerName();
  info->tls_negotiated_protocol = tlsc->NegotiatedProtocol();
  info->tls_peer_certificates = tlsc->PeerCertificates();
  info->tls_version = tlsc->Version();
  info->tls_cipher_suite = tlsc->CipherSuite();
  return true;
}

// Sets the limits of the wait for the next request: for the first, what
// is left of the header time limit since the connection opened; for later
// ones the idle limit. False when the connection ended, the server closed
// it meanwhile, or the server is shutting down between requests.
bool Server::Impl::BeginWait(ConnState& cs) {
  if (!cs.SetPhase(cs.first ? ConnPhase::kNew : ConnPhase::kIdle)) return false;
  if (InShutdown() && !cs.first) return false;
  if (cs.first) {
    SetLimit(cs, cs.opened, header_limit);
  } else {
    SetLimit(cs, absl::Now(), idle_limit);
  }
  return true;
}

// The first bytes of a request are in: its head is read under the header
// limit from now (from the opening for the first request).
bool Server::Impl::EndWait(ConnState& cs) {
  cs.waiting = false;
  cs.awaiting = false;
  if (!cs.SetPhase(ConnPhase::kActive)) return false;
  absl::Time start = absl::Now();
  cs.body_dl = opts.read_timeout > absl::ZeroDuration() ? start + opts.read_timeout : absl::InfiniteFuture();
  SetLimit(cs, cs.first ? cs.opened : start, header_limit, cs.body_dl);
  cs.parser = std::make_unique<RequestParser>();
  cs.parser->header_limit(static_cast<std::uint32_t>(std::min<size_t>(opts.max_header_bytes + 4096, UINT32_MAX)));
  // No limit (a disengaged optional trips a comparison bug in this Beast version).
  cs.parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  return true;
}

// Checks the parsed request head and fills *req. A head that cannot be
// served is answered here (4xx/5xx, the connection then closes) and false
// returned.
bool Server::Impl::CheckHead(ConnState& cs, RequestParser& parser, const ConnInfo& info, Request* req,
                             RequestFacts* facts) {
  net::Conn& c = *cs.conn;
  auto& msg = parser.get();
  req->remote_addr = info.remote_addr;
  req->tls = info.tls;
  req->tls_server_name = info.tls_server_name;
  req->tls_negotiated_protocol = info.tls_negotiated_protocol;
  req->tls_peer_certificates = info.tls_peer_certificates;
  req->tls_version = info.tls_version;
  req->tls_cipher_suite = info.tls_cipher_suite;
  req->method = std::string(msg.method_string());
  req->request_uri = std::string(msg.target());
  int version = msg.version();
  if (version != 10 && version != 11) {
    WriteSimpleError(c, 505, "unsupported protocol version");
    return false;
  }
  req->proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& f : msg) {
    req->header.Add(std::string(f.name_string()), std::string(f.value()));
    ++facts->header_fields;
  }
  auto url = ParseRequestURI(req->request_uri);
  if (!url.ok() || req->method.empty()) {
    WriteSimpleError(c, 400, "400 Bad Request: malformed request target");
    return false;
  }
  req->url = *std::move(url);
  // A NUL would cut the path short wherever it becomes a C string (a file
  // name): no handler sees one.
  if (req->url.path.find('\0') != std::string::npos || req->request_uri.find('\0') != std::string::npos) {
    WriteSimpleError(c, 400, "400 Bad Request: NUL in request path");
    return false;
  }
  std::vector<std::string> hosts = req->header.Values("Host");
  if (hosts.size() > 1 || (hosts.empty() && version == 11 && req->method != "CONNECT")) {
    WriteSimpleError(c, 400, hosts.empty() ? "400 Bad Request: missing required Host header"
                                           : "400 Bad Request: too many Host headers");
    return false;
  }
  req->host = hosts.empty() ? "" : hosts[0];
  if (!req->url.host.empty()) req->host = req->url.host;
  req->header.Del("Host");
  std::string te = req->header.Get("Transfer-Encoding");
  if (!te.empty() && !absl::EqualsIgnoreCase(absl::StripAsciiWhitespace(te), "chunked")) {
    WriteSimpleError(c, 501, "Unsupported transfer encoding");
    return false;
  }
  if (parser.chunked()) {
    req->content_length = -1;
    req->header.Del("Content-Length");
  } else {
    auto cl = parser.content_length();
    if (cl && *cl > static_cast<std::uint64_t>(std::numeric_limits<int64_t>::max())) {
      WriteSimpleError(c, 400, "400 Bad Request: bad Content-Length");
      return false;
    }
    req->content_length = cl ? static_cast<int64_t>(*cl) : 0;
  }
  std::string conn_hdr = req->header.Get("Connection");
  facts->keep_alive = version == 11 ? !HasToken(conn_hdr, "close") : HasToken(conn_hdr, "keep-alive");
  facts->expect_continue = HasToken(req->header.Get("Expect"), "100-continue") && version == 11;
  return true;
}

// Runs the handler on the request and finishes the answer. While the
// handler runs with the body read through, the process's peer-close
// watcher looks out for the client going away (ClientGone, and the
// request's context ends). True when the connection can carry another
// request.
Server::Impl::Sent Server::Impl::Dispatch(ConnState& cs, RequestParser& parser, Request& req,
                                          const RequestFacts& facts) {
  net::Conn& c = *cs.conn;
  cs.SetReadDeadline(facts.body_dl);
  c.SetWriteDeadline(opts.write_timeout > absl::ZeroDuration() ? absl::Now() + opts.write_timeout
                                                                : absl::InfiniteFuture())
      .IgnoreError();

  auto ex = std::make_shared<Exchange>();
  ex->cs = cs.shared_from_this();
  ex->req = std::move(req);
  Request& rq = ex->req;
  auto [rctx, rcancel] = WithCancel(cs.ctx);
  rq.ctx = rctx;
  ex->cancel_req = rcancel;
  ex->w = std::make_unique<ResponseWriterImpl>(&cs, &rq, facts.keep_alive && !InShutdown(),
                                               [this] { return InShutdown(); });
  ResponseWriterImpl* w = ex->w.get();
  w->set_park_ok(cs.can_park);
  ex->body = std::make_shared<BodyReader>(&cs, &parser, &rq, facts.header_fields, facts.expect_continue);
  w->set_body(ex->body.get());
  ex->body->SetContinueFn([w] { return w->SendContinue(); });
  ex->gone = w->gone_;
  Exchange* e = ex.get();
  ex->body->SetOnEOF([e] { e->StartWatch(); });
  if (ex->body->AtEOF()) ex->StartWatch();
  rq.body = ex->body;
  return AfterHandler(ex, CallHandler(handler, *w, rq));
}

// A handler (or a parked answer's then) has returned: parks the answer
// when it asked so, else finishes it.
Server::Impl::Sent Server::Impl::AfterHandler(const std::shared_ptr<Exchange>& ex, bool handler_ok) {
  if (handler_ok && ex->w->TakePark(&ex->wake, &ex->then)) {
    // Nothing read ahead: the read buffer goes while the answer waits.
    if (ex->cs->buf.size() == 0) ex->cs->buf.shrink_to_fit();
    ex->cs->parked = ex;
    return Sent::kParked;
  }
  return Complete(*ex, handler_ok) ? Sent::kNext : Sent::kEnd;
}

// Finishes the answer. While the handler ran with the body read through,
// the process's peer-close watcher looked out for the client going away
// (ClientGone, and the request's context ended). True when the connection
// can carry another request.
bool Server::Impl::Complete(Exchange& ex, bool handler_ok) {
  ConnState& cs = *ex.cs;
  ResponseWriterImpl& w = *ex.w;
  BodyReader& body = *ex.body;
  if (ex.watching) cs.conn->StopWatchPeerClose();
  body.Invalidate();
  ex.cancel_req();
  if (w.hijacked()) {
    cs.hijacked = true;
    return false;
  }
  if (!handler_ok) return false;
  if (body.ContinueWithheld() || ex.gone.Fired()) w.MarkClose();
  // The connection can carry another request only once this body is read
  // through: discard a small remainder, otherwise close after the answer.
  if (!body.AtEOF() && !DrainBody(cs, *cs.parser, body, ex.req)) {
    cs.unread_body = true;
    w.MarkClose();
  }
  return w.Finish();
}

// The handler, with what it throws logged; false when it threw.
bool Server::Impl::CallHandler(const Handler& h, ResponseWriter& w, Request& req) {
  try {
    h(w, req);
    return true;
  } catch (const std::exception& e) {
    LogError(absl::StrCat("http: handler for ", req.remote_addr, " threw: ", e.what()));
  } catch (...) {
    LogError(absl::StrCat("http: handler for ", req.remote_addr, " threw"));
  }
  return false;
}

// Hands a connection whose handshake chose "h2" to an HTTP/2 session; the
// session ends it through Finish.
void Server::Impl::StartHTTP2(ConnState& cs) {
  ClearClockLimit(cs);
  cs.conn->SetDeadline(absl::InfiniteFuture()).IgnoreError();
  cs.SetPhase(ConnPhase::kActive);
  internal::H2Options o;
  o.handler = handler;
  o.info = cs.info;
  o.ctx = cs.ctx;
  o.clock = opts.clock;
  o.head_limit = header_limit;
  o.idle_limit = idle_limit;
  o.write_timeout = opts.write_timeout > absl::ZeroDuration() ? opts.write_timeout : absl::Minutes(2);
  o.max_header_bytes = opts.max_header_bytes;
  o.limits = opts.http2_limits;
  auto impl = shared_from_this();
  o.log = [impl](const std::string& m) { impl->LogError(m); };
  std::shared_ptr<ConnState> keep = cs.shared_from_this();
  std::weak_ptr<ConnState> weak = keep;
  o.set_idle = [weak](bool idle) {
    if (auto c = weak.lock()) c->SetPhase(idle ? ConnPhase::kIdle : ConnPhase::kActive);
  };
  internal::ServeHTTP2(cs.conn, std::move(o), [impl, keep] { impl->Finish(*keep); });
}

// Closes the connection (unless a handler took it over) and forgets it.
void Server::Impl::EndConnection(ConnState& cs) {
  net::Conn& c = *cs.conn;
  if (!cs.hijacked) {
    // Half-close first so the client reads the whole answer before the end.
    c.CloseWrite().IgnoreError();
    if (cs.unread_body) {
      // Closing with unread bytes would reset the connection and could
      // destroy the answer in flight: give the client a moment to read
      // it and close its side, discarding what it still sends.
      c.SetReadDeadline(absl::Now() + absl::Milliseconds(500)).IgnoreError();
      char sink[16384];
      for (;;) {
        auto r = c.Read(sink, sizeof sink);
        if (!r.ok() || *r == 0) break;
      }
    }
    c.Close().IgnoreError();
  }
  absl::MutexLock l(&mu);
  conns.erase(&cs);
}

Server::Server(Handler handler, ServerOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->opts = std::move(opts);
  if (impl_->opts.max_connections <= 0) impl_->opts.max_connections = ServerOptions().max_connections;
  impl_->trim = std::make_unique<TrimAfterDrop>(TrimAfterDrop::Options{.clock = impl_->opts.clock});
  const ServerOptions& o = impl_->opts;
  auto set = [](absl::Duration d) { return d != absl::ZeroDuration(); };
  auto limit = [](absl::Duration d) { return d <= absl::ZeroDuration() ? absl::InfiniteDuration() : d; };
  impl_->header_limit = set(o.read_header_timeout) ? limit(o.read_header_timeout)
                        : set(o.read_timeout)      ? limit(o.read_timeout)
                                                   : ServerOptions::kDefaultReadHeaderTimeout;
  impl_->idle_limit = set(o.idle_timeout)          ? limit(o.idle_timeout)
                      : set(o.read_timeout)        ? limit(o.read_timeout)
                      : set(o.read_header_timeout) ? limit(o.read_header_timeout)
                                                   : ServerOptions::kDefaultIdleTimeout;
  auto [ctx, cancel] = WithCancel(Background());
  impl_->base = ctx;
  impl_->cancel_base = cancel;
  if (impl_->opts.tls) {
    // Offer HTTP/1.1 over ALPN, and h2 first when asked for.
    auto cfg = std::make_shared<tls::Config>(*impl_->opts.tls);
    if (std::find(cfg->next_protos.begin(), cfg->next_protos.end(), "http/1.1") == cfg->next_protos.end()) {
      cfg->next_protos.push_back("http/1.1");
    }
    cfg->next_protos.erase(std::remove(cfg->next_protos.begin(), cfg->next_protos.end(), "h2"),
                           cfg->next_protos.end());
    if (impl_->opts.http2) cfg->next_protos.insert(cfg->next_protos.begin(), "h2");
    impl_->opts.tls = cfg;
  }
}

Server::~Server() {
  Close();
  // Connection tasks end promptly once their connections are closed.
  absl::MutexLock l(&impl_->mu);
  auto idle = [this]() ABSL_SHARED_LOCKS_REQUIRED(impl_->mu) { return impl_->tasks == 0; };
  impl_->mu.Await(absl::Condition(&idle));
}

namespace {

// Hands Accept and Close on to a shared listener.
class SharedListener : public net::Listener {
 public:
  explicit SharedListener(std::shared_ptr<net::Listener> in) : in_(std::move(in)) {}
  absl::StatusOr<net::ConnPtr> Accept() override { return in_->Accept(); }
  absl::Status Close() override { return in_->Close(); }
  std::string Addr() const override { return in_->Addr(); }

 private:
  std::shared_ptr<net::Listener> in_;
};

}  // namespace

absl::Status Server::ServeShared(std::shared_ptr<net::Listener> l) {
  return Serve(std::unique_ptr<net::Listener>(new SharedListener(std::move(l))));
}

absl::Status Server::Serve(std::unique_ptr<net::Listener> l) {
  auto impl = impl_;
  RaiseOpenFileLimit().IgnoreError();
  net::Listener* lp = l.get();
  {
    absl::MutexLock lk(&impl->mu);
    if (impl->shutting_down || impl->closing) {
      l->Close().IgnoreError();
      return ServerClosedError();
    }
    impl->listeners.insert(lp);
  }
  {
    absl::MutexLock lk(&impl->mu);
    impl->max_conns = EffectiveMaxConnections(impl->opts.max_connections);
  }
  absl::Status result;
  for (;;) {
    {
      // Further connections wait in the listener's backlog while the server is full.
      absl::MutexLock lk(&impl->mu);
      if (impl->active_conns >= impl->max_conns && !impl->shutting_down) {
        absl::Time now = absl::Now();
        if (now - impl->full_logged >= absl::Minutes(1)) {
          impl->full_logged = now;
          impl->LogError(absl::StrCat("http: ", impl->active_conns,
                                      " connections open, the most this server takes; further ones wait"));
        }
      }
      auto room = [&]() ABSL_SHARED_LOCKS_REQUIRED(impl->mu) {
        return impl->active_conns < impl->max_conns || impl->shutting_down;
      };
      impl->mu.Await(absl::Condition(&room));
      if (impl->shutting_down) {
        result = ServerClosedError();
        break;
      }
    }
    auto c = l->Accept();
    if (!c.ok()) {
      if (impl->InShutdown() || impl->closing) {
        result = ServerClosedError();
      } else {
        result = Prefix("http: accept", c.status());
      }
      break;
    }
    net::ConnPtr conn = *c;
    if (impl->opts.tls) {
      auto t = tls::Server(conn, impl->opts.tls);
      if (!t.ok()) {
        impl->LogError(absl::StrCat("http: TLS setup: ", t.status().message()));
        conn->Close().IgnoreError();
        continue;
      }
      conn = *t;
    }
    {
      absl::MutexLock lk(&impl->mu);
      ++impl->active_conns;
      ++impl->tasks;
    }
    // Parked until its first bytes come (or on a task of its own where it
    // cannot park; a connection that gets no task is dropped).
    if (!impl->Start(conn, /*parked_ok=*/true, /*counted=*/true)) {
      absl::MutexLock lk(&impl->mu);
      --impl->active_conns;
      --impl->tasks;
    }
  }
  {
    absl::MutexLock lk(&impl->mu);
    impl->listeners.erase(lp);
  }
  l->Close().IgnoreError();
  return result;
}

absl::Status Server::ListenAndServe(const std::string& addr) {
  auto l = net::Listen("tcp", addr);
  if (!l.ok()) return l.status();
  return Serve(*std::move(l));
}

void Server::Adopt(net::ConnPtr c) {
  auto impl = impl_;
  {
    absl::MutexLock lk(&impl->mu);
    if (impl->max_conns == 0) impl->max_conns = EffectiveMaxConnections(impl->opts.max_connections);
    if (impl->active_conns >= impl->max_conns && !impl->shutting_down) {
      absl::Time now = absl::Now();
      if (now - impl->full_logged >= absl::Minutes(1)) {
        impl->full_logged = now;
        impl->LogError(absl::StrCat("http: ", impl->active_conns,
                                    " connections open, the most this server takes; closing one from ",
                                    c->RemoteAddr()));
      }
      c->Close().IgnoreError();
      return;
    }
    ++impl->active_conns;
    ++impl->tasks;
  }
  if (!impl->Start(std::move(c), /*parked_ok=*/true, /*counted=*/true)) {
    absl::MutexLock lk(&impl->mu);
    --impl->active_conns;
    --impl->tasks;
  }
}

void Server::ServeConn(net::ConnPtr c) {
  {
    absl::MutexLock lk(&impl_->mu);
    ++impl_->tasks;
  }
  if (!impl_->Start(std::move(c), /*parked_ok=*/false, /*counted=*/false)) {
    absl::MutexLock lk(&impl_->mu);
    --impl_->tasks;
  }
}

absl::Status Server::Shutdown(const Context& ctx) {
  auto impl = impl_;
  std::vector<net::Listener*> ls;
  {
    absl::MutexLock lk(&impl->mu);
    impl->shutting_down = true;
    impl->stopping = true;
    ls.assign(impl->listeners.begin(), impl->listeners.end());
    for (auto* l : ls) l->Close().IgnoreError();
  }
  Backoff poll(absl::Milliseconds(1), absl::Milliseconds(50));
  for (;;) {
    std::vector<net::ConnPtr> idle;
    bool all_done = true;
    {
      absl::MutexLock lk(&impl->mu);
      for (ConnState* cs : impl->conns) {
        net::ConnPtr c = cs->TakeIfIdle();
        if (c) {
          idle.push_back(std::move(c));
        } else if (!cs->Hijacked()) {
          all_done = false;  // taken-over connections belong to their handlers now
        }
      }
    }
    for (auto& c : idle) c->Close().IgnoreError();
    if (all_done) return absl::OkStatus();
    if (ctx.WaitFor(poll.Next())) {
      Close();
      return ctx.Err();
    }
  }
}

void Server::Close() {
  auto impl = impl_;
  impl->closing = true;
  std::vector<net::ConnPtr> all;
  {
    absl::MutexLock lk(&impl->mu);
    impl->shutting_down = true;
    impl->stopping = true;
    for (auto* l : impl->listeners) l->Close().IgnoreError();
    for (ConnState* cs : impl->conns) {
      if (net::ConnPtr c = cs->TakeForClose()) all.push_back(std::move(c));
    }
  }
  // Closing may take a moment (TLS says goodbye): not under the server's lock.
  for (auto& c : all) c->Close().IgnoreError();
  if (impl->cancel_base) impl->cancel_base();
}

int EffectiveMaxConnections(int max_connections) {
  int64_t cap = max_connections > 0 ? max_connections : ServerOptions().max_connections;
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    int64_t fds = static_cast<int64_t>(rl.rlim_cur);
    cap = std::min(cap, std::max<int64_t>(1, fds - std::max<int64_t>(64, fds / 10)));
  }
  cap = std::min<int64_t>(cap, rt::ThreadBudget());
  return static_cast<int>(cap);
}

absl::Status ServerClosedError() { return absl::FailedPreconditionError("http: Server closed"); }

bool IsServerClosed(const absl::Status& s) {
  return absl::IsFailedPrecondition(s) && s.message() == "http: Server closed";
}

}  // namespace rt::http
