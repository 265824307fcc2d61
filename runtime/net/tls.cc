// TLS on OpenSSL over any net::Conn.
//
// The SSL object talks to memory BIOs; this file pumps bytes between them and
// the inner Conn, so TLS runs over TCP, pipes and reverse-dialled streams
// alike. OpenSSL objects are not safe for concurrent use, so every SSL_*
// call runs under mu_, while the blocking reads and writes of the inner Conn
// run outside it: one Read and one Write may proceed at the same time.
// Bytes that OpenSSL produces are drained and written under wmu_, which keeps
// them in order whichever thread produced them.
#include "runtime/net/tls.h"

#include <malloc.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/synchronization/mutex.h"
#include "runtime/clock.h"
#include "runtime/net/readable_impl.h"
#include "runtime/process.h"
#include "runtime/status.h"
#include "runtime/task.h"

namespace rt::tls {
namespace {

std::string OpenSSLErrors() {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

absl::Status SSLError(const std::string& what) { return absl::UnknownError(absl::StrCat("tls: ", what, ": ", OpenSSLErrors())); }

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

std::unique_ptr<BIO, BIOFree> MemBIO(const std::string& s) {
  return std::unique_ptr<BIO, BIOFree>(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())));
}

absl::StatusOr<std::vector<X509Ptr>> ParseCerts(const std::string& pem) {
  auto bio = MemBIO(pem);
  std::vector<X509Ptr> out;
  for (;;) {
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!x) break;
    out.emplace_back(x);
  }
  ERR_clear_error();
  if (out.empty()) return absl::InvalidArgumentError("tls: no certificate found in PEM data");
  return out;
}

absl::StatusOr<PKeyPtr> ParseKey(const std::string& pem) {
  auto bio = MemBIO(pem);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (!k) {
    ERR_clear_error();
    return absl::InvalidArgumentError("tls: no private key found in PEM data");
  }
  return PKeyPtr(k);
}

std::string DER(X509* x) {
  unsigned char* buf = nullptr;
  int n = i2d_X509(x, &buf);
  if (n <= 0) return "";
  std::string s(reinterpret_cast<char*>(buf), n);
  OPENSSL_free(buf);
  return s;
}

std::vector<std::string> NamesOf(X509* x) {
  std::vector<std::string> names;
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  if (sans) {
    for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
      GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
      if (g->type == GEN_DNS) {
        const unsigned char* d = ASN1_STRING_get0_data(g->d.dNSName);
        names.emplace_back(reinterpret_cast<const char*>(d), ASN1_STRING_length(g->d.dNSName));
      }
    }
    GENERAL_NAMES_free(sans);
  }
  if (names.empty()) {
    X509_NAME* subj = X509_get_subject_name(x);
    int idx = X509_NAME_get_index_by_NID(subj, NID_commonName, -1);
    if (idx >= 0) {
      ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subj, idx));
      const unsigned char* d = ASN1_STRING_get0_data(cn);
      names.emplace_back(reinterpret_cast<const char*>(d), ASN1_STRING_length(cn));
    }
  }
  return names;
}

// Host-name match with a single left-most wildcard label.
bool NameMatches(const std::string& pattern, const std::string& host) {
  std::string p = absl::AsciiStrToLower(pattern), h = absl::AsciiStrToLower(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (p == h) return true;
  if (absl::StartsWith(p, "*.")) {
    size_t dot = h.find('.');
    return dot != std::string::npos && dot > 0 && h.substr(dot) == p.substr(1);
  }
  return false;
}

bool IsIP(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// A parsed certificate ready to install on an SSL object.
struct LoadedCert {
  X509Ptr leaf;
  std::vector<X509Ptr> chain;
  PKeyPtr key;
  std::vector<std::string> names;
};

absl::StatusOr<std::shared_ptr<LoadedCert>> Load(const Certificate& c) {
  RT_ASSIGN_OR_RETURN(auto certs, ParseCerts(c.cert_pem));
  RT_ASSIGN_OR_RETURN(auto key, ParseKey(c.key_pem));
  if (X509_check_private_key(certs[0].get(), key.get()) != 1) {
    ERR_clear_error();
    return absl::InvalidArgumentError("tls: private key does not match public key");
  }
  auto lc = std::make_shared<LoadedCert>();
  lc->names = NamesOf(certs[0].get());
  lc->leaf = std::move(certs[0]);
  for (size_t i = 1; i < certs.size(); ++i) lc->chain.push_back(std::move(certs[i]));
  lc->key = std::move(key);
  return lc;
}

absl::Status Install(SSL* ssl, const LoadedCert& c) {
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (auto& x : c.chain) sk_X509_push(chain, x.get());
  int ok = SSL_use_cert_and_key(ssl, c.leaf.get(), c.key.get(), chain, 1);
  sk_X509_free(chain);
  if (ok != 1) return SSLError("installing certificate");
  return absl::OkStatus();
}

// Parses the ALPN extension body (a length-prefixed list of names).
std::vector<std::string> ParseProtoList(const unsigned char* p, size_t n) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < n) {
    size_t l = p[i++];
    if (l == 0 || i + l > n) break;
    out.emplace_back(reinterpret_cast<const char*>(p + i), l);
    i += l;
  }
  return out;
}

