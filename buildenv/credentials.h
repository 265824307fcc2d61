// Cloud credentials: access tokens for the firm's cloud APIs and the
// discovery of the running user's or machine's default credentials.
//
// The discovery is a replaceable function. The built-in one reads the
// credentials file that the cloud command-line tool writes (named by
// $QCLOUD_APPLICATION_CREDENTIALS, else
// $HOME/.config/qcloud/application_default_credentials.json), a JSON object
// with "project_id" and "access_token". Tokens are never logged.
#ifndef ZU_BUILDENV_CREDENTIALS_H_
#define ZU_BUILDENV_CREDENTIALS_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "runtime/context.h"

namespace buildenv {

struct OAuthToken {
  std::string AccessToken;
  std::string TokenType = "Bearer";
  absl::Time Expiry = absl::InfiniteFuture();
};

// Hands out access tokens. Implementations are safe for concurrent use.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual absl::StatusOr<OAuthToken> Token() = 0;
};

struct CloudCredentials {
  std::string ProjectID;  // may be empty
  std::shared_ptr<TokenSource> Source;
};

// Finds default credentials for the given OAuth2 scopes.
using CredentialDiscovery = std::function<absl::StatusOr<CloudCredentials>(
    const rt::Context& ctx, const std::vector<std::string>& scopes)>;

// Replaces the process's discovery (tests, other deployments); nullptr
// restores the built-in one. Thread-safe.
void SetCredentialDiscovery(CredentialDiscovery discovery);

// The built-in discovery described above. A missing file is a NotFound
// error; a file that is not a credentials object is InvalidArgument.
absl::StatusOr<CloudCredentials> FileCredentialDiscovery(const rt::Context& ctx,
                                                         const std::vector<std::string>& scopes);

// The four scopes that Environment::Credentials asks for, in order:
// cloud platform, compute, object-store full control, user e-mail.
std::vector<std::string> CredentialScopes();

}  // namespace buildenv

#endif  // ZU_BUILDENV_CREDENTIALS_H_
