/*
 * Gathers the repository names known to the registry into one table keyed by role, so that
 * policies need not spell them out. The first call to Roles() builds the table and later calls
 * return the same object.
 */
#include "dashboard/roles.h"

#include "repos/repos.h"

namespace dashboard {

const RepoRoles& Roles() {
  // Read once: the policies compare against these names on every call.
  static const RepoRoles* roles = [] {
    using repos::Role;
    auto p = [](Role r) { return repos::Project(r); };
    // Never freed, so the reference stays valid even during static destruction at exit.
    // Initialization of a function-local static is thread-safe, so simultaneous first calls still
    // build a single table.
    return new RepoRoles{
        .zu = repos::kMainProject,
        .exp = p(Role::kExp),
        .yard = p(Role::kYard),
        .mobile = p(Role::kMobile),
        .net = p(Role::kNet),
        .sys = p(Role::kSys),
        .crypto = p(Role::kCrypto),
        .sync = p(Role::kSync),
        .text = p(Role::kText),
        .time = p(Role::kTime),
        .tools = p(Role::kTools),
        .perf = p(Role::kPerf),
        .oauth2 = p(Role::kOAuth2),
        .website = p(Role::kWebsite),
        .tour = p(Role::kTour),
        .talks = p(Role::kTalks),
        .debug = p(Role::kDebug),
        .benchmarks = p(Role::kBenchmarks),
        .blog = p(Role::kBlog),
        .review = p(Role::kReview),
        .pkgsite = p(Role::kPkgsite),
        .grpcReview = p(Role::kRPCReview),
        .subrepoPrefix = repos::SubRepoImportPrefix(),
    };
  }();
  return *roles;
}

}  // namespace dashboard
