/*
 * Looks up TXT records with a single UDP exchange. LookupTXT settles the server's address, has
 * BuildTXTQuery encode the question, sends it, and polls until a datagram with the same id
 * arrives, which ParseTXTAnswer checks and decodes. Each lookup has its own socket and id, and the
 * only state shared between lookups is the resolver's options, which they just read. The parser
 * treats the message as untrusted bytes: each length is compared with what is left before it is
 * used.
 */
#include "runtime/net/dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "runtime/io.h"
#include "runtime/net/conn.h"
#include "runtime/random.h"
#include "runtime/status.h"

namespace rt::net {

namespace {

constexpr uint16_t kTypeTXT = 16;
constexpr uint16_t kTypeOPT = 41;
constexpr uint16_t kClassIN = 1;

// DNS numbers are big-endian, so 0x0100 goes out as the bytes 01 00.
void Put16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v & 0xff));
}

// Does no bounds check: the caller must know that at + 1 lies inside m. The unsigned casts keep
// bytes of 0x80 and above from being sign-extended into the result.
uint16_t Get16(std::string_view m, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(m[at]) << 8 | static_cast<unsigned char>(m[at + 1]));
}

// Moves *at past the (possibly compressed) name there; false when the name
// runs off the message.
bool SkipName(std::string_view m, size_t* at) {
  // The bound stops a name made of endless labels. A label's length may carry *at past the end;
  // the next pass notices that before reading.
  for (int labels = 0; labels < 128; labels++) {
    if (*at >= m.size()) return false;
    unsigned char len = static_cast<unsigned char>(m[*at]);
    if (len == 0) {
      *at += 1;
      return true;
    }
    // Two high bits set mark a compression pointer of two bytes, which always ends a name. It is
    // stepped over and not followed, so a pointer loop cannot trap the parser.
    if ((len & 0xc0) == 0xc0) {
      if (*at + 2 > m.size()) return false;
      *at += 2;
      return true;
    }
    if ((len & 0xc0) != 0) return false;
    *at += 1 + len;
  }
  return false;
}

absl::Status Malformed(const std::string& name) {
  return absl::UnavailableError(absl::StrCat("lookup ", name, ": malformed DNS answer"));
}

