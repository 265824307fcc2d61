// The tip server: keeps a site built from the newest "master" heads of the
// git host's projects and serves it through a reverse proxy. Each pass of
// its loop reads the heads; when the builder's signature of them changes it
// builds and starts a new site server on the idle side ("a" or "b", each
// with its own directory and loopback address), waits until it is healthy,
// switches the proxy to it and kills the old one.
#ifndef ZU_CMD_TIP_TIP_H_
#define ZU_CMD_TIP_TIP_H_

#include <memory>
#include <optional>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "cmd/tip/builder.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/http/http.h"
#include "runtime/task.h"

namespace tip {

struct ProxyOptions {
  // What waitReady's deadline and pauses and run's pauses are timed on;
  // null: the real clock. Must outlive the proxy.
  rt::Clock* clock = nullptr;
  // Parent of the side directories "tip/a" and "tip/b"; empty: $TMPDIR, or
  // "/tmp" when that is empty.
  std::string tmpdir;
};

// The side addresses (settings; "localhost:8081" and "localhost:8082").
std::string SideAddr(const std::string& side);

class Proxy {
 public:
  Proxy(std::unique_ptr<Builder> builder, ProxyOptions opts = {});
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;
  // stop(), then waits for the waiters of the started site servers (every
  // one but the live one was killed already).
  ~Proxy();

  // The polling loop: side "a", then poll and a 30-second pause, until ctx
  // ends (never, in the program).
  void run(const rt::Context& ctx);
  // One pass: read the heads; when the signature changed, build on the idle
  // side and switch to it once healthy. Runs on one task at a time.
  void poll();
  // Kills the live side's site server.
  void stop();

  // "/_tipstatus", the beta host's redirect, else forwarding to the live
  // side (500 with the last error, or "starting up", before one is up).
  void ServeHTTP(rt::http::ResponseWriter& w, rt::http::Request& r);
  void serveStatus(rt::http::ResponseWriter& w, rt::http::Request& r);
  void serveHealthCheck(rt::http::ResponseWriter& w, rt::http::Request& r);

  // Waits (in real time, up to limit) until at most n site servers this
  // proxy started are still running (not yet reaped); whether they were.
  // For tests: a killed server's port is closed once it is reaped.
  bool awaitSitesAtMost(int n, absl::Duration limit = absl::Seconds(30));

 private:
  // Records the exit of a site server: a live one's exit becomes err.
  void exited(const std::shared_ptr<SiteProcess>& p, const std::string& dir, const rt::log::Logger& logger);

  const std::unique_ptr<Builder> builder_;
  const ProxyOptions opts_;
  rt::Clock& clock_;
  const absl::Time startTime_;

  absl::Mutex mu_;
  std::shared_ptr<const rt::http::Handler> proxy_ ABSL_GUARDED_BY(mu_);  // null until a side is up
  std::string cur_ ABSL_GUARDED_BY(mu_);                                  // signature of the newest heads
  std::shared_ptr<SiteProcess> cmd_ ABSL_GUARDED_BY(mu_);                 // the live side's server
  std::string side_ ABSL_GUARDED_BY(mu_) = "a";
  std::string hostport_ ABSL_GUARDED_BY(mu_);
  std::optional<absl::Status> err_ ABSL_GUARDED_BY(mu_);  // the last build or switch failure
  int sites_ ABSL_GUARDED_BY(mu_) = 0;                     // site servers started and not yet reaped

  rt::TaskGroup waiters_;  // one task per started site server, until it ends
};

// Polls builder.HealthCheck(hostport) every second until it is ready or
// timeout (10 minutes) has passed on clock: "timed out waiting for process
// at %v: %v" with the last check's error.
absl::Status waitReady(const Builder& builder, const std::string& hostport, rt::Clock& clock,
                       absl::Duration timeout = absl::Minutes(10));

// The "master" head of every project of the git host's listing; nullopt
// when the listing fails, is not 200, lacks its guard line or is not JSON.
std::optional<Heads> gerritMetaMap();

// Sends plain-HTTP requests to HTTPS and marks HTTPS answers with
// Strict-Transport-Security.
class httpsOnlyHandler {
 public:
  explicit httpsOnlyHandler(rt::http::Handler h) : h_(std::move(h)) {}
  void ServeHTTP(rt::http::ResponseWriter& w, rt::http::Request& r) const;

 private:
  rt::http::Handler h_;
};

// "/_hd/health" to the health check (never redirected); every other path to
// the proxy, behind httpsOnlyHandler when https is on. The proxy must
// outlive the handler.
rt::http::Handler newServeMux(Proxy& p, bool https);

}  // namespace tip

#endif  // ZU_CMD_TIP_TIP_H_
