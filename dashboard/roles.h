// Review-server project names of the repositories that the builder policies
// name by role. The main toolchain repository is "zu"; every other name comes
// with the repository registry.
#ifndef ZU_DASHBOARD_ROLES_H_
#define ZU_DASHBOARD_ROLES_H_

#include <string>

namespace dashboard {

struct RepoRoles {
  std::string zu;          // main toolchain
  std::string exp;         // experimental
  std::string yard;        // build infrastructure (x/yard)
  std::string mobile;
  std::string net;         // network
  std::string sys;         // system calls
  std::string crypto;      // cryptography
  std::string sync;        // concurrency
  std::string text;        // text processing
  std::string time;
  std::string tools;
  std::string perf;        // performance
  std::string oauth2;
  std::string website;
  std::string tour;        // language tour
  std::string talks;
  std::string debug;       // debugger
  std::string benchmarks;
  std::string blog;
  std::string review;      // code-review tool
  std::string pkgsite;     // package-documentation site
  std::string grpcReview;  // the RPC library's review-only project
  // Import path prefix of the sub-repositories, ending in "/".
  std::string subrepoPrefix;
};

// The names, read once on first use.
const RepoRoles& Roles();

}  // namespace dashboard

#endif  // ZU_DASHBOARD_ROLES_H_