std::string WireProtos(const std::vector<std::string>& protos) {
  std::string w;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) continue;
    w.push_back(static_cast<char>(p.size()));
    w += p;
  }
  return w;
}

// Server side: the config, its certificates parsed once, and the SSL_CTX.
struct ServerCtx {
  std::shared_ptr<const Config> cfg;
  std::vector<std::shared_ptr<LoadedCert>> certs;
  SSL_CTX* ctx = nullptr;
  std::string alpn_wire;
  ~ServerCtx() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

int server_ex_index() {
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

struct HelloState {
  ServerCtx* sctx = nullptr;
  net::ConnPtr raw;
  std::string sni;
  std::string error;
  bool seen = false;  // a hello was answered (the next follows a HelloRetryRequest)
};

// Big-endian 16-bit code points of p[0..n).
std::vector<uint16_t> Codes16(const unsigned char* p, size_t n) {
  std::vector<uint16_t> out;
  for (size_t i = 0; i + 1 < n; i += 2) out.push_back(static_cast<uint16_t>((p[i] << 8) | p[i + 1]));
  return out;
}

// The code points of an extension whose body is a list with a length
// prefix of lenbytes bytes, of 16-bit values (or 8-bit when one_byte).
bool HelloList(SSL* ssl, unsigned type, size_t lenbytes, const unsigned char** list, size_t* n) {
  const unsigned char* ext;
  size_t len;
  if (SSL_client_hello_get0_ext(ssl, type, &ext, &len) != 1 || len < lenbytes) return false;
  size_t ll = lenbytes == 2 ? (size_t(ext[0]) << 8) | ext[1] : ext[0];
  if (lenbytes + ll > len) return false;
  *list = ext + lenbytes;
  *n = ll;
  return true;
}

void ReadHelloOffers(SSL* ssl, ClientHelloInfo* info) {
  const unsigned char* p;
  size_t n = SSL_client_hello_get0_ciphers(ssl, &p);
  info->cipher_suites = Codes16(p, n);
  if (HelloList(ssl, TLSEXT_TYPE_supported_groups, 2, &p, &n)) info->supported_curves = Codes16(p, n);
  if (HelloList(ssl, TLSEXT_TYPE_ec_point_formats, 1, &p, &n)) info->supported_points.assign(p, p + n);
  if (HelloList(ssl, TLSEXT_TYPE_signature_algorithms, 2, &p, &n)) info->signature_schemes = Codes16(p, n);
  if (HelloList(ssl, TLSEXT_TYPE_supported_versions, 1, &p, &n)) {
    info->supported_versions = Codes16(p, n);
  } else {
    for (unsigned v = SSL_client_hello_get0_legacy_version(ssl); v >= TLS1_VERSION && v <= 0x03ff; --v) {
      info->supported_versions.push_back(static_cast<uint16_t>(v));
    }
  }
}

int ClientHelloCB(SSL* ssl, int* alert, void*) {
  auto* hs = static_cast<HelloState*>(SSL_get_ex_data(ssl, server_ex_index()));
  if (!hs) return SSL_CLIENT_HELLO_ERROR;
  // The hello after a HelloRetryRequest: the certificate stands.
  if (hs->seen) return SSL_CLIENT_HELLO_SUCCESS;
  hs->seen = true;
  ClientHelloInfo info;
  info.conn = hs->raw;
  ReadHelloOffers(ssl, &info);
  const unsigned char* ext;
  size_t len;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &ext, &len) == 1 && len > 5) {
    // list length (2), type (1), name length (2), name.
    size_t nl = (size_t(ext[3]) << 8) | ext[4];
    if (ext[2] == TLSEXT_NAMETYPE_host_name && 5 + nl <= len) {
      info.server_name.assign(reinterpret_cast<const char*>(ext + 5), nl);
    }
  }
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &ext, &len) == 1 &&
      len >= 2) {
    size_t ll = (size_t(ext[0]) << 8) | ext[1];
    if (2 + ll <= len) info.supported_protos = ParseProtoList(ext + 2, ll);
  }
  hs->sni = info.server_name;
  const Config& cfg = *hs->sctx->cfg;
  if (cfg.get_certificate) {
    auto c = cfg.get_certificate(info);
    if (!c.ok()) {
      hs->error = std::string(c.status().message());
      *alert = SSL_AD_INTERNAL_ERROR;
      return SSL_CLIENT_HELLO_ERROR;
    }
    if (!c->cert_pem.empty()) {
      auto lc = Load(*c);
      if (!lc.ok() || !Install(ssl, **lc).ok()) {
        hs->error = lc.ok() ? "installing certificate" : std::string(lc.status().message());
        *alert = SSL_AD_INTERNAL_ERROR;
        return SSL_CLIENT_HELLO_ERROR;
      }
      return SSL_CLIENT_HELLO_SUCCESS;
    }
  }
  const auto& certs = hs->sctx->certs;
  if (certs.empty()) {
    hs->error = "no certificates configured";
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_CLIENT_HELLO_ERROR;
  }
  const LoadedCert* pick = certs[0].get();
  if (!info.server_name.empty()) {
    for (const auto& c : certs) {
      bool hit = false;
      for (const auto& n : c->names) hit = hit || NameMatches(n, info.server_name);
      if (hit) {
        pick = c.get();
        break;
      }
    }
  }
  if (!Install(ssl, *pick).ok()) {
    hs->error = "installing certificate";
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

int AlpnSelectCB(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void*) {
  auto* hs = static_cast<HelloState*>(SSL_get_ex_data(ssl, server_ex_index()));
  if (!hs) return SSL_TLSEXT_ERR_NOACK;
  auto offered = ParseProtoList(in, inlen);
  for (const auto& mine : hs->sctx->cfg->next_protos) {
    // Point into the client's list, which outlives the callback.
    size_t i = 0;
    while (i < inlen) {
      size_t l = in[i];
      if (i + 1 + l > inlen) break;
      if (l == mine.size() && memcmp(in + i + 1, mine.data(), l) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(l);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + l;
    }
  }
  (void)offered;
  return SSL_TLSEXT_ERR_NOACK;
}

absl::StatusOr<std::shared_ptr<ServerCtx>> NewServerCtx(std::shared_ptr<const Config> cfg) {
  auto s = std::make_shared<ServerCtx>();
  s->cfg = cfg;
  for (const auto& c : cfg->certificates) {
    auto lc = Load(c);
    if (!lc.ok()) return Prefix("tls: loading server certificate", lc.status());
    s->certs.push_back(*lc);
  }
  if (s->certs.empty() && !cfg->get_certificate) {
    return absl::InvalidArgumentError("tls: neither certificates nor get_certificate set");
  }
  s->ctx = SSL_CTX_new(TLS_server_method());
  if (!s->ctx) return SSLError("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(s->ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(s->ctx, SSL_OP_NO_RENEGOTIATION);
  // An idle connection holds no record buffers (they come back with the
  // next record).
  SSL_CTX_set_mode(s->ctx,
                   SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_client_hello_cb(s->ctx, ClientHelloCB, nullptr);
  SSL_CTX_set_alpn_select_cb(s->ctx, AlpnSelectCB, nullptr);
  SSL_CTX_set_verify(s->ctx, SSL_VERIFY_NONE, nullptr);
  if (!cfg->client_cas_pem.empty()) {
    auto cas = ParseCerts(cfg->client_cas_pem);
    if (!cas.ok()) return Prefix("tls: client CAs", cas.status());
    X509_STORE* store = SSL_CTX_get_cert_store(s->ctx);
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    for (auto& c : *cas) {
      X509_STORE_add_cert(store, c.get());
      sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(c.get())));
    }
    SSL_CTX_set_client_CA_list(s->ctx, names);  // takes the list
    SSL_CTX_set_verify(s->ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  // Short-lived connections without a session cache of our own.
  SSL_CTX_set_session_cache_mode(s->ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(s->ctx, 0);
  return s;
}

// One server context per Config, shared by all connections that use it.
absl::StatusOr<std::shared_ptr<ServerCtx>> ServerCtxFor(const std::shared_ptr<const Config>& cfg) {
  static absl::Mutex mu(absl::kConstInit);
  static auto* cache = new std::map<const Config*, std::weak_ptr<ServerCtx>>();
  absl::MutexLock l(&mu);
  auto it = cache->find(cfg.get());
  if (it != cache->end()) {
    if (auto s = it->second.lock(); s && s->cfg == cfg) return s;
  }
  for (auto i = cache->begin(); i != cache->end();) {
    i = i->second.expired() ? cache->erase(i) : std::next(i);
  }
  RT_ASSIGN_OR_RETURN(auto s, NewServerCtx(cfg));
  (*cache)[cfg.get()] = s;
  return s;
}

// Client contexts, keyed by their trust roots.
absl::StatusOr<SSL_CTX*> ClientCtxFor(const Config& cfg) {
  static absl::Mutex mu(absl::kConstInit);
  static auto* cache = new std::map<std::string, SSL_CTX*>();
  std::string key = cfg.root_cas_pem;
  absl::MutexLock l(&mu);
  if (auto it = cache->find(key); it != cache->end()) {
    SSL_CTX_up_ref(it->second);  // the caller's reference
    return it->second;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return SSLError("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_RELEASE_BUFFERS);
  if (cfg.root_cas_pem.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      SSL_CTX_free(ctx);
      return SSLError("loading system roots");
    }
  } else {
    auto certs = ParseCerts(cfg.root_cas_pem);
    if (!certs.ok()) {
      SSL_CTX_free(ctx);
      return Prefix("tls: root CAs", certs.status());
    }
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (auto& c : *certs) X509_STORE_add_cert(store, c.get());
  }
  if (cache->size() > 64) {
    // A process that keeps making new trust bundles should not grow this forever.
    for (auto& [k, v] : *cache) SSL_CTX_free(v);
    cache->clear();
  }
  (*cache)[key] = ctx;
  SSL_CTX_up_ref(ctx);  // the caller's reference
  return ctx;
}

// TLS connections freed since the heap was last trimmed. Many that end
// together (thousands of idle ones) leave their memory free inside the
// heap: after kTrimAfterFreed of them the heap's free pages are handed back
// to the system kTrimDelay later, on a task of its own.
constexpr int kTrimAfterFreed = 1024;
constexpr absl::Duration kTrimDelay = absl::Seconds(10);
std::atomic<int> conns_freed{0};
std::atomic<bool> trim_scheduled{false};

void NoteConnFreed() {
  if (conns_freed.fetch_add(1) + 1 < kTrimAfterFreed) return;
  if (trim_scheduled.exchange(true)) return;
  RealClock().ScheduleAt(RealClock().Now() + kTrimDelay, [] {
    auto trim = [] {
      conns_freed.store(0);
      trim_scheduled.store(false);
      malloc_trim(0);
    };
    if (!Spawn(trim).ok()) trim();
  });
}

class TLSConnImpl : public TLSConn, public std::enable_shared_from_this<TLSConnImpl> {
 public:
  TLSConnImpl(net::ConnPtr raw, bool server) : raw_(std::move(raw)), server_(server) {}
  ~TLSConnImpl() override {
    if (ssl_) SSL_free(ssl_);
    NoteConnFreed();
  }

  absl::Status InitClient(const Config& cfg, const std::string& default_name) {
    cfg_ = cfg;
    RT_ASSIGN_OR_RETURN(SSL_CTX * ctx, ClientCtxFor(cfg));
    ssl_ = SSL_new(ctx);
    SSL_CTX_free(ctx);
    if (!ssl_) return SSLError("SSL_new");
    AttachBIOs();
    if (!cfg.certificates.empty()) {
      auto lc = Load(cfg.certificates[0]);
      if (!lc.ok()) return Prefix("tls: loading client certificate", lc.status());
      RT_RETURN_IF_ERROR(Install(ssl_, **lc));
    }
    std::string name = cfg.server_name.empty() ? default_name : cfg.server_name;
    if (!name.empty() && !IsIP(name)) SSL_set_tlsext_host_name(ssl_, name.c_str());
    if (cfg.insecure_skip_verify) {
      SSL_set_verify(ssl_, SSL_VERIFY_NONE, nullptr);
    } else {
      if (name.empty()) {
        return absl::InvalidArgumentError("tls: either server_name or insecure_skip_verify must be set");
      }
      SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      int ok = IsIP(name) ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                          : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
      if (ok != 1) return SSLError("setting the name to verify");
    }
    std::string wire = WireProtos(cfg.next_protos);
    if (!wire.empty()) {
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()), wire.size());
    }
    SSL_set_connect_state(ssl_);
    return absl::OkStatus();
  }

  absl::Status InitServer(std::shared_ptr<ServerCtx> sctx) {
    sctx_ = std::move(sctx);
    ssl_ = SSL_new(sctx_->ctx);
    if (!ssl_) return SSLError("SSL_new");
    hello_.sctx = sctx_.get();
    hello_.raw = raw_;
    SSL_set_ex_data(ssl_, server_ex_index(), &hello_);
    AttachBIOs();
    SSL_set_accept_state(ssl_);
    return absl::OkStatus();
  }

  absl::Status Handshake(const Context& ctx) override {
    absl::MutexLock hl(&hmu_);
    if (hs_done_) return hs_status_;
    // Ending ctx aborts the handshake by closing the connection.
    Registration reg = ctx.OnDone([raw = raw_] { raw->Close().IgnoreError(); });
    absl::Status st = RunHandshake();
    reg.Reset();
    if (st.ok() && ctx.Done()) st = ctx.Err();
    if (!st.ok() && ctx.Done()) st = Prefix("tls: handshake", ctx.Err());
    if (st.ok() && !server_) st = CheckPeer();
    if (!st.ok()) raw_->Close().IgnoreError();
    hs_status_ = st;
    hs_done_ = true;
    hs_ok_ = st.ok();
    return st;
  }

  absl::StatusOr<size_t> Read(char* buf, size_t n) override {
    if (!hs_ok_) RT_RETURN_IF_ERROR(Handshake(Context()));
    if (n == 0) return 0;
    absl::MutexLock rl(&rmu_);
    for (;;) {
      int r, err;
      bool pending_out;
      {
        absl::MutexLock l(&mu_);
        ERR_clear_error();
        r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
        err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        pending_out = BIO_ctrl_pending(net_out_) > 0;
      }
      if (pending_out) RT_RETURN_IF_ERROR(FlushOut());
      if (r > 0) return static_cast<size_t>(r);
      switch (err) {
        case SSL_ERROR_ZERO_RETURN:
          return 0;
        case SSL_ERROR_WANT_READ: {
          auto f = FillIn();
          if (!f.ok()) return f.status();
          if (!*f) {
            // The peer closed the stream without close_notify.
            return absl::UnavailableError("tls: unexpected EOF");
          }
          continue;
        }
        case SSL_ERROR_WANT_WRITE:
          continue;
        default:
          return SSLError("read");
      }
    }
  }

  absl::Status Write(std::string_view data) override {
    if (!hs_ok_) RT_RETURN_IF_ERROR(Handshake(Context()));
    absl::MutexLock wl(&wmu_);
    size_t off = 0;
    while (off < data.size()) {
      size_t chunk = std::min<size_t>(data.size() - off, 64 << 10);
      int r, err;
      std::string out;
      {
        absl::MutexLock l(&mu_);
        ERR_clear_error();
        r = SSL_write(ssl_, data.data() + off, static_cast<int>(chunk));
        err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        DrainLocked(&out);
      }
      if (!out.empty()) RT_RETURN_IF_ERROR(raw_->Write(out));
      if (r > 0) {
        off += static_cast<size_t>(r);
        continue;
      }
      if (err == SSL_ERROR_WANT_WRITE) continue;
      return SSLError("write");
    }
    return absl::OkStatus();
  }

  absl::Status Close() override {
    // Best effort close_notify; never block on a peer that does not read.
    if (hs_ok_ && !closed_.exchange(true)) {
      std::string out;
      {
        absl::MutexLock l(&mu_);
        SSL_shutdown(ssl_);
        DrainLocked(&out);
      }
      if (!out.empty() && wmu_.TryLock()) {
        raw_->SetWriteDeadline(absl::Now() + absl::Milliseconds(250)).IgnoreError();
        raw_->Write(out).IgnoreError();
        wmu_.Unlock();
      }
    }
    return raw_->Close();
  }

  absl::Status CloseWrite() override {
    RT_RETURN_IF_ERROR(Handshake(Context()));
    absl::MutexLock wl(&wmu_);
    std::string out;
    {
      absl::MutexLock l(&mu_);
      SSL_shutdown(ssl_);
      DrainLocked(&out);
    }
    closed_ = true;
    if (!out.empty()) RT_RETURN_IF_ERROR(raw_->Write(out));
    return raw_->CloseWrite();
  }

  absl::Status SetReadDeadline(absl::Time t) override { return raw_->SetReadDeadline(t); }
  absl::Status SetWriteDeadline(absl::Time t) override { return raw_->SetWriteDeadline(t); }
  bool WatchPeerClose(std::function<void()> fn) override { return raw_->WatchPeerClose(std::move(fn)); }
  void StopWatchPeerClose() override { raw_->StopWatchPeerClose(); }

  // Parked on the inner Conn: a record that has only partly arrived, or a
  // handshake under way, is pumped on a pooled task as its bytes come and
  // parked again; fn runs once plain text (or the end) is there.
  bool NotifyReadable(std::function<void()> fn) override {
    {
      absl::MutexLock l(&nmu_);
      if (!user_) {
        std::weak_ptr<TLSConnImpl> self = weak_from_this();
        user_ = std::make_shared<net::internal::ReadableNotice>([self] {
          if (auto s = self.lock()) s->Close().IgnoreError();
        });
      }
    }
    (void)user_->Arm(std::move(fn));  // (no deadline of its own: the inner Conn's fires)
    return Park();
  }
  bool CancelReadable() override {
    raw_->CancelReadable();  // after this no pump runs, nor fn from one
    std::shared_ptr<net::internal::ReadableNotice> n;
    {
      absl::MutexLock l(&nmu_);
      n = user_;
    }
    return n && n->Cancel();
  }

  std::string LocalAddr() const override { return raw_->LocalAddr(); }
  std::string RemoteAddr() const override { return raw_->RemoteAddr(); }

  std::string NegotiatedProtocol() const override {
    absl::MutexLock l(&mu_);
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    SSL_get0_alpn_selected(ssl_, &p, &n);
    return p ? std::string(reinterpret_cast<const char*>(p), n) : "";
  }
  std::string ServerName() const override {
    absl::MutexLock l(&mu_);
    if (server_) return hello_.sni;
    const char* n = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    return n ? n : "";
  }
  std::vector<std::string> PeerCertificates() const override {
    absl::MutexLock l(&mu_);
    return PeerChainLocked();
  }
  uint16_t Version() const override {
    if (!hs_ok_.load()) return 0;
    absl::MutexLock l(&mu_);
    return static_cast<uint16_t>(SSL_version(ssl_));
  }
  uint16_t CipherSuite() const override {
    if (!hs_ok_.load()) return 0;
    absl::MutexLock l(&mu_);
    const SSL_CIPHER* c = SSL_get_current_cipher(ssl_);
    return c ? SSL_CIPHER_get_protocol_id(c) : 0;
  }
  net::ConnPtr Raw() const override { return raw_; }

 private:
  // A connection about to wait for its peer gives back the memory of its
  // byte queues when they are empty (a memory BIO keeps the largest size it
  // ever held): fresh, empty ones take their place.
  void ReleaseIdleBuffers() ABSL_EXCLUSIVE_LOCKS_REQUIRED(rmu_) {
    // The outgoing queue only while no write is under way.
    if (wmu_.TryLock()) {
      ReleaseEmptyBIOs(true);
      wmu_.Unlock();
    } else {
      ReleaseEmptyBIOs(false);
    }
  }
  void ReleaseEmptyBIOs(bool out_too) {
    absl::MutexLock l(&mu_);
    if (BIO_ctrl_pending(net_in_) == 0) {
      if (BIO* in = BIO_new(BIO_s_mem())) {
        BIO_set_mem_eof_return(in, -1);
        SSL_set0_rbio(ssl_, in);  // frees the old one
        net_in_ = in;
      }
    }
    if (out_too && BIO_ctrl_pending(net_out_) == 0) {
      if (BIO* out = BIO_new(BIO_s_mem())) {
        SSL_set0_wbio(ssl_, out);
        net_out_ = out;
      }
    }
  }

  void AttachBIOs() {
    BIO* ssl_in = nullptr;
    BIO* ssl_out = nullptr;
    // Two memory BIOs: network bytes in, and bytes for the network out.
    ssl_in = BIO_new(BIO_s_mem());
    ssl_out = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(ssl_in, -1);
    SSL_set_bio(ssl_, ssl_in, ssl_out);
    net_in_ = ssl_in;
    net_out_ = ssl_out;
  }

  std::vector<std::string> PeerChainLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    std::vector<std::string> out;
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_);
    if (server_) {
      // On the server the chain excludes the leaf.
      X509* leaf = SSL_get0_peer_certificate(ssl_);
      if (leaf) out.push_back(DER(leaf));
    }
    if (chain) {
      for (int i = 0; i < sk_X509_num(chain); ++i) out.push_back(DER(sk_X509_value(chain, i)));
    }
    return out;
  }

  void DrainLocked(std::string* out) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    size_t pending = BIO_ctrl_pending(net_out_);
    if (pending == 0) return;
    size_t old = out->size();
    out->resize(old + pending);
    int n = BIO_read(net_out_, out->data() + old, static_cast<int>(pending));
    out->resize(old + (n > 0 ? n : 0));
  }

  // Writes what OpenSSL produced to the inner Conn.
  absl::Status FlushOut() {
    absl::MutexLock wl(&wmu_);
    std::string out;
    {
      absl::MutexLock l(&mu_);
      DrainLocked(&out);
    }
    if (out.empty()) return absl::OkStatus();
    return raw_->Write(out);
  }

  // Reads from the inner Conn into OpenSSL; false at EOF.
  absl::StatusOr<bool> FillIn() {
    char buf[16 << 10];
    RT_ASSIGN_OR_RETURN(size_t n, raw_->Read(buf, sizeof buf));
    if (n == 0) return false;
    absl::MutexLock l(&mu_);
    BIO_write(net_in_, buf, static_cast<int>(n));
    return true;
  }

  // One step of the handshake over the bytes OpenSSL holds: OK when done,
  // *want_read when it needs more bytes from the peer, else its error.
  absl::Status HandshakeStep(bool* want_read) {
    *want_read = false;
    for (;;) {
      int r, err;
      {
        absl::MutexLock l(&mu_);
        ERR_clear_error();
        r = SSL_do_handshake(ssl_);
        err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      }
      RT_RETURN_IF_ERROR(FlushOut());
      if (r == 1) return absl::OkStatus();
      if (err == SSL_ERROR_WANT_READ) {
        *want_read = true;
        return absl::OkStatus();
      }
      if (err == SSL_ERROR_WANT_WRITE) continue;
      std::string why;
      {
        absl::MutexLock l(&mu_);
        long v = SSL_get_verify_result(ssl_);
        if (!server_ && v != X509_V_OK) why = X509_verify_cert_error_string(v);
      }
      if (!hello_.error.empty()) return absl::UnknownError("tls: handshake: " + hello_.error);
      if (!why.empty()) {
        ERR_clear_error();
        return absl::PermissionDeniedError("tls: failed to verify certificate: " + why);
      }
      return SSLError("handshake");
    }
  }

  absl::Status RunHandshake() {
    for (;;) {
      bool want_read;
      RT_RETURN_IF_ERROR(HandshakeStep(&want_read));
      if (!want_read) return absl::OkStatus();
      auto f = FillIn();
      if (!f.ok()) return Prefix("tls: handshake", f.status());
      if (!*f) return absl::UnavailableError("tls: handshake: connection closed by peer");
    }
  }

  // Whether a Read would return at once: plain text is ready, or the
  // stream ended or failed (Read then says so). Drives a handshake that is
  // still under way as far as the bytes at hand allow. False when a Read
  // would need more bytes from the inner Conn. Call with rmu_ held.
  bool ReadReady() ABSL_EXCLUSIVE_LOCKS_REQUIRED(rmu_) {
    if (!hs_ok_) {
      absl::MutexLock hl(&hmu_);
      if (!hs_done_) {
        bool want_read;
        absl::Status st = HandshakeStep(&want_read);
        if (st.ok() && want_read) return false;
        if (st.ok() && !server_) st = CheckPeer();
        if (!st.ok()) raw_->Close().IgnoreError();
        hs_status_ = st;
        hs_done_ = true;
        hs_ok_ = st.ok();
      }
      if (!hs_ok_) return true;
    }
    int r, err;
    bool pending_out;
    {
      absl::MutexLock l(&mu_);
      ERR_clear_error();
      char c;
      r = SSL_peek(ssl_, &c, 1);
      err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      pending_out = BIO_ctrl_pending(net_out_) > 0;
    }
    if (pending_out && !FlushOut().ok()) return true;
    return r > 0 || err != SSL_ERROR_WANT_READ;
  }

  // Parks on the inner Conn until ReadReady; user_ is armed. False (user_
  // taken back) when the inner Conn cannot park.
  bool Park() {
    bool ready = false;
    {
      absl::MutexLock rl(&rmu_);
      // A handshake still under way is stepped only on a pooled task (the
      // certificate callback may take its time), never by the caller.
      bool settled = hs_ok_;
      if (!settled) {
        absl::MutexLock hl(&hmu_);
        settled = hs_done_;
      }
      if (settled) ready = ReadReady();
      if (settled && !ready) ReleaseIdleBuffers();
    }
    if (ready) {
      user_->Fire();
      return true;
    }
    std::weak_ptr<TLSConnImpl> self = weak_from_this();
    if (raw_->NotifyReadable([self] {
          if (auto s = self.lock()) s->OnRawReadable();
        })) {
      return true;
    }
    return !user_->Cancel();
  }

  // On a pooled task, the inner Conn readable: one Read of it, then the
  // armed fn runs here once a Read of ours would not block.
  void OnRawReadable() {
    bool ready;
    {
      absl::MutexLock rl(&rmu_);
      char buf[16 << 10];
      auto n = raw_->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) {
        ready = true;  // our Read meets the same end
      } else {
        {
          absl::MutexLock l(&mu_);
          BIO_write(net_in_, buf, static_cast<int>(*n));
        }
        ready = ReadReady();
      }
    }
    std::weak_ptr<TLSConnImpl> self = weak_from_this();
    if (!ready && raw_->NotifyReadable([self] {
          if (auto s = self.lock()) s->OnRawReadable();
        })) {
      return;
    }
    user_->RunHere();
  }

  absl::Status CheckPeer() {
    if (!cfg_.verify_peer_certificate) return absl::OkStatus();
    std::vector<std::string> chain;
    {
      absl::MutexLock l(&mu_);
      chain = PeerChainLocked();
    }
    absl::Status s = cfg_.verify_peer_certificate(chain);
    if (!s.ok()) return Prefix("tls: peer certificate rejected", s);
    return absl::OkStatus();
  }

  net::ConnPtr raw_;
  bool server_;
  Config cfg_;  // client side
  std::shared_ptr<ServerCtx> sctx_;
  HelloState hello_;

  mutable absl::Mutex mu_;  // guards ssl_ and the BIOs
  SSL* ssl_ = nullptr;
  BIO* net_in_ = nullptr;
  BIO* net_out_ = nullptr;
  absl::Mutex rmu_;  // one reader
  absl::Mutex wmu_;  // one writer of the inner Conn
  absl::Mutex hmu_;
  bool hs_done_ ABSL_GUARDED_BY(hmu_) = false;
  absl::Status hs_status_ ABSL_GUARDED_BY(hmu_);
  std::atomic<bool> hs_ok_{false};
  std::atomic<bool> closed_{false};
  absl::Mutex nmu_;  // makes user_
  // The readable notice's fn; made on first park, then never replaced.
  std::shared_ptr<net::internal::ReadableNotice> user_;
};

