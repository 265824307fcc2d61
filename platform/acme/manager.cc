#include "platform/acme/manager.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/synchronization/mutex.h"
#include "platform/acme/keys.h"
#include "runtime/backoff.h"
#include "runtime/http/url.h"
#include "runtime/log.h"
#include "runtime/status.h"
#include "runtime/task.h"
#include "runtime/timer.h"

namespace platform::acme {

const char kAccountKeyName[] = "acme_account+key";
const char kALPNProto[] = "acme-tls/1";

namespace {

constexpr char kTLSALPN01[] = "tls-alpn-01";
constexpr char kHTTP01[] = "http-01";
constexpr char kChallengePrefix[] = "/.well-known/acme-challenge/";
constexpr absl::Duration kMinRenewInterval = absl::Hours(1);
constexpr absl::Duration kFailureHold = absl::Minutes(1);

std::string Normalize(std::string name) {
  absl::AsciiStrToLower(&name);
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

struct Loaded {
  rt::tls::Certificate cert;
  absl::Time not_after;
};

// Checks a key and chain for host and returns them with the expiry.
absl::StatusOr<Loaded> Check(const std::string& key_pem, const std::string& chain_pem, const std::string& host,
                              absl::Time now) {
  auto pair = rt::tls::LoadX509KeyPair(chain_pem, key_pem);
  if (!pair.ok()) return pair.status();
  auto names = rt::tls::CertificateNames(chain_pem);
  if (!names.ok()) return names.status();
  bool match = false;
  for (const auto& n : *names) match = match || Normalize(n) == host;
  if (!match) return absl::InvalidArgumentError(absl::StrCat("acme: certificate is not for ", host));
  auto na = rt::tls::CertificateNotAfter(chain_pem);
  if (!na.ok()) return na.status();
  if (*na <= now) return absl::FailedPreconditionError(absl::StrCat("acme: certificate for ", host, " expired"));
  return Loaded{*pair, *na};
}

}  // namespace

HostPolicy HostWhitelist(std::vector<std::string> hosts) {
  std::set<std::string> allowed;
  for (auto& h : hosts) allowed.insert(Normalize(h));
  return [allowed](const rt::Context&, const std::string& host) -> absl::Status {
    if (allowed.count(Normalize(host))) return absl::OkStatus();
    return absl::PermissionDeniedError(absl::StrCat("acme: host \"", host, "\" not configured in HostWhitelist"));
  };
}

struct Manager::Impl : std::enable_shared_from_this<Impl> {
  struct Entry {
    absl::Mutex obtain_mu;  // held while obtaining or renewing
    absl::Mutex mu;
    std::optional<rt::tls::Certificate> cert ABSL_GUARDED_BY(mu);
    absl::Time not_after ABSL_GUARDED_BY(mu);
    bool renewing ABSL_GUARDED_BY(mu) = false;
    // Between failed renewals: a minute, doubling up to an hour.
    rt::Backoff backoff ABSL_GUARDED_BY(mu){absl::Minutes(1), absl::Hours(1)};
    // The last failure to obtain a certificate, repeated to handshakes for a
    // while instead of placing a new order for each of them.
    absl::Status failure ABSL_GUARDED_BY(mu);
    absl::Time failed_at ABSL_GUARDED_BY(mu);
    std::unique_ptr<rt::Timer> timer ABSL_GUARDED_BY(mu);
  };

  ManagerOptions opts;
  rt::Clock& Clock() const { return opts.clock ? *opts.clock : rt::RealClock(); }
  absl::Time Now() const { return Clock().Now(); }
  rt::Context ctx;
  rt::CancelFunc cancel;
  rt::TaskGroup tasks;

  absl::Mutex account_mu;
  std::shared_ptr<Client> client ABSL_GUARDED_BY(account_mu);

  absl::Mutex mu;
  bool closed ABSL_GUARDED_BY(mu) = false;
  bool http_enabled ABSL_GUARDED_BY(mu) = false;
  std::map<std::string, std::shared_ptr<Entry>> entries ABSL_GUARDED_BY(mu);
  std::map<std::string, rt::tls::Certificate> alpn_certs ABSL_GUARDED_BY(mu);  // host -> challenge cert
  std::map<std::string, std::string> http_tokens ABSL_GUARDED_BY(mu);         // token -> key authorization

