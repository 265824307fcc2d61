// What the two build-result dashboards share (the results server's grid and
// the coordinator's "/dashboard"): the page file cut around the place of the
// generated grid, and how a commit's author is shown.
#ifndef ZU_DASHBOARD_GRIDPAGE_H_
#define ZU_DASHBOARD_GRIDPAGE_H_

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace dashboard {

// The marker in a page file where the grid goes.
inline constexpr char kGridMarker[] = "<!-- grid -->";

// A page file: the text before the first marker and the text after it.
struct GridTemplate {
  std::string head, tail;
};

// Reads the page file at path and cuts it at its first marker. Errors: the
// read's, prefixed ("reading the template: open /x/ui.html: no such file or
// directory", NotFound), or InvalidArgument "PATH: no \"<!-- grid -->\" marker".
absl::StatusOr<GridTemplate> LoadGridTemplate(const std::string& path);

// A commit's author for the grid: "name <email>", "name" without an email,
// "<email>" without a name ("<>" with neither); both trimmed of white space.
std::string formatGitAuthor(std::string_view name, std::string_view email);

}  // namespace dashboard

#endif  // ZU_DASHBOARD_GRIDPAGE_H_
