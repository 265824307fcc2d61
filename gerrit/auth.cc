/*
 * Puts credentials on outgoing requests through one of three Auth implementations. The cookie
 * variant loads its file on the first request and has parseGitCookies turn the text into a jar.
 * For each request it then takes the jar's cookies for the URL and lets cookieHeader render them.
 * A failed load is remembered and logged on each request, which is then left unchanged.
 */
#include "gerrit/auth.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <tuple>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "gerrit/client.h"
#include "runtime/format.h"
#include "runtime/io.h"
#include "runtime/log.h"

namespace gerrit {

namespace {

class NoAuthImpl : public Auth {
 public:
  void setAuth(const Client&, rt::http::Request&) const override {}
  bool isNoAuth() const override { return true; }
};

class BasicAuthImpl : public Auth {
 public:
  BasicAuthImpl(std::string username, std::string password)
      : username_(std::move(username)), password_(std::move(password)) {}
  void setAuth(const Client&, rt::http::Request& req) const override { req.SetBasicAuth(username_, password_); }

 private:
  std::string username_;
  std::string password_;
};

class GitCookieFileAuthImpl : public Auth {
 public:
  explicit GitCookieFileAuthImpl(std::string file) : file_(std::move(file)) {}

  void setAuth(const Client&, rt::http::Request& req) const override {
    // Concurrent first requests share one load. The members it fills are mutable because setAuth
    // is const.
    once_.Do([this] { loadCookieFileOnce(); });
    // This check has to precede any use of jar_, which stays null after a failed load. The load is
    // not tried again.
    if (!err_.ok()) {
      rt::log::Print(std::string(err_.message()));
      return;
    }
    // Cookies are matched against the request's own URL, so that cookies
    // scoped to the authenticated prefix "/a" are sent too.
    std::string header = cookieHeader(jar_->Cookies(req.url));
    if (header.empty()) return;
    // Cookies already on the request are kept in front: "a=1" and "b=2" become "a=1; b=2".
    std::string prev = req.header.Get("Cookie");
    req.header.Set("Cookie", prev.empty() ? header : prev + "; " + header);
  }

 private:
  void loadCookieFileOnce() const {
    auto data = rt::ReadFile(file_);
    if (!data.ok()) {
      err_ = absl::UnknownError(absl::StrFormat("Error loading cookie file: %s", data.status().message()));
      return;
    }
    jar_ = parseGitCookies(*data);
  }

