// A cookie store following RFC 6265's storage model (section 5.3) and
// retrieval rules (section 5.4), without a public-suffix list (a Domain
// attribute is accepted when the request host domain-matches it).
#ifndef ZU_RUNTIME_HTTP_COOKIEJAR_H_
#define ZU_RUNTIME_HTTP_COOKIEJAR_H_

#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "runtime/clock.h"
#include "runtime/http/url.h"

namespace rt::http {

struct Cookie {
  std::string name, value;
  std::string domain;  // no leading dot
  std::string path;
  absl::Time expires = absl::InfiniteFuture();  // InfiniteFuture: session cookie
  bool secure = false, http_only = false, host_only = true;
  absl::Time creation;
};

// Parses one Set-Cookie header value (attributes included); false if invalid.
// Max-Age counts from now.
bool ParseSetCookie(const std::string& header, Cookie* out, absl::Time now = RealClock().Now());
// Parses a cookie date (RFC 6265 section 5.1.1: the RFC 1123, RFC 850 and
// asctime forms among others); false if it is not one.
bool ParseCookieDate(const std::string& text, absl::Time* out);

class CookieJar {
 public:
  // Expiry is judged by the clock, which must outlive the jar.
  explicit CookieJar(Clock& clock = RealClock()) : clock_(&clock) {}

  // Stores the cookies of Set-Cookie header values received from u.
  void SetCookies(const URL& u, const std::vector<std::string>& set_cookie_headers);
  // Stores cookies directly (e.g. from a cookie file); domain/path as given.
  void Add(Cookie c);
  // The cookies to send to u, ordered by longer path first, then creation.
  std::vector<Cookie> Cookies(const URL& u) const;
  // The Cookie header value for u ("a=1; b=2"), "" when none.
  std::string CookieHeader(const URL& u) const;

 private:
  Clock* const clock_;
  mutable absl::Mutex mu_;
  // Mutable: lookups also drop the cookies that have expired.
  mutable std::vector<Cookie> cookies_ ABSL_GUARDED_BY(mu_);
};

}  // namespace rt::http

#endif  // ZU_RUNTIME_HTTP_COOKIEJAR_H_
