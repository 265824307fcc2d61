#include "platform/acme/client.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "platform/acme/keys.h"
#include "runtime/http/client.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/status.h"
#include "settings/settings.h"

namespace platform::acme {

const char kDefaultDirectoryURL[] = "https://acme-v02.api.letsencrypt.org/directory";

namespace {

// The wait between two polls of the authority.
absl::Status PollWait(const rt::Context& ctx, const ClientOptions& o) {
  return rt::SleepFor(ctx, o.poll_interval, o.clock ? *o.clock : rt::RealClock());
}

settings::Setting kDirectoryURL("acme.directory_url", kDefaultDirectoryURL,
                                "directory URL of the ACME certificate authority");
settings::Setting kCARootsFile("acme.ca_roots_file", "",
                               "PEM file of the roots that the ACME authority's HTTPS is checked against "
                               "(empty: the system's roots)");

constexpr size_t kMaxBody = 1 << 20;
constexpr int kMaxBadNonceRetries = 3;

struct Answer {
  int status = 0;
  std::string location;
  std::string content_type;
  std::string body;
};

// What the client sends: members in ascending name order, not HTML-escaped,
// as it has always written them.
struct JWSHeader {
  std::string alg = "ES256";
  rt::json::Value jwk;  // the account key itself, or
  std::string kid;      // the account URL
  std::string nonce, url;
};
RT_JSON_RECORD(JWSHeader, Field("alg", &R::alg), Field("jwk", &R::jwk, kOmitEmpty), Field("kid", &R::kid, kOmitEmpty),
               Field("nonce", &R::nonce), Field("url", &R::url));
struct JWS {
  std::string payload, protected_header, signature;
};
RT_JSON_RECORD(JWS, Field("payload", &R::payload), Field("protected", &R::protected_header),
               Field("signature", &R::signature));
struct NewAccount {
  std::vector<std::string> contact;
  bool termsOfServiceAgreed = false;
};
RT_JSON_RECORD(NewAccount, Field("contact", &R::contact, kOmitEmpty),
               Field("termsOfServiceAgreed", &R::termsOfServiceAgreed, kOmitEmpty));
struct Identifier {
  std::string type, value;
};
RT_JSON_RECORD(Identifier, Field("type", &R::type), Field("value", &R::value));
struct NewOrder {
  std::vector<Identifier> identifiers;
};
RT_JSON_RECORD(NewOrder, Field("identifiers", &R::identifiers));
struct Finalize {
  std::string csr;
};
RT_JSON_RECORD(Finalize, Field("csr", &R::csr));

std::string Text(const auto& rec) { return rt::json::Marshal(rec, /*html_safe=*/false); }

// What the authority answers.
struct ProblemDoc {  // RFC 7807
  std::string type, detail;
};
RT_JSON_RECORD(ProblemDoc, Field("type", &R::type), Field("detail", &R::detail));
struct DirectoryMeta {
  std::string termsOfService;
};
RT_JSON_RECORD(DirectoryMeta, Field("termsOfService", &R::termsOfService));
struct DirectoryDoc {
  std::string newNonce, newAccount, newOrder;
  DirectoryMeta meta;
};
RT_JSON_RECORD(DirectoryDoc, Field("newNonce", &R::newNonce), Field("newAccount", &R::newAccount),
               Field("newOrder", &R::newOrder), Field("meta", &R::meta));
struct OrderDoc {
  std::string status, finalize, certificate;
  std::optional<ProblemDoc> error;
  std::vector<Identifier> identifiers;
  std::vector<std::string> authorizations;
};
RT_JSON_RECORD(OrderDoc, Field("status", &R::status), Field("finalize", &R::finalize),
               Field("certificate", &R::certificate), Field("error", &R::error),
               Field("identifiers", &R::identifiers), Field("authorizations", &R::authorizations));
struct ChallengeDoc {
  std::string type, url, token, status;
  std::optional<ProblemDoc> error;
};
RT_JSON_RECORD(ChallengeDoc, Field("type", &R::type), Field("url", &R::url), Field("token", &R::token),
               Field("status", &R::status), Field("error", &R::error));
struct AuthorizationDoc {
  std::string status;
  Identifier identifier;
  std::vector<ChallengeDoc> challenges;
};
RT_JSON_RECORD(AuthorizationDoc, Field("status", &R::status), Field("identifier", &R::identifier),
               Field("challenges", &R::challenges));

// "acme: <type>: <detail>" from a problem document (RFC 7807).
absl::Status Problem(const Answer& a) {
  ProblemDoc p;
  (void)rt::json::Unmarshal(a.body, &p);  // what could be read
  std::string msg = p.type.empty() ? absl::StrCat("acme: HTTP status ", a.status, ": ", a.body.substr(0, 200))
                                   : absl::StrCat("acme: ", p.type, ": ", p.detail);
  if (a.status == 404) return absl::NotFoundError(msg);
  if (a.status == 401 || a.status == 403) return absl::PermissionDeniedError(msg);
  if (a.status == 429) return absl::ResourceExhaustedError(msg);
  if (a.status >= 400 && a.status < 500) return absl::InvalidArgumentError(msg);
  return absl::UnavailableError(msg);
}

bool IsBadNonce(const Answer& a) {
  if (a.status != 400) return false;
  ProblemDoc p;
  (void)rt::json::Unmarshal(a.body, &p);
  return p.type == "urn:ietf:params:acme:error:badNonce";
}

std::string ProblemText(const std::optional<ProblemDoc>& p) {
  if (!p) return "";
  return absl::StrCat(p->type, ": ", p->detail);
}

// Reads the JSON object body into *out.
template <typename T>
absl::Status ParseJSON(const std::string& body, const char* what, T* out) {
  absl::StatusOr<rt::json::Value> j = rt::json::Parse(body);
  if (!j.ok()) return absl::InvalidArgumentError(absl::StrCat("acme: ", what, ": ", j.status().message()));
  if (!j->is_object()) return absl::InvalidArgumentError(absl::StrCat("acme: ", what, ": not a JSON object"));
  if (absl::Status s = rt::json::Decode(*j, out); !s.ok()) {
    return absl::InvalidArgumentError(absl::StrCat("acme: ", what, ": ", s.message()));
  }
  return absl::OkStatus();
}

Order ParseOrder(const OrderDoc& d, const std::string& url) {
  Order o;
  o.url = url;
  o.status = d.status;
  o.finalize_url = d.finalize;
  o.certificate_url = d.certificate;
  o.error = ProblemText(d.error);
  for (const auto& id : d.identifiers) o.identifiers.push_back(id.value);
  o.authorization_urls = d.authorizations;
  return o;
}

}  // namespace

struct Client::Impl {
  std::string key_pem;
  ClientOptions opts;
  std::unique_ptr<rt::http::Client> http;
  absl::Status init_error;