  void Shutdown() {
    std::vector<std::shared_ptr<Entry>> all;
    {
      absl::MutexLock l(&mu);
      closed = true;
      for (auto& [_, e] : entries) all.push_back(e);
    }
    cancel();
    for (auto& e : all) {
      absl::MutexLock l(&e->mu);
      e->timer.reset();
    }
    tasks.Wait();
  }

  std::shared_ptr<Entry> EntryFor(const std::string& host) {
    absl::MutexLock l(&mu);
    auto& e = entries[host];
    if (!e) e = std::make_shared<Entry>();
    return e;
  }

  absl::StatusOr<std::shared_ptr<Client>> Account(const rt::Context& c) {
    absl::MutexLock l(&account_mu);
    if (client) return client;
    std::string key;
    if (opts.cache) {
      auto got = opts.cache->Get(c, kAccountKeyName);
      if (got.ok()) {
        key = *got;
      } else if (!IsCacheMiss(got.status())) {
        return rt::Prefix("acme: reading account key", got.status());
      }
    }
    if (key.empty()) {
      auto k = NewECKeyPEM();
      if (!k.ok()) return k.status();
      key = *k;
      if (opts.cache) RT_RETURN_IF_ERROR(rt::Prefix("acme: storing account key", opts.cache->Put(c, kAccountKeyName, key)));
    }
    auto cl = std::make_shared<Client>(key, opts.client);
    std::vector<std::string> emails;
    if (!opts.email.empty()) emails.push_back(opts.email);
    RT_RETURN_IF_ERROR(cl->Register(c, emails, opts.accept_tos));
    client = cl;
    return client;
  }

  // Answers one authorization with the challenge ch.
  absl::Status Fulfill(const rt::Context& c, Client& cl, const std::string& host, const Authorization& z,
                       const Challenge& ch) {
    auto ka = cl.KeyAuthorization(ch.token);
    if (!ka.ok()) return ka.status();
    if (ch.type == kTLSALPN01) {
      auto cert = TLSALPN01Cert(host, *ka);
      if (!cert.ok()) return cert.status();
      absl::MutexLock l(&mu);
      alpn_certs[host] = *cert;
    } else {
      absl::MutexLock l(&mu);
      http_tokens[ch.token] = *ka;
    }
    absl::Status s = cl.Accept(c, ch);
    if (s.ok()) s = cl.WaitAuthorization(c, z.url).status();
    absl::MutexLock l(&mu);
    if (ch.type == kTLSALPN01) alpn_certs.erase(host);
    else http_tokens.erase(ch.token);
    return s;
  }

  absl::StatusOr<Loaded> Obtain(const rt::Context& c, const std::string& host) {
    auto cl = Account(c);
    if (!cl.ok()) return cl.status();
    std::vector<std::string> types = {kTLSALPN01};
    {
      absl::MutexLock l(&mu);
      if (http_enabled) types.push_back(kHTTP01);
    }
    std::set<std::string> failed;
    absl::Status last = absl::UnknownError("acme: no challenge tried");
    for (size_t round = 0; round < types.size(); round++) {
      auto order = (*cl)->AuthorizeOrder(c, {host});
      if (!order.ok()) return order.status();
      absl::Status s;
      for (const auto& url : order->authorization_urls) {
        auto z = (*cl)->GetAuthorization(c, url);
        if (!z.ok()) return z.status();
        if (z->status == "valid") continue;
        const Challenge* pick = nullptr;
        for (const auto& t : types) {
          if (failed.count(t)) continue;
          for (const auto& ch : z->challenges) {
            if (ch.type == t) {
              pick = &ch;
              break;
            }
          }
          if (pick) break;
        }
        if (!pick) {
          std::vector<std::string> offered;
          for (const auto& ch : z->challenges) offered.push_back(ch.type);
          if (!last.ok() && !failed.empty()) return last;
          return absl::FailedPreconditionError(absl::StrCat("acme: no supported challenge for ", host, " (offered: ",
                                                            absl::StrJoin(offered, ", "), ")"));
        }
        s = Fulfill(c, **cl, host, *z, *pick);
        if (!s.ok()) {
          failed.insert(pick->type);
          break;
        }
      }
      if (!s.ok()) {
        last = s;
        RT_RETURN_IF_ERROR(c.Err());
        continue;
      }
      auto key = NewECKeyPEM();
      if (!key.ok()) return key.status();
      auto csr = CreateCSR(*key, {host});
      if (!csr.ok()) return csr.status();
      auto chain = (*cl)->CreateOrderCert(c, *order, *csr);
      if (!chain.ok()) return chain.status();
      return Check(*key, *chain, host, Now());
    }
    return last;
  }

