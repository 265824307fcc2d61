// Test helper: a name server on a loopback UDP port that answers TXT
// questions from a table (NXDOMAIN for names it lacks), from construction
// until destruction.
//
//   rt::net::testing::TXTServer dns({{"sel._domainkey.zu.example", {"v=DKIM1; p=..."}}});
//   rt::net::Resolver r({.server = dns.addr()});
#ifndef ZU_RUNTIME_NET_TESTING_DNS_H_
#define ZU_RUNTIME_NET_TESTING_DNS_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"

namespace rt::net::testing {

// Binds a UDP socket and runs one thread over it: Loop takes a datagram, looks its name up in the
// table and sends the reply to the sender before it takes the next. Set may change the table
// meanwhile, as both sides hold mu_; stop_ and the query count are atomics. If the socket cannot
// be set up, no thread starts and addr() stays empty.
class TXTServer {
 public:
  using Table = std::map<std::string, std::vector<std::string>>;  // lower-case names, no trailing dot

  explicit TXTServer(Table t) : table_(std::move(t)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // The port in sa is 0, so the kernel picks one; getsockname writes it back into sa.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      return;
    }
    addr_ = absl::StrCat("127.0.0.1:", ntohs(sa.sin_port));
    thread_ = std::thread([this] { Loop(); });
  }
  ~TXTServer() {
    stop_ = true;
    // Joined before the close, so Loop never polls a closed descriptor.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  TXTServer(const TXTServer&) = delete;
  TXTServer& operator=(const TXTServer&) = delete;

  const std::string& addr() const { return addr_; }  // empty when it could not listen
  // Replaces the texts of name, which must be lower-case already: Loop lowers only the name asked.
  void Set(const std::string& name, std::vector<std::string> txt) {
    absl::MutexLock l(&mu_);
    table_[name] = std::move(txt);
  }
  // Questions answered so far.
  int queries() const { return queries_; }

 private:
  void Loop() {
    char buf[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit lets an idle loop notice stop_.
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 12) continue;
      std::string q(buf, static_cast<size_t>(n));
      // The question's name, and where the question ends.
      std::string name;
      size_t at = 12;
      while (at < q.size() && q[at] != 0) {
        size_t l = static_cast<unsigned char>(q[at]);
        if (!name.empty()) name += '.';
        name += q.substr(at + 1, l);
        at += 1 + l;
      }
      // Past the zero byte, two bytes of type and two of class: for "a.b", at ends at 16 and qend
      // is 21.
      size_t qend = at + 5;
      if (qend > q.size()) continue;
      std::vector<std::string> txt;
      bool found;
      {
        absl::MutexLock l(&mu_);
        auto it = table_.find(absl::AsciiStrToLower(name));
        found = it != table_.end();
        if (found) txt = it->second;
      }
      std::string a = q.substr(0, 2);
      // The low four bits are the result code: 0 for a name found, 3 for NXDOMAIN.
      a += found ? "\x81\x80" : "\x81\x83";
      a += std::string("\x00\x01", 2);
      a.push_back(0);
      a.push_back(static_cast<char>(txt.size()));
      a += std::string(4, '\0');
      a += q.substr(12, qend - 12);
      for (const std::string& t : txt) {
        std::string rdata;
        // Each piece has a one-byte length, so 300 bytes become 255 and 45; an empty text still
        // gives one zero length.
        for (size_t i = 0; i < t.size() || i == 0; i += 255) {
          std::string part = t.substr(i, 255);
          rdata.push_back(static_cast<char>(part.size()));
          rdata += part;
          if (t.empty()) break;
        }
        // A pointer to the name at offset 12, type TXT, class IN, 60 seconds to live.
        a += std::string("\xc0\x0c\x00\x10\x00\x01\x00\x00\x00\x3c", 10);
        a.push_back(static_cast<char>(rdata.size() >> 8));
        a.push_back(static_cast<char>(rdata.size() & 0xff));
        a += rdata;
      }
      // Counted before the send, so a client holding its reply sees it included.
      queries_++;
      ::sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }

  absl::Mutex mu_;
  Table table_ ABSL_GUARDED_BY(mu_);
  int fd_ = -1;
  std::string addr_;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

}  // namespace rt::net::testing

#endif  // ZU_RUNTIME_NET_TESTING_DNS_H_
