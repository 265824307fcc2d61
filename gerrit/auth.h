// How a Client authenticates its requests: not at all, with a user name and
// password (Basic), or with the cookies of a git cookie file.
#ifndef ZU_GERRIT_AUTH_H_
#define ZU_GERRIT_AUTH_H_

#include <atomic>  // before runtime/sync.h, which needs them
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "runtime/http/cookiejar.h"
#include "runtime/http/http.h"
#include "runtime/sync.h"

namespace gerrit {

class Client;

// Auth adds credentials to a request just before it is sent. Values are
// immutable after construction (apart from the cookie file's one load) and
// may be shared by any number of tasks.
class Auth {
 public:
  virtual ~Auth() = default;
  // Package-internal: adds the credentials to req (whose url is final).
  virtual void setAuth(const Client& c, rt::http::Request& req) const = 0;
  // True only for NoAuth(): requests then go without the "/a" prefix.
  virtual bool isNoAuth() const { return false; }
};

using AuthPtr = std::shared_ptr<const Auth>;

// The shared Auth that adds nothing.
AuthPtr NoAuth();
// Basic authentication (RFC 7617) with that user name and password.
AuthPtr BasicAuth(std::string username, std::string password);
// The cookies of the git cookie file at path; nothing is read until the
// first request, and the file is read only once.
AuthPtr GitCookieFileAuth(std::string file);

// Package-internal, visible for tests.
//
// parseGitCookies builds a cookie store from the contents of a git cookie
// file (tab-separated: domain, subdomain flag, path, secure, expiry, name,
// value), as of now. Malformed lines are skipped; nothing is an error.
std::shared_ptr<rt::http::CookieJar> parseGitCookies(std::string_view data, absl::Time now = absl::Now());

// The "Cookie" header value for the given cookies, in order: name=value
// joined by "; ", names with CR/LF turned into "-", values stripped of
// bytes not allowed in a cookie value (a warning is logged) and quoted when
// they hold a space or a comma. "" for no cookies.
std::string cookieHeader(const std::vector<rt::http::Cookie>& cookies);

}  // namespace gerrit

#endif  // ZU_GERRIT_AUTH_H_
