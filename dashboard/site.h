// Deployment constants of the builder tables, each a setting (see
// settings/settings.h) with a placeholder default under a reserved name.
#ifndef ZU_DASHBOARD_SITE_H_
#define ZU_DASHBOARD_SITE_H_

#include <string>

namespace dashboard {

// Public host of the object store, in the agent and bootstrap URL templates
// (buildenv::ObjStorePublicHost, the deployment environments' setting).
std::string ObjectStoreHost();
// The project's own mail domain, removed from owners by ShortOwner
// ("dashboard.mail_domain").
std::string MailDomain();
// Machine image id of the arm64 EC2 agent image ("dashboard.arm64_agent_ami").
std::string Arm64AgentAMI();
// URL of the project's public module proxy, given to reverse machines
// ("dashboard.module_proxy_url").
std::string ModuleProxyURL();

}  // namespace dashboard

#endif  // ZU_DASHBOARD_SITE_H_
