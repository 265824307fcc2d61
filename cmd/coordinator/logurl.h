// The address of a build's log page.
#ifndef ZU_CMD_COORDINATOR_LOGURL_H_
#define ZU_CMD_COORDINATOR_LOGURL_H_

#include <string>

#include "buildenv/buildenv.h"
#include "internal/buildzu/buildzu.h"

namespace coordinator {

// The token that tells two runs of one builder and revision apart on the
// log page: 16 random hex digits, made once per build.
std::string newLogToken();

// Where log pages are served: in production the coordinator's public HTTPS
// address (the host of setting "coordinator_instance.prod_host"), elsewhere "http://" and the
// environment's StaticIP; in dev mode the loopback HTTPS address on port
// 8119 whatever the environment.
std::string logsURLPrefix(const buildenv::Environment& env, bool devMode);

// "<prefix>/temporarylogs?name=...&rev=...&st=<token>", with
// "&subName=...&subRev=..." for a sub-repository build; every value is
// query-escaped.
std::string logsURL(const std::string& prefix, const buildzu::BuilderRev& br, const std::string& token);

}  // namespace coordinator

#endif  // ZU_CMD_COORDINATOR_LOGURL_H_
