// The corpus server's named configurations: the watch lists of the main
// one, and the development mirror that copies the public log into the data
// directory before a development server starts.
#ifndef ZU_CORPEX_CORPEXD_CONFIG_H_
#define ZU_CORPEX_CORPEXD_CONFIG_H_

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "runtime/context.h"

namespace corpexd {

// The GitHub repositories of the repository table, "owner/name", sorted.
std::vector<std::string> zuGitHubProjects();
// The review-server projects to watch, "host/project", sorted: every
// table row on the project's repository host, and the two client
// libraries of the second git host.
std::vector<std::string> zuGerritProjects();
// The project's public event relay (scheme and host).
std::string PublicEventRelay();

// The GitHub token of the repository pollers: on the cloud the secret
// "corpex-github-token" (read with a 10-second limit; a failure is logged
// and the file is read instead), else the token of the file
// "$HOME/.github-issue-token", whose content (surrounding white space
// trimmed) is "<username>:<token>". Never logged.
absl::StatusOr<std::string> getGithubToken(const rt::Context& ctx);

// Brings dataDir's "*.mutlog" files to a copy of the cache's segment files,
// each named "corpex-" and the cache file's name: copies of the right size
// stay, every other "*.mutlog" file goes, and what is missing is copied.
absl::Status syncProdToDevMutationLogs(const std::string& cacheDir, const std::string& dataDir);

// Fills cacheDir from the corpus server at logURL ("/logs") up to the end
// of its log, then copies the segments into dataDir.
absl::Status MirrorPublicLog(const rt::Context& ctx, const std::string& logURL, const std::string& cacheDir,
                             const std::string& dataDir);

}  // namespace corpexd

#endif  // ZU_CORPEX_CORPEXD_CONFIG_H_
