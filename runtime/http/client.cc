#include "runtime/http/client.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/synchronization/mutex.h"
#include "runtime/http/head.h"
#include "runtime/http/beast_impl.h"
#include "runtime/http/client_impl.h"
#include "runtime/http/parser_impl.h"
#include "runtime/format.h"
#include "runtime/gzip.h"
#include "runtime/http/conn_stream_impl.h"
#include "runtime/status.h"
#include "runtime/task.h"
#include "runtime/timer.h"

namespace rt::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

using internal::ConnPool;
using internal::ConnStream;
using internal::PCPtr;
using internal::PersistConn;

using Parser = internal::ResponseParser;

// Ends the exchange's own context (the time-out) when the last holder goes.
struct CtxHolder {
  Context ctx;
  CancelFunc cancel;
  ~CtxHolder() {
    if (cancel) cancel();
  }
};

std::string MethodOp(const std::string& method) {
  if (method.empty()) return "Get";
  return std::string(1, method[0]) + absl::AsciiStrToLower(method.substr(1));
}

// The URL as error texts show it: a password never appears.
std::string Redacted(URL u) {
  size_t colon = u.user.find(':');
  if (colon != std::string::npos) u.user = u.user.substr(0, colon) + ":xxxxx";
  return u.String();
}

bool ValidHeaderValue(const std::string& v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool ValidHeaderName(const std::string& k) {
  if (k.empty()) return false;
  for (unsigned char c : k) {
    if (c <= 0x20 || c >= 0x7f || absl::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) !=
                                       absl::string_view::npos) {
      return false;
    }
  }
  return true;
}

absl::Status ValidateHeader(const Header& h) {
  for (const auto& [k, vs] : h.map()) {
    if (!ValidHeaderName(k)) return absl::InvalidArgumentError(absl::StrCat("invalid header field name ", rt::Quote(k)));
    for (const auto& v : vs) {
      if (!ValidHeaderValue(v)) {
        return absl::InvalidArgumentError(absl::StrCat("invalid header field value for ", rt::Quote(k)));
      }
    }
  }
  return absl::OkStatus();
}

bool SameOrSubdomain(const std::string& old_host, const std::string& new_host) {
  if (absl::EqualsIgnoreCase(old_host, new_host)) return true;
  std::string o = absl::AsciiStrToLower(old_host), n = absl::AsciiStrToLower(new_host);
  return n.size() > o.size() && absl::EndsWith(n, o) && n[n.size() - o.size() - 1] == '.';
}

// Whether a read or write failed because the peer closed or reset the
// connection (for TLS also: closed it without close_notify).
bool PeerGone(const absl::Status& s) { return rt::IsEOF(s) || absl::IsUnavailable(s); }

absl::Status BeastError(const boost::system::error_code& ec, const ConnStream& s) {
  if (ec == asio::error::operation_aborted && !s.last_error().ok()) return s.last_error();
  if (ec == bhttp::error::partial_message) return rt::UnexpectedEOFError();
  if (ec == bhttp::error::end_of_stream || ec == asio::error::eof) return rt::EOFError();
  return absl::UnknownError(absl::StrCat("malformed HTTP response: ", ec.message()));
}

}  // namespace

struct Client::Impl : ConnPool {
  explicit Impl(ClientOptions o) : ConnPool(std::move(o)) {}

