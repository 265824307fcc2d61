// Test-only helpers: an HTTP server on loopback with a handler of the
// test's choosing (optionally over TLS), and RSA/EC keys with self-signed
// certificates made in memory.
#ifndef ZU_TASKLING_TESTING_SERVER_H_
#define ZU_TASKLING_TESTING_SERVER_H_

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "runtime/http/server.h"
#include "runtime/net/conn.h"
#include "runtime/net/tls.h"
#include "runtime/status.h"
#include "runtime/task.h"

namespace taskling::testing {

// Listens and serves from construction until Stop or destruction. The handler runs on the server's
// side while the test goes on, so whatever it captures must outlive this object or an explicit
// Stop.
class TestServer {
 public:
  explicit TestServer(rt::http::Handler h, std::shared_ptr<const rt::tls::Config> tls = nullptr) {
    rt::http::ServerOptions o;
    o.tls = std::move(tls);
    o.error_log = [](const std::string&) {};
    srv_ = std::make_unique<rt::http::Server>(std::move(h), o);
    // Port 0 lets the kernel pick a free port, and addr_ keeps the one chosen. The socket listens
    // before the serving task starts, so a test may connect as soon as the constructor returns.
    auto l = rt::net::Listen("tcp", "127.0.0.1:0");
    addr_ = (*l)->Addr();
    auto lp = std::shared_ptr<rt::net::Listener>(*std::move(l));
    // The task holds a plain pointer to the server, which is valid because Stop waits for the task
    // before srv_ is destroyed. The listener is shared and lives as long as the task needs it.
    rt::http::Server* s = srv_.get();
    rt::FatalIfError("starting a task", tasks_.Spawn([s, lp] {
      s->ServeShared(lp).IgnoreError();
    }));
  }
  ~TestServer() { Stop(); }
  // Close has to come first: it ends ServeShared, and Wait would otherwise block on a task that is
  // still serving.
  void Stop() {
    if (srv_) srv_->Close();
    tasks_.Wait();
  }
  const std::string& addr() const { return addr_; }

 private:
  std::unique_ptr<rt::http::Server> srv_;
  std::string addr_;
  rt::TaskGroup tasks_;
};

struct PEMPair {
  std::string cert, key;
};

// Writes the private key without a passphrase. The memory behind p belongs to the BIO, so the text
// is copied before the BIO is freed; k stays the caller's.
inline std::string KeyPEM(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, n);
  BIO_free(b);
  return s;
}

// A self-signed certificate for a new key (RSA unless ec), valid from
// not_before for the given time.
inline PEMPair SelfSigned(bool ec = false, absl::Time not_before = absl::Now() - absl::Hours(1),
                          absl::Duration valid = absl::Hours(24 * 365)) {
  EVP_PKEY* k = ec ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048);
  X509* x = X509_new();
  // The version field counts from zero, so 2 means X.509 version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_time_adj_ex(X509_getm_notBefore(x), 0, 0, nullptr);
  ASN1_TIME_set(X509_getm_notBefore(x), absl::ToTimeT(not_before));
  // The end is counted from not_before, not from now. With the defaults the certificate runs out
  // 8,759 hours from now; a start two hours ago with one hour of validity gives an expired one.
  ASN1_TIME_set(X509_getm_notAfter(x), absl::ToTimeT(not_before + valid));
  X509_set_pubkey(x, k);
  X509_NAME* n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("agent"), -1, -1, 0);
  // Issuer and subject are the same name and the key signs itself, which makes the certificate
  // self-signed. Signing comes last because the signature covers the fields set above.
  X509_set_issuer_name(x, n);
  X509_sign(x, k, EVP_sha256());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p;
  long len = BIO_get_mem_data(b, &p);
  PEMPair out{std::string(p, len), KeyPEM(k)};
  BIO_free(b);
  X509_free(x);
  EVP_PKEY_free(k);
  return out;
}

inline std::shared_ptr<const rt::tls::Config> ServerTLS(const PEMPair& p) {
  auto c = std::make_shared<rt::tls::Config>();
  c->certificates.push_back(rt::tls::Certificate{p.cert, p.key});
  return c;
}

}  // namespace taskling::testing

#endif  // ZU_TASKLING_TESTING_SERVER_H_
