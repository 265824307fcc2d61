// What the two build-result dashboards share (the results server's grid and
// the coordinator's "/dashboard"): how a commit's author is shown.
#ifndef ZU_DASHBOARD_GRIDPAGE_H_
#define ZU_DASHBOARD_GRIDPAGE_H_

#include <string>
#include <string_view>

namespace dashboard {

// A commit's author for the grid: "name <email>", "name" without an email,
// "<email>" without a name ("<>" with neither); both trimmed of white space.
std::string formatGitAuthor(std::string_view name, std::string_view email);

}  // namespace dashboard

#endif  // ZU_DASHBOARD_GRIDPAGE_H_