  absl::StatusOr<PCPtr> DialConn(const Context& ctx, const URL& u, const std::string& addr, const std::string& key,
                                 const std::optional<URL>& proxy) {
    net::DialFunc dial = opts.dial;
    if (!dial) {
      dial = [](const Context& c, const std::string& network, const std::string& a) { return net::Dial(c, network, a); };
    }
    const std::string target = proxy ? ProxyAddr(*proxy) : addr;
    auto raw = dial(ctx, "tcp", target);
    if (!raw.ok()) return proxy ? rt::Prefix("dialing proxy " + target, raw.status()) : raw.status();
    if (*raw == nullptr) return absl::UnavailableError("dial returned no connection");
    net::ConnPtr c = *raw;
    bool absolute_form = false;
    if (proxy && u.scheme == "https") {
      auto r = Connect(ctx, c, addr, addr);
      if (!r.ok()) return rt::Prefix("proxy " + target, r.status());
      if ((*r)->status_code != 200) {
        return absl::UnavailableError(absl::StrCat("proxy ", target, " refused the tunnel to ", addr, ": ", (*r)->status));
      }
      RT_ASSIGN_OR_RETURN(TakenConn t, (*r)->TakeConn());
      c = t.conn;
    } else if (proxy) {
      absolute_form = true;
    }
    if (u.scheme == "https") {
      tls::Config cfg = opts.tls;
      if (cfg.server_name.empty()) cfg.server_name = u.Hostname();
      auto tc = tls::Client(ctx, c, cfg);
      if (!tc.ok()) {
        (void)c->Close();
        return tc.status();
      }
      c = *tc;
    }
    auto pc = std::make_shared<PersistConn>(c, key);
    pc->absolute_form = absolute_form;
    return pc;
  }

  absl::StatusOr<std::unique_ptr<Response>> Send(const Request& req, const URL& u, std::shared_ptr<Reader> body,
                                                 const std::shared_ptr<CtxHolder>& holder);
  absl::StatusOr<std::unique_ptr<Response>> SendOn(PCPtr pc, const Request& req, const URL& u,
                                                   std::shared_ptr<Reader> body,
                                                   const std::shared_ptr<CtxHolder>& holder, bool* retryable);
};

namespace {

// What the body reader and the request writer share for one exchange.
struct Exchange {
  std::weak_ptr<ConnPool> client;
  PCPtr pc;
  std::unique_ptr<Parser> parser;
  std::shared_ptr<CtxHolder> holder;
  Registration on_done;  // closes the connection when the context ends
  rt::TaskGroup writer;   // the body's writer, when the request has a body
  bool writing = false;  // the writer was started and not yet waited for
  std::mutex wmu;
  std::condition_variable wcv;
  absl::Status write_err;
  bool write_conn_failed = false;  // write_err came from the connection, not the caller's body
  bool write_finished = false;
  bool informational = false;  // a 1xx answer came before the final one
  size_t header_fields = 0;
  Header* trailer = nullptr;
  bool keep_alive = false;
  bool finished = false;

  ~Exchange() { Finish(false); }

  absl::Status WriteStatus() {
    std::lock_guard<std::mutex> l(wmu);
    return write_err;
  }
  bool WriteConnFailed() {
    std::lock_guard<std::mutex> l(wmu);
    return write_conn_failed;
  }

  // Ends the exchange: the connection goes back to the pool when reuse is
  // true and everything went well; otherwise it is closed.
  void Finish(bool reuse) {
    if (finished) return;
    finished = true;
    on_done.Reset();
    if (!reuse && pc) (void)pc->conn()->Close();
    if (writing) {
      bool done;
      {
        // The answer may arrive a moment before the writer notes that the
        // last bytes went out; give it that moment when reuse is at stake.
        std::unique_lock<std::mutex> l(wmu);
        if (reuse) wcv.wait_for(l, std::chrono::milliseconds(100), [&] { return write_finished; });
        done = write_finished;
      }
      if (!done && pc) {
        (void)pc->conn()->Close();  // unblocks a writer the server stopped reading from
        reuse = false;
      }
      writer.Wait();
      writing = false;
    }
    bool ok_to_pool = reuse && keep_alive && WriteStatus().ok() && (!holder || !holder->ctx.Done());
    if (pc) {
      auto c = client.lock();
      if (ok_to_pool && c) {
        c->PutIdle(pc);
      } else if (reuse) {
        (void)pc->conn()->Close();
      }
    }
    pc.reset();
    holder.reset();
  }
};

// The answer's body, streamed from the connection. Close may be called from
// another thread while a Read blocks: it closes the connection, so the Read
// returns at once.
class BodyReader : public ReadCloser {
 public:
  explicit BodyReader(std::unique_ptr<Exchange> ex) : ex_(std::move(ex)), conn_(ex_->pc->conn()) {
    // An answer without a body (HEAD, 204, 304, length 0) frees its
    // connection at once.
    std::lock_guard<std::mutex> l(read_mu_);
    if (ex_->parser->is_done()) Done();
  }
  ~BodyReader() override { (void)Close(); }

