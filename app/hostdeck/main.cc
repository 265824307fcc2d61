// hostdeck: the results dashboard. The coordinator posts build results and
// logs to it and reads its work from the grid's JSON view; people read the
// grid as a web page.
//
//   hostdeck [-dev [-fake-results]]
//
// Listens on $PORT (default 8080) with plain HTTP; the hosting platform
// fronts it with TLS. The corpus server is $CORPEX_ADDR (setting
// "hostdeck.corpex_addr"), reached over TLS and verified against the system's
// roots or the certificates of the setting "hostdeck.corpex_ca_file".
#include <openssl/rand.h>
#include <stdlib.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "absl/strings/numbers.h"
#include "app/hostdeck/app.h"
#include "app/hostdeck/ui.h"
#include "coordinator_instance.h"
#include "corpex/corpexd/apipb/client.h"
#include "platform/docdb/docdb.h"
#include "runtime/flag.h"
#include "runtime/format.h"
#include "runtime/hex.h"
#include "runtime/http/server.h"
#include "runtime/init.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/net/conn.h"
#include "runtime/process.h"
#include "runtime/status.h"
#include "settings/settings.h"

namespace {

settings::Setting kCorpexAddr("hostdeck.corpex_addr", "corpex.zu.example",
                              "host (and port) of the public corpus server; $CORPEX_ADDR overrides it");
settings::Setting kCorpexCAFile("hostdeck.corpex_ca_file", "",
                                "PEM file of the certificates the corpus server is verified against "
                                "(empty: the system's roots)");
settings::Setting kPublicURL("hostdeck.public_url", "https://build.zu.example",
                             "public base URL of the dashboard, used in the URLs of stored logs");
settings::Setting kCoordinatorURL("hostdeck.coordinator_url", "",
                                  "base URL of the coordinator whose running builds mark the grid "
                                  "(empty: the production coordinator)");
settings::Setting kWebsite("hostdeck.website", "https://zu.example", "the project's web site");
// Settings hold text, so the default number is turned into a string here. main parses it back and
// refuses to start on anything that isn't a positive number.
settings::Setting kMaxResultBytes("hostdeck.max_result_bytes", std::to_string(hostdeck::kDefaultMaxResultBytes),
                                  "largest body of a posted result, its log included, in bytes; "
                                  "larger ones are refused with 413");
settings::Setting kDevProject("hostdeck.dev_ledgerwell_project", "hostdeck-dev",
                              "document-database project of dev mode when LEDGERWELL_PROJECT_ID is unset");

// Builds the client whose raw pointer main puts in app. An empty $CORPEX_ADDR counts as unset, so
// the setting is used. A CA file that cannot be read ends the process here. An unreachable server
// does not, because a gRPC channel connects lazily.
std::unique_ptr<apipb::CorpexServiceClient> createCorpexClient() {
  std::string addr = rt::Getenv("CORPEX_ADDR");
  if (addr.empty()) addr = kCorpexAddr.Get();
  grpc::SslCredentialsOptions o;
  // With no file set, pem_root_certs stays empty and gRPC falls back to its default roots.
  if (std::string ca = kCorpexCAFile.Get(); !ca.empty()) {
    o.pem_root_certs = rt::ValueOrFatal("reading " + ca, rt::ReadFile(ca));
  }
  auto ch = grpc::CreateChannel(addr, grpc::SslCredentials(o));
  if (ch == nullptr) rt::FatalIfError("corpex client", absl::InternalError("cannot create the channel"));
  return apipb::NewCorpexServiceClient(std::move(ch));
}

// Tries first with an empty project ID, then with project detection. main uses the returned
// pointer without checking it, so failing both ways has to end the process here; the message
// carries both errors, since either may be the one that matters.
std::unique_ptr<platform::docdb::Client> createLedgerwellClient(const rt::Context& ctx) {
  auto c = platform::docdb::NewClient(ctx, "");
  if (c.ok()) return *std::move(c);
  auto d = platform::docdb::NewClient(ctx, platform::docdb::kDetectProjectID);
  if (d.ok()) return *std::move(d);
  rt::log::Fatalf("creating the ledgerwell client: %s; with a detected project: %s", c.status().message(),
                  d.status().message());
  return nullptr;
}

}  // namespace

