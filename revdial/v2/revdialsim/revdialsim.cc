/*
 * Plays many agents against one coordinator address from a single epoll loop. Loop starts queued
 * agents through StartWaiting and hands ready sockets to Drive, which takes a connection from TCP
 * connect through the TLS handshake and the HTTP upgrade to its open state. Consume then passes a
 * control connection's bytes to ControlLines, which dials pick-ups, and a pick-up's bytes to
 * ServeRequests. An agent whose registration or control connection ends goes back to the queue
 * through Retry. Agents, connections and the queue belong to the loop's thread, with no lock; the
 * counters are atomic because other threads read them. Init has to succeed before Loop.
 */
#include "revdial/v2/revdialsim/revdialsim.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "runtime/backoff.h"
#include "runtime/http/head.h"
#include "runtime/http/header.h"
#include "runtime/net/conn.h"

namespace revdialsim {

namespace {

enum class Kind { kControl, kPickup };
// A connection moves through these in order, and Close can jump to kClosed from each of the
// others. kHead lasts until the blank line that ends the answer to the upgrade request.
enum class Phase { kConnecting, kHandshake, kHead, kOpen, kClosed };

struct Agent;

// Allocated by Dial and found again through the pointer stored in epoll. After Close the object
// stays readable until Loop deletes it at the end of the round, so callers up the stack can still
// test phase.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  Kind kind = Kind::kControl;
  Phase phase = Phase::kConnecting;
  Agent* agent = nullptr;
  std::string out, in;
  std::string path;            // pick-up path
  bool close_after_flush = false;
  int64_t skip_body = 0;       // request body bytes still to drop
};

struct Agent {
  int index = 0;
  std::string hostname;
  Conn* control = nullptr;
  bool got_101 = false;
  bool checked = false;   // the coordinator asked for "/status" since the 101
  bool ever_checked = false;
  int failures = 0;       // registrations failed in a row
  // Kept across registrations, so a measured gap includes the time spent reconnecting.
  absl::Time last_status = absl::InfinitePast();
  absl::Time retry_at = absl::InfinitePast();
  bool waiting = true;  // not yet dialled, or waiting to retry
};

}  // namespace

struct Fleet::Impl {
  Options o;
  Stats* st;
  int ep = -1;
  SSL_CTX* ctx = nullptr;
  sockaddr_in dst{};
  sockaddr_in src{};
  bool have_src = false;
  std::vector<Agent> agents;
  std::deque<int> queue;  // agents waiting for a registration slot
  // Control connections still waiting for an answer head. StartRegistration takes a slot; Consume
  // gives it back when the head arrives, and Retry does so when the attempt ends earlier. Giving
  // it back twice would let more than max_registering run.
  int registering = 0;
  std::vector<Conn*> dead;  // closed this round, freed after it

  ~Impl() {
    if (ctx) SSL_CTX_free(ctx);
    if (ep >= 0) ::close(ep);
  }