  absl::StatusOr<size_t> Read(char* buf, size_t n) override {
    std::lock_guard<std::mutex> l(read_mu_);
    if (IsClosed()) return ClosedError();
    if (eof_) return size_t{0};
    if (!err_.ok()) return err_;
    if (n == 0) return size_t{0};
    Parser& p = *ex_->parser;
    while (true) {
      if (p.is_done()) {
        Done();
        return size_t{0};
      }
      if (ex_->holder && ex_->holder->ctx.Done()) return Fail(ex_->holder->ctx.Err());
      p.get().body().data = buf;
      p.get().body().size = n;
      p.get().body().more = true;
      boost::system::error_code ec;
      bhttp::read_some(ex_->pc->stream, ex_->pc->buf, p, ec);
      size_t got = n - p.get().body().size;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        if (ex_->holder && ex_->holder->ctx.Done()) return Fail(ex_->holder->ctx.Err());
        if (IsClosed()) return Fail(ClosedError());
        absl::Status s = BeastError(ec, ex_->pc->stream);
        if (rt::IsEOF(s)) s = rt::UnexpectedEOFError();
        if (got > 0) {
          // Hand out what arrived; the error comes with the next call.
          err_ = s;
          ex_->Finish(false);
          return got;
        }
        return Fail(s);
      }
      if (got > 0) {
        if (p.is_done()) Done();
        return got;
      }
    }
  }

  absl::Status Close() override {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return absl::OkStatus();
      closed_ = true;
      // A body not read to its end leaves the connection unusable; closing
      // it also ends a Read blocked on another thread.
      if (!released_) (void)conn_->Close();
    }
    std::lock_guard<std::mutex> l(read_mu_);
    ex_->Finish(false);
    return absl::OkStatus();
  }

 private:
  bool IsClosed() {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }
  static absl::Status ClosedError() { return absl::FailedPreconditionError("http: read on closed response body"); }

  absl::Status Fail(absl::Status s) {
    err_ = s;
    ex_->Finish(false);
    return s;
  }

  // The body reached its end: the trailers are in, the connection may be reused.
  void Done() {
    if (eof_) return;
    eof_ = true;
    if (ex_->trailer != nullptr) {
      size_t i = 0;
      for (const auto& f : ex_->parser->get()) {
        if (i++ < ex_->header_fields) continue;
        ex_->trailer->Add(std::string(f.name_string()), std::string(f.value()));
      }
    }
    bool reuse;
    {
      std::lock_guard<std::mutex> l(mu_);
      reuse = !closed_;
      released_ = true;
    }
    ex_->Finish(reuse);
  }

  std::unique_ptr<Exchange> ex_;
  const net::ConnPtr conn_;
  std::mutex read_mu_;  // held by Read and by the end of Close
  std::mutex mu_;       // guards closed_ and released_
  bool closed_ = false, released_ = false;
  bool eof_ = false;
  absl::Status err_;
};

class EmptyBody : public ReadCloser {
 public:
  absl::StatusOr<size_t> Read(char*, size_t) override { return size_t{0}; }
  absl::Status Close() override { return absl::OkStatus(); }
};

// A gzip-encoded body, decoded as it is read.
class GzipBody : public ReadCloser {
 public:
  explicit GzipBody(std::unique_ptr<ReadCloser> src) : src_(std::move(src)), z_(src_.get()) {}
  absl::StatusOr<size_t> Read(char* buf, size_t n) override { return z_.Read(buf, n); }
  absl::Status Close() override { return src_->Close(); }

 private:
  std::unique_ptr<ReadCloser> src_;
  GzipReader z_;
};

