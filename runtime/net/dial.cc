// Dialling and listening: names resolved (under the caller's context),
// connections made, listening sockets opened or taken over.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "runtime/net/conn.h"
#include "runtime/net/conn_impl.h"
#include "runtime/status.h"
#include "runtime/task.h"

namespace rt::net {
namespace {

using internal::ErrnoStatus;
using internal::PollTimeout;
using internal::SignalFd;
using internal::WrapFD;

// A port as given in an address: empty (any), a number from 0 to 65535,
// or a service name for the resolver.
absl::Status CheckPort(const std::string& port) {
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return absl::OkStatus();
  // The length test comes first so that std::stoi cannot overflow and throw: "70000" has five
  // digits and fails the range test, while "000080" is refused for its six digits before any
  // conversion. Listen relies on this when it converts the port again.
  if (port.size() > 5 || std::stoi(port) > 65535) return absl::InvalidArgumentError("invalid port " + port);
  return absl::OkStatus();
}

// "tcp" falls through to AF_UNSPEC, with which getaddrinfo may return IPv4 and IPv6 addresses
// alike. An unknown network would get the same answer, so Dial and Listen check IsTCP before they
// resolve anything.
int FamilyFor(const std::string& network) {
  if (network == "tcp4") return AF_INET;
  if (network == "tcp6") return AF_INET6;
  return AF_UNSPEC;
}

bool IsTCP(const std::string& network) { return network == "tcp" || network == "tcp4" || network == "tcp6"; }

// Resolves host:port. Name look-ups run on a helper thread so that the
// context can end the wait (getaddrinfo itself cannot be interrupted).
absl::StatusOr<std::vector<sockaddr_storage>> Resolve(const Context& ctx, const std::string& network,
                                                      const std::string& host, const std::string& port,
                                                      bool passive, std::vector<socklen_t>* lens) {
  addrinfo hints{};
  hints.ai_family = FamilyFor(network);
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  // With AI_NUMERICSERV set, getaddrinfo refuses service names, so the flag is cleared for a port
  // such as "http".
  if (!port.empty() && port.find_first_not_of("0123456789") != std::string::npos) {
    hints.ai_flags &= ~AI_NUMERICSERV;
  }
  // Shared by the waiting call and the helper thread, with mu guarding every other field. The
  // address list in res has one owner at a time: the waiter takes it when done was set in time,
  // and the helper frees it when the waiter has already set abandoned.
  struct Result {
    absl::Mutex mu;
    bool done = false;
    int rc = 0;
    addrinfo* res = nullptr;
    bool abandoned = false;
    bool ended = false;
  };
  auto result = std::make_shared<Result>();
  const char* hostp = host.empty() ? nullptr : host.c_str();
  std::string host_copy = host, port_copy = port.empty() ? "0" : port;

  // Numeric addresses resolve at once without a helper thread.
  addrinfo numeric = hints;
  numeric.ai_flags |= AI_NUMERICHOST;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(hostp, port_copy.c_str(), &numeric, &res);
  if (rc != 0 && hostp != nullptr) {
    // Everything is captured by value, and result is a shared pointer, because the helper may
    // still be inside getaddrinfo after Resolve has returned on a finished context.
    absl::Status started = rt::Spawn([result, hints, host_copy, port_copy] {
      addrinfo* r = nullptr;
      int code = getaddrinfo(host_copy.c_str(), port_copy.c_str(), &hints, &r);
      absl::MutexLock l(&result->mu);
      result->done = true;
      result->rc = code;
      result->res = r;
      // The waiter has gone and nobody else will read the list, so it is freed here.
      if (result->abandoned && r) freeaddrinfo(r), result->res = nullptr;
    });
    if (!started.ok()) return Prefix("lookup " + host, started);
    bool abandoned = false;
    {
      // Registered before this thread locks mu: the callback takes the same mutex, so a callback
      // run on this thread with the lock held would deadlock.
      Registration reg = ctx.OnDone([result] {
        absl::MutexLock l(&result->mu);
        result->ended = true;
      });
      absl::MutexLock l(&result->mu);
      auto cond = [&]() ABSL_SHARED_LOCKS_REQUIRED(result->mu) { return result->done || result->ended; };
      result->mu.Await(absl::Condition(&cond));
      // An answer wins over an ended context when both are there by the time the wait is over.
      // Setting abandoned under the same lock leaves no gap in which the helper could store a list
      // that neither side frees.
      if (!result->done) {
        result->abandoned = true;
        abandoned = true;
      } else {
        rc = result->rc;
        res = result->res;
        result->res = nullptr;
      }
    }
    // Tested before rc, which after an abandoned wait still holds the failure of the numeric try
    // and would be reported as a failed look-up instead of the context's error.
    if (abandoned) return Prefix("lookup " + host, ctx.Err());
  }
  if (rc != 0) {
    return absl::NotFoundError(absl::StrCat("lookup ", host, ": ", gai_strerror(rc)));
  }
  // out and lens run in parallel: lens[i] is the length of out[i]. Lengths are appended, so the
  // caller has to pass an empty vector, and Dial keeps a second one for its local addresses.
  std::vector<sockaddr_storage> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    sockaddr_storage ss{};
    memcpy(&ss, a->ai_addr, a->ai_addrlen);
    out.push_back(ss);
    lens->push_back(a->ai_addrlen);
  }
  freeaddrinfo(res);
  if (out.empty()) return absl::NotFoundError("lookup " + host + ": no addresses");
  return out;
}

// Connects one address, waiting for ctx.
// local (when set) is the address the connection comes from.
absl::StatusOr<int> ConnectOne(const Context& ctx, const sockaddr_storage& ss, socklen_t len,
                               const sockaddr_storage* local = nullptr, socklen_t local_len = 0) {
  // A non-blocking socket lets connect return at once, so that the wait can happen in poll, where
  // the context can end it. On success the descriptor, still non-blocking, belongs to the caller;
  // the error paths below close it first.
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoStatus("socket", errno);
  if (local != nullptr && ::bind(fd, reinterpret_cast<const sockaddr*>(local), local_len) != 0) {
    // errno is saved because close may overwrite it before the status is built.
    int err = errno;
    ::close(fd);
    return ErrnoStatus("bind", err);
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) == 0) return fd;
  if (errno != EINPROGRESS && errno != EAGAIN) {
    int err = errno;
    ::close(fd);
    return ErrnoStatus("connect", err);
  }
  // poll can wait only on descriptors, so the end of the context is turned into one: the callback
  // signals this eventfd and wakes the poll below.
  int cancel_ev = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (cancel_ev < 0) {
    int err = errno;
    ::close(fd);
    return ErrnoStatus("eventfd", err);
  }
  absl::Status st;
  {
    // The registration lives in an inner scope so that it ends before cancel_ev is closed. Were it
    // to outlive the close, a late callback could write to a descriptor number already reused for
    // something else.
    Registration reg = ctx.OnDone([cancel_ev] { SignalFd(cancel_ev); });
    for (;;) {
      // Worked out anew on each pass, so a poll interrupted by a signal goes on with the time that
      // is left and does not start the full wait again. Without a deadline, -1 waits until the
      // socket or cancel_ev is ready.
      int timeout = -1;
      // Remaining() is by the deadline's own clock, which may be a test's.
      if (ctx.Deadline()) timeout = PollTimeout(absl::Now() + ctx.Remaining());
      pollfd p[2] = {{fd, POLLOUT, 0}, {cancel_ev, POLLIN, 0}};
      int r = ::poll(p, 2, timeout);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        st = ErrnoStatus("poll", errno);
        break;
      }
      // Cancellation is looked at before the socket, so a connection completed at the same moment
      // as the context ended is still given up and closed.
      if (p[1].revents || ctx.Done()) {
        // The fallback keeps st from being OK here, which would return an unfinished connection as
        // a success.
        st = ctx.Err().ok() ? absl::CancelledError("context canceled") : ctx.Err();
        break;
      }
      if (r == 0) {
        // The wait ran to the context's deadline, which may pass here a
        // moment before the context marks itself done: the context's error.
        st = absl::DeadlineExceededError("context deadline exceeded");
        break;
      }
      // poll reports the socket ready for a failed connection as well as for a made one. SO_ERROR
      // tells them apart: 0 means connected, and otherwise it holds the reason, such as
      // ECONNREFUSED.
      int err = 0;
      socklen_t el = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
      if (err != 0) st = ErrnoStatus("connect", err);
      break;
    }
  }
  ::close(cancel_ev);
  if (!st.ok()) {
    ::close(fd);
    return st;
  }
  return fd;
}

}  // namespace

