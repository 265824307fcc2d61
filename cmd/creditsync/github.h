// creditsync's GitHub lookups: the account GitHub links to a person's first
// commit, and that account's name and login, each answer cached on disk
// ("creditsync-github" under the per-user cache directory) so that later
// runs ask only about new commits.
//
//   creditsync::GitHub gh({.api = creditsync::GitHubAPI()});
//   auto info = gh.FetchGitHubInfo(ctx, person);   // nullopt: no linked account
//
// Requests are plain GETs, with "Authorization: token T" when the token
// file (".github-creditsync-token" in $HOME) can be read. Cache files are
// written (0600, in a 0700 directory) only after a successful answer and
// trusted as they stand afterwards.
#ifndef ZU_CMD_CREDITSYNC_GITHUB_H_
#define ZU_CMD_CREDITSYNC_GITHUB_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "absl/status/statusor.h"
#include "cmd/creditsync/acfile.h"
#include "runtime/context.h"

namespace creditsync {

struct GitHubInfo {
  int64_t ID = 0;
  std::string Name;
  std::string Login;
};

// GitHub's REST base (the setting "creditsync.github_api") and web base
// ("creditsync.github_web").
std::string GitHubAPI();
std::string GitHubWeb();

// The GitHub organisation and repository of p's first commit: "zuorg" and
// the last element of firstRepo without ".git".
std::pair<std::string, std::string> githubOrgRepo(const acLine& p);

// "creditsync-github" under $XDG_CACHE_HOME, else under $HOME/.cache; an
// error when neither is set.
absl::StatusOr<std::string> githubCacheDir();

class GitHub {
 public:
  struct Options {
    std::string api;  // "https://api.github.com"
  };
  explicit GitHub(Options o) : o_(std::move(o)) {}

  // The account id linked to p's first commit, in decimal; "" when GitHub
  // links none.
  absl::StatusOr<std::string> fetchGitHubUserID(const rt::Context& ctx, const acLine& p);
  // That account's details; nullopt when GitHub links no account. Errors
  // name the request URL or the cache file ("URL: 404 Not Found", "URL:
  // malformed response").
  absl::StatusOr<std::optional<GitHubInfo>> FetchGitHubInfo(const rt::Context& ctx, const acLine& p);

 private:
  // GET of path: the status line and body, or the transport's error.
  absl::StatusOr<std::pair<int, std::string>> get(const rt::Context& ctx, const std::string& url,
                                                  std::string* status);
  Options o_;
};

}  // namespace creditsync

#endif  // ZU_CMD_CREDITSYNC_GITHUB_H_