  absl::Status Init() {
    std::string host, port;
    if (auto s = rt::net::SplitHostPort(o.addr, &host, &port); !s.ok()) return s;
    int p = 0;
    if (!absl::SimpleAtoi(port, &p)) return absl::InvalidArgumentError("bad port");
    dst.sin_family = AF_INET;
    dst.sin_port = htons(p);
    if (inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &dst.sin_addr) != 1) {
      return absl::InvalidArgumentError("addr must be an IPv4 address: " + o.addr);
    }
    if (!o.source_ip.empty()) {
      src.sin_family = AF_INET;
      if (inet_pton(AF_INET, o.source_ip.c_str(), &src.sin_addr) != 1) return absl::InvalidArgumentError("source_ip");
      have_src = true;
    }
    ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return absl::InternalError("SSL_CTX_new");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // Partial writes let SSL_write return after part of out, which Drive then erases. The moving
    // buffer mode is needed because out may grow and reallocate between a blocked write and its
    // repeat; OpenSSL would otherwise reject the repeat as a bad write retry.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return absl::InternalError("epoll_create1");
    // Sized once: Conn::agent and the pointers given to StartRegistration point into this vector,
    // so it must not grow later.
    agents.resize(o.agents);
    for (int i = 0; i < o.agents; ++i) {
      agents[i].index = i;
      agents[i].hostname = absl::StrCat(o.prefix, "-", o.first + i);
      queue.push_back(i);
    }
    return absl::OkStatus();
  }

  // Notes the first few failures of a kind on standard error.
  void Note(const char* what, int err) {
    static int noted = 0;
    if (noted++ < 5) std::fprintf(stderr, "revdialsim: %s: %s\n", what, std::strerror(err));
  }

  Conn* Dial(Kind kind, Agent* a) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      Note("socket", errno);
      return nullptr;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (have_src) {
      // Leaves the choice of port to connect, where the kernel knows the destination too; bind
      // alone would reserve a port per socket and run out sooner.
      setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
        Note("bind", errno);
        ::close(fd);
        return nullptr;
      }
    }
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    if (r != 0 && errno != EINPROGRESS) {
      Note("connect", errno);
      ::close(fd);
      return nullptr;
    }
    auto* c = new Conn;
    c->fd = fd;
    c->kind = kind;
    c->agent = a;
    epoll_event ev{};
    // Edge-triggered, for both directions at once, and never modified later. Drive therefore has
    // to read and write until OpenSSL reports that it would block, or a waiting connection might
    // get no further event.
    ev.events = EPOLLIN | EPOLLOUT | EPOLLET | EPOLLRDHUP;
    ev.data.ptr = c;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    ++st->open_conns;
    return c;
  }

  // A second call does nothing, which keeps open_conns right and puts c on the dead list once.
  void Close(Conn* c) {
    if (c->phase == Phase::kClosed) return;
    c->phase = Phase::kClosed;
    epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
    if (c->ssl) SSL_free(c->ssl);
    c->ssl = nullptr;
    ::close(c->fd);
    --st->open_conns;
    dead.push_back(c);
  }

  void StartRegistration(Agent* a) {
    a->waiting = false;
    a->got_101 = false;
    a->checked = false;
    Conn* c = Dial(Kind::kControl, a);
    ++registering;
    if (!c) {
      Retry(a);
      return;
    }
    // Set before Drive: that call can fail at once and reach ControlEnded, which retries only if
    // this pointer matches c.
    a->control = c;
    rt::http::Header h;
    h.Set("X-Zu-Host-Type", o.host_type);
    h.Set("X-Zu-Builder-Key", o.key);
    h.Set("X-Zu-Builder-Hostname", a->hostname);
    h.Set("X-Zu-Builder-Version", "25");
    h.Set("X-Revdial-Version", "2");
    c->out = rt::http::RequestHead("GET", "/reverse", "", h);
    Drive(c);
  }

  // Queues a for another registration after its back-off; counted_slot:
  // it still holds a registration slot (no answer came yet).
  void Retry(Agent* a, bool counted_slot = true) {
    if (counted_slot) --registering;
    if (a->checked) --st->registered;
    a->checked = false;
    a->control = nullptr;
    a->waiting = true;
    // The count is raised first, so the first failure in a row passes 1. A lost control connection
    // raises it as well.
    a->retry_at = absl::Now() + rt::BackoffDelay(o.retry, o.max_retry, ++a->failures);
    queue.push_back(a->index);
  }

  // The control connection ended: after 101 the coordinator dropped the
  // agent, before it the registration failed; either way it registers again.
  void ControlEnded(Conn* c) {
    Agent* a = c->agent;
    Close(c);
    if (a->control != c) return;
    if (a->got_101) {
      ++st->lost;
      Retry(a, /*counted_slot=*/false);
      return;
    }
    ++st->failed;
    Retry(a);
  }

  void Fail(Conn* c) {
    if (c->kind == Kind::kControl) {
      ControlEnded(c);
    } else {
      if (c->phase != Phase::kOpen) ++st->pickup_failures;
      Close(c);
    }
  }

  // Moves c as far as its socket allows.
  void Drive(Conn* c) {
    for (int round = 0; round < 64 && c->phase != Phase::kClosed; ++round) {
      bool progress = false;
      if (c->phase == Phase::kConnecting) {
        // SO_ERROR reads 0 while the connect is pending as well as after it succeeds, so it finds
        // failures only; getpeername below tells the two apart.
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == EINPROGRESS) return;
        if (err != 0) {
          Note("connecting", err);
          return Fail(c);
        }
        // connect finished when the socket is writable; probe with getpeername
        sockaddr_in peer{};
        socklen_t pl = sizeof peer;
        if (getpeername(c->fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) return;  // still connecting
        c->ssl = SSL_new(ctx);
        SSL_set_fd(c->ssl, c->fd);
        SSL_set_tlsext_host_name(c->ssl, "localhost");
        c->phase = Phase::kHandshake;
      }
      if (c->phase == Phase::kHandshake) {
        int r = SSL_connect(c->ssl);
        if (r != 1) {
          int e = SSL_get_error(c->ssl, r);
          if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
          Note(c->kind == Kind::kPickup ? "pick-up handshake" : "handshake", e == SSL_ERROR_SYSCALL ? errno : 0);
          // OpenSSL's error queue belongs to the thread, and all connections share this one. An
          // entry left behind could make SSL_get_error misjudge the next connection.
          ERR_clear_error();
          return Fail(c);
        }
        c->phase = Phase::kHead;
        if (c->kind == Kind::kPickup) c->out = rt::http::RequestHead("GET", c->path, "", rt::http::Header());
      }
      // Write what is queued.
      while (!c->out.empty()) {
        int n = SSL_write(c->ssl, c->out.data(), static_cast<int>(c->out.size()));
        if (n <= 0) {
          int e = SSL_get_error(c->ssl, n);
          if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
          ERR_clear_error();
          return Fail(c);
        }
        c->out.erase(0, n);
        progress = true;
      }
      if (c->out.empty() && c->close_after_flush) {
        // The peer (the coordinator's client) closes first; we wait for it.
        c->close_after_flush = false;
        ::shutdown(c->fd, SHUT_WR);
      }
      // Read what has come.
      char buf[16384];
      for (;;) {
        int n = SSL_read(c->ssl, buf, sizeof buf);
        if (n <= 0) {
          int e = SSL_get_error(c->ssl, n);
          if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
          ERR_clear_error();
          return Fail(c);
        }
        c->in.append(buf, n);
        progress = true;
      }
      if (!c->in.empty()) {
        size_t before_out = c->out.size();
        if (!Consume(c)) return Fail(c);
        if (c->phase == Phase::kClosed) return;
        if (c->out.size() != before_out) progress = true;
      }
      if (!progress) return;
    }
  }

  // Acts on c->in; false ends the connection.
  bool Consume(Conn* c) {
    if (c->phase == Phase::kHead) {
      size_t end = c->in.find("\r\n\r\n");
      if (end == std::string::npos) return c->in.size() < 65536;
      std::string head = c->in.substr(0, end);
      // Bytes after the blank line stay buffered: the first control lines or requests may arrive
      // together with the head, and the end of this method handles them in the same call.
      c->in.erase(0, end + 4);
      const bool ok = absl::StartsWith(head, "HTTP/1.1 101 ");
      if (c->kind == Kind::kControl) {
        --registering;
        if (!ok) {
          ++st->refused;
          Agent* a = c->agent;
          Close(c);
          Retry(a, /*counted_slot=*/false);
          return true;
        }
        c->agent->got_101 = true;
        ++st->answered_101;
      } else {
        if (!ok) return false;
        ++st->pickups;
      }
      c->phase = Phase::kOpen;
    }
    if (c->kind == Kind::kControl) return ControlLines(c);
    return ServeRequests(c);
  }

  // Looks for fixed substrings in each complete line instead of parsing JSON; other lines are
  // skipped. A line cut off at the end stays in the buffer for the next call, and one that reaches
  // 4096 bytes without a newline ends the connection.
  bool ControlLines(Conn* c) {
    size_t start = 0;
    for (;;) {
      size_t nl = c->in.find('\n', start);
      if (nl == std::string::npos) break;
      absl::string_view line(c->in.data() + start, nl - start);
      start = nl + 1;
      if (absl::StrContains(line, "\"keep-alive\"")) {
        ++st->keepalives;
        continue;
      }
      if (!absl::StrContains(line, "\"conn-ready\"")) continue;
      static constexpr absl::string_view kKey = "\"connPath\":\"";
      size_t k = line.find(kKey);
      if (k == std::string::npos) continue;
      // For "connPath":"/a?b=1" the key is 12 characters long, so v is at the slash and q at the
      // closing quote, giving /a?b=1.
      size_t v = k + kKey.size();
      size_t q = line.find('"', v);
      if (q == std::string::npos) continue;
      std::string path(line.substr(v, q - v));
      // JSON escapes the query's '&' as \u0026 only when present; none here.
      Conn* p = Dial(Kind::kPickup, c->agent);
      if (!p) {
        ++st->pickup_failures;
        continue;
      }
      p->path = std::move(path);
      Drive(p);
    }
    c->in.erase(0, start);
    return c->in.size() < 4096;
  }

  bool ServeRequests(Conn* c) {
    for (;;) {
      // Drops body bytes of the request already answered. With 10 to skip and 4 buffered, 4 go, 6
      // remain and the method waits for more input.
      if (c->skip_body > 0) {
        size_t k = std::min<int64_t>(c->skip_body, c->in.size());
        c->in.erase(0, k);
        c->skip_body -= k;
        if (c->skip_body > 0) return true;
      }
      size_t end = c->in.find("\r\n\r\n");
      if (end == std::string::npos) return c->in.size() < 65536;
      std::string head = c->in.substr(0, end);
      c->in.erase(0, end + 4);
      std::string lower = absl::AsciiStrToLower(head);
      if (size_t cl = lower.find("\r\ncontent-length:"); cl != std::string::npos) {
        int64_t n = 0;
        size_t e = lower.find("\r\n", cl + 2);
        // The searched text, line break included, is 17 characters, so the value starts at cl +
        // 17. head stops before the blank line, so the last header has no line break after it and
        // e is npos.
        std::string v(absl::StripAsciiWhitespace(lower.substr(cl + 17, e == std::string::npos ? e : e - cl - 17)));
        if (absl::SimpleAtoi(v, &n) && n > 0) c->skip_body = n;
      }
      const bool close = absl::StrContains(lower, "\r\nconnection: close");
      std::string body;
      if (absl::StartsWith(head, "GET /status ")) {
        body = "{\"Version\":25}\n";
        ++st->status_requests;
        NoteStatus(c->agent);
        Agent* a = c->agent;
        // The registration's check (or a later one) on the agent's current
        // control connection: registered.
        if (a->got_101 && a->control != nullptr && !a->checked) {
          a->checked = true;
          // Cleared here and not at the 101, so an agent that is accepted and then dropped
          // unchecked keeps lengthening its pause up to the maximum.
          a->failures = 0;
          ++st->registered;
          if (!a->ever_checked) {
            a->ever_checked = true;
            ++st->ever_registered;
          }
        }
      } else {
        ++st->other_requests;
      }
      absl::StrAppend(&c->out, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ", body.size(),
                      close ? "\r\nConnection: close" : "", "\r\n\r\n", body);
      if (close) {
        c->close_after_flush = true;
        c->in.clear();
        return true;
      }
    }
  }

  void NoteStatus(Agent* a) {
    absl::Time now = absl::Now();
    if (a->last_status != absl::InfinitePast()) {
      absl::Duration gap = now - a->last_status;
      int64_t ms = absl::ToInt64Milliseconds(gap);
      int64_t cur = st->max_gap_ms.load();
      while (ms > cur && !st->max_gap_ms.compare_exchange_weak(cur, ms)) {
      }
      if (gap > o.late_gap) ++st->late_gaps;
    }
    a->last_status = now;
  }

  void StartWaiting() {
    absl::Time now = absl::Now();
    // Taken once, so each queued agent is looked at no more than once per call, although agents
    // not yet due and failed dials go to the back. With 3 not due and 7 due, the queue 3, 7
    // becomes 3 while 7 registers.
    size_t n = queue.size();
    while (n-- > 0 && registering < o.max_registering) {
      int i = queue.front();
      queue.pop_front();
      if (agents[i].retry_at > now) {
        queue.push_back(i);
        continue;
      }
      StartRegistration(&agents[i]);
    }
  }

  absl::Status Loop(const rt::Event& stop) {
    std::vector<epoll_event> evs(1024);
    while (!stop.Fired()) {
      StartWaiting();
      // The 50 ms limit bounds how late a fired stop or a due retry is noticed on quiet sockets.
      int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 50);
      if (n < 0) {
        if (errno == EINTR) continue;
        return absl::InternalError("epoll_wait");
      }
      for (int i = 0; i < n; ++i) {
        auto* c = static_cast<Conn*>(evs[i].data.ptr);
        if (c->phase == Phase::kClosed) continue;
        Drive(c);
      }
      for (Conn* c : dead) delete c;
      dead.clear();
    }
    for (auto& a : agents) {
      // Calls Close and not ControlEnded, so stopping the fleet adds nothing to lost.
      if (a.control && a.control->phase != Phase::kClosed) Close(a.control);
    }
    for (Conn* c : dead) delete c;
    dead.clear();
    return absl::OkStatus();
  }
};

Fleet::Fleet(Options o) : opts_(std::move(o)), impl_(std::make_unique<Impl>()) {
  impl_->o = opts_;
  // The pointer stays valid because Fleet cannot be copied and stats_, declared before impl_,
  // outlives it.
  impl_->st = &stats_;
}

Fleet::~Fleet() = default;

absl::Status Fleet::Run(const rt::Event& stop) {
  if (auto s = impl_->Init(); !s.ok()) return s;
  return impl_->Loop(stop);
}

}  // namespace revdialsim
