// corpexd: the corpus server. As the leader (the default) it loads the
// corpus from its mutation log (in an object-store bucket with -bucket,
// else dated files in the data directory), keeps the watched sources
// synchronised into that log, and serves the log ("/logs") and the corpus
// RPC service on one port: HTTP/2 connections go to the RPC service, the
// rest to the HTTP routes. With -autocert it also serves HTTPS for one
// host name with a certificate from an ACME authority, cached in an
// object-store bucket.
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/service_type.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "autocertcache/autocertcache.h"
#include "corpex/corpexd/config.h"
#include "corpex/corpexd/corpexapi/corpexapi.h"
#include "corpex/corpexd/qcslog/qcslog.h"
#include "corpex/corpus.h"
#include "corpex/mutlog.h"
#include "corpex/zudata/zudata.h"
#include "internal/gitauth/gitauth.h"
#include "internal/https/https.h"
#include "platform/acme/manager.h"
#include "platform/objstore/objstore.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/flag.h"
#include "runtime/grpc/serve.h"
#include "runtime/http/http.h"
#include "runtime/http/profiling.h"
#include "runtime/http/server.h"
#include "runtime/init.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "runtime/status.h"
#include "runtime/net/conn.h"
#include "runtime/net/tls.h"
#include "runtime/ratelimit.h"
#include "runtime/signal.h"
#include "runtime/task.h"
#include "settings/settings.h"

namespace {

settings::Setting kDevTLSCert("corpexd.dev_tls_cert", "", "PEM certificate file of the -dev-tls-port listener");
settings::Bool kPublicLog("corpexd.public_log", true,
                             "\"true\": the log's segments are readable by everybody; set \"false\" when a "
                             "watched source holds private changes");
settings::Setting kDevTLSKey("corpexd.dev_tls_key", "", "PEM key file of the -dev-tls-port listener");
settings::Address kAutocertAddr("corpexd.autocert_addr", ":443", "listen address of the -autocert TLS listener");

constexpr char kHomePage[] = R"(<html>
<body>
<p>This is <b>corpexd</b>, the server of the corpex corpus library.
The zudata package is its client.</p>
<ul><li><a href="/logs">/logs</a></li></ul>
</body>
</html>
)";

struct Flags {
  std::string listen, autocert, autocert_bucket, watch_github, watch_gerrit, pubsub, config, data_dir, bucket;
  int dev_tls_port = 0, github_rate = 10;
  bool sync_and_quit = false, init_and_quit = false, verbose = false, generate_mutations = true, debug = false,
       migrate = false;
};

void DefineFlags(rt::FlagSet& fs, Flags& f) {
  fs.String(&f.listen, "listen", "localhost:6343", "listen address");
  fs.Int(&f.dev_tls_port, "dev-tls-port", 0, "if non-zero, port number to run localhost self-signed TLS server");
  fs.String(&f.autocert, "autocert", "",
            "if non-empty, listen on port 443 and serve a LetsEncrypt TLS cert on this domain");
  fs.String(&f.autocert_bucket, "autocert-bucket", "", "object-store bucket of the certificate cache");
  fs.Bool(&f.sync_and_quit, "sync-and-quit", false, "sync once and quit; don't run a server");
  fs.Bool(&f.init_and_quit, "init-and-quit", false, "load the mutation log and quit; don't run a server");
  fs.Bool(&f.verbose, "verbose", false, "enable verbose debug output");
  fs.Bool(&f.generate_mutations, "generate-mutations", true,
          "whether this instance should read from upstream git/gerrit/github and generate new mutations to the end "
          "of the log. This requires network access and only one instance can be generating mutation");
  fs.String(&f.watch_github, "watch-github", "", "Comma-separated list of owner/repo pairs to slurp");
  fs.String(&f.watch_gerrit, "watch-gerrit", "",
            "Comma-separated list of Gerrit projects to watch, each of form 'hostname/project' (e.g. "
            "zu.source.zu.example/net)");
  fs.String(&f.pubsub, "pubsub", "", "If non-empty, the event relay's URL scheme and hostname, without path");
  fs.String(&f.config, "config", "",
            "If non-empty, the name of a pre-defined config. Valid options are 'zu' to be the primary Zu server; "
            "'zudata' to run the server locally using the zudata package, and 'devzu' to act like 'zu', but "
            "mirror from zudata at start-up.");
  fs.String(&f.data_dir, "data-dir", "", "Local directory to write protobuf files to (default $HOME/var/corpexd)");
  fs.Bool(&f.debug, "debug", false, "Print debug logging information");
  fs.Int(&f.github_rate, "github-rate", 10,
         "Rate to limit GitHub requests (in queries per second, 0 is treated as unlimited)");
  fs.String(&f.bucket, "bucket", "", "object-store bucket of the mutation log, optionally followed by /prefix");
  fs.Bool(&f.migrate, "migrate-disk-to-qcs", false,
          "[dev] If true, migrate from disk-based logs to QCS logs on start-up, then quit.");
}