// Splits at the last colon and writes to host and port only when the whole address is well formed.
// Both may come out empty: ":80" gives host "" and port "80", which Dial and Listen each treat in
// their own way. The port's value is not judged here; that is left to CheckPort.
absl::Status SplitHostPort(const std::string& hostport, std::string* host, std::string* port) {
  auto bad = [&](const char* why) {
    return absl::InvalidArgumentError(absl::StrCat("address ", hostport, ": ", why));
  };
  size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) return bad("missing port in address");
  std::string h;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string::npos) return bad("missing ']' in address");
    // The closing bracket must stand right before the last colon. In "[::1]:80" it is at 4 and the
    // colon at 5, so the host is "::1". In "[::1]" the last colon lies inside the brackets and the
    // text ends after them, which means the port is missing.
    if (end + 1 != colon) return bad(end + 1 == hostport.size() ? "missing port in address" : "unexpected ']' in address");
    h = hostport.substr(1, end - 1);
  } else {
    h = hostport.substr(0, colon);
    // A bare IPv6 address is ambiguous, since "::1:80" could end in a port or in another group, so
    // it must come in brackets.
    if (h.find(':') != std::string::npos) return bad("too many colons in address");
    if (h.find_first_of("[]") != std::string::npos) return bad("unexpected '[' in address");
  }
  std::string p = hostport.substr(colon + 1);
  if (p.find_first_of("[]") != std::string::npos) return bad("unexpected ']' in address");
  *host = h;
  *port = p;
  return absl::OkStatus();
}

