/*
 * Remembers recent TLS ClientHellos and HTTPS requests and renders both as an HTML page. Each
 * hello is saved with its raw connection, and a request later finds its own by asking the response
 * writer for the connection under its TLS layer and looking for that one in the saved ring. The
 * hello must therefore be saved before the request is logged or the page served. Hellos and
 * requests sit in two rings, each with its own mutex and running write count, and a full ring
 * overwrites its oldest entry. Numeric codes become names through tables embedded in the binary.
 */
#include "scm-trial/scmhost/tlsdebug.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <typeinfo>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "runtime/format.h"
#include "runtime/log.h"
#include "scm-trial/scmhost/pages/tls.html.h"
#include "scm-trial/scmhost/tlsnames/curves.tsv.h"
#include "scm-trial/scmhost/tlsnames/points.tsv.h"
#include "scm-trial/scmhost/tlsnames/sigs.tsv.h"
#include "scm-trial/scmhost/tlsnames/suites.tsv.h"
#include "scm-trial/scmhost/tlsnames/versions.tsv.h"

namespace scmhost {

namespace {

// "code<TAB>name" lines, "#" lines ignored; codes in decimal or "0x" hex.
std::map<uint32_t, std::string> ParseTable(std::string_view text) {
  // A malformed line ends the process rather than leaving a gap in the names. If a code occurs
  // twice, the later line wins.
  std::map<uint32_t, std::string> m;
  std::vector<std::string> lines = absl::StrSplit(absl::string_view(text.data(), text.size()), '\n');
  for (const std::string& line : lines) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f = absl::StrSplit(line, '\t');
    if (f.size() != 2) rt::log::Fatalf("scmhost: bad TLS name table line %s", rt::Quote(line));
    uint32_t v = 0;
    // The prefix is cut off before the hex parse, so "0x1301" and "4865" give the same key.
    bool ok = absl::StartsWith(f[0], "0x") ? absl::SimpleHexAtoi(f[0].substr(2), &v) : absl::SimpleAtoi(f[0], &v);
    if (!ok) rt::log::Fatalf("scmhost: bad TLS name table code %s", rt::Quote(f[0]));
    m[v] = f[1];
  }
  return m;
}

// A code missing from the table still shows as a number. Hex is not padded: an unknown 0x0304
// gives "0x304" with hex set and "772" without.
std::string Named(const std::map<uint32_t, std::string>& t, uint32_t v, bool hex) {
  auto it = t.find(v);
  if (it != t.end()) return it->second;
  return hex ? absl::StrCat("0x", absl::Hex(v)) : absl::StrCat(v);
}

// RFC 3339 with seconds in the local zone, "Z" for UTC.
std::string PageTime(absl::Time t) {
  absl::TimeZone tz = absl::LocalTimeZone();
  // The test is the offset at this instant, not the zone's name, so a zone that is at UTC only in
  // winter prints "Z" then and a numeric offset such as "+01:00" in summer.
  if (tz.At(t).offset == 0) return absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", t, tz);
  return absl::FormatTime("%Y-%m-%dT%H:%M:%S%Ez", t, tz);
}

// A short name of a connection's kind, for the lookup's diagnostics.
std::string KindName(const rt::net::Conn& c) {
  const char* mangled = typeid(c).name();
  int status = 0;
  // The demangled name is allocated with malloc, so it is copied into a string and then freed. If
  // demangling fails, the mangled name is returned instead.
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && d != nullptr ? d : mangled;
  std::free(d);
  return out;
}

}  // namespace

const TLSNameTables& tlsNames() {
  // Parsed once, on the first call, even when threads race for it. The tables are never deleted,
  // so the returned reference stays valid through process exit.
  static const TLSNameTables* t = [] {
    auto* n = new TLSNameTables;
    n->versions = ParseTable(zu_embedded::scm_trial_scmhost_tlsnames_versions_tsv);
    n->points = ParseTable(zu_embedded::scm_trial_scmhost_tlsnames_points_tsv);
    n->sigs = ParseTable(zu_embedded::scm_trial_scmhost_tlsnames_sigs_tsv);
    n->curves = ParseTable(zu_embedded::scm_trial_scmhost_tlsnames_curves_tsv);
    n->suites = ParseTable(zu_embedded::scm_trial_scmhost_tlsnames_suites_tsv);
    return n;
  }();
  return *t;
}