// Reads the answer's head into ex.parser; informational answers other than
// 101 are skipped. The head of a HEAD answer announces no body.
boost::system::error_code ReadHead(Exchange& ex, bool head_method) {
  while (true) {
    ex.parser = std::make_unique<Parser>();
    ex.parser->header_limit(1 << 20);
    // (an unset limit misbehaves in this Beast version: use the largest one)
    ex.parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (head_method) ex.parser->skip(true);
    boost::system::error_code ec;
    bhttp::read_header(ex.pc->stream, ex.pc->buf, *ex.parser, ec);
    if (ec) return ec;
    int code = ex.parser->get().result_int();
    if (code >= 100 && code < 200 && code != 101) {
      ex.informational = true;
      continue;
    }
    return {};
  }
}

// The answer whose head ex.parser holds; its body is left to the caller.
std::unique_ptr<Response> HeadResponse(Exchange& ex, const std::string& method) {
  auto& msg = ex.parser->get();
  auto resp = std::make_unique<Response>();
  resp->status_code = msg.result_int();
  std::string reason(msg.reason());
  resp->status = reason.empty() ? std::to_string(resp->status_code) : absl::StrCat(resp->status_code, " ", reason);
  resp->proto = absl::StrFormat("HTTP/%d.%d", msg.version() / 10, msg.version() % 10);
  for (const auto& f : msg) resp->header.Add(std::string(f.name_string()), std::string(f.value()));
  ex.header_fields = std::distance(msg.begin(), msg.end());
  if (auto cl = ex.parser->content_length(); cl && method != "HEAD") {
    resp->content_length = static_cast<int64_t>(*cl);
  } else if (method == "HEAD" && resp->header.Has("Content-Length")) {
    int64_t n;
    if (absl::SimpleAtoi(resp->header.Get("Content-Length"), &n)) resp->content_length = n;
  } else if (ex.parser->is_done()) {
    resp->content_length = 0;
  }
  ex.trailer = &resp->trailer;
  return resp;
}

// Whether the connection now carries something else than HTTP: a 101 answer,
// or a tunnel that a 2xx answer to CONNECT opened.
bool HandsOver(const Response& resp, const std::string& method) {
  return resp.status_code == 101 || (method == "CONNECT" && resp.status_code / 100 == 2);
}

// Gives resp no body and a TakeConn that hands the connection over as it is,
// with the bytes read past the head in front. With keep_ctx the exchange's
// context still closes the connection when it ends (a client request's time
// limit); otherwise the connection is free of it once taken.
void HandOver(Response& resp, std::unique_ptr<Exchange> ex, bool keep_ctx) {
  struct Taken {
    std::unique_ptr<Exchange> ex;
  };
  auto taken = std::make_shared<Taken>();
  taken->ex = std::move(ex);
  resp.body = std::make_unique<EmptyBody>();
  resp.take_conn = [taken, keep_ctx]() -> absl::StatusOr<TakenConn> {
    if (!taken->ex) return absl::FailedPreconditionError("http: connection already taken");
    auto e = std::move(taken->ex);
    if (keep_ctx) {
      e->on_done.Release();
    } else {
      e->on_done.Reset();
    }
    e->finished = true;
    if (e->writing) {
      e->writer.Wait();
      e->writing = false;
    }
    PCPtr p = e->pc;
    std::string rest(static_cast<const char*>(p->buf.data().data()), p->buf.size());
    p->buf.consume(p->buf.size());
    TakenConn tc;
    tc.buffered = rest.size();
    tc.conn = rest.empty() ? p->conn() : net::WithPrefix(p->conn(), std::move(rest));
    e->pc.reset();
    e->holder.reset();
    return tc;
  };
}

