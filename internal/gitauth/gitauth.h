// Git credentials for the programs that run git against the project's
// repository and review hosts: Init points the user's git configuration at
// the cookie file ~/.gitcookies and, on the cloud, fills it with the bot
// account's credentials from the secret store.
//
// Call Init once at start-up, before any git command runs; callers stop
// with "gitauth: %v" when it fails.
#ifndef ZU_INTERNAL_GITAUTH_GITAUTH_H_
#define ZU_INTERNAL_GITAUTH_GITAUTH_H_

#include <string>

#include "absl/status/status.h"

namespace gitauth {

absl::Status Init();

// Writes data as the whole file at path, readable and writable by the
// owner only (0600), also when the file exists already with a wider mode;
// a symbolic link at path is refused.
absl::Status WritePrivateFile(const std::string& path, const std::string& data);

namespace internal {
// The cookie file's two lines (repository host, review host) for password.
std::string cookieLines(const std::string& password);
}  // namespace internal

}  // namespace gitauth

#endif  // ZU_INTERNAL_GITAUTH_GITAUTH_H_