class TLSListener : public net::Listener {
 public:
  TLSListener(std::unique_ptr<net::Listener> inner, std::shared_ptr<const Config> cfg)
      : inner_(std::move(inner)), cfg_(std::move(cfg)) {}
  absl::StatusOr<net::ConnPtr> Accept() override {
    for (;;) {
      RT_ASSIGN_OR_RETURN(auto c, inner_->Accept());
      auto t = Server(c, cfg_);
      if (t.ok()) return net::ConnPtr(*t);
      c->Close().IgnoreError();
      return t.status();
    }
  }
  absl::Status Close() override { return inner_->Close(); }
  std::string Addr() const override { return inner_->Addr(); }

 private:
  std::unique_ptr<net::Listener> inner_;
  std::shared_ptr<const Config> cfg_;
};

absl::StatusOr<X509Ptr> Leaf(const std::string& cert_pem) {
  RT_ASSIGN_OR_RETURN(auto certs, ParseCerts(cert_pem));
  return std::move(certs[0]);
}

}  // namespace

absl::StatusOr<std::shared_ptr<TLSConn>> Client(const Context& ctx, net::ConnPtr raw, const Config& cfg) {
  std::string host;
  // Default the name from the connection's remote address when none is given.
  std::string h, p;
  if (cfg.server_name.empty() && net::SplitHostPort(raw->RemoteAddr(), &h, &p).ok()) host = h;
  auto c = std::make_shared<TLSConnImpl>(raw, false);
  if (auto s = c->InitClient(cfg, host); !s.ok()) {
    raw->Close().IgnoreError();
    return s;
  }
  RT_RETURN_IF_ERROR(c->Handshake(ctx));
  return std::shared_ptr<TLSConn>(c);
}

