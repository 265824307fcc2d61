/*
 * Keeps the newest good site build behind a reverse proxy, with a polling task and HTTP handlers
 * sharing state under mu_. A poll turns the heads listing into a signature, builds on the idle
 * side without holding the lock, and publishes the proxy, side, address and process together once
 * the server answers its health check. Handlers read that state per request, so a failed build
 * leaves the old side serving and shows up only on the status page. Each started server has a
 * waiter task that reaps it and records an unexpected exit. The mux puts the health route in front
 * of the optional HTTPS redirect.
 */
#include "cmd/tip/tip.h"

#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "runtime/format.h"
#include "runtime/http/reverseproxy.h"
#include "runtime/http/url.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "runtime/status.h"
#include "runtime/task.h"
#include "settings/settings.h"

namespace tip {

namespace {

settings::Address kSideA("tip.side_a_addr", "localhost:8081", "loopback address of tip's site server on side a");
settings::Address kSideB("tip.side_b_addr", "localhost:8082", "loopback address of tip's site server on side b");
settings::String kBetaHost("tip.beta_host", "beta.zu.example", "host name of the beta site, redirected to the tip site");
settings::String kTipHost("tip.tip_host", "tip.zu.example", "host name of the tip site");

settings::Duration kPollPause("tip.poll_interval", absl::Seconds(30),
                              "pause between the end of one of tip's passes over the heads and the next",
                              absl::Milliseconds(10));

std::string statusText(const std::optional<absl::Status>& err) {
  return err.has_value() ? std::string(err->message()) : "<nil>";
}

void plain(rt::http::ResponseWriter& w, int status, const std::string& body) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(body);
}

// The request's URL with scheme https and host.
std::string httpsURL(const rt::http::Request& r, const std::string& host) {
  // The raw path and raw query go along with the decoded path, so escapes in the request survive
  // the redirect.
  rt::http::URL u;
  u.scheme = "https";
  u.host = host;
  u.path = r.url.path;
  u.raw_path = r.url.raw_path;
  u.raw_query = r.url.raw_query;
  return u.String();
}

}  // namespace

// Anything other than "b" gives side a's address.
std::string SideAddr(const std::string& side) { return side == "b" ? kSideB.Get() : kSideA.Get(); }

// clock_ refers to what opts_ holds and startTime_ reads clock_, so these members must stay
// declared in this order.
Proxy::Proxy(std::unique_ptr<Builder> builder, ProxyOptions opts)
    : builder_(std::move(builder)),
      opts_(std::move(opts)),
      clock_(opts_.clock != nullptr ? *opts_.clock : rt::RealClock()),
      startTime_(clock_.Now()) {}

Proxy::~Proxy() {
  // Killing the live server lets its waiter's Wait() return. stop() has released mu_ by then,
  // which exited() needs, and the waiters use this object, so they must end before its members go.
  stop();
  waiters_.Wait();
}

void Proxy::run(const rt::Context& ctx) {
  {
    absl::MutexLock l(&mu_);
    side_ = "a";
  }
  while (!ctx.Done()) {
    poll();
    // The sleep fails when ctx ends, which leaves the loop without another pass.
    if (!rt::SleepFor(ctx, kPollPause.Get(), clock_).ok()) return;
  }
}

