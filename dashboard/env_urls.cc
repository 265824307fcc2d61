// The operations that expand URL templates for a deployment environment.
#include "buildenv/buildenv.h"
#include "dashboard/builders.h"
#include "dashboard/hosts.h"

namespace dashboard {

std::string HostConfig::TasklingBinaryURL(const buildenv::Environment& env) const {
  return ExpandBucket(tasklingURLTmpl, env.TasklingBucket);
}

std::string BuildConfig::ZuBootstrapURL(const buildenv::Environment& env) const {
  return ExpandBucket(HostConfig().zuBootstrapURLTmpl, env.TasklingBucket);
}

}  // namespace dashboard
