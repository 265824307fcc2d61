// An inbound SMTP server (RFC 5321, receiving only): it speaks the
// dialogue and hands each mail transaction to a Backend, which decides on
// the connection, the recipients and the message.
//
//   platform::smtpd::Server srv(backend, {.hostname = "relay.zu.example"});
//   srv.ListenAndServe(":25");
//
// Commands: HELO, EHLO, MAIL FROM, RCPT TO, DATA, RSET, NOOP, QUIT (others
// get 502). Message lines reach the envelope as received, line end
// included, with the leading dot of a dot-stuffed line removed and without
// the final "." line. No relaying, authentication or TLS.
//
// A session waiting for its next command holds no thread: it is parked on
// the runtime's poller (net::Conn::NotifyReadable) and a pooled task takes
// it up when bytes arrive. A session that sends no complete line for
// idle_timeout (5 minutes, the time RFC 5321 asks a server to wait for a
// command) is told so ("421") and closed. Sessions are capped per peer
// address and in all: a new connection past a cap takes the place of the
// session of that peer (or, past the total, of any peer) that has waited
// longest for its next command, so a flood of idle connections never keeps
// a new sender from its greeting; when every session is mid-command it is
// refused ("421 ... try again later").
#ifndef ZU_PLATFORM_SMTPD_SMTPD_H_
#define ZU_PLATFORM_SMTPD_SMTPD_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "runtime/backoff.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/net/conn.h"
#include "runtime/task.h"

namespace platform::smtpd {

// A refusal with an exact reply line ("554 5.5.1 Error: dup recipients",
// without CRLF). Any other error from a backend is answered with the
// generic refusal of its step (550 for RCPT TO, 554 otherwise) naming the
// error's message.
absl::Status ReplyError(std::string reply);

// The connection a transaction came on.
struct ConnInfo {
  std::string remote_addr;  // "ip:port"
  std::string helo;         // the client's HELO/EHLO name (empty before it)
};

// One mail transaction, from MAIL FROM to the end of DATA (or RSET, or the
// end of the connection). Used by the connection's task alone.
class Envelope {
 public:
  virtual ~Envelope() = default;
  // At each RCPT TO, with the address between the angle brackets.
  virtual absl::Status AddRecipient(const std::string& rcpt) = 0;
  // At DATA; an error refuses it.
  virtual absl::Status BeginData() = 0;
  // One message line.
  virtual absl::Status Write(std::string_view line) = 0;
  // At the end of DATA; OK gives the success reply.
  virtual absl::Status Close() = 0;
};

// Called by many connections' tasks at once.
class Backend {
 public:
  virtual ~Backend() = default;
  // An error refuses the connection (554, then closed).
  virtual absl::Status OnNewConnection(const ConnInfo& c) = 0;
  // At MAIL FROM, with the sender's address (empty for the null sender).
  virtual absl::StatusOr<std::unique_ptr<Envelope>> OnNewMail(const ConnInfo& c, const std::string& from) = 0;
};

struct ServerOptions {
  std::string hostname = "localhost";  // named in the greeting
  // The wait for the next line (a command, or a line of a message).
  absl::Duration idle_timeout = absl::Minutes(5);
  // The longest command or message line read (RFC 5321 asks for 1000 at
  // least); a longer one ends the connection.
  size_t max_line = 64 << 10;
  int max_connections = 1024;  // sessions in all (see above)
  int max_per_peer = 32;       // sessions of one peer address
  // The clock idle_timeout is timed on (null: the real one); it must
  // outlive the server.
  rt::Clock* clock = nullptr;
};

class Server {
 public:
  // backend must outlive the server.
  Server(Backend& backend, ServerOptions opts = {});
  ~Server();  // Close, then waits for the connections' tasks
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts until Close; returns the accept error (Cancelled after Close).
  absl::Status Serve(std::shared_ptr<rt::net::Listener> l);
  absl::Status ListenAndServe(const std::string& addr);
  // Closes the listeners and every open connection.
  void Close();

 private:
  class Session;
  friend class Session;
  // Admits a new session, making room past a cap; false: refuse it.
  bool Admit(const std::shared_ptr<Session>& s);
  void Ended(Session* s);

  Backend& backend_;
  const ServerOptions opts_;
  rt::Clock& clock_;
  absl::Mutex mu_;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  int open_ ABSL_GUARDED_BY(mu_) = 0;  // sessions admitted and not yet ended
  int starting_ ABSL_GUARDED_BY(mu_) = 0;  // accepted, not yet admitted or refused
  std::vector<std::shared_ptr<rt::net::Listener>> listeners_ ABSL_GUARDED_BY(mu_);
  std::map<Session*, std::weak_ptr<Session>> sessions_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, int> per_peer_ ABSL_GUARDED_BY(mu_);  // sessions by peer address
  rt::TaskGroup tasks_;  // sessions on connections that cannot park
};

// Sends one message to the SMTP server at addr ("host:port") from from to
// rcpt: HELO, MAIL FROM, RCPT TO, DATA with the message dot-stuffed (its
// lines must end in CRLF), QUIT. The first reply that is not a success
// fails it ("smtp: RCPT TO: 550 ..."). For our own senders (stand-ins and
// tools), not a general mail client: no TLS, no authentication.
// A reply of 5xx (a permanent refusal) is a FailedPrecondition error;
// anything else that fails (4xx, no connection, a time-out) Unavailable or
// the transport's error.
absl::Status SendMail(const rt::Context& ctx, const std::string& addr, const std::string& from,
                      const std::string& rcpt, std::string_view message, absl::Duration timeout = absl::Seconds(30));

// SendMail, tried again after a failure that may pass (a refused or missing
// greeting, a 4xx reply, no connection) on retry's back-off, up to tries
// times in all; a permanent refusal is not tried again. The last error.
absl::Status SendMailRetried(const rt::Context& ctx, rt::Backoff& retry, int tries, const std::string& addr,
                             const std::string& from, const std::string& rcpt, std::string_view message,
                             absl::Duration timeout = absl::Seconds(30));

}  // namespace platform::smtpd

#endif  // ZU_PLATFORM_SMTPD_SMTPD_H_