  absl::Mutex mu;
  bool have_dir ABSL_GUARDED_BY(mu) = false;
  std::string new_nonce_url ABSL_GUARDED_BY(mu), new_account_url ABSL_GUARDED_BY(mu),
      new_order_url ABSL_GUARDED_BY(mu), terms_of_service ABSL_GUARDED_BY(mu);
  std::deque<std::string> nonces ABSL_GUARDED_BY(mu);
  std::string kid ABSL_GUARDED_BY(mu);
  std::string jwk;         // set once in the constructor
  std::string thumbprint;  // likewise

  absl::StatusOr<Answer> Exchange(const rt::Context& ctx, const std::string& method, const std::string& url,
                                  const std::string& body) {
    rt::http::Request req = rt::http::NewRequest(ctx, method, url, body);
    if (!body.empty()) req.header.Set("Content-Type", "application/jose+json");
    req.header.Set("User-Agent", "zu-acme/1");
    auto resp = http->Do(std::move(req));
    if (!resp.ok()) return resp.status();
    Answer a;
    a.status = (*resp)->status_code;
    a.location = (*resp)->header.Get("Location");
    a.content_type = (*resp)->header.Get("Content-Type");
    std::string nonce = (*resp)->header.Get("Replay-Nonce");
    rt::StringWriter w;
    rt::LimitReader lr(*(*resp)->body, kMaxBody);
    auto n = rt::Copy(w, lr);
    (*resp)->body->Close().IgnoreError();
    if (!n.ok()) return rt::Prefix("acme: reading answer", n.status());
    a.body = std::move(w.str());
    if (!nonce.empty()) {
      absl::MutexLock l(&mu);
      nonces.push_back(nonce);
      while (nonces.size() > 16) nonces.pop_front();
    }
    return a;
  }

