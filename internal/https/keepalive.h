// TCP listening with TCP keep-alive on every accepted connection.
//
// TCPListener is a plain TCP listener whose connections expose their
// socket, so that tcpKeepAliveListener can set the keep-alive period.
#ifndef ZU_INTERNAL_HTTPS_KEEPALIVE_H_
#define ZU_INTERNAL_HTTPS_KEEPALIVE_H_

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "runtime/net/conn.h"

namespace https {

// A TCP connection over a socket it owns. Read/Write follow the Conn
// contract: deadlines give DeadlineExceeded("i/o timeout"), Close from any
// thread makes blocked calls return.
class TCPConn : public rt::net::Conn {
 public:
  virtual int fd() const = 0;
};

class TCPListener : public rt::net::Listener {
 public:
  // Listens on "host:port" (an empty host: every interface). The error
  // reads "listen tcp <addr>: <cause>".
  static absl::StatusOr<std::unique_ptr<TCPListener>> Listen(const std::string& addr);
  // Accepts the next connection; an error once closed.
  virtual absl::StatusOr<std::shared_ptr<TCPConn>> AcceptTCP() = 0;
  absl::StatusOr<rt::net::ConnPtr> Accept() override;
  virtual int fd() const = 0;
};

// Switches keep-alive on with the given period (idle time before the first
// probe, and between probes).
absl::Status SetKeepAlive(int fd, absl::Duration period);

// Wraps a TCP listener so that every accepted connection has TCP
// keep-alive switched on with a period of 3 minutes. Close and Addr are the
// wrapped listener's; inner() gives access to it and its socket.
class tcpKeepAliveListener : public rt::net::Listener {
 public:
  static constexpr absl::Duration kPeriod = absl::Minutes(3);
  explicit tcpKeepAliveListener(std::unique_ptr<TCPListener> inner) : inner_(std::move(inner)) {}
  // Accepts one connection; an accept error unchanged. Failures to set
  // keep-alive are ignored.
  absl::StatusOr<rt::net::ConnPtr> Accept() override;
  absl::Status Close() override { return inner_->Close(); }
  std::string Addr() const override { return inner_->Addr(); }
  TCPListener& inner() { return *inner_; }

 private:
  std::unique_ptr<TCPListener> inner_;
};

}  // namespace https

#endif  // ZU_INTERNAL_HTTPS_KEEPALIVE_H_