// The -autocert listener: HTTPS for the certificate manager's one host
// name, with TCP keep-alive on every connection. HTTP/2 connections go to
// the RPC server, the rest to web; the manager's "acme-tls/1" stays on the
// protocol list beside "h2" and "http/1.1" so that the authority can
// validate through this port. Returns when serving ends.
absl::Status serveAutocertTLS(const rt::Context& ctx, const Flags& f, platform::acme::Manager& m,
                              rt::http::Server& web, grpc::Server* rpc) {
  if (f.autocert_bucket.empty()) return absl::FailedPreconditionError("using --autocert requires --autocert-bucket.");
  auto ln = https::internal::tcpKeepAliveListener(kAutocertAddr.Get());
  if (!ln.ok()) return rt::Prefix("listening for autocert TLS", ln.status());
  std::shared_ptr<rt::net::Listener> l(std::move(*ln));
  return rt::Prefix("serving autocert TLS", rt::grpcutil::Serve(ctx, l, web, rpc, m.TLSConfig({"h2", "http/1.1"})));
}

// Certificates for exactly the -autocert name, cached in the bucket; null
// without -autocert.
std::unique_ptr<platform::acme::Manager> newCertManager(const rt::Context& stop, const Flags& f) {
  std::unique_ptr<platform::acme::Manager> certManager;
if (!f.autocert.empty()) {
  if (f.autocert_bucket.empty()) rt::log::Fatalf("using --autocert requires --autocert-bucket.");
  auto sc = platform::objstore::NewClient(stop);
  if (!sc.ok()) {
    rt::log::Fatalf("creating the object-store client of the certificate cache: %s", rt::ErrorText(sc.status()));
  }
  platform::acme::ManagerOptions mo;
  mo.accept_tos = true;
  mo.host_policy = platform::acme::HostWhitelist({f.autocert});
  mo.cache = autocertcache::NewQuarvelCloudStorageCache(*sc, f.autocert_bucket);
  certManager = std::make_unique<platform::acme::Manager>(std::move(mo));
}
  return certManager;
}

// Without -data-dir: $HOME/var/corpexd, made when no bucket is given.
void defaultDataDir(Flags& f) {
  if (f.data_dir.empty()) {
    f.data_dir = rt::Getenv("HOME") + "/var/corpexd";
    if (f.bucket.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(f.data_dir, ec);
      if (ec) rt::log::Fatalf("creating %s: %s", f.data_dir, ec.message());
      rt::log::Printf("Storing data in implicit directory %s", f.data_dir);
    }
  }
}