// Writes the request head and body; the body goes chunked (with the trailer
// after the last chunk) when its length is unknown. *conn_failed tells
// whether an error came from writing to c (else from reading body).
absl::Status WriteRequest(net::Conn& conn, const std::string& head, Reader* body, int64_t length,
                          const Header& trailer, bool* conn_failed) {
  struct ConnWriter : Writer {
    net::Conn& c;
    bool* failed;
    ConnWriter(net::Conn& c, bool* failed) : c(c), failed(failed) {}
    absl::Status Write(std::string_view d) override {
      absl::Status s = c.Write(d);
      if (!s.ok()) *failed = true;
      return s;
    }
  } c(conn, conn_failed);
  *conn_failed = false;
  RT_RETURN_IF_ERROR(c.Write(head));
  if (body == nullptr) return absl::OkStatus();
  if (length >= 0) {
    auto n = CopyN(c, *body, length);
    if (!n.ok()) return n.status();
    if (*n != length) {
      return absl::InvalidArgumentError(
          absl::StrFormat("http: ContentLength=%d with Body length %d", length, *n));
    }
    return absl::OkStatus();
  }
  std::string buf(32 << 10, '\0');
  while (true) {
    auto n = body->Read(buf.data(), buf.size());
    if (!n.ok()) return n.status();
    if (*n == 0) break;
    RT_RETURN_IF_ERROR(c.Write(absl::StrCat(absl::StrFormat("%x\r\n", *n), absl::string_view(buf.data(), *n), "\r\n")));
  }
  std::string tail = "0\r\n";
  AppendHeaderFields(&tail, trailer);
  tail += "\r\n";
  return c.Write(tail);
}

}  // namespace