  // Serves cert for host from now on and arms its renewal.
  // A certificate that was just issued but already falls in the renewal
  // window (the authority issues shorter lives than renew_before) is
  // renewed after kMinRenewInterval rather than at once, again and again.
  void Install(const std::string& host, const std::shared_ptr<Entry>& e, const Loaded& l, bool fresh) {
    bool renew_now = false;
    {
      absl::MutexLock el(&e->mu);
      e->cert = l.cert;
      e->not_after = l.not_after;
      e->backoff.Reset();
      absl::Duration until = (l.not_after - opts.renew_before) - Now();
      if (until <= absl::ZeroDuration() && fresh) until = kMinRenewInterval;
      if (until <= absl::ZeroDuration()) {
        renew_now = true;
      } else {
        ArmLocked(host, e, until);
      }
    }
    if (renew_now) StartRenew(host, e);
  }

  void ArmLocked(const std::string& host, const std::shared_ptr<Entry>& e, absl::Duration d)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(e->mu) {
    std::weak_ptr<Impl> weak = weak_from_this();
    std::weak_ptr<Entry> we = e;
    e->timer = std::make_unique<rt::Timer>(d, [weak, we, host] {
      auto self = weak.lock();
      auto entry = we.lock();
      if (self && entry) self->StartRenew(host, entry);
    }, Clock());
  }

  void StartRenew(const std::string& host, const std::shared_ptr<Entry>& e) {
    {
      absl::MutexLock el(&e->mu);
      if (e->renewing) return;
      e->renewing = true;
    }
    absl::MutexLock l(&mu);
    if (closed) return;
    if (!tasks.Spawn([this, host, e] { Renew(host, e); }).ok()) {
      // No task for it now: a later look-up tries again.
      absl::MutexLock el(&e->mu);
      e->renewing = false;
    }
  }

  void Renew(const std::string& host, const std::shared_ptr<Entry>& e) {
    auto [c, done] = rt::WithTimeout(ctx, opts.obtain_timeout);
    absl::StatusOr<Loaded> got;
    {
      absl::MutexLock ol(&e->obtain_mu);
      got = Obtain(c, host);
    }
    done();
    if (got.ok()) {
      {
        absl::MutexLock el(&e->mu);
        e->renewing = false;
      }
      Install(host, e, *got, /*fresh=*/true);
      if (opts.cache) {
        auto s = opts.cache->Put(ctx, host, got->cert.key_pem + got->cert.cert_pem);
        if (!s.ok()) rt::log::Printf("acme: storing renewed certificate for %s: %s", host, s.message());
      }
      return;
    }
    if (ctx.Done()) return;
    absl::MutexLock el(&e->mu);
    e->renewing = false;
    const absl::Duration wait = e->backoff.Next();
    rt::log::Printf("acme: renewing certificate for %s: %s (next try in %s)", host, got.status().message(),
                    absl::FormatDuration(wait));
    ArmLocked(host, e, wait);
  }

