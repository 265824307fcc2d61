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

#include <cstdlib>
#include <map>
#include <mutex>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/synchronization/mutex.h"
#include "runtime/net/readable_impl.h"
#include "runtime/net/tls_impl.h"
#include "runtime/process.h"
#include "runtime/status.h"

namespace rt::tls {
namespace {

using internal::ClientCtxFor;
using internal::DER;
using internal::HelloState;
using internal::Install;
using internal::IsIP;
using internal::Load;
using internal::ServerCtx;
using internal::ServerCtxFor;
using internal::server_ex_index;
using internal::SSLError;
using internal::WireProtos;

class TLSConnImpl : public TLSConn, public std::enable_shared_from_this<TLSConnImpl> {
 public:
  TLSConnImpl(net::ConnPtr raw, bool server) : raw_(std::move(raw)), server_(server) {}
  ~TLSConnImpl() override {
    if (ssl_) SSL_free(ssl_);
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
  static BIO* NewMemBIO() {
    BIO* b = BIO_new(BIO_s_mem());
    if (b) BIO_set_mem_eof_return(b, -1);
    return b;
  }

  void AttachBIOs() {
    // Two memory BIOs: network bytes in, and bytes for the network out.
    BIO* ssl_in = NewMemBIO();
    BIO* ssl_out = NewMemBIO();
    SSL_set_bio(ssl_, ssl_in, ssl_out);
    net_in_ = ssl_in;
    net_out_ = ssl_out;
  }

  // A memory BIO keeps the most it ever held (a handshake's flights, a
  // 16 KB read) however much it holds now: an empty one that grew is
  // replaced by a new one, as the connection is about to wait idle.
  // (OpenSSL's own record buffers go by SSL_MODE_RELEASE_BUFFERS.)
  void ReleaseIdleBIOsLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    auto grown_empty = [](BIO* b) {
      BUF_MEM* m = nullptr;
      return BIO_ctrl_pending(b) == 0 && BIO_get_mem_ptr(b, &m) == 1 && m != nullptr && m->max > 0;
    };
    if (grown_empty(net_in_)) {
      if (BIO* b = NewMemBIO()) {
        SSL_set0_rbio(ssl_, b);  // frees the old one
        net_in_ = b;
      }
    }
    if (grown_empty(net_out_)) {
      if (BIO* b = NewMemBIO()) {
        SSL_set0_wbio(ssl_, b);
        net_out_ = b;
      }
    }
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
    }
    if (ready) {
      user_->Fire();
      return true;
    }
    {
      absl::MutexLock l(&mu_);
      ReleaseIdleBIOsLocked();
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
    if (!ready) {
      absl::MutexLock l(&mu_);
      ReleaseIdleBIOsLocked();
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

}  // namespace rt::tls