// Owns a descriptor and closes it on every return path; copying is disabled because two owners
// would close it twice.
class FD {
 public:
  explicit FD(int fd) : fd_(fd) {}
  ~FD() {
    if (fd_ >= 0) ::close(fd_);
  }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

absl::StatusOr<std::string> BuildTXTQuery(uint16_t id, const std::string& name) {
  std::string q;
  Put16(&q, id);
  Put16(&q, 0x0100);  // a standard query, recursion desired
  Put16(&q, 1);       // one question
  Put16(&q, 0);
  Put16(&q, 0);
  Put16(&q, 1);  // one additional record: EDNS0
  // One trailing dot is dropped, so "a.b." and "a.b" give the same question: 01 'a' 01 'b' 00.
  absl::string_view n = absl::StripSuffix(name, ".");
  if (n.empty() || n.size() > 253) return absl::InvalidArgumentError(absl::StrCat("lookup ", name, ": bad name"));
  for (absl::string_view label : absl::StrSplit(n, '.')) {
    // 63 is the most a length byte can say, as its two top bits are kept for pointers. Empty
    // labels, as in "a..b", are refused because a zero length would end the name early.
    if (label.empty() || label.size() > 63) return absl::InvalidArgumentError(absl::StrCat("lookup ", name, ": bad name"));
    q.push_back(static_cast<char>(label.size()));
    q.append(label.data(), label.size());
  }
  q.push_back('\0');
  Put16(&q, kTypeTXT);
  Put16(&q, kClassIN);
  q.push_back('\0');  // the OPT record: root name, type, payload size, flags, no data
  Put16(&q, kTypeOPT);
  Put16(&q, 4096);
  // These two words fill the record's 32-bit TTL field, which EDNS0 uses for the extended code,
  // version and flags; the next is the data length.
  Put16(&q, 0);
  Put16(&q, 0);
  Put16(&q, 0);
  return q;
}

absl::StatusOr<std::vector<std::string>> ParseTXTAnswer(uint16_t id, std::string_view m, const std::string& name) {
  // The header is 12 bytes, so the fixed reads below stay inside the message once this has passed.
  if (m.size() < 12 || Get16(m, 0) != id) return Malformed(name);
  uint16_t flags = Get16(m, 2);
  // The top bit marks a response; without it this is a query.
  if ((flags & 0x8000) == 0) return Malformed(name);
  if (flags & 0x0200) return absl::UnavailableError(absl::StrCat("lookup ", name, ": truncated DNS answer"));
  int rcode = flags & 0x0f;
  if (rcode == 3) return absl::NotFoundError(absl::StrCat("lookup ", name, ": no such host"));
  if (rcode != 0) return absl::UnavailableError(absl::StrCat("lookup ", name, ": server failure (rcode ", rcode, ")"));
  uint16_t qd = Get16(m, 4), an = Get16(m, 6);
  size_t at = 12;
  for (int i = 0; i < qd; i++) {
    // After the name, a question has four more bytes: type and class.
    if (!SkipName(m, &at) || at + 4 > m.size()) return Malformed(name);
    at += 4;
  }
  std::vector<std::string> out;
  for (int i = 0; i < an; i++) {
    // Ten fixed bytes follow a record's name: type 2, class 2, TTL 4 and data length 2, hence the
    // length at offset 8.
    if (!SkipName(m, &at) || at + 10 > m.size()) return Malformed(name);
    uint16_t type = Get16(m, at), len = Get16(m, at + 8);
    at += 10;
    if (at + len > m.size()) return Malformed(name);
    if (type == kTypeTXT) {
      std::string txt;
      // The data is a run of strings, each behind its length byte: 02 'a' 'b' 01 'c' becomes
      // "abc". A string reaching beyond its record is malformed, even if the message itself goes
      // on.
      for (size_t p = at; p < at + len;) {
        size_t n = static_cast<unsigned char>(m[p]);
        if (p + 1 + n > at + len) return Malformed(name);
        txt.append(m.substr(p + 1, n));
        p += 1 + n;
      }
      out.push_back(std::move(txt));
    }
    // Records of other types, such as a CNAME ahead of the TXT, are passed over by their length.
    at += len;
  }
  return out;
}

std::string SystemNameServer() {
  std::ifstream f("/etc/resolv.conf");
  std::string line;
  // The first word must be exactly "nameserver", so commented-out lines do not match. A file that
  // cannot be opened yields no lines and leads to the loopback default.
  while (std::getline(f, line)) {
    std::vector<std::string> w = absl::StrSplit(line, absl::ByAnyChar(" \t"), absl::SkipEmpty());
    if (w.size() >= 2 && w[0] == "nameserver") {
      std::string host = w[1];
      if (size_t pct = host.find('%'); pct != std::string::npos) host.resize(pct);
      return JoinHostPort(host, "53");
    }
  }
  return "127.0.0.1:53";
}

Resolver::Resolver(ResolverOptions opts) : opts_(std::move(opts)) {}

absl::StatusOr<std::vector<std::string>> Resolver::LookupTXT(const Context& ctx, const std::string& name) const {
  // With no server configured, resolv.conf is read again for each lookup, so a changed file takes
  // effect without a new Resolver.
  std::string server = opts_.server.empty() ? SystemNameServer() : opts_.server;
  std::string host, port;
  RT_RETURN_IF_ERROR(SplitHostPort(server, &host, &port));
  sockaddr_storage sa{};
  socklen_t salen = 0;
  int portn = std::atoi(port.c_str());
  // Only literal addresses are accepted, IPv4 tried first; a host name here would itself need a
  // lookup.
  if (auto* s4 = reinterpret_cast<sockaddr_in*>(&sa); inet_pton(AF_INET, host.c_str(), &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(portn));
    salen = sizeof(sockaddr_in);
  } else if (auto* s6 = reinterpret_cast<sockaddr_in6*>(&sa); inet_pton(AF_INET6, host.c_str(), &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(portn));
    salen = sizeof(sockaddr_in6);
  } else {
    return absl::InvalidArgumentError(absl::StrCat("dns: name server ", server, " is not an IP address and port"));
  }

  std::string rnd = RandomBytes(2);
  uint16_t id = Get16(rnd, 0);
  absl::StatusOr<std::string> q = BuildTXTQuery(id, name);
  if (!q.ok()) return q.status();

  FD fd(::socket(sa.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return ErrnoError(errno, "dns: socket");
  // Connecting a UDP socket sends nothing, but makes the kernel deliver only datagrams from this
  // server and report an unreachable port as an error.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), salen) != 0) return ErrnoError(errno, "dns: connect");
  if (::send(fd.get(), q->data(), q->size(), 0) < 0) return ErrnoError(errno, "dns: send");

  // Fixed once, so stray answers and interrupted polls do not prolong the lookup.
  absl::Time deadline = absl::Now() + opts_.timeout;
  char buf[65536];
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    absl::Duration left = deadline - absl::Now();
    if (left <= absl::ZeroDuration()) {
      return absl::DeadlineExceededError(absl::StrCat("lookup ", name, " on ", server, ": i/o timeout"));
    }
    // Short steps, so that the end of ctx is seen soon.
    pollfd p{fd.get(), POLLIN, 0};
    // The + 1 rounds up: with 0.4 ms left the conversion gives 0, and poll would return at once
    // and spin. With 250 ms left the step is 100.
    int ms = static_cast<int>(std::min<int64_t>(absl::ToInt64Milliseconds(left) + 1, 100));
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno != EINTR) return ErrnoError(errno, "dns: poll");
    // A timed-out step and an interrupted one both go back to the checks of ctx and the deadline.
    if (r <= 0) continue;
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return ErrnoError(errno, absl::StrCat("lookup ", name, " on ", server));
    }
    std::string_view m(buf, static_cast<size_t>(n));
    // A datagram too short to hold an id is not skipped; ParseTXTAnswer reports it as malformed.
    if (m.size() >= 2 && Get16(m, 0) != id) continue;  // a stray answer
    return ParseTXTAnswer(id, m, name);
  }
}

}  // namespace rt::net
