// Trybot sets and slowbot aliases.
//
// A builder's trybot policy (its tryBot field) decides whether it takes part
// in trybot runs by default; TryBuildersForProject collects those builders.
// Reviewers ask for further builders ("slowbots") by term: a builder's full
// name or a short alias of the slowbot alias table.
#ifndef ZU_DASHBOARD_TRYSETS_H_
#define ZU_DASHBOARD_TRYSETS_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "dashboard/builders.h"

namespace dashboard {

// A trybot policy that accepts the main toolchain repository, every project
// of extraProj, and every other project except the RPC library's review-only
// project. Branches are ignored.
RepoPolicy defaultTrySet(std::vector<std::string> extraProj = {});
// A trybot policy that accepts exactly the projects of projs.
RepoPolicy explicitTrySet(std::vector<std::string> projs);

// The builders whose BuildsRepoTryBot(proj, branch, zuBranch) holds, sorted
// by name. A fresh list; the elements are the table's own records.
std::vector<std::shared_ptr<const BuildConfig>> TryBuildersForProject(
    const std::string& proj, const std::string& branch, const std::string& zuBranch);

// The 70 slowbot aliases, term -> builder name (five map to "").
absl::flat_hash_map<std::string, std::string> BuiltinSlowBotAliases();
// The process-wide alias table.
const absl::flat_hash_map<std::string, std::string>& SlowBotAliases();

}  // namespace dashboard

#endif  // ZU_DASHBOARD_TRYSETS_H_
