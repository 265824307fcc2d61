// The coordinator's client of the results dashboard: reading the results
// grid and posting each finished post-submit build's result, with the
// builder's key.
//
//   DashConfig c{.base = env.DashBase(), .masterKey = key, .dev = mode == "dev"};
//   absl::Status s = recordResult(ctx, c, br, ok, log, runTime);
//
// Dashboard URLs carry the builder key in their query, so no error text or
// log line of this client quotes a URL with its query.
#ifndef ZU_CMD_COORDINATOR_DASH_H_
#define ZU_CMD_COORDINATOR_DASH_H_

#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "internal/buildzu/builderrev.h"
#include "runtime/context.h"
#include "runtime/http/client.h"
#include "runtime/http/url.h"
#include "runtime/json/json.h"
#include "runtime/log.h"

namespace coordinator {

// Every dashboard request ends after this long (the caller's context may
// end it sooner).
inline constexpr absl::Duration kDashTimeout = absl::Minutes(1);

// Where and how the coordinator reaches the dashboard.
struct DashConfig {
  std::string base{};     // base URL, ending in "/"
  std::string masterKey;  // the builder master key; never logged
  bool dev = false;       // dev mode: results are not posted
  rt::http::Client* client = nullptr;  // null: the process's default client
  absl::Duration timeout = kDashTimeout;
};
// The builder key of name under c's master key; ends the process with "No
// builder master key available" when there is none.
std::string builderKey(const DashConfig& c, const std::string& name);

// One dashboard request: method "GET" or "POST", cmd appended to the base
// URL, args plus "version" = "1" as the query (names sorted). reqJSON (POST
// only) is the body sent as "text/json". A 200 answer's body is returned.
// A caller's "version" argument, a body with GET or another method are
// programming errors and end the process.
absl::StatusOr<std::string> dashBody(const rt::Context& ctx, const DashConfig& c, const std::string& method,
                                     const std::string& cmd, const rt::http::Values& args,
                                     const std::optional<std::string>& reqJSON);

// dashBody with the answer decoded as JSON into *resp; a decoding failure
// is logged with the body and returned.
template <typename Resp>
absl::Status dash(const rt::Context& ctx, const DashConfig& c, const std::string& method, const std::string& cmd,
                  const rt::http::Values& args, const std::optional<std::string>& reqJSON, Resp* resp) {
  auto body = dashBody(ctx, c, method, cmd, args, reqJSON);
  if (!body.ok()) return body.status();
  if (absl::Status s = rt::json::Unmarshal(*body, resp); !s.ok()) {
    rt::log::Printf("json unmarshal `%s`: %s\n", *body, std::string(s.message()));
    return s;
  }
  return absl::OkStatus();
}

// The record posted for one build.
struct BuildResult {
  std::string Builder;
  std::string PackagePath;  // sub-repository import path; "" for the main repository
  std::string Hash;         // the revision built (the sub-repository's for a sub-repository build)
  std::string ZuHash;       // the toolchain revision of a sub-repository build; else ""
  bool OK = false;
  std::string Log;
  int64_t RunTime = 0;  // nanoseconds
};
RT_JSON_RECORD(BuildResult, Field("Builder", &R::Builder), Field("PackagePath", &R::PackagePath),
               Field("Hash", &R::Hash), Field("ZuHash", &R::ZuHash), Field("OK", &R::OK), Field("Log", &R::Log),
               Field("RunTime", &R::RunTime));
BuildResult buildResultOf(const buildzu::BuilderRev& br, bool ok, const std::string& log, absl::Duration runTime);

// The dashboard's answer to a post.
struct DashResponse {
  rt::json::Value Response;
  std::string Error;
};
RT_JSON_RECORD(DashResponse, Field("Response", &R::Response), Field("Error", &R::Error));

// Posts the result of one finished post-submit build (in dev mode only
// logs it). A refusal's "Error" text is the error.
absl::Status recordResult(const rt::Context& ctx, const DashConfig& c, const buildzu::BuilderRev& br, bool ok,
                          const std::string& log, absl::Duration runTime);

}  // namespace coordinator

#endif  // ZU_CMD_COORDINATOR_DASH_H_