void Proxy::poll() {
  // A listing that can't be read changes nothing: cur_, err_ and the live side stay, and the next
  // pass tries again.
  std::optional<Heads> heads = gerritMetaMap();
  if (!heads) return;
  const std::string sig = builder_->Signature(*heads);
  std::string live;
  {
    absl::MutexLock l(&mu_);
    const bool changed = sig != cur_;
    live = side_;
    // Recorded before the build: a failed build is not tried again until
    // the heads change once more.
    cur_ = sig;
    if (!changed) return;
  }
  // side_ starts as "a" with nothing running there, so the first build goes to b, the next
  // successful one to a, and so on. A failed build leaves side_ alone, so the next attempt reuses
  // the same idle side.
  const std::string newSide = live == "b" ? "a" : "b";
  std::string tmp = opts_.tmpdir;
  if (tmp.empty()) tmp = rt::Getenv("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  const std::string dir = tmp + "/tip/" + newSide;
  if (absl::Status st = rt::MkdirAll(dir, 0755); !st.ok()) {
    absl::MutexLock l(&mu_);
    err_ = st;
    return;
  }
  rt::log::Logger logger(sig + ": ", rt::log::kTimestamp);
  const std::string hostport = SideAddr(newSide);

  absl::Status err;
  std::shared_ptr<SiteProcess> proc;
  // Init and the readiness wait can take minutes, so mu_ is not held here and requests and the
  // status page are still answered.
  auto started = builder_->Init(logger, dir, hostport, *heads);
  if (!started.ok()) {
    logger.Printf("Init failed: %s", started.status().message());
    err = rt::Prefix("builder.Init", started.status());
  } else {
    proc = *started;
    {
      absl::MutexLock l(&mu_);
      // Counted before the waiter is spawned, because exited() takes the count down again, perhaps
      // at once.
      ++sites_;
    }
    // The waiter holds its own reference to the process, so it can still reap a server that poll()
    // has dropped.
    if (absl::Status st = waiters_.Spawn([this, proc, dir, logger] { exited(proc, dir, logger); }); !st.ok()) {
      absl::MutexLock l(&mu_);
      --sites_;
      err = st;
    } else if (absl::Status ready = waitReady(*builder_, hostport, clock_); !ready.ok()) {
      proc->cmd->Kill().IgnoreError();
      err = rt::Prefix("waitReady", ready);
    }
  }

  absl::MutexLock l(&mu_);
  if (!err.ok()) {
    // proc is null when Init itself failed.
    if (proc) proc->cmd->Kill().IgnoreError();
    rt::log::Print(std::string(err.message()));
    err_ = err;
    return;
  }
  auto target = rt::http::ParseURL("http://" + hostport + "/");
  if (!target.ok()) {
    err_ = rt::Prefix("parsing hostport", target.status());
    rt::log::Print(std::string(err_->message()));
    proc->cmd->Kill().IgnoreError();
    return;
  }
  // Requests under way keep their own reference to the previous handler, so replacing the pointer
  // doesn't free it beneath them.
  proxy_ = std::make_shared<const rt::http::Handler>(rt::http::SingleHostReverseProxy(target->String()));
  side_ = newSide;
  hostport_ = hostport;
  // The old server is killed and cmd_ replaced under one hold of mu_. Its waiter can't compare
  // cmd_ in between, so this kill isn't recorded as the failure of a live server.
  if (cmd_) cmd_->cmd->Kill().IgnoreError();
  cmd_ = proc;
  err_.reset();
  logger.Printf("success; starting to serve on side %s", newSide);
}

void Proxy::exited(const std::shared_ptr<SiteProcess>& p, const std::string& dir, const rt::log::Logger& logger) {
  // Blocks for the server's whole life, so it must come before mu_ is taken.
  auto ps = p->cmd->Wait();
  absl::Status st = !ps.ok() ? ps.status() : ps->Success() ? absl::OkStatus() : rt::Errorf("%s", ps->String());
  if (!st.ok()) {
    logger.Printf("process in %s exited: %s (%s)", dir, st.message(), ps.ok() ? "rt::ProcessState" : "absl::Status");
    if (ps.ok() && ps->exited) logger.Printf("wait status: exit code %d", ps->exit_code);
  }
  absl::MutexLock l(&mu_);
  // A live site server that ends on its own leaves its side answering 502:
  // that is a failure the status page shows. One killed at a switch or by a
  // failed readiness wait is no longer live here.
  if (cmd_ == p) {
    // proxy_ and cmd_ stay as they are; the error remains until a later pass replaces it or a
    // successful switch clears it.
    err_ = rt::Errorf("process in %s exited: %s", dir, st.ok() ? "exit status 0" : std::string(st.message()));
  }
  --sites_;
}

bool Proxy::awaitSitesAtMost(int n, absl::Duration limit) {
  absl::MutexLock l(&mu_);
  // The condition keeps only a pointer to this lambda, which therefore has to be a named local
  // that outlives the wait. It is evaluated again as holders of mu_ release it, such as exited()
  // after lowering sites_.
  auto few = [this, n]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return sites_ <= n; };
  return mu_.AwaitWithTimeout(absl::Condition(&few), limit);
}