// The corpus of -config ("zu", "devzu", "zudata" or none), with the flags
// the configuration sets.
std::shared_ptr<corpex::Corpus> corpusOfConfig(const rt::Context& stop, Flags& f) {
  std::shared_ptr<corpex::Corpus> corpus = std::make_shared<corpex::Corpus>();
  auto setZuConfig = [&] {
    if (!f.watch_github.empty()) rt::log::Fatalf("can't set both --config and --watch-github");
    if (!f.watch_gerrit.empty()) rt::log::Fatalf("can't set both --config and --watch-gerrit");
    f.pubsub = corpexd::PublicEventRelay();
    f.watch_github = absl::StrJoin(corpexd::zuGitHubProjects(), ",");
    f.watch_gerrit = absl::StrJoin(corpexd::zuGerritProjects(), ",");
  };
  if (f.config == "zu") {
    if (absl::Status s = gitauth::Init(); !s.ok()) rt::log::Fatalf("gitauth: %s", s.message());
    setZuConfig();
  } else if (f.config == "devzu") {
    if (absl::Status s = corpexd::MirrorPublicLog(stop, zudata::PublicLogURL(), zudata::Dir(), f.data_dir); !s.ok()) {
      rt::log::Fatalf("%s", rt::ErrorText(s));
    }
    setZuConfig();
  } else if (f.config == "zudata") {
    if (!f.watch_github.empty()) rt::log::Fatalf("can't set both --config and --watch-github");
    if (!f.watch_gerrit.empty()) rt::log::Fatalf("can't set both --config and --watch-gerrit");
    f.generate_mutations = false;
    rt::log::Printf("Using zudata corpus...");
    auto c = zudata::Get(stop);
    if (!c.ok()) rt::log::Fatalf("%s", rt::ErrorText(c.status()));
    corpus = std::move(*c);
  } else if (!f.config.empty()) {
    rt::log::Fatalf("unknown --config=%s", f.config);
  }
  return corpus;
}

// The corpus's own mutation log: in the -bucket's object-store log (its
// pages registered on mux), else on disk. False after -migrate-disk-to-qcs,
// which copies the disk log into the bucket instead.
struct MutationLog {
  std::unique_ptr<qcslog::QCSLog> qlog;
  std::unique_ptr<corpex::DiskMutationLogger> dlog;
  corpex::MutationSource* source = nullptr;
};

bool openMutationLog(const Flags& f, corpex::Corpus& corpus, rt::http::ServeMux& mux, MutationLog& m) {
  if (!f.bucket.empty()) {
    qcslog::Options qo;
    qo.public_read = kPublicLog.Get();
    auto l = qcslog::NewQCSLog(rt::Context(), f.bucket, qo);
    if (!l.ok()) rt::log::Fatalf("newQCSLog: %s", rt::ErrorText(l.status()));
    m.qlog = std::move(*l);
    m.qlog->SetDebug(f.debug);
    m.qlog->RegisterHandlers(mux);
    if (f.migrate) {
      corpex::DiskMutationLogger disk(f.data_dir);
      if (absl::Status st = m.qlog->CopyFrom(disk); !st.ok()) rt::log::Fatalf("migrate: %s", rt::ErrorText(st));
      rt::log::Printf("Success.");
      return false;
    }
    m.source = m.qlog.get();
    corpus.EnableLeaderMode(m.qlog.get(), f.data_dir);
    // Everybody may read the segments: private changes stay out of them.
    corpus.SetWithholdPrivateChanges(qo.public_read);
    if (qo.public_read) rt::log::Printf("public log: private review changes are not recorded");
  } else {
    m.dlog = corpex::NewDiskMutationLogger(f.data_dir);
    m.source = m.dlog.get();
    corpus.EnableLeaderMode(m.dlog.get(), f.data_dir);
  }
  return true;
}

// The GitHub repositories of -watch-github and the review projects of
// -watch-gerrit, each followed by the corpus.
void trackProjects(const rt::Context& stop, const Flags& f, corpex::Corpus& corpus) {
  if (!f.watch_github.empty()) {
    if (f.github_rate > 0) {
      // One token every 1/rate second, bursts of rate: shared by every
      // repository's poller.
      corpus.SetGitHubLimiter(std::make_shared<rt::TokenBucket>(absl::Nanoseconds(1000000000 / f.github_rate),
                                                                f.github_rate));
    }
    std::optional<std::string> token;
    for (absl::string_view p : absl::StrSplit(f.watch_github, ',')) {
      std::vector<std::string> parts = absl::StrSplit(p, absl::MaxSplits('/', 1));
      if (parts.size() != 2 || parts[1].empty()) {
        rt::log::Fatalf("Invalid github repo: %s. Should be 'owner/repo,owner2/repo2'", std::string(p));
      }
      if (!token) {
        absl::StatusOr<std::string> t = corpexd::getGithubToken(stop);
        if (!t.ok()) rt::log::Fatalf("getting github token: %s", t.status().message());
        token = *t;
      }
      corpus.TrackGitHub(parts[0], parts[1], *token);
    }
  }
  if (!f.watch_gerrit.empty()) {
    // git then authenticates as the bot account against the project's
    // hosts ("zu" has set this up already; "devzu" runs without).
    if (f.config.empty()) {
      if (absl::Status s = gitauth::Init(); !s.ok()) rt::log::Fatalf("gitauth: %s", s.message());
    }
    for (absl::string_view p : absl::StrSplit(f.watch_gerrit, ',')) corpus.TrackGerrit(std::string(p));
  }
}

