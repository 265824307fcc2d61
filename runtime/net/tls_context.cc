// The TLS layer's OpenSSL contexts: one per server Config, with the client
// hello callback (SNI, certificate choice, the hello's offers) and ALPN, and
// the client's by trust roots.
#include "runtime/net/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/synchronization/mutex.h"
#include "runtime/net/tls_impl.h"
#include "runtime/status.h"

namespace rt::tls {
namespace internal {
namespace {

// Parses the ALPN extension body (a length-prefixed list of names).
std::vector<std::string> ParseProtoList(const unsigned char* p, size_t n) {
  // The bytes 02 "h2" 08 "http/1.1" (n = 12) give {"h2", "http/1.1"}: i moves from 0 to 3 and then
  // to 12. A zero length or a name running past n ends the parse, and the names read before it are
  // kept.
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

// Big-endian 16-bit code points of p[0..n).
std::vector<uint16_t> Codes16(const unsigned char* p, size_t n) {
  std::vector<uint16_t> out;
  // The bytes 13 01 13 02 give 0x1301 and 0x1302; the bound i + 1 < n drops an odd last byte
  // instead of reading past the end.
  for (size_t i = 0; i + 1 < n; i += 2) out.push_back(static_cast<uint16_t>((p[i] << 8) | p[i + 1]));
  return out;
}

// The code points of an extension whose body is a list with a length
// prefix of lenbytes bytes, of 16-bit values (or 8-bit when one_byte).
bool HelloList(SSL* ssl, unsigned type, size_t lenbytes, const unsigned char** list, size_t* n) {
  const unsigned char* ext;
  size_t len;
  if (SSL_client_hello_get0_ext(ssl, type, &ext, &len) != 1 || len < lenbytes) return false;
  // A supported_groups body of 00 04 00 1d 00 17 has ll = 4, which fits its 6 bytes, so the list
  // starts at 00 1d. The list points into OpenSSL's copy of the hello and is to be used only
  // during the callback.
  size_t ll = lenbytes == 2 ? (size_t(ext[0]) << 8) | ext[1] : ext[0];
  if (lenbytes + ll > len) return false;
  *list = ext + lenbytes;
  *n = ll;
  return true;
}

// Must run inside the client hello callback, the only place where OpenSSL's SSL_client_hello_get0
// functions work. An extension that is absent or whose length prefix overruns its body leaves its
// field empty, except for the versions, which have a fallback.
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
    // A legacy version of 0x0303 yields 0x0303, 0x0302 and 0x0301. The upper bound leaves the list
    // empty for a value outside the 0x03xx range.
    for (unsigned v = SSL_client_hello_get0_legacy_version(ssl); v >= TLS1_VERSION && v <= 0x03ff; --v) {
      info->supported_versions.push_back(static_cast<uint16_t>(v));
    }
  }
}

// Runs before OpenSSL chooses a certificate, so what Install sets here serves this very handshake.
// The certificate comes from get_certificate first, then from the configured one matching SNI,
// then from the first configured. On failure OpenSSL sends only the alert, so the reason is kept
// as text in hs->error.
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
    // For the 17-byte name "farmer.zu.example" the extension is 22 bytes long and 5 + 17 <= 22
    // holds. A name length pointing past the extension leaves server_name empty.
    if (ext[2] == TLSEXT_NAMETYPE_host_name && 5 + nl <= len) {
      info.server_name.assign(reinterpret_cast<const char*>(ext + 5), nl);
    }
  }
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &ext, &len) == 1 &&
      len >= 2) {
    size_t ll = (size_t(ext[0]) << 8) | ext[1];
    if (2 + ll <= len) info.supported_protos = ParseProtoList(ext + 2, ll);
  }
  // Kept in the connection's state before any certificate is chosen, because info ends with this
  // call and the returns below may fail the handshake.
  hs->sni = info.server_name;
  const Config& cfg = *hs->sctx->cfg;
  if (cfg.get_certificate) {
    auto c = cfg.get_certificate(info);
    if (!c.ok()) {
      hs->error = std::string(c.status().message());
      *alert = SSL_AD_INTERNAL_ERROR;
      return SSL_CLIENT_HELLO_ERROR;
    }
    // An OK result with an empty cert_pem means the callback has no certificate for this hello,
    // and the choice falls through to the configured ones.
    if (!c->cert_pem.empty()) {
      // This certificate is parsed anew for each handshake, unlike those in sctx->certs. Its
      // parsed form can go at the end of the block because OpenSSL holds its own references after
      // Install.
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
  // Reached only when get_certificate is set but gave no certificate, since NewServerCtx refuses a
  // config that has neither.
  if (certs.empty()) {
    hs->error = "no certificates configured";
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_CLIENT_HELLO_ERROR;
  }
  const LoadedCert* pick = certs[0].get();
  if (!info.server_name.empty()) {
    for (const auto& c : certs) {
      bool hit = false;
      // The order of the configuration decides, not the closeness of the match: if "*.zu.example"
      // is listed before "farmer.zu.example", the wildcard certificate serves farmer.zu.example.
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
  // Walking our own list on the outside makes the server's preference win: with next_protos {"h2",
  // "http/1.1"}, a client offering http/1.1 and then h2 gets h2.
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
  // Without a common protocol the handshake goes on with no ALPN answer instead of failing.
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
  // s owns the context from here on, so the error returns below free it through ~ServerCtx.
  s->ctx = SSL_CTX_new(TLS_server_method());
  if (!s->ctx) return SSLError("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(s->ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(s->ctx, SSL_OP_NO_RENEGOTIATION);
  // The record buffers (about 34 KB) go while a connection has nothing
  // buffered: a server holds thousands of idle connections.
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
    // The store takes its own reference to each certificate, while the subject names must be
    // duplicated: the CA list will own them and cas is freed at the end of this block.
    for (auto& c : *cas) {
      X509_STORE_add_cert(store, c.get());
      sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(c.get())));
    }
    SSL_CTX_set_client_CA_list(s->ctx, names);  // takes the list
    // SSL_VERIFY_PEER alone would still admit a client that sends no certificate; the second flag
    // makes that fail the handshake.
    SSL_CTX_set_verify(s->ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  // Short-lived connections without a session cache of our own.
  SSL_CTX_set_session_cache_mode(s->ctx, SSL_SESS_CACHE_OFF);
  // Turning off the cache does not stop TLS 1.3 session tickets, which OpenSSL sends after a
  // handshake by default, so their number is set to zero as well.
  SSL_CTX_set_num_tickets(s->ctx, 0);
  return s;
}

}  // namespace

std::string WireProtos(const std::vector<std::string>& protos) {
  std::string w;
  for (const auto& p : protos) {
    // The length has to fit in one byte, and a zero length is where ParseProtoList stops reading.
    if (p.empty() || p.size() > 255) continue;
    w.push_back(static_cast<char>(p.size()));
    w += p;
  }
  return w;
}

int server_ex_index() {
  // The static initializer runs once, even with several threads, so every SSL object uses the same
  // slot. Each further call to SSL_get_ex_new_index would reserve a new one.
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// One server context per Config, shared by all connections that use it.
absl::StatusOr<std::shared_ptr<ServerCtx>> ServerCtxFor(const std::shared_ptr<const Config>& cfg) {
  static absl::Mutex mu(absl::kConstInit);
  // Weak pointers let a context go when its last user does. A live ServerCtx holds its Config, so
  // while lock() succeeds the key's address cannot have passed to a different Config.
  static auto* cache = new std::map<const Config*, std::weak_ptr<ServerCtx>>();
  absl::MutexLock l(&mu);
  auto it = cache->find(cfg.get());
  if (it != cache->end()) {
    if (auto s = it->second.lock(); s && s->cfg == cfg) return s;
  }
  // Each miss sweeps out the expired entries, so configs that come and go do not pile up in the
  // map. The lock stays held while the new context is built, which keeps two callers from building
  // one for the same Config.
  for (auto i = cache->begin(); i != cache->end();) {
    i = i->second.expired() ? cache->erase(i) : std::next(i);
  }
  RT_ASSIGN_OR_RETURN(auto s, NewServerCtx(cfg));
  (*cache)[cfg.get()] = s;
  return s;
}

// Client contexts, keyed by their trust roots.
absl::StatusOr<SSL_CTX*> ClientCtxFor(const Config& cfg) {
  // The map owns one reference to each context and every successful call hands out another, which
  // the caller must release with SSL_CTX_free. Only the trust roots are part of the key, so
  // settings taken from other Config fields must not go on the shared context.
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
  // Record buffers only while there is a record to hold (as the server's).
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_RELEASE_BUFFERS);
  if (cfg.root_cas_pem.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      // The context is not in the map yet, so this failure path has to free it; the next call with
      // the same key tries again.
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
  // With 65 entries present, the next new bundle empties the map before it is added. Only the
  // cache's references are dropped, so contexts still held by callers live on.
  if (cache->size() > 64) {
    // A process that keeps making new trust bundles should not grow this forever.
    for (auto& [k, v] : *cache) SSL_CTX_free(v);
    cache->clear();
  }
  (*cache)[key] = ctx;
  // The reference from SSL_CTX_new now belongs to the map, so the caller needs a second one.
  SSL_CTX_up_ref(ctx);  // the caller's reference
  return ctx;
}

}  // namespace internal

}  // namespace rt::tls