void Proxy::stop() {
  absl::MutexLock l(&mu_);
  if (cmd_) cmd_->cmd->Kill().IgnoreError();
}

void Proxy::ServeHTTP(rt::http::ResponseWriter& w, rt::http::Request& r) {
  // Tested before the host, so the status page also answers on the beta host.
  if (r.url.path == "/_tipstatus") return serveStatus(w, r);
  if (r.host == kBetaHost.Get()) return rt::http::Redirect(w, r, httpsURL(r, kTipHost.Get()), 302);
  std::shared_ptr<const rt::http::Handler> proxy;
  std::optional<absl::Status> err;
  {
    // Copied out so that forwarding runs without the lock; a slow response would otherwise hold up
    // a switch.
    absl::MutexLock l(&mu_);
    proxy = proxy_;
    err = err_;
  }
  if (proxy) return (*proxy)(w, r);
  plain(w, 500, err.has_value() ? std::string(err->message()) : "starting up");
}

void Proxy::serveStatus(rt::http::ResponseWriter& w, rt::http::Request&) {
  absl::MutexLock l(&mu_);
  const int64_t up = absl::ToInt64Seconds(clock_.Now() - startTime_);
  plain(w, 200, absl::StrFormat("side=%s\ncurrent=%s\nerror=%s\nuptime=%d\n", side_, cur_, statusText(err_), up));
}

void Proxy::serveHealthCheck(rt::http::ResponseWriter& w, rt::http::Request&) {
  absl::MutexLock l(&mu_);
  if (proxy_) {
    // hostport_ is set in the same locked section as proxy_, so it is valid whenever proxy_ is not
    // null.
    if (absl::Status st = builder_->HealthCheck(hostport_); !st.ok()) {
      rt::log::Printf("Health check failed: %s", st.message());
      return plain(w, 503, "Health check failed");
    }
    return plain(w, 200, "ok");
  }
  rt::log::Print("Health check: not ready");
  plain(w, 503, "Not ready");
}

absl::Status waitReady(const Builder& builder, const std::string& hostport, rt::Clock& clock,
                       absl::Duration timeout) {
  const absl::Time deadline = clock.Now() + timeout;
  absl::Status err = rt::Errorf("no health check ran");
  // The deadline is tested only between checks, so a check begun in time may finish after it and
  // still count. With the default 10 minutes and instant checks, that is at most 600 tries; a
  // timeout of zero makes none and reports the initial error.
  while (clock.Now() < deadline) {
    err = builder.HealthCheck(hostport);
    if (err.ok()) return err;
    rt::SleepFor(rt::Background(), absl::Seconds(1), clock).IgnoreError();
  }
  return rt::Errorf("timed out waiting for process at %s: %s", hostport, err.message());
}

