// dashlyn: the developers' dashboard and the code-owners service.
#include <cstdio>
#include <string>

#include "absl/time/clock.h"
#include "dashlyn/listeners.h"
#include "dashlyn/owners/owners.h"
#include "dashlyn/server.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/flag.h"
#include "runtime/http/server.h"
#include "runtime/init.h"
#include "runtime/log.h"
#include "runtime/net/conn.h"
#include "runtime/status.h"
#include "runtime/task.h"

// Starts in dependency order: flags, then the owners table, then the corpus, and only then the
// listeners, so no request arrives before its data is loaded. Each listener runs in its own task
// and reports its end over one channel, on which main waits. The tasks borrow main's locals by
// reference, so main must not return while they run; it ends through Fatalf instead.
int main(int argc, char** argv) {
  rt::InitProcess();
  rt::RaiseOpenFileLimit().IgnoreError();
  rt::FlagSet fs("dashlyn");
  std::string listen, autocertBucket, staticDir, templateDir;
  int devTLSPort = 0;
  bool reload = false;
  fs.String(&listen, "listen", "localhost:6343", "listen address");
  fs.Int(&devTLSPort, "dev-tls-port", 0, "if non-zero, port number to run localhost self-signed TLS server");
  fs.String(&autocertBucket, "autocert-bucket", "",
            "if non-empty, listen on port 443 and serve a LetsEncrypt TLS cert using this Quarvel Cloud Storage "
            "bucket as a cache");
  fs.String(&staticDir, "static-dir", "./static/", "location of static directory relative to binary location");
  fs.String(&templateDir, "template-dir", "./templates/", "location of templates directory relative to binary location");
  fs.Bool(&reload, "reload", false, "reload content on each page load");
  fs.SetUsage([&fs] {
    std::fprintf(stderr, "dashlyn generates the dashboard that powers %s.\n%s", dashlyn::publicHost().c_str(),
                 fs.Defaults().c_str());
  });
  fs.Parse(argc, argv);

  // Done here so that an owner missing from the directory stops the program at start and not at
  // the first owners request.
  owners::Init();
  dashlyn::server s({.staticDir = staticDir,
                     .templateDir = templateDir,
                     .reloadTmpls = reload,
                     .load = {},
                     .clock = nullptr,
                     .seed = static_cast<uint64_t>(absl::GetCurrentTimeNanos())});
  rt::Context ctx = rt::Background();
  // The first load finishes before the update loop is spawned, so the two do not overlap.
  if (auto st = s.initCorpus(ctx); !st.ok()) rt::log::Fatalf("Could not init corpus: %s", st.message());
  if (auto st = rt::Spawn([&] { s.corpusUpdateLoop(ctx); }); !st.ok()) rt::log::Fatalf("starting the update loop: %s", st.message());

  auto ln = rt::net::Listen("tcp", listen);
  if (!ln.ok()) rt::log::Fatalf("Error listening on %s: %s", listen, ln.status().message());
  rt::log::Printf("Listening on %s", (*ln)->Addr());

  rt::Chan<absl::Status> errc(0);
  // With a bucket set, the plain port only answers health checks and redirects, and the dashboard
  // itself moves to the TLS listener started below.
  rt::http::Handler plainHandler = autocertBucket.empty() ? s.AsHandler() : rt::http::Handler(dashlyn::redirectHTTP);
  rt::http::Server plain(plainHandler);
  // f is copied into the task because run returns before the task is done with it.
  auto run = [&](std::function<absl::Status()> f) {
    if (auto st = rt::Spawn([&errc, f] { errc.Send(rt::Background(), f()).IgnoreError(); }); !st.ok()) {
      rt::log::Fatalf("starting a listener: %s", st.message());
    }
  };
  // std::function needs a copyable closure, hence the listener's move into a shared_ptr.
  run([&plain, l = std::shared_ptr<rt::net::Listener>(std::move(*ln))] {
    return rt::Prefix("serving HTTP", plain.ServeShared(l));
  });
  if (!autocertBucket.empty()) {
    run([&] { return rt::Prefix("serving autocert TLS", dashlyn::serveAutocertTLS(s.AsHandler(), autocertBucket)); });
  }
  if (devTLSPort != 0) {
    run([&] { return rt::Prefix("serving development TLS", dashlyn::serveDevTLS(s.AsHandler(), devTLSPort)); });
  }
  // The first listener to end takes the whole process down, even if the others are still serving.
  auto err = errc.Recv(rt::Background());
  rt::log::Fatalf("%s", err ? err->message() : "serving ended");
}