absl::StatusOr<std::shared_ptr<TLSConn>> Server(net::ConnPtr raw, std::shared_ptr<const Config> cfg) {
  if (!cfg) return absl::InvalidArgumentError("tls: nil config");
  RT_ASSIGN_OR_RETURN(auto sctx, ServerCtxFor(cfg));
  auto c = std::make_shared<TLSConnImpl>(raw, true);
  RT_RETURN_IF_ERROR(c->InitServer(std::move(sctx)));
  return std::shared_ptr<TLSConn>(c);
}

absl::StatusOr<std::shared_ptr<TLSConn>> Dial(const Context& ctx, const std::string& network,
                                              const std::string& addr, Config cfg) {
  if (cfg.server_name.empty()) {
    std::string h, p;
    RT_RETURN_IF_ERROR(Prefix("tls: dial", net::SplitHostPort(addr, &h, &p)));
    cfg.server_name = h;
  }
  RT_ASSIGN_OR_RETURN(auto raw, net::Dial(ctx, network, addr));
  return Client(ctx, raw, cfg);
}

std::unique_ptr<net::Listener> NewListener(std::unique_ptr<net::Listener> inner, std::shared_ptr<const Config> cfg) {
  return std::make_unique<TLSListener>(std::move(inner), std::move(cfg));
}

