/*
 * Runs a private ACME authority for tests as two child processes, a DNS server and the authority
 * that queries it. Starting creates a TLS certificate and a config file, launches the DNS server
 * first and the authority second, and returns only when both respond. Each process writes to a log
 * file in the test's directory, and these logs do double duty: startup errors quote them, which is
 * how a port clash is recognised and retried, and orders are counted from them. The object owns
 * both processes and kills them when it is destroyed, also when a start fails halfway.
 */
#include "platform/acme/testing_pebble.h"

#include <fstream>
#include <sstream>
#include <string>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "runtime/http/client.h"
#include "runtime/net/testing_ports.h"
#include "runtime/net/testing_wait.h"
#include "runtime/status.h"
#include "runtime/testing_process.h"

namespace platform::acme::testing {

namespace {

// Returns what the file holds at this moment. The logs are read while their programs still write
// to them, so a later call can return more.
absl::StatusOr<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return absl::NotFoundError("cannot read " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Moves on by one character after each match, so overlapping matches count: "aa" occurs twice in
// "aaa".
int Count(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
  return n;
}

// Starts with fresh ports this many times when a server finds one taken.
constexpr int kStartAttempts = 5;

// Looks for the system's error text in the message. This works because StartOnce puts the servers'
// logs into the errors it returns; without them a clash would not be retried.
bool PortTaken(const absl::Status& s) { return absl::StrContains(s.message(), "address already in use"); }

}  // namespace

// Names the first missing program in list order.
absl::Status PebbleAvailable() {
  for (const char* prog : {"pebble", "pebble-challtestsrv", "openssl"}) {
    if (!rt::LookPath(prog).ok()) return absl::UnavailableError(absl::StrCat(prog, " is not installed"));
  }
  return absl::OkStatus();
}

absl::StatusOr<std::unique_ptr<Pebble>> Pebble::Start(const Options& opts, const std::string& dir) {
  RT_RETURN_IF_ERROR(PebbleAvailable());
  // The servers take their ports as settings, so another program can bind
  // one between its pick and the server's bind: then both start again on
  // fresh ports.
  absl::Status last;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    auto p = StartOnce(opts, dir);
    // Only a port clash is worth another try; success and other errors return at once. The failed
    // attempt's servers are already stopped here, since StartOnce destroyed its Pebble on return.
    // After five clashes the last error is returned.
    if (p.ok() || !PortTaken(p.status())) return p;
    last = p.status();
  }
  return last;
}

// From the moment p exists, an early return destroys it, and its destructor stops whatever had
// been started. The DNS server comes first because the authority is given its address on the
// command line.
absl::StatusOr<std::unique_ptr<Pebble>> Pebble::StartOnce(const Options& opts, const std::string& dir) {
  std::unique_ptr<Pebble> p(new Pebble());
  p->dir_ = dir;
  p->wfe_port_ = rt::testutil::FreeLoopbackPort();
  p->mgmt_port_ = rt::testutil::FreeLoopbackPort();
  p->dns_port_ = rt::testutil::FreeLoopbackPort();
  int dns_mgmt = rt::testutil::FreeLoopbackPort();

  // The authority's own HTTPS certificate, for localhost and 127.0.0.1.
  {
    rt::Command c({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                   "-keyout", dir + "/wfe-key.pem", "-out", dir + "/wfe-cert.pem", "-days", "2", "-subj",
                   "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    std::string out;
    if (auto s = c.CombinedOutput(&out); !s.ok()) return rt::Prefix("openssl req: " + out, s);
  }
  RT_ASSIGN_OR_RETURN(p->server_cert_pem_, ReadFile(dir + "/wfe-cert.pem"));

  // Two kinds of ports meet here: the listen addresses are the authority's own, while httpPort and
  // tlsPort are where it connects to validate, which is where the test listens.
  std::string config = absl::StrCat(R"({"pebble": {"listenAddress": "127.0.0.1:)", p->wfe_port_,
                                    R"(", "managementListenAddress": "127.0.0.1:)", p->mgmt_port_,
                                    R"(", "certificate": ")", dir, R"(/wfe-cert.pem", "privateKey": ")", dir,
                                    R"(/wfe-key.pem", "httpPort": )", opts.http_port, R"(, "tlsPort": )",
                                    opts.tls_port, R"(, "ocspResponderURL": "", "externalAccountBindingRequired": false}})");
  {
    std::ofstream f(dir + "/pebble.json");
    f << config;
    if (!f) return absl::InternalError("writing pebble config");
  }

  RT_ASSIGN_OR_RETURN(p->dns_log_, rt::File::Create(dir + "/challtestsrv.log"));
  p->dns_ = std::make_unique<rt::Command>(std::vector<std::string>{
      "pebble-challtestsrv", "-defaultIPv4", "127.0.0.1", "-defaultIPv6", "", "-dns01",
      absl::StrCat("127.0.0.1:", p->dns_port_), "-http01", "", "-https01", "", "-tlsalpn01", "", "-management",
      absl::StrCat("127.0.0.1:", dns_mgmt)});
  // Both output streams go to the one log that dns_trouble searches.
  p->dns_->stdout_writer = p->dns_log_.get();
  p->dns_->stderr_writer = p->dns_log_.get();
  RT_RETURN_IF_ERROR(rt::Prefix("starting pebble-challtestsrv", p->dns_->Start()));
  rt::testutil::ExitWatch dns_exit;
  dns_exit.Add(p->dns_->Pid());
  // The DNS server logs a port it cannot bind and goes on without it: that
  // start has failed as much as one that ended.
  auto dns_trouble = [&]() -> absl::Status {
    auto log = ReadFile(dir + "/challtestsrv.log");
    std::string text = log.ok() ? *log : "";
    // A zero wait only asks whether the process has ended, so this can be polled. The error quotes
    // the log, which lets Start see a port clash and try again.
    if (!dns_exit.Wait(absl::ZeroDuration()) && !absl::StrContains(text, "address already in use")) {
      return absl::OkStatus();
    }
    return absl::UnavailableError(absl::StrCat("pebble-challtestsrv did not come up (log: ", text, ")"));
  };
  if (!rt::testutil::WaitUntilAccepting(absl::StrCat("127.0.0.1:", dns_mgmt), absl::Seconds(20),
                                        [&] { return !dns_trouble().ok(); })) {
    // The wait also ends early on trouble, so the cause is asked for again. If there is none, the
    // 20 seconds simply ran out.
    absl::Status s = dns_trouble();
    return s.ok() ? absl::UnavailableError("pebble-challtestsrv: management interface not listening") : s;
  }

  RT_ASSIGN_OR_RETURN(p->wfe_log_, rt::File::Create(dir + "/pebble.log"));
  p->wfe_ = std::make_unique<rt::Command>(std::vector<std::string>{
      "pebble", "-config", dir + "/pebble.json", "-dnsserver", absl::StrCat("127.0.0.1:", p->dns_port_)});
  // Adds to the inherited environment. The settings drop the authority's random delays and nonce
  // rejections, and keep it from reusing earlier authorizations, so each order has to pass its own
  // challenge.
  auto env = rt::Environ();
  env.push_back("PEBBLE_VA_NOSLEEP=1");
  env.push_back("PEBBLE_WFE_NONCEREJECT=0");
  env.push_back("PEBBLE_AUTHZREUSE=0");
  p->wfe_->env = env;
  p->wfe_->stdout_writer = p->wfe_log_.get();
  p->wfe_->stderr_writer = p->wfe_log_.get();
  RT_RETURN_IF_ERROR(rt::Prefix("starting pebble", p->wfe_->Start()));
  rt::testutil::ExitWatch wfe_exit;
  wfe_exit.Add(p->wfe_->Pid());
  auto wfe_ended = [&] { return wfe_exit.Wait(absl::ZeroDuration()); };

  rt::http::ClientOptions ho;
  ho.tls.root_cas_pem = p->server_cert_pem_;
  ho.timeout = absl::Seconds(2);
  rt::http::Client hc(ho);
  absl::Status last = absl::UnavailableError("not listening");
  // The server serves its directory as soon as it listens.
  if (rt::testutil::WaitUntilAccepting(absl::StrCat("127.0.0.1:", p->wfe_port_), absl::Seconds(20), wfe_ended)) {
    // An accepting port does not prove that this authority owns it. The client trusts only the
    // certificate made above, so another program on the port fails the TLS handshake and lands in
    // the error branch.
    auto r = hc.Get(rt::Background(), p->DirectoryURL());
    if (r.ok()) {
      (*r)->ReadBody().IgnoreError();
      // A good directory answer is not enough: IssuerRootPEM uses the management interface, so
      // that must accept connections too.
      if ((*r)->status_code != 200) {
        last = absl::UnavailableError(absl::StrCat("status ", (*r)->status_code));
      } else if (!rt::testutil::WaitUntilAccepting(absl::StrCat("127.0.0.1:", p->mgmt_port_), absl::Seconds(20),
                                                   wfe_ended)) {
        last = absl::UnavailableError("management interface not listening");
      } else {
        // The DNS server binds its ports as it starts: by now it has said
        // whether one was taken.
        RT_RETURN_IF_ERROR(dns_trouble());
        return p;
      }
    } else {
      last = r.status();
      // Another program may have answered on the port it picked, while it
      // found the port taken: it then says so and ends in a moment.
      (void)wfe_exit.Wait(absl::Seconds(5));
    }
  }
  // Read last, after any wait for the process to end, so that a bind error it printed is part of
  // the message Start examines.
  auto log = ReadFile(dir + "/pebble.log");
  return rt::Prefix(absl::StrCat("pebble did not come up (log: ", log.ok() ? *log : "", ")"), last);
}

// Either pointer is null if the start ended before creating it. Wait after Kill collects the ended
// process. Errors are ignored, as a process may have ended already or never started.
Pebble::~Pebble() {
  if (wfe_) {
    wfe_->Kill().IgnoreError();
    wfe_->Wait().IgnoreError();
  }
  if (dns_) {
    dns_->Kill().IgnoreError();
    dns_->Wait().IgnoreError();
  }
}

// The management interface is reached with the same trusted certificate as the directory. The body
// is returned unchanged, and only for status 200, so an error page is not taken for a root
// certificate.
absl::StatusOr<std::string> Pebble::IssuerRootPEM() const {
  rt::http::ClientOptions ho;
  ho.tls.root_cas_pem = server_cert_pem_;
  ho.timeout = absl::Seconds(5);
  rt::http::Client hc(ho);
  auto r = hc.Get(rt::Background(), absl::StrCat("https://127.0.0.1:", mgmt_port_, "/roots/0"));
  if (!r.ok()) return r.status();
  auto body = (*r)->ReadBody();
  if (!body.ok()) return body.status();
  if ((*r)->status_code != 200) return absl::UnavailableError(absl::StrCat("roots: status ", (*r)->status_code));
  return body;
}

// Returns -1 for an unreadable log, so that a test expecting 0 orders does not pass by mistake.
int Pebble::OrdersPlaced() const {
  auto log = ReadFile(dir_ + "/pebble.log");
  if (!log.ok()) return -1;
  return Count(*log, "Added order \"");
}

}  // namespace platform::acme::testing
