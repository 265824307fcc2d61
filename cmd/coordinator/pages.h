// The coordinator's page templates: texts built into the program from
// cmd/coordinator/pages/ ("front.html" for "/", "builders.html" for
// "/builders", "try.html" for "/try", "buildline.html" for a build's status
// line, "healthline.html" for a line of a health check, "leases.html" for the
// remote-machine leases), each parsed with
// the shared head ("head.html", which holds the template "head") and the
// function table below:
//   resultsDashboardURL   the setting "coordinator.dashboard_link"
#ifndef ZU_CMD_COORDINATOR_PAGES_H_
#define ZU_CMD_COORDINATOR_PAGES_H_

#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "runtime/template/template.h"

namespace coordinator {

// The parsed template name (parsed once, on first use; a built-in text
// that does not parse stops the process with its error, which the tests
// of each page catch first).
const rt::tmpl::Template& Page(std::string_view name);

// Executes the template name with data; the whole text, or the error.
absl::StatusOr<std::string> RenderPage(std::string_view name, const rt::tmpl::Value& data);

// The head of the pages ("head"), as "/" and "/builders" begin.
std::string pageHead();

}  // namespace coordinator

#endif  // ZU_CMD_COORDINATOR_PAGES_H_
