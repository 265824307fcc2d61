#include "dashboard/site.h"

#include "buildenv/buildenv.h"
#include "settings/settings.h"

namespace dashboard {
namespace {

// The settings are made on first use, so that the tables, which are built on
// first use too, never read one before it exists.

const settings::Setting& mailDomain() {
  static const auto* s = new settings::Setting(
      "dashboard.mail_domain", "zu.example",
      "the project's mail domain, left out of host-type owners");
  return *s;
}

const settings::Setting& arm64AgentAMI() {
  static const auto* s = new settings::Setting(
      "dashboard.arm64_agent_ami", "ami-0123456789abcdef0",
      "machine image id of the arm64 EC2 build-agent image");
  return *s;
}

const settings::Setting& moduleProxyURL() {
  static const auto* s = new settings::Setting(
      "dashboard.module_proxy_url", "https://proxy.zu.example",
      "the project's public module proxy, for reverse build machines");
  return *s;
}

}  // namespace

std::string ObjectStoreHost() { return buildenv::ObjStorePublicHost(); }
std::string MailDomain() { return mailDomain().Get(); }
std::string Arm64AgentAMI() { return arm64AgentAMI().Get(); }
std::string ModuleProxyURL() { return moduleProxyURL().Get(); }

}  // namespace dashboard