// -dev-tls-port: the routes and the RPC service over TLS with the
// development certificate, in a task of tasks that reports its end on errc.
void serveDevTLS(const rt::Context& stop, const Flags& f, rt::http::Server& tlsWeb, grpc::Server* rpc,
                 rt::TaskGroup& tasks, rt::Chan<absl::Status>& errc) {
  std::string cert = kDevTLSCert.Get(), key = kDevTLSKey.Get();
  std::string cert_pem, key_pem;
  auto c = rt::ReadFile(cert);
  auto k = rt::ReadFile(key);
  if (cert.empty() || key.empty() || !c.ok() || !k.ok()) {
    rt::log::Fatalf("-dev-tls-port needs the settings corpexd.dev_tls_cert and corpexd.dev_tls_key (PEM files)");
  }
  auto pair = rt::tls::LoadX509KeyPair(*c, *k);
  if (!pair.ok()) rt::log::Fatalf("dev TLS certificate: %s", rt::ErrorText(pair.status()));
  auto cfg = std::make_shared<rt::tls::Config>();
  cfg->certificates.push_back(*pair);
  auto l = rt::net::Listen("tcp", "localhost:" + std::to_string(f.dev_tls_port));
  if (!l.ok()) rt::log::Fatalf("%s", rt::ErrorText(l.status()));
  rt::log::Printf("Serving self-signed TLS at https://%s", (*l)->Addr());
  (void)tasks.Spawn([&stop, &tlsWeb, rpc, &errc, l = std::shared_ptr<rt::net::Listener>(std::move(*l)), cfg]() mutable {
    absl::Status st = rt::grpcutil::Serve(stop, l, tlsWeb, rpc, cfg);
    errc.Send(rt::Prefix("serving TLS", st)).IgnoreError();
  });
}

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();  // also raises the open-file limit
  // SIGINT and SIGTERM end stop: an orderly stop, the log is flushed.
  const rt::SignalStop signals = rt::ValueOrFatal("waiting for signals", rt::StopOnSignal());
  rt::Context stop = signals.ctx();
  const rt::Registration logged = stop.OnDone([signals] { rt::log::Printf("signal %d: stopping", signals.signal()); });

  Flags f;
  rt::FlagSet fs("corpexd");
  DefineFlags(fs, f);
  fs.Parse(argc, argv);

  std::unique_ptr<platform::acme::Manager> certManager = newCertManager(stop, f);
  defaultDataDir(f);
  if (f.migrate && f.bucket.empty()) rt::log::Fatalf("--bucket flag required with --migrate-disk-to-qcs");
  std::shared_ptr<corpex::Corpus> corpus = corpusOfConfig(stop, f);

  rt::http::ServeMux mux;
  MutationLog mlog;
  if (f.generate_mutations && !openMutationLog(f, *corpus, mux, mlog)) return 0;  // migrated
  corpex::MutationSource* source = mlog.source;
  if (f.debug) corpus->SetDebug();
  corpus->SetVerbose(f.verbose);

  trackProjects(stop, f, *corpus);

  // Uploads what the object-store log holds only in memory; every orderly
  // exit goes through here.
  auto flush = [&] {
    if (!mlog.qlog) return;
    auto [ctx, cancel] = rt::WithTimeout(rt::Context(), absl::Minutes(5));
    absl::Status st = mlog.qlog->Flush(ctx);
    cancel();
    if (!st.ok()) rt::log::Printf("final flush: %s", rt::ErrorText(st));
  };

  std::unique_ptr<rt::net::Listener> ln;
  if (!f.sync_and_quit && !f.init_and_quit) {
    auto l = rt::net::Listen("tcp", f.listen);
    if (!l.ok()) rt::log::Fatalf("%s", rt::ErrorText(l.status()));
    ln = std::move(*l);
    rt::log::Printf("Listening on %s", ln->Addr());
  }

  if (f.generate_mutations) {
    absl::Time t0 = absl::Now();
    if (absl::Status st = corpus->Initialize(stop, source); !st.ok()) rt::log::Fatalf("%s", rt::ErrorText(st));
    rt::log::Printf("Loaded data in %s.", absl::FormatDuration(absl::Now() - t0));
  }
  if (f.init_and_quit) return 0;
  if (f.sync_and_quit) {
    if (absl::Status st = corpus->Sync(stop); !st.ok()) {
      flush();
      rt::log::Fatalf("corpus.Sync = %s", rt::ErrorText(st));
    }
    absl::Status chk = corpus->Check();
    flush();
    if (!chk.ok()) rt::log::Fatalf("post-Sync Corpus.Check = %s", rt::ErrorText(chk));
    return 0;
  }

  std::unique_ptr<grpc::Service> svc = corpexapi::NewService(corpus.get());
  grpc::ServerBuilder b;
  rt::grpcutil::ApplyServerLimits(b);
  b.RegisterService(svc.get());
  std::unique_ptr<grpc::Server> rpc = b.BuildAndStart();
  if (!rpc) rt::log::Fatalf("starting the RPC server failed");

  rt::http::RegisterProfilingPages(mux);
  mux.Handle("/debug/zuroutines", [](rt::http::ResponseWriter& w, rt::http::Request& r) {
    rt::http::Redirect(w, r, rt::http::kTaskStacksTextPage, 302);
  });
  mux.Handle("/", [](rt::http::ResponseWriter& w, rt::http::Request& r) {
    if (r.url.path != "/") return rt::http::NotFound(w, r);
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.Write(kHomePage).IgnoreError();
  });
  // The plain listener also answers the authority's http-01 challenges;
  // the TLS listeners serve the routes alone.
  rt::http::Handler routes = mux.AsHandler();
  rt::http::Server web(certManager ? certManager->HTTPHandler(routes) : routes);
  rt::http::Server tlsWeb(routes);

  // Serving tasks report their end here; the first ends the program.
  rt::Chan<absl::Status> errc(4);
  rt::TaskGroup tasks;
  if (f.generate_mutations) {
    (void)tasks.Spawn([&] {
      absl::Status st = corpus->SyncLoop(stop);
      errc.Send(absl::UnknownError("Corpus.SyncLoop = " + (st.ok() ? std::string("<nil>") : rt::ErrorText(st))))
          .IgnoreError();
    });
  }
  if (!f.pubsub.empty()) {
    // Events from the relay wake the sync task of their project.
    (void)tasks.Spawn([&] { corpus->subscribeLoop(stop, f.pubsub); });
  }
  (void)tasks.Spawn([&] {
    absl::Status st = rt::grpcutil::Serve(stop, std::move(ln), web, rpc.get());
    errc.Send(rt::Prefix("serving HTTP", st)).IgnoreError();
  });
  if (certManager) {
    (void)tasks.Spawn(
        [&] { errc.Send(serveAutocertTLS(stop, f, *certManager, tlsWeb, rpc.get())).IgnoreError(); });
  }
  if (f.dev_tls_port != 0) serveDevTLS(stop, f, tlsWeb, rpc.get(), tasks, errc);

  std::optional<absl::Status> first;
  rt::Select().Recv(errc, [&](std::optional<absl::Status> s) { first = s; }).Done(stop, [] {}).Wait();
  if (stop.Done()) {
    // An orderly stop: keep what was logged.
    rt::log::Printf("stopping");
    flush();
    std::_Exit(0);
  }
  flush();
  rt::log::Fatalf("%s", first ? first->ToString() : std::string("serving ended"));
}