std::optional<Heads> gerritMetaMap() {
  const std::string url = GitHostURL() + "/?b=master&format=JSON";
  auto resp = timeoutClient().Get(rt::Background(), url);
  if (!resp.ok()) {
    rt::log::Printf("Error getting Gerrit meta map: %s", resp.status().message());
    return std::nullopt;
  }
  auto body = (*resp)->ReadBody();
  if (!body.ok() || (*resp)->status_code != 200) return std::nullopt;
  // Gerrit puts a guard line before its JSON. Everything through the first newline is dropped
  // without looking at what it says.
  const size_t nl = body->find('\n');
  if (nl == std::string::npos) return std::nullopt;
  auto doc = rt::json::Parse(std::string_view(*body).substr(nl + 1));
  if (!doc.ok() || !doc->is_object()) {
    rt::log::Printf("JSON decoding error from %s: %s", url,
                    doc.ok() ? "the listing is not an object" : std::string(doc.status().message()));
    return std::nullopt;
  }
  Heads heads;
  for (const auto& [name, project] : doc->items()) {
    // A null project is skipped, but any other wrong type rejects the whole listing, so no
    // signature is made from part of the heads.
    if (project.is_null()) continue;
    if (!project.is_object()) {
      rt::log::Printf("JSON decoding error from %s: project %s is a %s", url, name, project.type_name());
      return std::nullopt;
    }
    // The member's name in any case, as the listing's decoder has it.
    for (const auto& [key, branches] : project.items()) {
      if (absl::AsciiStrToLower(key) != "branches" || branches.is_null()) continue;
      if (!branches.is_object()) {
        rt::log::Printf("JSON decoding error from %s: branches of %s are a %s", url, name, branches.type_name());
        return std::nullopt;
      }
      // Every branch's type is checked, though only "master" is kept; a project without one is
      // absent from the result.
      for (const auto& [branch, commit] : branches.items()) {
        if (!commit.is_string()) {
          rt::log::Printf("JSON decoding error from %s: branch %s of %s is a %s", url, branch, name,
                          commit.type_name());
          return std::nullopt;
        }
        if (branch == "master") heads[name] = commit.str();
      }
    }
  }
  return heads;
}

void httpsOnlyHandler::ServeHTTP(rt::http::ResponseWriter& w, rt::http::Request& r) const {
  const bool hasHostdeck = r.header.Has("X-Hostdeck-Https"), hasProto = r.header.Has("X-Forwarded-Proto");
  const std::string hostdeck = r.header.Get("X-Hostdeck-Https"), proto = r.header.Get("X-Forwarded-Proto");
  // Either header reporting plain HTTP wins, even over a TLS connection or the other header saying
  // HTTPS. For example, X-Hostdeck-Https "on" with X-Forwarded-Proto "http" is redirected.
  const bool plainHTTP = hostdeck == "off" || proto == "http";
  const bool proxied = hasHostdeck || hasProto;
  if (!plainHTTP && (proxied || r.tls)) {
    // A proxy header with some other value, such as an empty one, is passed on without the
    // Strict-Transport-Security mark. A request with neither header is marked when it came over
    // TLS and redirected when it didn't.
    if (hostdeck == "on" || proto == "https" || (!proxied && r.tls)) {
      w.header().Set("Strict-Transport-Security", "max-age=31536000; includeSubDomains; preload");
    }
    return h_(w, r);
  }
  rt::http::Redirect(w, r, httpsURL(r, r.host), 302);
}

rt::http::Handler newServeMux(Proxy& p, bool https) {
  auto mux = std::make_shared<rt::http::ServeMux>();
  mux->Handle("/_hd/health", [&p](rt::http::ResponseWriter& w, rt::http::Request& r) { p.serveHealthCheck(w, r); });
  rt::http::Handler proxied = [&p](rt::http::ResponseWriter& w, rt::http::Request& r) { p.ServeHTTP(w, r); };
  if (https) {
    // The wrapper takes a copy of the handler before proxied is reassigned, so it calls the proxy
    // and not itself.
    auto only = std::make_shared<httpsOnlyHandler>(proxied);
    proxied = [only](rt::http::ResponseWriter& w, rt::http::Request& r) { only->ServeHTTP(w, r); };
  }
  mux->Handle("/", proxied);
  // The returned handler shares ownership of the mux, which would otherwise be gone once this
  // function returns.
  return [mux](rt::http::ResponseWriter& w, rt::http::Request& r) { mux->ServeHTTP(w, r); };
}

}  // namespace tip