absl::StatusOr<std::unique_ptr<Response>> Client::Impl::SendOn(PCPtr pc, const Request& req, const URL& u,
                                                               std::shared_ptr<Reader> body,
                                                               const std::shared_ptr<CtxHolder>& holder,
                                                               bool* retryable) {
  *retryable = false;
  const Context& ctx = holder->ctx;
  auto ex = std::make_unique<Exchange>();
  ex->client = weak_from_this();
  ex->pc = pc;
  ex->holder = holder;
  net::ConnPtr conn = pc->conn();
  ex->on_done = ctx.OnDone([conn] { (void)conn->Close(); });

  // The request head.
  std::string host = req.host.empty() ? u.host : req.host;
  std::string target = pc->absolute_form ? absl::StrCat(u.scheme, "://", u.host, u.RequestURI()) : u.RequestURI();
  std::string head = RequestLine(req.method, target, host);
  bool has_body = body != nullptr && req.content_length != 0;
  // The framing fields are the client's own.
  AppendHeaderFields(&head, req.header, {"Host", "Content-Length", "Transfer-Encoding", "Trailer"});
  if (!req.header.Has("User-Agent")) head += "User-Agent: zu-http-client/1.1\r\n";
  int64_t length = has_body ? req.content_length : 0;
  if (has_body && length < 0) {
    head += "Transfer-Encoding: chunked\r\n";
    if (!req.trailer.empty()) {
      std::vector<std::string> names;
      for (const auto& [k, vs] : req.trailer.map()) names.push_back(k);
      absl::StrAppend(&head, "Trailer: ", absl::StrJoin(names, ", "), "\r\n");
    }
  } else if (has_body || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    absl::StrAppend(&head, "Content-Length: ", length, "\r\n");
  }
  bool gzip = opts.transparent_gzip && !req.header.Has("Accept-Encoding") && !req.header.Has("Range") &&
              req.method != "HEAD";
  if (gzip) head += "Accept-Encoding: gzip\r\n";
  if (opts.disable_keep_alives && !req.header.Has("Connection")) head += "Connection: close\r\n";
  head += "\r\n";

  // The body is written by a task of its own, so an answer that comes before
  // the server read the whole body is still seen.
  if (has_body) {
    Exchange* e = ex.get();
    Header trailer_copy = req.trailer;
    absl::Status started = ex->writer.Spawn([e, conn, head, body, length, trailer_copy] {
      bool conn_failed = false;
      absl::Status s = WriteRequest(*conn, head, body.get(), length, trailer_copy, &conn_failed);
      // Closing also ends the reader's wait for an answer; it then learns
      // what happened from write_err.
      if (!s.ok()) (void)conn->Close();
      std::lock_guard<std::mutex> l(e->wmu);
      e->write_err = s;
      e->write_conn_failed = conn_failed;
      e->write_finished = true;
      e->wcv.notify_all();
    });
    if (!started.ok()) {
      ex->write_finished = true;
      return rt::Prefix("http: starting the request body's writer", started);
    }
    ex->writing = true;
  } else {
    absl::Status s = conn->Write(head);
    if (!s.ok()) {
      *retryable = pc->reused;
      ex->write_finished = true;
      if (ctx.Done()) return ctx.Err();
      return s;
    }
    ex->write_finished = true;
  }

  // The answer's head.
  size_t before = pc->buf.size();
  if (boost::system::error_code ec = ReadHead(*ex, req.method == "HEAD")) {
    if (ctx.Done()) return ctx.Err();
    absl::Status ws;
    bool conn_write_failed = false;
    if (ex->writing) {
      ex->Finish(false);  // waits for the writer
      ws = ex->WriteStatus();
      conn_write_failed = ex->WriteConnFailed();
    }
    if (ctx.Done()) return ctx.Err();
    absl::Status s = BeastError(ec, pc->stream);
    // A server that closes a pooled connection as the request goes out ends
    // it cleanly (EOF) or resets it (when the request had begun to arrive);
    // either the reader learns it first, or the writer, whose failure closes
    // the connection under the reader. Not one byte of an answer came:
    // the request may go again on a new connection.
    bool nothing_arrived = before == 0 && pc->buf.size() == 0 && !ex->informational;
    bool gone = PeerGone(s) || (conn_write_failed && PeerGone(ws));
    if (nothing_arrived && gone) {
      *retryable = pc->reused;
      if (!ws.ok()) return ws;
      if (rt::IsEOF(s)) return absl::UnavailableError("server closed the connection before answering (EOF)");
      return s;
    }
    // A failed write closes the connection under the reader: its error is
    // the cause.
    if (!ws.ok() && (rt::IsEOF(s) || conn_write_failed || absl::IsFailedPrecondition(s))) return ws;
    return s;
  }

  auto resp = HeadResponse(*ex, req.method);
  resp->url = u;
  ex->keep_alive = ex->parser->get().keep_alive() && !opts.disable_keep_alives &&
                   !absl::EqualsIgnoreCase(req.header.Get("Connection"), "close");

  if (HandsOver(*resp, req.method)) {
    // The connection now speaks another protocol: hand it over as it is.
    HandOver(*resp, std::move(ex), /*keep_ctx=*/true);
    return resp;
  }

  if (gzip && absl::EqualsIgnoreCase(resp->header.Get("Content-Encoding"), "gzip")) {
    resp->header.Del("Content-Encoding");
    resp->header.Del("Content-Length");
    resp->content_length = -1;
    resp->body = std::make_unique<GzipBody>(std::make_unique<BodyReader>(std::move(ex)));
  } else {
    resp->body = std::make_unique<BodyReader>(std::move(ex));
  }
  return resp;
}