  absl::Status Discover(const rt::Context& ctx) {
    {
      absl::MutexLock l(&mu);
      if (have_dir) return absl::OkStatus();
    }
    RT_RETURN_IF_ERROR(init_error);
    std::string url = opts.directory_url.empty() ? kDirectoryURL.Get() : opts.directory_url;
    auto a = Exchange(ctx, "GET", url, "");
    if (!a.ok()) return rt::Prefix("acme: fetching directory", a.status());
    if (a->status != 200) return rt::Prefix("acme: fetching directory", Problem(*a));
    DirectoryDoc d;
    RT_RETURN_IF_ERROR(ParseJSON(a->body, "directory", &d));
    absl::MutexLock l(&mu);
    new_nonce_url = d.newNonce;
    new_account_url = d.newAccount;
    new_order_url = d.newOrder;
    terms_of_service = d.meta.termsOfService;
    if (new_nonce_url.empty() || new_account_url.empty() || new_order_url.empty()) {
      return absl::InvalidArgumentError("acme: directory lacks newNonce, newAccount or newOrder");
    }
    have_dir = true;
    return absl::OkStatus();
  }

  absl::StatusOr<std::string> Nonce(const rt::Context& ctx) {
    std::string url;
    {
      absl::MutexLock l(&mu);
      if (!nonces.empty()) {
        std::string n = nonces.front();
        nonces.pop_front();
        return n;
      }
      url = new_nonce_url;
    }
    auto a = Exchange(ctx, "HEAD", url, "");
    if (!a.ok()) return rt::Prefix("acme: getting a nonce", a.status());
    absl::MutexLock l(&mu);
    if (nonces.empty()) return absl::UnavailableError("acme: no Replay-Nonce in the newNonce answer");
    std::string n = nonces.back();
    nonces.pop_back();
    return n;
  }

