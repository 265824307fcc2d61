// eventrelay: turns GitHub's signed webhooks and the review server's
// DKIM-signed notification mail into small events that clients long-poll
// ("/waitevent"); corpexd's subscription is the client, and wakes the
// matching poller on each event.
//
//   eventrelay -http=127.0.0.1:8160 -smtp=127.0.0.1:8125 -autocert= -webhook-secret=dev
//
// Listeners: SMTP (-smtp), plain HTTP (-http; "/github-webhook" answers 400
// there) and, with -autocert, HTTPS on the setting eventrelay.https_addr
// with a certificate from the ACME authority (the setting
// acme.directory_url). The webhook secret comes from the secret store
// ("eventrelay-webhook-secret") unless -webhook-secret gives one. On one
// machine, with -autocert empty and the settings eventrelay.dev_tls_cert and
// eventrelay.dev_tls_key, HTTPS is served on eventrelay.https_addr with that
// certificate instead (where a local GitHub stand-in delivers its webhooks).
// SIGINT ends it with status 0; a listener that stops ends it with status 1.

#include <signal.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "cmd/eventrelay/mail.h"
#include "cmd/eventrelay/relay.h"
#include "internal/secret/secret.h"
#include "platform/acme/cache.h"
#include "platform/acme/manager.h"
#include "platform/smtpd/smtpd.h"
#include "runtime/chan.h"
#include "runtime/flag.h"
#include "runtime/http/server.h"
#include "runtime/init.h"
#include "runtime/io.h"
#include "runtime/net/tls.h"
#include "runtime/log.h"
#include "runtime/net/conn.h"
#include "runtime/net/dns.h"
#include "runtime/signal.h"
#include "runtime/task.h"
#include "settings/settings.h"

namespace {

settings::String kPublicHost("eventrelay.public_host", "eventrelay.zu.example",
                             "the relay's public host name: the default of -autocert");
settings::String kBotAddress("eventrelay.rcpt", "zubberbot@eventrelay.zu.example",
                             "the bot's mail address at the relay's host: the default of -rcpt");
settings::Address kHTTPSAddr("eventrelay.https_addr", ":443", "listen address of the -autocert HTTPS listener");
settings::String kCacheDir("eventrelay.autocert_cache_dir", "/autocert-cache",
                           "directory of the certificate cache (none when it does not exist)");
settings::String kMailDomain("eventrelay.mail_domain", "quarvel.example",
                             "the firm's mail domain: every accepted mail signature's domain is it or under it");
settings::String kGerritSenderHost("eventrelay.gerrit_sender_host", "gerrit.quarvel.example",
                                   "host of the review server's notification sender");
settings::String kDNSServer("eventrelay.dns_server", "",
                            "name server (ip:port) asked for mail signature keys; empty: the system's");
settings::String kDevTLSCert("eventrelay.dev_tls_cert", "",
                             "PEM certificate file of a development HTTPS listener on eventrelay.https_addr, used "
                             "when -autocert is empty (GitHub's webhooks are taken over HTTPS only)");
settings::String kDevTLSKey("eventrelay.dev_tls_key", "", "PEM key file of the development HTTPS listener");

constexpr char kSecretName[] = "eventrelay-webhook-secret";

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  std::string rcpt, http_addr, autocert, smtp_addr, webhook_secret;
  rt::FlagSet fs("eventrelay");
  fs.String(&rcpt, "rcpt", kBotAddress.Get(), "email address of bot. incoming emails must be to this address.");
  fs.String(&http_addr, "http", ":80", "HTTP listen address");
  fs.String(&autocert, "autocert", kPublicHost.Get(),
            "If non-empty, listen on port 443 and serve HTTPS with a LetsEncrypt cert for this domain.");
  fs.String(&smtp_addr, "smtp", ":25", "SMTP listen address");
  fs.String(&webhook_secret, "webhook-secret", "",
            "Development mode GitHub webhook secret. This flag should not be used in production.");
  fs.Parse(argc, argv);

  // SIGINT ends the relay with status 0; SIGTERM keeps its default effect.
  rt::BlockStopSignals();
  if (absl::Status s = rt::Spawn([] {
        int sig = rt::WaitStopSignal();
        if (sig != SIGINT) {
          rt::UnblockStopSignals();
          ::signal(sig, SIG_DFL);
          ::raise(sig);
        }
        rt::log::Printf("Signal interrupt received; exiting with status 0.");
        std::exit(0);
      });
      !s.ok()) {
    rt::log::Fatalf("signal task: %s", s.message());
  }