// app holds plain pointers to the corpus client, the page and the database client, while the
// unique_ptrs in main own them. They have to live as long as the server runs, so keep them in
// main's scope.
int main(int argc, char** argv) {
  rt::InitProcess();
  rt::Context ctx;
  // Package initialisation: the corpus client, the flags, then the page template.
  std::unique_ptr<apipb::CorpexServiceClient> corpex = createCorpexClient();
  hostdeck::App app;
  app.corpexClient = corpex.get();
  rt::FlagSet flags("hostdeck");
  // Parse writes straight into app, so code that depends on app.dev or app.fakeResults belongs
  // after it.
  flags.Bool(&app.dev, "dev", false, "whether to run in local development mode");
  flags.Bool(&app.fakeResults, "fake-results", false,
             "dev mode option: whether to make up fake random results. If true, ledgerwell is not used.");
  flags.Parse(argc, argv);
  // After the flags, so that -help works from any directory.
  auto page = rt::ValueOrFatal("loading the page template", hostdeck::PageTemplate::Load(hostdeck::templateFile(), app));
  app.page = page.get();
  (void)hostdeck::zuDash();

  if (app.fakeResults && !app.dev) rt::log::Fatalf("--fake-results requires --dev mode");
  if (app.dev) {
    // 20 random bytes become a key of 40 hex digits. It is made anew at each start, so keys
    // derived from an earlier run's master key stop matching.
    unsigned char b[20];
    if (RAND_bytes(b, sizeof b) != 1) rt::log::Fatalf("making the development master key failed");
    app.devModeMasterKey = rt::HexEncode(b, sizeof b);
  }
  if (app.dev && !app.fakeResults) {
    // This has to run before createLedgerwellClient, which picks its project from the environment.
    if (rt::Getenv("LEDGERWELL_PROJECT_ID").empty()) {
      // Never the production project from a developer's machine.
      std::string dev = kDevProject.Get();
      rt::log::Printf("LEDGERWELL_PROJECT_ID not set; using the development project %s", dev);
      // The last argument makes setenv overwrite, which matters when the variable is set but
      // empty: the test above treats that like unset.
      setenv("LEDGERWELL_PROJECT_ID", dev.c_str(), 1);
    }
  }
  std::unique_ptr<platform::docdb::Client> db;
  // With fake results db stays null and app.ledgerwellClient is not set here.
  if (!app.fakeResults) {
    db = createLedgerwellClient(ctx);
    app.ledgerwellClient = db.get();
  }
  if (app.dev && !app.fakeResults) {
    // Probes the database with a key that should not exist. "No such entity" is the one good
    // answer, as it shows that the request got through; an error of another kind, or a record
    // found under that key, stops the start.
    auto e = db->Get(ctx, hostdeck::LogKey("bogus-want-no-such-entity"));
    if (!platform::docdb::IsNoSuchEntity(e.status())) {
      rt::log::Printf("Failed to access ledgerwell: %s", e.ok() ? "a record exists" : std::string(e.status().message()));
      rt::log::Printf("Run with --fake-results to avoid hitting a real ledgerwell.");
      return 1;
    }
  }
  // SimpleAtoi also fails on a number too large for the field, so an overflowing setting is
  // refused like a malformed one.
  if (!absl::SimpleAtoi(kMaxResultBytes.Get(), &app.maxResultBytes) || app.maxResultBytes <= 0) {
    rt::log::Fatalf("setting %s: not a positive number of bytes: %s", kMaxResultBytes.name(),
                    rt::Quote(kMaxResultBytes.Get()));
  }
  app.publicBaseURL = hostdeck::TrimBase(kPublicURL.Get());
  app.coordinatorURL = kCoordinatorURL.Get();
  // When the production instance has no host and port to give, the URL stays empty and the start
  // goes on.
  if (app.coordinatorURL.empty()) {
    auto hp = zuinfra::CoordinatorInstance::Prod().TLSHostPort();
    if (hp.ok()) app.coordinatorURL = "https://" + *hp;
  }
  // Trimmed after the fallback, so that a configured URL and the production one get the same form.
  app.coordinatorURL = hostdeck::TrimBase(app.coordinatorURL);
  app.staticDir = hostdeck::staticDir();
  app.faviconURL = hostdeck::TrimBase(kWebsite.Get()) + "/favicon.ico";

  rt::http::ServeMux mux;
  // The lambda keeps a reference to app, not a copy.
  rt::http::Handler h = hostdeck::NewHandler(app, mux, [&app](rt::http::ResponseWriter& w, rt::http::Request& r) {
    hostdeck::uiHandler(app, w, r);
  });
  std::string addr = hostdeck::listenAddr(rt::Getenv("PORT"));
  // Listening before the line is logged: whoever waits for it may connect at once.
  auto l = rt::net::Listen("tcp", addr);
  if (!l.ok()) rt::log::Fatalf("%s", l.status().message());
  rt::log::Printf("Serving dashboard on %s", addr);
  rt::http::Server srv(h);
  // Serve blocks while the server runs. Whatever it returns, even an OK status, is treated as
  // fatal.
  absl::Status s = srv.Serve(*std::move(l));
  rt::log::Fatalf("%s", s.message());
}