  std::string file_;
  mutable rt::Once once_;
  // Set once under once_, read-only afterwards.
  mutable std::shared_ptr<rt::http::CookieJar> jar_;
  mutable absl::Status err_;
};

// Stricter than SimpleAtoi, which tolerates surrounding whitespace: " 12" is refused here. An
// empty string or a lone sign fails because no digit is left.
bool IsDecimalInt(std::string_view s) {
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) i = 1;
  if (i == s.size()) return false;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

bool IsIP(const std::string& host) {
  // 16 bytes hold an IPv6 address, the larger of the two forms tried.
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Space and comma pass, since cookieHeader quotes values that hold them. The double quote is
// refused, so it cannot end such a quoted value early.
bool ValidCookieValueByte(unsigned char b) { return 0x20 <= b && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

}  // namespace

AuthPtr NoAuth() {
  // The pointer is never freed, so the shared value stays usable during program exit.
  static const AuthPtr* kNoAuth = new AuthPtr(std::make_shared<NoAuthImpl>());
  return *kNoAuth;
}

AuthPtr BasicAuth(std::string username, std::string password) {
  return std::make_shared<BasicAuthImpl>(std::move(username), std::move(password));
}

AuthPtr GitCookieFileAuth(std::string file) { return std::make_shared<GitCookieFileAuthImpl>(std::move(file)); }

std::shared_ptr<rt::http::CookieJar> parseGitCookies(std::string_view data, absl::Time now) {
  // The store's contents in the order of first storage; a later line with
  // the same domain, path and name replaces the value in place, an expired
  // one removes it.
  struct Entry {
    rt::http::Cookie c;
    bool live;
  };
  std::vector<Entry> entries;
  std::map<std::tuple<std::string, std::string, std::string>, size_t> index;

  for (absl::string_view line : absl::StrSplit(absl::string_view(data.data(), data.size()), '\n')) {
    std::vector<std::string> f = absl::StrSplit(line, '\t');
    // Blank lines and short comments end here, having too few fields; fields past the seventh are
    // ignored.
    if (f.size() < 7) continue;
    if (!IsDecimalInt(f[4])) continue;
    int64_t expiry;
    if (!absl::SimpleAtoi(f[4], &expiry)) continue;  // out of range for 64 bits

    rt::http::Cookie c;
    c.name = f[5];
    c.value = f[6];
    c.secure = f[3] == "TRUE";
    c.expires = absl::FromUnixSeconds(expiry);
    c.path = f[2];
    if (c.path.empty() || c.path[0] != '/') c.path.assign(1, '/');

    // The cookie is stored as if it came from http://<domain><path> with
    // a Domain attribute of field 1.
    std::string host = absl::AsciiStrToLower(f[0]);
    std::string domain = host;
    if (domain.empty()) continue;  // never matches any host
    // An address is matched exactly, as it has no subdomains. For a name one leading dot is
    // removed: ".example.com" is stored as "example.com", while "..example.com" is skipped.
    if (IsIP(host)) {
      c.host_only = true;
    } else {
      if (domain[0] == '.') domain = domain.substr(1);
      if (domain.empty() || domain[0] == '.') continue;
      c.host_only = false;
    }
    c.domain = domain;

    auto key = std::make_tuple(c.domain, c.path, c.name);
    auto it = index.find(key);
    // A cookie expiring exactly at now already counts as expired.
    bool expired = c.expires <= now;
    if (it != index.end() && entries[it->second].live) {
      Entry& e = entries[it->second];
      if (expired) {
        // The slot is only marked dead, because erasing it would shift the positions held in
        // index. With its key gone from index, a later line for the same cookie gets a new slot at
        // the end.
        e.live = false;
        index.erase(it);
      } else {
        // Keeping the first creation time keeps the cookie's place in the order despite its new
        // value.
        c.creation = e.c.creation;
        e.c = c;
      }
      continue;
    }
    if (expired) continue;
    // Creation times keep the order of first storage.
    c.creation = now + absl::Nanoseconds(static_cast<int64_t>(entries.size()));
    index[key] = entries.size();
    entries.push_back({c, true});
  }

  auto jar = std::make_shared<rt::http::CookieJar>();
  for (auto& e : entries) {
    if (e.live) jar->Add(e.c);
  }
  return jar;
}

std::string cookieHeader(const std::vector<rt::http::Cookie>& cookies) {
  std::vector<std::string> parts;
  for (const auto& c : cookies) {
    std::string name = c.name;
    for (char& ch : name) {
      // A line break in a name would otherwise start a new header line.
      if (ch == '\r' || ch == '\n') ch = '-';
    }
    std::string value;
    bool dropped = false;
    for (unsigned char b : c.value) {
      if (ValidCookieValueByte(b)) {
        value += static_cast<char>(b);
      } else {
        dropped = true;
      }
    }
    if (dropped) {
      rt::log::Printf("gerrit: invalid byte in value of cookie %s; dropping invalid bytes", rt::Quote(name));
    }
    // Runs after the filtering, so the added quotes survive: the value "a b;c" first loses its
    // semicolon and is then sent as "a bc" within quotes.
    if (value.find(' ') != std::string::npos || value.find(',') != std::string::npos) {
      value = "\"" + value + "\"";
    }
    parts.push_back(name + "=" + value);
  }
  return absl::StrJoin(parts, "; ");
}

}  // namespace gerrit