  absl::StatusOr<rt::tls::Certificate> Serve(const std::string& host) {
    auto e = EntryFor(host);
    auto fast = [&]() -> std::optional<rt::tls::Certificate> {
      absl::MutexLock el(&e->mu);
      if (e->cert && Now() < e->not_after) return e->cert;
      return std::nullopt;
    };
    if (auto c = fast()) return *c;
    absl::MutexLock ol(&e->obtain_mu);
    if (auto c = fast()) return *c;  // another handshake got it meanwhile
    {
      absl::MutexLock el(&e->mu);
      if (!e->failure.ok() && Now() - e->failed_at < kFailureHold) return e->failure;
    }
    auto [c, done] = rt::WithTimeout(ctx, opts.obtain_timeout);
    absl::StatusOr<Loaded> got = absl::UnknownError("");
    bool from_cache = false;
    if (opts.cache) {
      auto data = opts.cache->Get(c, host);
      if (data.ok()) {
        std::string key, chain;
        absl::Status s = SplitKeyAndChain(*data, &key, &chain);
        if (s.ok()) got = Check(key, chain, host, Now());
        if (s.ok() && got.ok()) {
          from_cache = true;
        } else {
          rt::log::Printf("acme: ignoring cached certificate for %s: %s", host,
                          s.ok() ? got.status().message() : s.message());
        }
      } else if (!IsCacheMiss(data.status())) {
        done();
        return rt::Prefix("acme: reading certificate cache", data.status());
      }
    }
    if (!from_cache) {
      got = Obtain(c, host);
      if (got.ok() && opts.cache) {
        auto s = opts.cache->Put(c, host, got->cert.key_pem + got->cert.cert_pem);
        if (!s.ok()) rt::log::Printf("acme: storing certificate for %s: %s", host, s.message());
      }
    }
    done();
    if (!got.ok()) {
      if (!from_cache && !ctx.Done()) {
        absl::MutexLock el(&e->mu);
        e->failure = got.status();
        e->failed_at = Now();
      }
      return got.status();
    }
    Install(host, e, *got, /*fresh=*/!from_cache);
    return got->cert;
  }

  absl::StatusOr<rt::tls::Certificate> GetCertificate(const rt::tls::ClientHelloInfo& hello) {
    std::string host = Normalize(hello.server_name);
    if (host.empty()) return absl::InvalidArgumentError("acme: missing server name");
    if (std::find(hello.supported_protos.begin(), hello.supported_protos.end(), kALPNProto) !=
        hello.supported_protos.end()) {
      absl::MutexLock l(&mu);
      auto it = alpn_certs.find(host);
      if (it == alpn_certs.end()) return absl::NotFoundError(absl::StrCat("acme: no challenge certificate for ", host));
      return it->second;
    }
    if (!rt::http::ValidHostName(host)) return absl::InvalidArgumentError(absl::StrCat("acme: invalid server name"));
    {
      absl::MutexLock l(&mu);
      if (closed) return absl::FailedPreconditionError("acme: manager closed");
    }
    if (opts.host_policy) RT_RETURN_IF_ERROR(opts.host_policy(ctx, host));
    return Serve(host);
  }
};

Manager::Manager(ManagerOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(opts);
  auto [c, cancel] = rt::WithCancel(rt::Background());
  impl_->ctx = c;
  impl_->cancel = cancel;
}

Manager::~Manager() { impl_->Shutdown(); }

absl::StatusOr<rt::tls::Certificate> Manager::GetCertificate(const rt::tls::ClientHelloInfo& hello) {
  return impl_->GetCertificate(hello);
}

std::shared_ptr<rt::tls::Config> Manager::TLSConfig(std::vector<std::string> protos) {
  auto cfg = std::make_shared<rt::tls::Config>();
  cfg->next_protos = std::move(protos);
  cfg->next_protos.push_back(kALPNProto);
  std::weak_ptr<Impl> weak = impl_;
  cfg->get_certificate = [weak](const rt::tls::ClientHelloInfo& hello) -> absl::StatusOr<rt::tls::Certificate> {
    auto self = weak.lock();
    if (!self) return absl::FailedPreconditionError("acme: manager closed");
    return self->GetCertificate(hello);
  };
  return cfg;
}

rt::http::Handler Manager::HTTPHandler(rt::http::Handler fallback) {
  {
    absl::MutexLock l(&impl_->mu);
    impl_->http_enabled = true;
  }
  std::weak_ptr<Impl> weak = impl_;
  return [weak, fallback](rt::http::ResponseWriter& w, rt::http::Request& r) {
    const std::string& path = r.url.path;
    if (absl::StartsWith(path, kChallengePrefix)) {
      std::string token = path.substr(sizeof(kChallengePrefix) - 1);
      std::optional<std::string> ka;
      if (auto self = weak.lock()) {
        absl::MutexLock l(&self->mu);
        auto it = self->http_tokens.find(token);
        if (it != self->http_tokens.end()) ka = it->second;
      }
      if (ka) {
        w.header().Set("Content-Type", "text/plain");
        w.WriteHeader(200);
        w.Write(*ka).IgnoreError();
        return;
      }
    }
    if (fallback) {
      fallback(w, r);
    } else {
      rt::http::NotFound(w, r);
    }
  };
}

}  // namespace platform::acme
