// The corpus's package tables: patterns that the pollers and the mutation
// processors share, built once on first use. Every pattern is RE2.
#ifndef ZU_CORPEX_TABLES_H_
#define ZU_CORPEX_TABLES_H_

#include <string>

namespace re2 {
class RE2;
}

namespace corpex {

// One line of a listing of a project's change refs: hash (group 1), change
// number (2) and the rest of the ref (3).
const re2::RE2& rxRemoteRef();
// A change ref: its change number (1) and patch set or "meta" (2).
const re2::RE2& rxChangeRef();
// GitHub issue references ("#12", "owner/repo#12"): owner (1), repository
// (2), number (3).
const re2::RE2& rxReferences();
// The names under which git directories are tracked.
const re2::RE2& gerritProjNameRx();
// A commit address of the GitHub REST API: owner (1), repository (2).
const re2::RE2& rxGithubCommitURL();
// The GitHub listing pages that are cached: the listing (1: issues,
// milestones or labels) and the query (2).
const re2::RE2& rxGithubCacheURLs();

// The GitHub REST API's base address (setting "corpex.github_api_base"),
// shared with the GitHub clients.
std::string GitHubAPIBase();

}  // namespace corpex

#endif  // ZU_CORPEX_TABLES_H_