std::string versionName(uint16_t v) { return Named(tlsNames().versions, v, true); }
std::string suiteName(uint16_t v) { return Named(tlsNames().suites, v, true); }
std::string curveName(uint16_t v) { return Named(tlsNames().curves, v, false); }
std::string pointName(uint8_t v) { return Named(tlsNames().points, v, false); }
std::string sigName(uint16_t v) { return Named(tlsNames().sigs, v, true); }

// The clock is read from o_ because o has already been moved from, so o_ has to be initialized
// before clock_.
TLSDebug::TLSDebug(Options o) : o_(std::move(o)), clock_(o_.clock != nullptr ? *o_.clock : rt::RealClock()) {
  auto t = rt::tmpl::Template::Parse("tls.html", zu_embedded::scm_trial_scmhost_pages_tls_html);
  if (!t.ok()) rt::log::Fatalf("scmhost: %s", t.status().message());
  page_ = *std::move(t);
  // Called for its side effect: the tables are parsed now, so a bad one stops the process at
  // construction and not during a request.
  tlsNames();
}

void TLSDebug::saveHello(const rt::tls::ClientHelloInfo& hello) {
  // The copy and the clock reading are done before the lock is taken, which keeps the critical
  // section short. The shared pointer lets a request's log entry keep the hello after the ring has
  // overwritten it.
  auto h = std::make_shared<const rt::tls::ClientHelloInfo>(hello);
  absl::Time now = clock_.Now();
  absl::MutexLock l(&hello_mu_);
  hellos_[hello_w_ % hellos_.size()] = helloLogEntry{now, h, hello.conn, hello.conn != nullptr ? hello.conn->RemoteAddr() : "", false};
  ++hello_w_;
}