absl::StatusOr<Certificate> LoadX509KeyPair(const std::string& cert_pem, const std::string& key_pem) {
  Certificate c{cert_pem, key_pem};
  RT_RETURN_IF_ERROR(Load(c).status());
  return c;
}

absl::StatusOr<std::vector<std::string>> CertificateNames(const std::string& cert_pem) {
  RT_ASSIGN_OR_RETURN(auto leaf, Leaf(cert_pem));
  return NamesOf(leaf.get());
}

absl::StatusOr<absl::Time> CertificateNotAfter(const std::string& cert_pem) {
  RT_ASSIGN_OR_RETURN(auto leaf, Leaf(cert_pem));
  const ASN1_TIME* t = X509_get0_notAfter(leaf.get());
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return absl::InvalidArgumentError("tls: bad NotAfter time");
  return absl::FromTimeT(timegm(&tm));
}

std::string SystemRootsFile() {
  std::string env = rt::Getenv(X509_get_default_cert_file_env());
  return !env.empty() ? env : X509_get_default_cert_file();
}

absl::StatusOr<Certificate> SelfSignedCertificate(const std::vector<std::string>& names, absl::Duration valid) {
  if (names.empty()) return absl::InvalidArgumentError("self-signed certificate: no names");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!key || !x) return absl::InternalError("self-signed certificate: out of memory");
  X509_set_version(x.get(), 2);
  std::string serial;
  serial.resize(16);
  RAND_bytes(reinterpret_cast<unsigned char*>(serial.data()), 16);
  serial[0] &= 0x7f;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), 16, nullptr), BN_free);
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get()));
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), static_cast<long>(absl::ToInt64Seconds(valid)));
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* subj = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(subj, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(names[0].c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(x.get(), subj);
  std::vector<std::string> sans;
  for (const auto& n : names) {
    unsigned char buf[16];
    bool ip = inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1;
    sans.push_back((ip ? "IP:" : "DNS:") + n);
  }
  std::string san = absl::StrJoin(sans, ",");
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x.get(), x.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : std::vector<std::pair<int, std::string>>{{NID_subject_alt_name, san},
                                                                    {NID_basic_constraints, "critical,CA:FALSE"},
                                                                    {NID_ext_key_usage, "serverAuth"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    if (ext == nullptr) return absl::InvalidArgumentError("self-signed certificate: bad names " + san);
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(x.get(), key.get(), EVP_sha256()) == 0) return absl::InternalError("self-signed certificate: signing failed");
  auto pem = [](auto write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
    write(b.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(b.get(), &data);
    return std::string(data, n);
  };
  Certificate c;
  c.cert_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, x.get()); });
  c.key_pem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return c;
}

}  // namespace rt::tls
