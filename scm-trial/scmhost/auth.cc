// The "/auth/" tree: basic authentication by ".access" files, then static
// files.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "runtime/digest.h"
#include "runtime/http/fileserver.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/log.h"
#include "runtime/status.h"
#include "scm-trial/scmhost/scmhost.h"

namespace scmhost {

namespace {

// An ".access" file: the credentials a request must present, and the
// answer to one that does not. Keys match without regard to letter case.
struct accessToken {
  std::string Username;
  std::string Password;
  int64_t StatusCode = 0;
  std::string Message;
};
RT_JSON_RECORD(accessToken, Field("Username", &R::Username), Field("Password", &R::Password),
               Field("StatusCode", &R::StatusCode), Field("Message", &R::Message));

// The directory part of a relative clean path; "." for a top-level name.
std::string Dir(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? "." : rel.substr(0, slash);
}

}  // namespace

rt::http::Handler newAuthHandler(std::string root) {
  rt::http::Handler files = rt::http::StripPrefix("/auth/", rt::http::FileServer(root));
  return [root = std::move(root), files](rt::http::ResponseWriter& w, rt::http::Request& r) {
    std::string rel = r.url.path.substr(std::min(r.url.path.size(), std::string("/auth/").size()));
    if (rel.empty()) return rt::http::NotFound(w, r);
    std::string last = rel;
    while (absl::EndsWith(last, "/")) last.pop_back();
    last = last.substr(last.rfind('/') + 1);
    if (absl::StartsWith(last, ".")) return rt::http::Error(w, "filename contains leading dot", 400);

    // The tree's own cleaning: relative, no "..", no empty elements.
    std::string clean = rt::http::CleanPath(absl::StrCat("/", rel)).substr(1);
    while (absl::EndsWith(clean, "/")) clean.pop_back();
    if (clean.empty()) clean.push_back('.');
    struct stat st;
    if (::stat(absl::StrCat(root, "/", clean).c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return rt::http::NotFound(w, r);
      return rt::http::Error(w, rt::ErrorText(rt::ErrnoError(errno, "stat " + clean)), 500);
    }
    std::string search = S_ISDIR(st.st_mode) ? clean : Dir(clean);
    std::string access;
    for (;;) {
      access = absl::StrCat(root, "/", search, "/.access");
      struct stat ast;
      if (::stat(access.c_str(), &ast) == 0) break;
      if (errno != ENOENT) return rt::http::Error(w, rt::ErrorText(rt::ErrnoError(errno, "stat " + access)), 500);
      if (search == ".") return rt::http::Error(w, "failed to locate access file", 500);
      search = Dir(search);
    }
    auto text = rt::ReadFile(access);
    if (!text.ok()) return rt::http::Error(w, std::string(text.status().message()), 500);
    accessToken tok;
    if (absl::Status st = rt::json::Unmarshal(*text, &tok); !st.ok()) {
      rt::log::Printf("%s: %s", access, st.message());
      return rt::http::Error(w, "malformed access file", 500);
    }
    auto creds = r.BasicAuth();
    // Both compared in full, whatever the first gives.
    const bool user_ok = creds && rt::ConstantTimeEqual(creds->first, tok.Username);
    const bool pass_ok = creds && rt::ConstantTimeEqual(creds->second, tok.Password);
    if (!(user_ok && pass_ok)) {
      const int code = tok.StatusCode == 0 ? 401 : static_cast<int>(tok.StatusCode);
      if (code == 401) w.header().Set("WWW-Authenticate", "basic realm=" + search);
      return rt::http::Error(w, tok.Message, code);
    }
    files(w, r);
  };
}

}  // namespace scmhost
