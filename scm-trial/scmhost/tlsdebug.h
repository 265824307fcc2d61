// scmhost's TLS debug page "/tls": what TLS clients offer in their hellos
// and what their requests negotiated. Two rings of 100 entries feed it:
// every hello the server receives (saveHello, from the certificate hook)
// and every request that arrived over TLS (addTLSLog, from the dispatcher).
// A request is matched to its hello through the network connection under
// its TLS layer; an entry holds that connection, so no later connection can
// take its identity while the entry stays in its ring.
#ifndef ZU_SCM_TRIAL_SCMHOST_TLSDEBUG_H_
#define ZU_SCM_TRIAL_SCMHOST_TLSDEBUG_H_

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "runtime/clock.h"
#include "runtime/http/http.h"
#include "runtime/net/tls.h"
#include "runtime/template/template.h"

namespace scmhost {

// The name tables of the page (checked-in data: tlsnames/*.tsv).
struct TLSNameTables {
  std::map<uint32_t, std::string> versions, points, sigs, curves, suites;
};
const TLSNameTables& tlsNames();
// A code point by its table, else as the page writes an unnamed one:
// versions, signature schemes and suites in hex ("0x304"), curves and
// points in decimal.
std::string versionName(uint16_t v);
std::string suiteName(uint16_t v);
std::string curveName(uint16_t v);
std::string pointName(uint8_t v);
std::string sigName(uint16_t v);

class TLSDebug {
 public:
  struct Options {
    std::string public_host{};
    rt::Clock* clock = nullptr;  // null: the real one
    // Where the lookup's "FINDHELLO: ..." lines go (null: standard error).
    std::function<void(std::string_view)> stderr_line{};
  };
  explicit TLSDebug(Options o);

  // Records a hello (the certificate hook calls it for every hello).
  void saveHello(const rt::tls::ClientHelloInfo& hello);
  // The hello of the connection carrying the request w answers, or null;
  // marks it used. With debug, what the lookup has to say is appended to
  // *debug_out.
  std::shared_ptr<const rt::tls::ClientHelloInfo> findHello(const rt::http::ResponseWriter& w, bool debug,
                                                            std::string* debug_out);
  // Records a request that arrived over TLS (others: nothing).
  void addTLSLog(const rt::http::ResponseWriter& w, const rt::http::Request& r);
  // The page.
  void handleTLS(rt::http::ResponseWriter& w, rt::http::Request& r);

 private:
  struct helloLogEntry {
    absl::Time time;
    std::shared_ptr<const rt::tls::ClientHelloInfo> hello;
    rt::net::ConnPtr conn;
    std::string addr;  // its remote address
    bool used = false;
  };
  // The request's fields the page shows, and its connection state.
  struct tlsRequest {
    std::string remote_addr, method, request_uri, proto, user_agent;
    bool tls = false;
    uint16_t version = 0, suite = 0;
    std::string negotiated_protocol, server_name;
  };
  struct tlsLogEntry {
    absl::Time time;
    tlsRequest r;
    std::shared_ptr<const rt::tls::ClientHelloInfo> hello;
  };
  static tlsRequest Facts(const rt::http::Request& r);
  rt::tmpl::Value RequestValue(absl::Time t, const tlsRequest& r,
                               const std::shared_ptr<const rt::tls::ClientHelloInfo>& hello) const;
  static rt::tmpl::Value HelloValue(const rt::tls::ClientHelloInfo& h);

  Options o_;
  rt::Clock& clock_;
  rt::tmpl::Template page_;
  absl::Mutex hello_mu_;
  uint64_t hello_w_ ABSL_GUARDED_BY(hello_mu_) = 0;
  std::array<helloLogEntry, 100> hellos_ ABSL_GUARDED_BY(hello_mu_);
  absl::Mutex log_mu_;
  uint64_t log_w_ ABSL_GUARDED_BY(log_mu_) = 0;
  std::array<tlsLogEntry, 100> log_ ABSL_GUARDED_BY(log_mu_);
};

}  // namespace scmhost

#endif  // ZU_SCM_TRIAL_SCMHOST_TLSDEBUG_H_
