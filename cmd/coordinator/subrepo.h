// The test step of a sub-repository build: the repository into the
// machine's workspace, module or workspace mode, the test runs, and the
// heads of other repositories it needs.
#ifndef ZU_CMD_COORDINATOR_SUBREPO_H_
#define ZU_CMD_COORDINATOR_SUBREPO_H_

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cmd/coordinator/buildstate.h"

namespace taskling {
class Client;
}  // namespace taskling

namespace coordinator {

// One test command: where it runs (relative to the work directory) and its
// package patterns.
struct zuTestRun {
  std::string Dir;
  std::vector<std::string> Patterns;
};

// One error made of several: the single text, or all joined with "; ".
absl::Status multiError(const std::vector<absl::Status>& errs);

// The head commit of the repository's master branch, from the build's
// coordinator (its services' repoHead).
absl::StatusOr<std::string> getRepoHead(const buildStatus& bs, const std::string& name);

bool ignoredByZuTool(const std::string& importPath);
bool isVendored(const std::string& importPath);
// The module proxy for the build's test commands.
std::string moduleProxy(const buildStatus& bs);

// {remote error, error} of the sub-repository's tests on the machine.
std::pair<absl::Status, absl::Status> runSubrepoTests(buildStatus& bs, taskling::Client& c);
absl::StatusOr<std::string> zuMod(buildStatus& bs, taskling::Client& c, const std::string& importPath,
                                  const std::string& zuroot, const std::string& zupath);
std::pair<absl::Status, absl::Status> fetchDependenciesToZUPATHWorkspace(buildStatus& bs, taskling::Client& c,
                                                                         const std::string& zuroot,
                                                                         const std::string& zupath);

}  // namespace coordinator

#endif  // ZU_CMD_COORDINATOR_SUBREPO_H_
