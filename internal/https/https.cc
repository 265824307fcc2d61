/*
 * Serves one handler in one of two modes, chosen by whether a certificate bucket is named. Without
 * a bucket a single plain HTTP server runs in the caller's thread. With one, two tasks run side by
 * side: a plain listener that redirects, and a TLS server whose certificates come from an ACME
 * manager. They share a slot through which the TLS side lends the manager's challenge handler to
 * the plain side. When either task ends the other is stopped, and the caller gets the result that
 * came first.
 */
#include "internal/https/https.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "absl/synchronization/mutex.h"
#include "autocertcache/autocertcache.h"
#include "platform/acme/manager.h"
#include "platform/objstore/objstore.h"
#include "runtime/chan.h"
#include "runtime/format.h"
#include "runtime/http/server.h"
#include "runtime/net/conn.h"
#include "runtime/net/tls.h"
#include "runtime/status.h"
#include "runtime/task.h"
#include "settings/settings.h"

namespace https {

const Options defaultOptions = {"localhost:6343", ""};

namespace {

settings::Address kTLSAddr("https.tls_addr", ":443", "listen address of the HTTPS server of https.ListenAndServe");
settings::Setting kAllowedHostSuffix("https.allowed_host_suffix", ".zu.example",
                                     "suffix every host name served with automatic certificates must have");
settings::Setting kHosts("https.hosts", "vannabot.zu.example",
                         "comma-separated host names served with automatic certificates "
                         "(empty: every name under https.allowed_host_suffix)");

// The http-01 responder of the running certificate manager, shared between
// the redirect listener and the HTTPS side.
struct ChallengeSlot {
  absl::Mutex mu;
  // Null until the manager exists and again once the HTTPS side shuts down; the plain listener
  // then redirects by itself.
  rt::http::Handler h ABSL_GUARDED_BY(mu);
};

// The port of the HTTPS listener as it goes into a URL ("" for 443).
std::string TLSPortSuffix() {
  std::string host, port;
  if (!rt::net::SplitHostPort(kTLSAddr.Get(), &host, &port).ok() || port.empty() || port == "443" ||
      port == "https") {
    return "";
  }
  return ":" + port;
}

// Redirects to the HTTPS listener: the request's host (its port dropped,
// since the plain listener's port is no HTTPS port) with the HTTPS port
// when that is not 443, and the request target as received.
void redirectToHTTPS(rt::http::ResponseWriter& w, rt::http::Request& r) {
  // Without a host there is no absolute URL to redirect to. An HTTP/1.0 request may lack one.
  if (r.host.empty()) {
    rt::http::NotFound(w, r);
    return;
  }
  std::string host = r.host, port;
  // A host without a port, such as "h.zu.example", does not split and is used whole.
  if (!rt::net::SplitHostPort(r.host, &host, &port).ok()) host = r.host;
  // Splitting takes the brackets off an IPv6 address and the URL needs them back: "[::1]:80"
  // becomes "::1", then "[::1]".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string target = r.request_uri;
  if (!absl::StartsWith(target, "/")) target = r.url.RequestURI();
  w.header().Set("Location", absl::StrCat("https://", host, TLSPortSuffix(), target));
  w.WriteHeader(302);
}

// Runs the HTTPS side until ctx ends or serving fails. The order of the locals is the order of
// teardown in reverse: the stop cleanup runs before the server is destroyed, the server goes
// before the manager, and the listener is dealt with last.
absl::Status serveAutocertTLS(const rt::Context& ctx, rt::http::Handler h, const std::string& bucket,
                              const std::shared_ptr<ChallengeSlot>& slot) {
  auto ln = internal::tcpKeepAliveListener(kTLSAddr.Get());
  if (!ln.ok()) return ln.status();
  // Closed last on every way out (once handed to the server, the server
  // closes it with itself).
  std::unique_ptr<rt::net::Listener> l = std::move(*ln);
  absl::Cleanup close_listener = [&l] {
    if (l) l->Close().IgnoreError();
  };

  auto [dctx, dcancel] = rt::WithCancel(ctx);
  std::unique_ptr<platform::acme::Manager> manager;  // outlives the server
  rt::http::Server srv(h);
  rt::Event done;
  rt::TaskGroup tasks;
  // Turns the end of the context into a Close of the server. done fires after that, telling the
  // teardown that this task no longer touches srv.
  if (absl::Status s = tasks.Spawn([&srv, &done, c = dctx] {
        c.Wait();
        srv.Close();
        done.Fire();
      });
      !s.ok()) {
    dcancel();
    return rt::Prefix("https: serving HTTPS", s);
  }
  // Empties the slot while the manager still exists, so that later requests on the plain listener
  // do not pick up its handler. The cancel must come before the wait: if serving failed by itself,
  // nothing else would wake the task that fires done.
  absl::Cleanup stop = [&] {
    {
      absl::MutexLock lk(&slot->mu);
      slot->h = nullptr;
    }
    dcancel();
    done.Wait();
  };

  auto sc = platform::objstore::NewClient(dctx);
  if (!sc.ok()) return rt::Prefix("https: creating object-store client", sc.status());

  platform::acme::ManagerOptions mo;
  mo.accept_tos = true;
  mo.host_policy = [](const rt::Context&, const std::string& host) { return internal::HostPolicy(host); };
  mo.cache = autocertcache::NewQuarvelCloudStorageCache(*sc, bucket);
  manager = std::make_unique<platform::acme::Manager>(std::move(mo));
  {
    absl::MutexLock lk(&slot->mu);
    // From here on the plain listener passes its requests to the manager, with redirectToHTTPS as
    // the handler for what is no challenge.
    slot->h = manager->HTTPHandler(redirectToHTTPS);
  }

  // HTTP/1.1 only: the server speaks no HTTP/2, so "h2" is not offered
  // (a client that got it would speak a protocol nobody answers).
  std::shared_ptr<rt::tls::Config> cfg = manager->TLSConfig({"http/1.1"});
  auto tl = rt::tls::NewListener(std::move(l), cfg);
  return srv.Serve(std::move(tl));
}

}  // namespace

namespace internal {

absl::StatusOr<std::unique_ptr<rt::net::Listener>> tcpKeepAliveListener(const std::string& addr) {
  return rt::net::Listen("tcp", addr, {.keep_alive = kKeepAlivePeriod});
}

// Both checks must pass, so a name listed in https.hosts is still refused if it lacks the suffix.
// The comparisons are case-sensitive.
absl::Status HostPolicy(const std::string& host) {
  const std::string suffix = kAllowedHostSuffix.Get();
  if (!absl::EndsWith(host, suffix)) {
    return absl::PermissionDeniedError(absl::StrFormat(
        "refusing to serve autocert on provided domain (%s), must have the suffix %s", rt::Quote(host), rt::Quote(suffix)));
  }
  std::vector<std::string> hosts;
  for (absl::string_view h : absl::StrSplit(kHosts.Get(), ',')) {
    // Blanks and empty entries are dropped: "a, ,b" gives "a" and "b", and a lone "," counts as no
    // list, which leaves the suffix as the only condition.
    h = absl::StripAsciiWhitespace(h);
    if (!h.empty()) hosts.emplace_back(h);
  }
  if (hosts.empty()) return absl::OkStatus();
  for (const auto& h : hosts) {
    if (h == host) return absl::OkStatus();
  }
  return absl::PermissionDeniedError(
      absl::StrFormat("refusing to serve autocert on provided domain (%s), not one of the configured hosts",
                      rt::Quote(host)));
}

absl::Status ListenAndServe(const rt::Context& ctx, rt::http::Handler handler, const Options* opt) {
  const Options& o = opt ? *opt : defaultOptions;
  auto ln = rt::net::Listen("tcp", o.Addr);
  if (!ln.ok()) {
    return rt::Prefix(absl::StrFormat("https: listen %s %s", rt::Quote("tcp"), rt::Quote(o.Addr)), ln.status());
  }
  // A unique_ptr cannot be copied, so it is held in a shared one that both the task and the
  // failed-start path can reach.
  auto l = std::make_shared<std::unique_ptr<rt::net::Listener>>(std::move(*ln));

  if (o.AutocertCacheBucket.empty()) {
    rt::http::Server srv(handler);
    auto reg = ctx.OnDone([&srv] { srv.Close(); });
    return rt::Prefix("https: serving HTTP", srv.Serve(std::move(*l)));
  }

  auto slot = std::make_shared<ChallengeSlot>();
  rt::http::Server redirect([slot](rt::http::ResponseWriter& w, rt::http::Request& r) {
    rt::http::Handler h;
    {
      // The handler is copied under the lock and called outside it, so a slow request does not
      // hold up others or the teardown of the HTTPS side.
      absl::MutexLock lk(&slot->mu);
      h = slot->h;
    }
    if (h) {
      h(w, r);
    } else {
      redirectToHTTPS(w, r);
    }
  });
  // Each task sends its one result here, and each path below receives once per task started, so
  // that no task is left waiting in Send.
  rt::Chan<absl::Status> errc(0);
  rt::TaskGroup tasks;
  if (absl::Status s = tasks.Spawn([&redirect, &errc, l] {
        absl::Status s = redirect.Serve(std::move(*l));
        errc.Send(rt::Prefix("https: serving HTTP redirect", s)).IgnoreError();
      });
      !s.ok()) {
    (*l)->Close().IgnoreError();
    return rt::Prefix("https: serving HTTP redirect", s);
  }
  // Not derived from ctx on purpose of order: when ctx ends, only the redirect server is closed,
  // its result arrives first, and the HTTPS side is cancelled after that.
  auto [tctx, tcancel] = rt::WithCancel(rt::Background());
  if (absl::Status s = tasks.Spawn([&errc, &handler, &o, &slot, c = tctx] {
        errc.Send(serveAutocertTLS(c, handler, o.AutocertCacheBucket, slot)).IgnoreError();
      });
      !s.ok()) {
    redirect.Close();
    errc.Recv();
    return rt::Prefix("https: serving HTTPS", s);
  }
  auto reg = ctx.OnDone([&redirect] { redirect.Close(); });
  // Blocks until either side ends. Both are then told to stop, whichever it was, and the second
  // result is received only to let its task finish.
  std::optional<absl::Status> first = errc.Recv();
  redirect.Close();
  tcancel();
  errc.Recv();
  tasks.Wait();
  return first.value_or(absl::UnknownError("https: serving stopped"));
}

}  // namespace internal

absl::Status ListenAndServe(rt::http::Handler handler, const Options* opt) {
  return internal::ListenAndServe(rt::Background(), std::move(handler), opt);
}

}  // namespace https
