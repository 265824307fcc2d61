/*
 * Builds the address of a build's temporary log: a prefix chosen by environment, then a query with
 * the builder, the revision and a token.
 */
#include "cmd/coordinator/logurl.h"

#include "absl/strings/str_cat.h"
#include "runtime/http/url.h"
#include "runtime/random.h"
#include "absl/strings/match.h"
#include "coordinator_instance.h"

namespace coordinator {

std::string newLogToken() { return rt::RandHex(16); }

std::string logsURLPrefix(const buildenv::Environment& env, bool devMode) {
  // Development mode wins over the environment, even a production one.
  if (devMode) return "https://localhost:8119";
  if (env.IsProd) {
    std::string hp = zuinfra::CoordinatorInstance::Prod().TLSHostPort().value_or("");
    // Drops the default HTTPS port, the last 4 characters.
    if (absl::EndsWith(hp, ":443")) hp.resize(hp.size() - 4);
    return "https://" + hp;
  }
  return "http://" + env.StaticIP;
}

std::string logsURL(const std::string& prefix, const buildzu::BuilderRev& br, const std::string& token) {
  using rt::http::QueryEscape;
  std::string u = absl::StrCat(prefix, "/temporarylogs?name=", QueryEscape(br.Name), "&rev=", QueryEscape(br.Rev),
                               "&st=", QueryEscape(token));
  // Only subrepo builds carry the second name and revision.
  if (br.IsSubrepo()) {
    absl::StrAppend(&u, "&subName=", QueryEscape(br.SubName), "&subRev=", QueryEscape(br.SubRev));
  }
  return u;
}

}  // namespace coordinator