std::shared_ptr<const rt::tls::ClientHelloInfo> TLSDebug::findHello(const rt::http::ResponseWriter& w, bool debug,
                                                                    std::string* debug_out) {
  // The connection that carries the request, then the one under its TLS layer.
  rt::http::ConnOf c = w.Connection();
  // The checks run in this order because each later one depends on the earlier: KindName
  // dereferences c.conn, and the search below dereferences c.raw.
  std::string failure;
  if (c.conn == nullptr) {
    failure = "the response writer reaches no connection";
  } else if (std::dynamic_pointer_cast<rt::tls::TLSConn>(c.conn) == nullptr) {
    failure = absl::StrCat("the request's connection (", KindName(*c.conn), ") has no TLS layer");
  } else if (c.raw == nullptr) {
    failure = "the TLS layer has no connection under it";
  }
  if (!failure.empty()) {
    if (debug && debug_out != nullptr) {
      absl::StrAppend(debug_out, "PANIC: ", failure, "\n",
                      "scmhost.TLSDebug.findHello: ResponseWriter.Connection -> TLSConn.Raw\n");
    }
    return nullptr;
  }
  absl::MutexLock l(&hello_mu_);
  const std::type_info& kind = typeid(*c.raw);
  for (auto& e : hellos_) {
    if (e.hello == nullptr || e.conn == nullptr) continue;
    if (typeid(*e.conn) != kind) continue;
    // Identity of the connection object decides the match, not its address text. Marking the entry
    // used keeps it out of the page's list of hellos that no request has claimed.
    if (e.conn == c.raw) {
      e.used = true;
      return e.hello;
    }
  }
  std::string line = absl::StrCat("FINDHELLO: ", KindName(*c.raw), "\n");
  if (debug && debug_out != nullptr) debug_out->append(line);
  // The sink runs with hello_mu_ held, so it must not call saveHello or findHello on this object,
  // which would deadlock.
  if (o_.stderr_line) {
    o_.stderr_line(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return nullptr;
}

TLSDebug::tlsRequest TLSDebug::Facts(const rt::http::Request& r) {
  tlsRequest f;
  f.remote_addr = r.remote_addr;
  f.method = r.method;
  f.request_uri = r.request_uri;
  f.proto = r.proto;
  f.user_agent = r.header.Get("User-Agent");
  f.tls = r.tls;
  f.version = r.tls_version;
  f.suite = r.tls_cipher_suite;
  f.negotiated_protocol = r.tls_negotiated_protocol;
  f.server_name = r.tls_server_name;
  return f;
}

// Plain HTTP requests are not logged. A TLS request whose hello was not found is still logged,
// with a null hello.
void TLSDebug::addTLSLog(const rt::http::ResponseWriter& w, const rt::http::Request& r) {
  if (!r.tls) return;
  // The lookup takes and releases hello_mu_ before log_mu_ is locked below, so the two mutexes are
  // not held together.
  auto hello = findHello(w, false, nullptr);
  absl::Time now = clock_.Now();
  absl::MutexLock l(&log_mu_);
  log_[log_w_ % log_.size()] = tlsLogEntry{now, Facts(r), std::move(hello)};
  ++log_w_;
}

rt::tmpl::Value TLSDebug::HelloValue(const rt::tls::ClientHelloInfo& h) {
  std::vector<std::string> suites, curves, points, sigs, versions, protos;
  for (uint16_t v : h.cipher_suites) suites.push_back(suiteName(v));
  for (uint16_t v : h.supported_curves) curves.push_back(curveName(v));
  for (uint8_t v : h.supported_points) points.push_back(pointName(v));
  for (uint16_t v : h.signature_schemes) sigs.push_back(sigName(v));
  for (uint16_t v : h.supported_versions) versions.push_back(versionName(v));
  for (const auto& p : h.supported_protos) protos.push_back(rt::Quote(p));
  return rt::tmpl::Value::Record({
      {"ServerName", rt::Quote(h.server_name)},
      {"Suites", suites},
      {"Curves", curves},
      {"Points", points},
      {"Sigs", sigs},
      {"Versions", versions},
      {"Protos", protos},
  });
}

rt::tmpl::Value TLSDebug::RequestValue(absl::Time t, const tlsRequest& r,
                                       const std::shared_ptr<const rt::tls::ClientHelloInfo>& hello) const {
  return rt::tmpl::Value::Record({
      {"Addr", r.remote_addr},
      {"Method", r.method},
      {"URI", r.request_uri},
      {"Proto", r.proto},
      {"Time", PageTime(t)},
      {"UserAgent", r.user_agent},
      {"TLS", r.tls},
      {"Version", versionName(r.version)},
      {"Suite", suiteName(r.suite)},
      {"Protocol", rt::Quote(r.negotiated_protocol)},
      {"ServerName", rt::Quote(r.server_name)},
      {"Hello", hello != nullptr ? HelloValue(*hello) : rt::tmpl::Value()},
  });
}

void TLSDebug::handleTLS(rt::http::ResponseWriter& w, rt::http::Request& r) {
  absl::Time now = clock_.Now();
  std::string debug;
  // Done before the hello ring is copied, so this request's own hello is already marked used and
  // is not listed again among the unclaimed ones.
  auto own = findHello(w, true, &debug);
  rt::tmpl::Value own_value = RequestValue(now, Facts(r), own);

  std::vector<tlsLogEntry> requests;
  {
    absl::MutexLock l(&log_mu_);
    // Walks from oldest to newest. With 6 writes into a ring of 4, k runs from 2 to 5 and reads
    // slots 2, 3, 0, 1; before the ring fills, it starts at 0. Entries are copied so that
    // rendering happens without the lock.
    for (uint64_t k = log_w_ > log_.size() ? log_w_ - log_.size() : 0; k < log_w_; ++k) {
      requests.push_back(log_[k % log_.size()]);
    }
  }
  std::vector<helloLogEntry> hellos;
  {
    absl::MutexLock l(&hello_mu_);
    for (uint64_t k = hello_w_ > hellos_.size() ? hello_w_ - hellos_.size() : 0; k < hello_w_; ++k) {
      hellos.push_back(hellos_[k % hellos_.size()]);
    }
  }
  rt::tmpl::List req_values, hello_values;
  for (const auto& e : requests) req_values.push_back(RequestValue(e.time, e.r, e.hello));
  for (const auto& e : hellos) {
    // Skips entries saved without a connection, which findHello cannot match either, and those
    // already claimed by a request.
    if (e.hello == nullptr || e.conn == nullptr || e.used) continue;
    hello_values.push_back(rt::tmpl::Value::Record({
        {"Addr", e.addr},
        {"Time", PageTime(e.time)},
        {"Hello", HelloValue(*e.hello)},
    }));
  }
  auto page = page_.Render(rt::tmpl::Value::Record({
      {"Host", o_.public_host},
      {"Debug", debug},
      {"Own", own_value},
      {"Requests", req_values},
      {"Hellos", hello_values},
  }));
  // The page is rendered in full before anything is written, so a template failure can still be
  // answered with a 500.
  if (!page.ok()) {
    rt::http::Error(w, std::string(page.status().message()), 500);
    return;
  }
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.Write(*page).IgnoreError();
}

}  // namespace scmhost