absl::StatusOr<std::unique_ptr<Response>> Client::Impl::Send(const Request& req, const URL& u,
                                                             std::shared_ptr<Reader> body,
                                                             const std::shared_ptr<CtxHolder>& holder) {
  const Context& ctx = holder->ctx;
  if (u.scheme != "http" && u.scheme != "https") {
    return absl::InvalidArgumentError(absl::StrCat("unsupported protocol scheme ", rt::Quote(u.scheme)));
  }
  if (u.host.empty()) return absl::InvalidArgumentError("no Host in request URL");
  if (ctx.Done()) return ctx.Err();
  std::string addr = u.host;
  if (u.Port().empty()) {
    std::string h = u.Hostname();
    addr = net::JoinHostPort(h, u.scheme == "https" ? "443" : "80");
  }
  std::optional<URL> proxy;
  if (opts.proxy) {
    if (std::optional<std::string> p = opts.proxy(u)) {
      auto pu = ParseProxyURL(*p);
      if (!pu.ok()) return pu.status();
      proxy = *pu;
    }
  }
  std::string key = absl::StrCat(proxy ? ProxyAddr(*proxy) + "|" : "", u.scheme, "://", addr);
  for (int attempt = 0;; ++attempt) {
    PCPtr pc = opts.disable_keep_alives || attempt > 0 ? nullptr : GetIdle(key);
    if (!pc) {
      auto d = DialConn(ctx, u, addr, key, proxy);
      if (!d.ok()) {
        if (ctx.Done()) return ctx.Err();
        return d.status();
      }
      pc = *d;
    }
    bool retryable = false;
    auto r = SendOn(pc, req, u, body, holder, &retryable);
    if (r.ok() || !retryable || ctx.Done()) return r;
    // A pooled connection the server had closed: try once more on a new one
    // if the body can be sent again.
    if (body != nullptr) {
      if (!req.get_body) return r;
      body = req.get_body();
    }
  }
}

Client::Client(ClientOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}

Client::~Client() {
  impl_->life.second();
  impl_->CloseIdle();
}

void Client::CloseIdleConnections() { impl_->CloseIdle(); }

const ClientOptions& Client::options() const { return impl_->opts; }

absl::StatusOr<std::unique_ptr<Response>> Client::Do(Request req) {
  const std::string op = MethodOp(req.method);
  auto fail = [&](const URL& u, const absl::Status& s) {
    return rt::Prefix(absl::StrCat(op, " ", rt::Quote(Redacted(u))), s);
  };
  if (!req.build_error.ok()) return rt::Prefix(op, req.build_error);
  if (req.method.empty()) req.method = "GET";
  // Bytes that would end a header line never reach the wire.
  if (auto s = ValidateHeader(req.header); !s.ok()) return fail(req.url, s);
  if (auto s = ValidateHeader(req.trailer); !s.ok()) return fail(req.url, s);
  if (!ValidHeaderValue(req.host) || req.method.find_first_of(" \r\n\t") != std::string::npos) {
    return fail(req.url, absl::InvalidArgumentError("invalid method or host"));
  }

  auto holder = std::make_shared<CtxHolder>();
  if (impl_->opts.timeout > absl::ZeroDuration()) {
    auto [c, cancel] = WithTimeout(req.ctx, impl_->opts.timeout);
    holder->ctx = c;
    holder->cancel = cancel;
  } else {
    holder->ctx = req.ctx;
  }

  URL u = req.url;
  std::shared_ptr<Reader> body = req.body;
  if (body == nullptr) req.content_length = 0;
  const Header original = req.header;
  const std::string original_host = u.Hostname();
  for (int redirects = 0;; ++redirects) {
    // Credentials from the URL, unless the caller set its own.
    if (!u.user.empty() && !original.Has("Authorization")) {
      size_t colon = u.user.find(':');
      req.SetBasicAuth(u.user.substr(0, colon), colon == std::string::npos ? "" : u.user.substr(colon + 1));
    }
    Header sent = req.header;
    if (impl_->opts.jar) {
      std::string cookies = impl_->opts.jar->CookieHeader(u);
      if (!cookies.empty()) {
        std::string existing = req.header.Get("Cookie");
        req.header.Set("Cookie", existing.empty() ? cookies : existing + "; " + cookies);
      }
    }
    auto r = impl_->Send(req, u, body, holder);
    req.header = sent;
    if (!r.ok()) return fail(u, r.status());
    std::unique_ptr<Response> resp = *std::move(r);
    if (impl_->opts.jar) impl_->opts.jar->SetCookies(u, resp->header.Values("Set-Cookie"));

    int code = resp->status_code;
    bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    std::string loc = resp->header.Get("Location");
    if (!redirect || impl_->opts.max_redirects <= 0 || loc.empty()) return resp;
    bool keep_body = code == 307 || code == 308;
    if (keep_body && body != nullptr && req.content_length != 0 && !req.get_body) {
      return resp;  // the body cannot be sent again
    }
    if (redirects + 1 > impl_->opts.max_redirects) {
      (void)resp->body->Close();
      return fail(u, absl::UnknownError(absl::StrCat("stopped after ", impl_->opts.max_redirects, " redirects")));
    }
    auto next = ParseURL(loc);
    if (!next.ok()) {
      (void)resp->body->Close();
      return fail(u, rt::Prefix("failed to parse Location header", next.status()));
    }
    // Drain a little so the connection can be reused.
    {
      char buf[4096];
      size_t total = 0;
      while (total < (64 << 10)) {
        auto n = resp->body->Read(buf, sizeof buf);
        if (!n.ok() || *n == 0) break;
        total += *n;
      }
      (void)resp->body->Close();
    }
    URL target = u.ResolveReference(*next);
    if (!keep_body) {
      if (req.method != "GET" && req.method != "HEAD") req.method = "GET";
      body = nullptr;
      req.content_length = 0;
      req.get_body = nullptr;
      req.header.Del("Content-Type");
      req.header.Del("Content-Length");
      req.trailer.clear();
    } else if (body != nullptr && req.content_length != 0) {
      body = req.get_body();
    }
    if (!SameOrSubdomain(original_host, target.Hostname())) {
      req.header.Del("Authorization");
      req.header.Del("Www-Authenticate");
      req.header.Del("Cookie");
      req.header.Del("Cookie2");
    }
    if (!req.host.empty() && target.host != u.host) req.host.clear();
    u = target;
  }
}

