/*
 * Finds the cloud credentials of the running process and adds a diagnosis to token fetches that
 * fail. Environment::Credentials takes the installed discovery function, or the file-based one
 * when none is set, calls it with the scope list and wraps the token source it returns. A failure
 * at discovery or at a later fetch thus leads to the same check for a missing local file. The
 * installed function is the state shared by threads, and a mutex guards it.
 */
#include "buildenv/credentials.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "buildenv/buildenv.h"
#include "runtime/json/json.h"
#include "runtime/process.h"
#include "runtime/status.h"
#include "settings/settings.h"

namespace buildenv {
namespace {

const settings::Setting& ScopeHost() {
  static const auto* s = new settings::Setting(
      "buildenv.oauth_scope_host", "www.qcloudapis.example", "host of the cloud's OAuth2 scope addresses");
  return *s;
}

struct Discovery {
  absl::Mutex mu;
  CredentialDiscovery fn ABSL_GUARDED_BY(mu);
};

// Created on first use and not destroyed, so threads still running at process exit can lock the
// mutex.
Discovery& D() {
  static Discovery* d = new Discovery;
  return *d;
}

// A token source that hands out one fixed token.
class StaticTokenSource : public TokenSource {
 public:
  explicit StaticTokenSource(OAuthToken t) : token_(std::move(t)) {}
  absl::StatusOr<OAuthToken> Token() override { return token_; }

 private:
  const OAuthToken token_;
};

// Wraps a token source: a failing fetch also checks for a missing local
// credentials file, which is the usual cause on a developer's machine.
class diagnoseFailureTokenSource : public TokenSource {
 public:
  explicit diagnoseFailureTokenSource(std::shared_ptr<TokenSource> ts) : ts(std::move(ts)) {}
  absl::StatusOr<OAuthToken> Token() override {
    // A discovery may return credentials without a source; that becomes an error here instead of a
    // null dereference.
    absl::StatusOr<OAuthToken> t =
        ts != nullptr ? ts->Token() : absl::StatusOr<OAuthToken>(absl::InternalError("no token source"));
    if (!t.ok()) CheckUserCredentials();
    return t;
  }

 private:
  std::shared_ptr<TokenSource> ts;
};

// The members of a credentials file that are read.
struct CredentialsFile {
  std::string ProjectID;
  std::string AccessToken;
};
RT_JSON_RECORD(CredentialsFile, Field("project_id", &R::ProjectID), Field("access_token", &R::AccessToken));

}  // namespace

// An empty function restores the file-based default. The change affects later Credentials() calls;
// sources already handed out keep working as before.
void SetCredentialDiscovery(CredentialDiscovery discovery) {
  absl::MutexLock l(&D().mu);
  D().fn = std::move(discovery);
}

std::vector<std::string> CredentialScopes() {
  const std::string base = "https://" + ScopeHost().Get() + "/auth/";
  return {base + "cloud-platform", base + "compute", base + "devstorage.full_control",
          base + "userinfo.email"};
}

absl::StatusOr<CloudCredentials> FileCredentialDiscovery(const rt::Context& ctx,
                                                         const std::vector<std::string>& scopes) {
  (void)scopes;  // the file's token is not limited to scopes
  RT_RETURN_IF_ERROR(ctx.Err());
  std::filesystem::path path;
  // An empty variable counts as unset and leads to the path under HOME. A non-empty one is final:
  // if its file is missing, HOME is not tried.
  if (std::string p = rt::Getenv("QCLOUD_APPLICATION_CREDENTIALS"); !p.empty()) {
    path = p;
  } else {
    path = rt::Getenv("HOME");
    path /= ".config/qcloud/application_default_credentials.json";
  }
  std::ifstream in(path);
  if (!in) {
    return absl::NotFoundError("qcloud: could not find default credentials (looked in " +
                               path.string() + ")");
  }
  std::stringstream buf;
  buf << in.rdbuf();
  absl::StatusOr<rt::json::Value> j = rt::json::Parse(buf.str());
  if (!j.ok() || !j->is_object()) {
    return absl::InvalidArgumentError("qcloud: credentials file " + path.string() +
                                      " is not a JSON object");
  }
  CredentialsFile f;
  if (absl::Status s = rt::json::Decode(*j, &f); !s.ok()) {
    return absl::InvalidArgumentError("qcloud: credentials file " + path.string() + ": " +
                                      std::string(s.message()));
  }
  CloudCredentials c;
  OAuthToken tok;
  c.ProjectID = f.ProjectID;
  tok.AccessToken = f.AccessToken;
  // An empty token is refused here, not at its first use. ProjectID is not checked and may be
  // empty.
  if (tok.AccessToken.empty()) {
    return absl::InvalidArgumentError("qcloud: credentials file " + path.string() +
                                      " holds no access_token");
  }
  c.Source = std::make_shared<StaticTokenSource>(std::move(tok));
  return c;
}

absl::StatusOr<CloudCredentials> Environment::Credentials(const rt::Context& ctx) const {
  CredentialDiscovery discover;
  {
    absl::MutexLock l(&D().mu);
    // Copied so that the lock is released before the function runs. It may be slow, and one that
    // called SetCredentialDiscovery under the lock would deadlock, as absl::Mutex is not
    // reentrant.
    discover = D().fn;
  }
  if (!discover) discover = FileCredentialDiscovery;
  absl::StatusOr<CloudCredentials> c = discover(ctx, CredentialScopes());
  if (!c.ok()) {
    CheckUserCredentials();
    return c.status();
  }
  // The wrapper takes over the source, so the caller's later fetches pass through the missing-file
  // check too.
  c->Source = std::make_shared<diagnoseFailureTokenSource>(std::move(c->Source));
  return c;
}

}  // namespace buildenv