// The inverse of SplitHostPort for IPv6 too: a host with a colon gets brackets, so "::1" and "53"
// give "[::1]:53". A host that already has brackets would get a second pair.
std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return absl::StrCat("[", host, "]:", port);
  return absl::StrCat(host, ":", port);
}

// Tries the resolved addresses one after another and returns the first connection made. If none
// works, the error is that of the last address tried or skipped.
absl::StatusOr<ConnPtr> Dial(const Context& parent, const std::string& network, const std::string& addr,
                             const DialOptions& opts) {
  std::string what = absl::StrCat("dial ", network, " ", addr);
  Context ctx = parent;
  CancelFunc cancel;
  // One timeout covers the whole call, both look-ups and all connection attempts together; it is
  // not renewed for each address. A zero or negative timeout leaves only the parent's limits.
  if (opts.timeout > absl::ZeroDuration()) std::tie(ctx, cancel) = WithTimeout(parent, opts.timeout);
  // Runs the cancel function on every return path, releasing the derived context. It holds a
  // reference, so it must be declared after cancel in order to be destroyed before it. Without a
  // timeout cancel is empty and nothing is called.
  struct CancelAtEnd {
    CancelFunc& f;
    ~CancelAtEnd() {
      if (f) f();
    }
  } cancel_at_end{cancel};
  if (ctx.Done()) return Prefix(what, ctx.Err());
  if (network == "unix") {
    sockaddr_storage ss{};
    auto* sun = reinterpret_cast<sockaddr_un*>(&ss);
    // Refusing a path that fills sun_path leaves room for the terminating NUL, which the zeroed
    // storage supplies after the memcpy. The length passed to ConnectOne counts that byte through
    // its + 1.
    if (addr.size() >= sizeof sun->sun_path) return absl::InvalidArgumentError(what + ": path too long");
    sun->sun_family = AF_UNIX;
    memcpy(sun->sun_path, addr.data(), addr.size());
    auto fd = ConnectOne(ctx, ss, offsetof(sockaddr_un, sun_path) + addr.size() + 1);
    if (!fd.ok()) return Prefix(what, fd.status());
    auto c = WrapFD(*fd, false, opts.keep_alive);
    if (!c.ok()) return Prefix(what, c.status());
    return ConnPtr(*std::move(c));
  }
  if (!IsTCP(network)) return absl::InvalidArgumentError(what + ": unknown network");
  std::string host, port;
  if (auto s = SplitHostPort(addr, &host, &port); !s.ok()) return Prefix("dial " + network, s);
  if (auto s = CheckPort(port); !s.ok()) return Prefix(what, s);
  if (host.empty()) host = "127.0.0.1";
  std::vector<socklen_t> lens;
  auto addrs = Resolve(ctx, network, host, port, false, &lens);
  if (!addrs.ok()) return Prefix(what, addrs.status());
  std::vector<socklen_t> local_lens;
  absl::StatusOr<std::vector<sockaddr_storage>> local = std::vector<sockaddr_storage>{};
  if (!opts.local_host.empty()) {
    // Port "0" lets the kernel choose the local port.
    local = Resolve(ctx, network, opts.local_host, "0", true, &local_lens);
    if (!local.ok()) return Prefix(what, local.status());
  }
  absl::Status last;
  for (size_t i = 0; i < addrs->size(); ++i) {
    const sockaddr_storage* from = nullptr;
    socklen_t from_len = 0;
    // A socket can only be bound to an address of its own family, so the first local address
    // matching the remote's family is taken. Remotes without a match are skipped, not treated as
    // the end of the dial.
    for (size_t j = 0; j < local->size(); ++j) {
      if ((*local)[j].ss_family == (*addrs)[i].ss_family) {
        from = &(*local)[j];
        from_len = local_lens[j];
        break;
      }
    }
    if (!opts.local_host.empty() && from == nullptr) {
      last = absl::InvalidArgumentError("no local address " + opts.local_host + " of the remote's family");
      continue;
    }
    auto fd = ConnectOne(ctx, (*addrs)[i], lens[i], from, from_len);
    if (fd.ok()) {
      auto c = WrapFD(*fd, true, opts.keep_alive);
      if (!c.ok()) return Prefix(what, c.status());
      return ConnPtr(*std::move(c));
    }
    last = fd.status();
    // Once the context is over, the remaining addresses would fail the same way.
    if (ctx.Done()) break;
  }
  // last holds an error by now: Resolve never succeeds with an empty list, and each pass that does
  // not return sets it.
  return Prefix(what, last);
}