  std::unique_ptr<secret::Client> secrets;  // kept open until the process ends
  if (webhook_secret.empty()) {
    absl::StatusOr<std::unique_ptr<secret::Client>> c = secret::NewClient();
    if (!c.ok()) rt::log::Fatalf("unable to create secret client %s", c.status().message());
    secrets = std::move(*c);
    auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::Seconds(10));
    absl::StatusOr<std::string> v = secrets->Retrieve(ctx, kSecretName);
    cancel();
    if (!v.ok()) rt::log::Fatalf("unable to retrieve webhook secret %s", v.status().message());
    webhook_secret = *v;
  }

  eventrelay::Relay relay({.webhook_secret = webhook_secret, .clock = nullptr});
  rt::http::ServeMux mux;
  relay.Routes(mux);

  rt::Chan<std::string> errs(0);
  rt::TaskGroup tasks;
  auto spawn = [&](std::function<void()> fn) {
    if (absl::Status s = tasks.Spawn(std::move(fn)); !s.ok()) rt::log::Fatalf("starting a listener: %s", s.message());
  };
  // Every listener is bound before the relay says it runs there, with the
  // address it got (a port 0 gets one of the system's): whoever starts the
  // relay may connect once it reads the line, and a port already taken
  // ends the program at once with status 1.
  auto listen = [](const char* what, const std::string& addr) {
    auto l = rt::net::Listen("tcp", addr);
    if (!l.ok()) rt::log::Fatalf("%s ListenAndServe: %s", what, l.status().message());
    return std::shared_ptr<rt::net::Listener>(std::move(*l));
  };

  rt::net::Resolver resolver({.server = kDNSServer.Get(), .timeout = absl::Seconds(15)});
  eventrelay::MailIntake intake(
      relay, {.rcpt = rcpt,
              .mail_domain = kMailDomain.Get(),
              .gerrit_sender_host = kGerritSenderHost.Get(),
              .lookup = [&resolver](const rt::Context& ctx, const std::string& name) {
                return resolver.LookupTXT(ctx, name);
              }});
  platform::smtpd::Server smtp(intake, {.hostname = autocert.empty() ? "eventrelay" : autocert});
  std::shared_ptr<rt::net::Listener> smtpLn = listen("SMTP", smtp_addr);
  rt::log::Printf("running eventrelay on %s", smtpLn->Addr());
  spawn([&] {
    absl::Status s = smtp.Serve(smtpLn);
    (void)errs.Send(rt::Background(), absl::StrCat("SMTP ListenAndServe: ", s.message()));
  });

  platform::acme::ManagerOptions mo;
  mo.accept_tos = true;
  mo.host_policy = platform::acme::HostWhitelist({autocert});
  struct stat st;
  bool cached = ::stat(kCacheDir.Get().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (cached) mo.cache = std::make_shared<platform::acme::DirCache>(kCacheDir.Get());
  platform::acme::Manager certs(std::move(mo));

  rt::http::ServerOptions so;
  so.read_header_timeout = absl::Seconds(10);
  so.write_timeout = absl::Minutes(5);
  so.idle_timeout = absl::Minutes(5);

  std::unique_ptr<rt::http::Server> https;
  if (!autocert.empty()) {
    rt::http::ServerOptions tls = so;
    tls.tls = certs.TLSConfig();
    https = std::make_unique<rt::http::Server>(mux.AsHandler(), tls);
    std::shared_ptr<rt::net::Listener> httpsLn = listen("HTTPS", kHTTPSAddr.Get());
    if (!cached) rt::log::Printf("Warning: running acme/autocert without cache");
    rt::log::Printf("running eventrelay HTTPS on %s for %s", httpsLn->Addr(), autocert);
    spawn([&, httpsLn] {
      absl::Status s = https->ServeShared(httpsLn);
      (void)errs.Send(rt::Background(), absl::StrCat("HTTPS ListenAndServeTLS: ", s.message()));
    });
  }

  if (autocert.empty() && (!kDevTLSCert.Get().empty() || !kDevTLSKey.Get().empty())) {
    auto cert = rt::ReadFile(kDevTLSCert.Get());
    auto key = rt::ReadFile(kDevTLSKey.Get());
    if (!cert.ok() || !key.ok()) {
      rt::log::Fatalf("development HTTPS: %s", (!cert.ok() ? cert.status() : key.status()).message());
    }
    auto pair = rt::tls::LoadX509KeyPair(*cert, *key);
    if (!pair.ok()) rt::log::Fatalf("development HTTPS: %s", pair.status().message());
    rt::http::ServerOptions tls = so;
    auto cfg = std::make_shared<rt::tls::Config>();
    cfg->certificates.push_back(*pair);
    tls.tls = cfg;
    https = std::make_unique<rt::http::Server>(mux.AsHandler(), tls);
    std::shared_ptr<rt::net::Listener> httpsLn = listen("HTTPS", kHTTPSAddr.Get());
    rt::log::Printf("running eventrelay HTTPS on %s with the development certificate", httpsLn->Addr());
    spawn([&, httpsLn] {
      absl::Status s = https->ServeShared(httpsLn);
      (void)errs.Send(rt::Background(), absl::StrCat("HTTPS ListenAndServeTLS: ", s.message()));
    });
  }

  rt::http::Server http(certs.HTTPHandler(mux.AsHandler()), so);
  std::shared_ptr<rt::net::Listener> httpLn = listen("HTTP", http_addr);
  // The last line of the start: every listener is bound.
  rt::log::Printf("running eventrelay HTTP on %s", httpLn->Addr());
  spawn([&] {
    absl::Status s = http.ServeShared(httpLn);
    (void)errs.Send(rt::Background(), absl::StrCat("HTTP ListenAndServe: ", s.message()));
  });

  std::optional<std::string> err = errs.Recv();
  rt::log::Fatal(err.value_or("listeners ended"));
}
