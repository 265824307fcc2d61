// The named policy functions that builder rows attach to their policy
// fields, and the branch tests used inside them. Internal to this package.
#ifndef ZU_DASHBOARD_POLICIES_H_
#define ZU_DASHBOARD_POLICIES_H_

#include <cstdint>
#include <string>

namespace dashboard {

// Repository policies: (repo, branch, zuBranch).
bool defaultBuildsRepoPolicy(const std::string& repo, const std::string& branch,
                             const std::string& zuBranch);
bool defaultPlusExp(const std::string& repo, const std::string& branch,
                    const std::string& zuBranch);
bool defaultPlusExpBuild(const std::string& repo, const std::string& branch,
                         const std::string& zuBranch);
bool onlyZu(const std::string& repo, const std::string& branch, const std::string& zuBranch);
bool onlyMasterDefault(const std::string& repo, const std::string& branch,
                       const std::string& zuBranch);
bool disabledBuilder(const std::string& repo, const std::string& branch,
                     const std::string& zuBranch);
bool mipsBuildsRepoPolicy(const std::string& repo, const std::string& branch,
                          const std::string& zuBranch);

// "master", any "dev." branch, or release branch 1.N with N >= min.
bool atLeastZu1(const std::string& branch, int64_t min);
// Release branch 1.N with N <= max; never "master" or a "dev." branch.
bool atMostZu1(const std::string& branch, int64_t max);

// Dist-test policies: (run, distTest, isNormalTry).
bool fasterTrybots(bool run, const std::string& distTest, bool isNormalTry);
bool noTestDirAndNoReboot(bool run, const std::string& distTest, bool isNormalTry);
bool ppc64DistTestPolicy(bool run, const std::string& distTest, bool isNormalTry);
bool mipsDistTestPolicy(bool run, const std::string& distTest, bool isNormalTry);
bool macTestPolicy(bool run, const std::string& distTest, bool isNormalTry);

// A release branch "release-branch.zu<major>[.<minor>]" in canonical form.
bool parseReleaseBranch(const std::string& branch, int64_t* major, int64_t* minor);

}  // namespace dashboard

#endif  // ZU_DASHBOARD_POLICIES_H_