absl::StatusOr<ConnPtr> Dial(const Context& ctx, const std::string& network, const std::string& addr) {
  return Dial(ctx, network, addr, DialOptions{});
}

absl::StatusOr<std::unique_ptr<Listener>> Listen(const std::string& network, const std::string& addr) {
  return Listen(network, addr, ListenOptions{});
}

// Binds the candidate addresses in order and returns a listener on the first that works, so a host
// with several addresses is served on one of them only.
absl::StatusOr<std::unique_ptr<Listener>> Listen(const std::string& network, const std::string& addr,
                                                 const ListenOptions& opts) {
  std::string what = absl::StrCat("listen ", network, " ", addr);
  if (network == "unix") {
    sockaddr_un sun{};
    if (addr.empty() || addr.size() >= sizeof sun.sun_path) return absl::InvalidArgumentError(what + ": bad path");
    sun.sun_family = AF_UNIX;
    memcpy(sun.sun_path, addr.data(), addr.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Prefix(what, ErrnoStatus("socket", errno));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) < 0 || ::listen(fd, SOMAXCONN) < 0) {
      int err = errno;
      ::close(fd);
      return Prefix(what, ErrnoStatus("bind", err));
    }
    return internal::NewSocketListener(fd, false, addr, opts.keep_alive);
  }
  if (!IsTCP(network)) return absl::InvalidArgumentError(what + ": unknown network");
  std::string host, port;
  RT_RETURN_IF_ERROR(Prefix(what, SplitHostPort(addr, &host, &port)));
  RT_RETURN_IF_ERROR(Prefix(what, CheckPort(port)));
  std::vector<sockaddr_storage> addrs;
  std::vector<socklen_t> lens;
  if (host.empty()) {
    // All addresses: dual-stack where the network allows it.
    sockaddr_storage ss{};
    if (network != "tcp4") {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
      s6->sin6_family = AF_INET6;
      s6->sin6_addr = in6addr_any;
      addrs.push_back(ss);
      lens.push_back(sizeof(sockaddr_in6));
    }
    // For "tcp" the IPv4 wildcard comes second, as a fallback for systems where the IPv6 socket
    // cannot be opened or bound.
    if (network != "tcp6") {
      sockaddr_storage s4s{};
      auto* s4 = reinterpret_cast<sockaddr_in*>(&s4s);
      s4->sin_family = AF_INET;
      s4->sin_addr.s_addr = htonl(INADDR_ANY);
      addrs.push_back(s4s);
      lens.push_back(sizeof(sockaddr_in));
    }
    // With no host the resolver is not used, so there is nothing to turn a service name into a
    // number.
    if (!port.empty() && port.find_first_not_of("0123456789") != std::string::npos) {
      return absl::InvalidArgumentError(what + ": bad port");
    }
    // An empty port becomes 0, for which the kernel picks a free one.
    int p = port.empty() ? 0 : std::stoi(port);
    for (auto& ss2 : addrs) {
      if (ss2.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&ss2)->sin6_port = htons(p);
      else reinterpret_cast<sockaddr_in*>(&ss2)->sin_port = htons(p);
    }
  } else {
    // Listen takes no context, so no caller can cut this look-up short.
    auto r = Resolve(Context(), network, host, port, true, &lens);
    if (!r.ok()) return Prefix(what, r.status());
    addrs = *std::move(r);
  }
  absl::Status last = absl::UnknownError("no address");
  for (size_t i = 0; i < addrs.size(); ++i) {
    int fd = ::socket(addrs[i].ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = ErrnoStatus("socket", errno);
      continue;
    }
    int one = 1, zero = 0;
    // Lets a restarted server bind its port again while old connections are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Turned off explicitly because the system default may be IPv6 only; with 0 the wildcard
    // socket also accepts IPv4 clients, as mapped addresses.
    if (addrs[i].ss_family == AF_INET6 && host.empty()) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addrs[i]), lens[i]) < 0) {
      last = ErrnoStatus("bind", errno);
      ::close(fd);
      continue;
    }
    if (::listen(fd, SOMAXCONN) < 0) {
      last = ErrnoStatus("listen", errno);
      ::close(fd);
      continue;
    }
    return internal::NewSocketListener(fd, true, "", opts.keep_alive);
  }
  return Prefix(what, last);
}

// Takes over a socket that is already bound and listening, for instance one inherited from a
// parent process. The checks come before the flags are changed, so a descriptor of the wrong kind
// is refused untouched. The error returns here do not close fd.
absl::StatusOr<std::unique_ptr<Listener>> FileListener(int fd, const ListenOptions& opts) {
  int type = 0, listening = 0, family = 0;
  socklen_t n = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &n) < 0) return ErrnoStatus("listener from descriptor", errno);
  // getsockopt overwrites the length with the size it wrote, so it is set again before each call.
  n = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &n) < 0) {
    return ErrnoStatus("listener from descriptor", errno);
  }
  n = sizeof family;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &n) < 0) return ErrnoStatus("listener from descriptor", errno);
  if (type != SOCK_STREAM || !listening) {
    return absl::InvalidArgumentError(absl::StrCat("listener from descriptor ", fd, ": not a listening stream socket"));
  }
  // An inherited descriptor may be blocking and may survive exec; this gives it the flags that
  // Listen sets when it creates a socket.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
    return ErrnoStatus("listener from descriptor", errno);
  }
  return internal::NewSocketListener(fd, family != AF_UNIX, "", opts.keep_alive);
}

}  // namespace rt::net