  // POSTs a JWS with payload (a JSON text, or "" for POST-as-GET). With
  // use_jwk the key itself is named instead of the account URL.
  absl::StatusOr<Answer> Post(const rt::Context& ctx, const std::string& url, const std::string& payload,
                              bool use_jwk = false) {
    RT_RETURN_IF_ERROR(Discover(ctx));
    for (int attempt = 0;; attempt++) {
      auto nonce = Nonce(ctx);
      if (!nonce.ok()) return nonce.status();
      JWSHeader prot;
      prot.nonce = *nonce;
      prot.url = url;
      if (use_jwk) {
        RT_ASSIGN_OR_RETURN(prot.jwk, rt::json::Parse(jwk));
      } else {
        absl::MutexLock l(&mu);
        if (kid.empty()) return absl::FailedPreconditionError("acme: account not registered");
        prot.kid = kid;
      }
      std::string p64 = Base64URL(Text(prot));
      std::string b64 = Base64URL(payload);
      auto sig = SignES256(key_pem, p64 + "." + b64);
      if (!sig.ok()) return sig.status();
      auto a = Exchange(ctx, "POST", url, Text(JWS{b64, p64, Base64URL(*sig)}));
      if (!a.ok()) return a;
      if (IsBadNonce(*a) && attempt < kMaxBadNonceRetries) continue;
      return a;
    }
  }
};

Client::Client(std::string account_key_pem, ClientOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->key_pem = std::move(account_key_pem);
  impl_->opts = std::move(opts);
  rt::http::ClientOptions ho;
  if (impl_->opts.dial) ho.dial = impl_->opts.dial;
  ho.timeout = impl_->opts.request_timeout;
  ho.max_redirects = 0;
  std::string roots = impl_->opts.root_cas_pem;
  if (roots.empty() && !kCARootsFile.Get().empty()) {
    auto f = rt::File::Open(kCARootsFile.Get());
    if (!f.ok()) {
      impl_->init_error = rt::Prefix("acme: reading CA roots", f.status());
    } else {
      auto data = rt::ReadAll(**f);
      if (!data.ok()) impl_->init_error = rt::Prefix("acme: reading CA roots", data.status());
      else roots = *data;
    }
  }
  ho.tls.root_cas_pem = roots;
  impl_->http = std::make_unique<rt::http::Client>(std::move(ho));
  auto jwk = JWKJSON(impl_->key_pem);
  auto tp = JWKThumbprint(impl_->key_pem);
  if (!jwk.ok() || !tp.ok()) {
    impl_->init_error = rt::Prefix("acme: account key", jwk.ok() ? tp.status() : jwk.status());
  } else {
    impl_->jwk = *jwk;
    impl_->thumbprint = *tp;
  }
}

Client::~Client() = default;

absl::Status Client::Register(const rt::Context& ctx, const std::vector<std::string>& contact_emails,
                              bool accept_tos) {
  RT_RETURN_IF_ERROR(impl_->Discover(ctx));
  std::string url, tos;
  {
    absl::MutexLock l(&impl_->mu);
    url = impl_->new_account_url;
    tos = impl_->terms_of_service;
  }
  if (!tos.empty() && !accept_tos) {
    return absl::FailedPreconditionError(absl::StrCat("acme: terms of service ", tos, " not accepted"));
  }
  NewAccount payload;
  payload.termsOfServiceAgreed = accept_tos;
  for (const auto& e : contact_emails) payload.contact.push_back("mailto:" + e);
  auto a = impl_->Post(ctx, url, Text(payload), /*use_jwk=*/true);
  if (!a.ok()) return rt::Prefix("acme: registering account", a.status());
  if (a->status != 200 && a->status != 201) return rt::Prefix("acme: registering account", Problem(*a));
  if (a->location.empty()) return absl::UnavailableError("acme: registering account: no account URL");
  absl::MutexLock l(&impl_->mu);
  impl_->kid = a->location;
  return absl::OkStatus();
}

std::string Client::AccountURL() const {
  absl::MutexLock l(&impl_->mu);
  return impl_->kid;
}

absl::StatusOr<Order> Client::AuthorizeOrder(const rt::Context& ctx, const std::vector<std::string>& names) {
  std::string url;
  {
    absl::MutexLock l(&impl_->mu);
    url = impl_->new_order_url;
  }
  NewOrder payload;
  for (const auto& n : names) payload.identifiers.push_back(Identifier{"dns", n});
  auto a = impl_->Post(ctx, url, Text(payload));
  if (!a.ok()) return rt::Prefix("acme: creating order", a.status());
  if (a->status != 201 && a->status != 200) return rt::Prefix("acme: creating order", Problem(*a));
  OrderDoc d;
  RT_RETURN_IF_ERROR(ParseJSON(a->body, "order", &d));
  Order o = ParseOrder(d, a->location);
  if (o.url.empty()) return absl::UnavailableError("acme: creating order: no order URL");
  return o;
}

absl::StatusOr<Authorization> Client::GetAuthorization(const rt::Context& ctx, const std::string& url) {
  auto a = impl_->Post(ctx, url, "");
  if (!a.ok()) return rt::Prefix("acme: getting authorization", a.status());
  if (a->status != 200) return rt::Prefix("acme: getting authorization", Problem(*a));
  AuthorizationDoc d;
  RT_RETURN_IF_ERROR(ParseJSON(a->body, "authorization", &d));
  Authorization z;
  z.url = url;
  z.status = d.status;
  z.identifier = d.identifier.value;
  for (const auto& c : d.challenges) {
    z.challenges.push_back(Challenge{c.type, c.url, c.token, c.status, ProblemText(c.error)});
  }
  return z;
}

absl::Status Client::Accept(const rt::Context& ctx, const Challenge& ch) {
  auto a = impl_->Post(ctx, ch.url, "{}");
  if (!a.ok()) return rt::Prefix("acme: accepting challenge", a.status());
  if (a->status != 200) return rt::Prefix("acme: accepting challenge", Problem(*a));
  return absl::OkStatus();
}

absl::StatusOr<Authorization> Client::WaitAuthorization(const rt::Context& ctx, const std::string& url) {
  while (true) {
    auto z = GetAuthorization(ctx, url);
    if (!z.ok()) return z.status();
    if (z->status == "valid") return z;
    if (z->status == "invalid" || z->status == "revoked" || z->status == "deactivated" || z->status == "expired") {
      std::string why;
      for (const auto& c : z->challenges) {
        if (!c.error.empty()) why = absl::StrCat(" (", c.type, ": ", c.error, ")");
      }
      return absl::FailedPreconditionError(
          absl::StrCat("acme: authorization for ", z->identifier, " is ", z->status, why));
    }
    RT_RETURN_IF_ERROR(PollWait(ctx, impl_->opts));
  }
}

absl::StatusOr<Order> Client::GetOrder(const rt::Context& ctx, const std::string& url) {
  auto a = impl_->Post(ctx, url, "");
  if (!a.ok()) return rt::Prefix("acme: getting order", a.status());
  if (a->status != 200) return rt::Prefix("acme: getting order", Problem(*a));
  OrderDoc d;
  RT_RETURN_IF_ERROR(ParseJSON(a->body, "order", &d));
  return ParseOrder(d, url);
}

absl::StatusOr<Order> Client::WaitOrder(const rt::Context& ctx, const std::string& url) {
  while (true) {
    auto o = GetOrder(ctx, url);
    if (!o.ok()) return o.status();
    if (o->status == "ready" || o->status == "valid") return o;
    if (o->status == "invalid") {
      return absl::FailedPreconditionError(absl::StrCat("acme: order is invalid", o->error.empty() ? "" : ": ", o->error));
    }
    RT_RETURN_IF_ERROR(PollWait(ctx, impl_->opts));
  }
}

absl::StatusOr<std::string> Client::CreateOrderCert(const rt::Context& ctx, const Order& order,
                                                    const std::string& csr_der) {
  auto ready = WaitOrder(ctx, order.url);
  if (!ready.ok()) return ready.status();
  if (ready->status == "ready") {
    auto a = impl_->Post(ctx, ready->finalize_url, Text(Finalize{Base64URL(csr_der)}));
    if (!a.ok()) return rt::Prefix("acme: finalizing order", a.status());
    if (a->status != 200) return rt::Prefix("acme: finalizing order", Problem(*a));
  }
  Order o;
  while (true) {
    auto got = GetOrder(ctx, order.url);
    if (!got.ok()) return got.status();
    o = *got;
    if (o.status == "valid") break;
    if (o.status == "invalid") return absl::FailedPreconditionError(absl::StrCat("acme: order is invalid: ", o.error));
    RT_RETURN_IF_ERROR(PollWait(ctx, impl_->opts));
  }
  if (o.certificate_url.empty()) return absl::UnavailableError("acme: valid order without certificate URL");
  auto a = impl_->Post(ctx, o.certificate_url, "");
  if (!a.ok()) return rt::Prefix("acme: downloading certificate", a.status());
  if (a->status != 200) return rt::Prefix("acme: downloading certificate", Problem(*a));
  if (a->body.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return absl::InvalidArgumentError("acme: downloading certificate: no PEM certificate in the answer");
  }
  return a->body;
}

absl::StatusOr<std::string> Client::KeyAuthorization(const std::string& token) const {
  RT_RETURN_IF_ERROR(impl_->init_error);
  return token + "." + impl_->thumbprint;
}

std::string Client::HTTP01ChallengePath(const std::string& token) { return "/.well-known/acme-challenge/" + token; }

}  // namespace platform::acme
