// Test-only: the builder rows of trybot tests and benchmarks, which run the
// fixture toolchain on local agents.
#ifndef ZU_CMD_COORDINATOR_TESTING_TRYBOT_H_
#define ZU_CMD_COORDINATOR_TESTING_TRYBOT_H_

#include <memory>
#include <string>
#include <vector>

#include "dashboard/builders.h"
#include "dashboard/hosts.h"
#include "dashboard/trysets.h"
#include "gerrit/records.h"

namespace coordinator::testing {

// A VM host type for the fixture builders.
inline std::shared_ptr<dashboard::HostConfig> FixtureHost(const std::string& name) {
  auto host = std::make_shared<dashboard::HostConfig>();
  host->HostType = name;
  host->VMImage = "image";
  return host;
}

// A builder on host that skips snapshots and race installs; with tryBot it
// tries every change of the main repository.
inline std::shared_ptr<dashboard::BuildConfig> FixtureBuilder(const std::string& name,
                                                              const std::shared_ptr<dashboard::HostConfig>& host,
                                                              bool tryBot) {
  auto conf = std::make_shared<dashboard::BuildConfig>();
  conf->Name = name;
  conf->HostType = host->HostType;
  conf->InstallRacePackages = std::vector<std::string>{};
  conf->SkipSnapshot = true;
  conf->testHostConf = host;
  if (tryBot) conf->tryBot = dashboard::explicitTrySet({"zu"});
  return conf;
}

// An open change of project on branch, as the review-server stand-in keeps
// it (its ID the change triple).
inline gerrit::ChangeInfo FixtureChange(const std::string& project, const std::string& branch,
                                        const std::string& changeID) {
  gerrit::ChangeInfo ci;
  ci.ID = project + "~" + branch + "~" + changeID;
  ci.ChangeID = changeID;
  ci.Project = project;
  ci.Branch = branch;
  ci.Status = "NEW";
  return ci;
}

}  // namespace coordinator::testing

#endif  // ZU_CMD_COORDINATOR_TESTING_TRYBOT_H_