absl::StatusOr<std::unique_ptr<Response>> Client::Get(const Context& ctx, const std::string& url) {
  return Do(NewRequest(ctx, "GET", url));
}

absl::StatusOr<std::unique_ptr<Response>> Client::Post(const Context& ctx, const std::string& url,
                                                       const std::string& content_type, std::string body) {
  Request r = NewRequest(ctx, "POST", url, std::move(body));
  r.header.Set("Content-Type", content_type);
  return Do(std::move(r));
}

Client& DefaultClient() {
  static Client* c = new Client();
  return *c;
}

absl::StatusOr<std::unique_ptr<Response>> ReadResponse(const Context& ctx, net::ConnPtr c,
                                                       const std::string& method) {
  if (c == nullptr) return absl::InvalidArgumentError("http: no connection");
  auto ex = std::make_unique<Exchange>();
  ex->pc = std::make_shared<PersistConn>(c, "");
  ex->holder = std::make_shared<CtxHolder>();
  ex->holder->ctx = ctx;
  ex->write_finished = true;
  ex->on_done = ctx.OnDone([c] { (void)c->Close(); });
  if (ctx.Done()) return ctx.Err();
  if (boost::system::error_code ec = ReadHead(*ex, method == "HEAD")) {
    if (ctx.Done()) return ctx.Err();
    absl::Status s = BeastError(ec, ex->pc->stream);
    return rt::IsEOF(s) ? rt::UnexpectedEOFError() : s;
  }
  auto resp = HeadResponse(*ex, method);
  if (HandsOver(*resp, method)) {
    HandOver(*resp, std::move(ex), /*keep_ctx=*/false);
  } else {
    resp->body = std::make_unique<BodyReader>(std::move(ex));
  }
  return resp;
}

absl::StatusOr<std::unique_ptr<Response>> Connect(const Context& ctx, net::ConnPtr c, const std::string& addr,
                                                  const std::string& host) {
  if (c == nullptr) return absl::InvalidArgumentError("http: no connection");
  absl::Status ws;
  {
    Registration reg = ctx.OnDone([c] { (void)c->Close(); });
    ws = c->Write(RequestHead("CONNECT", addr, host, Header()));
  }
  if (!ws.ok()) {
    (void)c->Close();
    return ctx.Done() ? ctx.Err() : ws;
  }
  return ReadResponse(ctx, std::move(c), "CONNECT");
}

}  // namespace rt::http
