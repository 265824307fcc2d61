// The repository registry: every repository of the project on the review
// server, under which review-server project and import path it is known,
// and which services apply to it (mirroring to GitHub, building by the
// coordinator, the build-results dashboard).
//
// The table is built and validated once, when the program starts (and at
// the latest on the first call of any function below); a row that fails a
// check stops the program with a message naming the row. Afterwards it is
// read-only: any number of threads may read the indexes and records without
// a lock. Records are shared by reference and live as long as the program;
// callers must not change them.
#ifndef ZU_REPOS_REPOS_H_
#define ZU_REPOS_REPOS_H_

#include <string>

#include "absl/container/flat_hash_map.h"

namespace repos {

namespace internal {
struct RepoAccess;
}  // namespace internal

// One repository.
struct Repo {
  // The repository's project name on the review server; key of ByGerritProject().
  std::string ZuGerritProject;
  // Import path of the repository's root package; empty when it has none.
  // Key of ByImportPath().
  std::string ImportPath;
  // The repository is mirrored to GitHub.
  bool MirrorToGitHub = false;
  // The coordinator may build the repository.
  bool CoordinatorCanBuild = false;
  // A one-line description for the project's web site; empty for most rows.
  std::string WebsiteDesc;

  // The build-results dashboard shows the repository.
  bool ShowOnDashboard() const { return showOnDashboard; }
  // The GitHub repository as "owner/name"; empty when not mirrored.
  const std::string& GitHubRepo() const { return gitHubRepo; }
  // Set only on the row of the package-documentation site's own repository.
  bool UsePkgZusite() const { return usePkgZusite; }

 private:
  friend struct internal::RepoAccess;
  bool showOnDashboard = false;
  std::string gitHubRepo;
  bool usePkgZusite = false;
};

using RepoMap = absl::flat_hash_map<std::string, const Repo*>;

// Every record with a non-empty ZuGerritProject, keyed by it (41 entries).
const RepoMap& ByGerritProject();
// Every record with a non-empty ImportPath, keyed by it (33 entries).
const RepoMap& ByImportPath();

// The record of a review-server project or import path; nullptr when the
// table has none.
const Repo* FindByGerritProject(const std::string& project);
const Repo* FindByImportPath(const std::string& import_path);

// Repositories that other packages name by their role. The main toolchain
// repository's project name is always "zu"; every other role's name is a
// setting ("repos.project.<role>") read when the table is built.
enum class Role {
  kMain,        // the main toolchain repository
  kExp,         // experimental and deprecated packages
  kYard,        // the build infrastructure (x/yard)
  kMobile,
  kNet,         // networking
  kSys,         // system calls
  kCrypto,      // cryptography
  kSync,        // concurrency primitives
  kText,        // text processing
  kTime,
  kTools,
  kPerf,        // performance measurement
  kOAuth2,
  kWebsite,
  kTour,        // the language tour
  kTalks,
  kDebug,       // the debugger
  kBenchmarks,
  kBlog,
  kReview,      // the code-review tool
  kPkgsite,     // the package-documentation site
  kRPCReview,   // the RPC library's review-only project
};

// The review-server project name of a role.
std::string Project(Role role);

// The main toolchain repository's project name.
inline constexpr char kMainProject[] = "zu";

// The project's import host (setting "repos.import_host").
std::string ImportHost();
// The sub-repository import prefix: the import host followed by "/x/".
std::string SubRepoImportPrefix();

}  // namespace repos

#endif  // ZU_REPOS_REPOS_H_
