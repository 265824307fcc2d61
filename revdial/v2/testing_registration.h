// A stand-in for the coordinator's side of reverse registration, for tests
// and benchmarks: an HTTPS server on loopback that answers "/reverse" with
// the real checks (TLS, revdial version, host name, host type, builder key),
// makes a reverse-dial Dialer over each registered connection, fetches the
// machine's "/status" through it and hands the machine to the test.
//
//   revdialtest::Server::Options o;
//   o.cert = pki.Issue("srv", {"DNS:localhost", "IP:127.0.0.1"});
//   auto srv = revdialtest::Server::Start(o);
//   ... start an agent in reverse mode against (*srv)->Addr() ...
//   auto m = (*srv)->NextMachine(ctx);
//   auto resp = (*m)->client->Get(ctx, (*m)->URL("/status"));
#ifndef ZU_REVDIAL_V2_TESTING_REGISTRATION_H_
#define ZU_REVDIAL_V2_TESTING_REGISTRATION_H_

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "runtime/context.h"
#include "runtime/http/client.h"
#include "runtime/http/http.h"
#include "runtime/net/tls.h"
#include "revdial/v2/revdial.h"

namespace revdialtest {

// One registered machine.
struct Machine {
  std::string host_type, hostname, version;
  std::shared_ptr<revdial::Dialer> dialer;
  // Plain HTTP over connections from dialer (the address is ignored).
  std::unique_ptr<rt::http::Client> client;
  // The machine's first "/status" answer (status line and body), or the
  // error of that request.
  absl::StatusOr<std::string> first_status;

  std::string URL(const std::string& path) const { return "http://" + hostname + path; }
};

class Server {
 public:
  struct Options {
    std::string master_key = "revdialtest-master-key";
    rt::tls::Certificate cert;  // served for every name
    // Also listen for plain HTTP (PlainAddr) with the same routes.
    bool plain_listener = false;
  };
  static absl::StatusOr<std::unique_ptr<Server>> Start(Options o);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string Addr() const;       // "127.0.0.1:PORT" (TLS)
  std::string PlainAddr() const;  // "127.0.0.1:PORT" (plain HTTP), if asked for
  const Options& options() const;

  // The next machine that registered and answered (or failed) its first
  // "/status"; the context's error if it ends first.
  absl::StatusOr<std::shared_ptr<Machine>> NextMachine(const rt::Context& ctx);
  // Closes the listeners and every registered machine's Dialer.
  void Close();

 private:
  struct Impl;
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The agent's side, for tests and benchmarks: a TLS connection to addr that
// trusts ca_pem for the name "localhost".
absl::StatusOr<rt::net::ConnPtr> DialTLS(const rt::Context& ctx, const std::string& addr, const std::string& ca_pem);

// Registers like an agent on the server at addr (TLS, trusting ca_pem): the
// "/reverse" request of host_type and hostname with the key made under
// master_key, then a Listener over the upgraded connection whose pick-ups
// dial addr the same way. The error of the dial, or of an answer other than
// 101 (its head in the message).
struct Agent {
  std::string host_type = "host-test";
  std::string hostname = "agent1";
  std::string master_key = Server::Options{}.master_key;
};
absl::StatusOr<std::shared_ptr<revdial::Listener>> RegisterAgent(const rt::Context& ctx, const std::string& addr,
                                                                 const std::string& ca_pem, const Agent& agent);

// The registration handler alone ("/reverse"), checking keys under master_key;
// each machine that passes is given to on_machine (from a task of its own).
rt::http::Handler HandleReverse(std::string master_key,
                                std::function<void(std::shared_ptr<Machine>)> on_machine);

}  // namespace revdialtest

#endif  // ZU_REVDIAL_V2_TESTING_REGISTRATION_H_
