/*
 * Makes single requests to the dashboard and turns a finished build into the record posted there.
 * recordResult fills the record with buildResultOf, puts the key from builderKey into the query
 * and sends both through dash, which leaves the transfer to dashBody and decodes the answer. Since
 * the key travels in the query, transport errors go through noQuery before they are returned.
 */
#include "cmd/coordinator/dash.h"

#include "absl/strings/str_cat.h"
#include "platform/builderkey/builderkey.h"
#include "repos/repos.h"
#include "runtime/format.h"
#include "runtime/io.h"

namespace coordinator {

std::string builderKey(const DashConfig& c, const std::string& name) {
  if (c.masterKey.empty()) rt::log::Fatal("No builder master key available");
  return platform::builderkey::Key(c.masterKey, name);
}

namespace {

// An error of a request to url, its text without url's query.
absl::Status noQuery(const absl::Status& s) {
  // The code is kept and only the text changes, as a transport error may quote the whole URL, key
  // included.
  return absl::Status(s.code(), rt::http::StripURLQueries(std::string(s.message())));
}

}  // namespace

absl::StatusOr<std::string> dashBody(const rt::Context& parent, const DashConfig& c, const std::string& method,
                                     const std::string& cmd, const rt::http::Values& args,
                                     const std::optional<std::string>& reqJSON) {
  rt::http::Values q;
  q.Set("version", "1");
  for (const auto& [name, vals] : args.map()) {
    // Add appends and does not replace, so a caller's own "version" would leave two values in the
    // query.
    if (name == "version") rt::log::Fatal("dash: reserved args key: \"version\"");
    for (const auto& v : vals) q.Add(name, v);
  }
  const std::string url = absl::StrCat(c.base, cmd, "?", q.Encode());
  const std::string shown = rt::http::StripURLQueries(url);
  // One time limit covers the exchange and the reading of the body, so on success cancel() comes
  // only after ReadBody.
  auto [ctx, cancel] = rt::WithTimeout(parent, c.timeout);
  rt::http::Request req;
  if (method == "GET") {
    if (reqJSON) rt::log::Fatalf("%s to %s with req", method, shown);
    req = rt::http::NewRequest(ctx, "GET", url);
  } else if (method == "POST") {
    req = rt::http::NewRequest(ctx, "POST", url, reqJSON.value_or(""));
    req.header.Set("Content-Type", "text/json");
  } else {
    rt::log::Fatalf("%s: invalid method %s", shown, rt::Quote(method));
  }
  rt::http::Client& client = c.client ? *c.client : rt::http::DefaultClient();
  auto resp = client.Do(std::move(req));
  if (!resp.ok()) {
    cancel();
    return noQuery(resp.status());
  }
  if ((*resp)->status_code != 200) {
    (*resp)->body->Close().IgnoreError();
    cancel();
    return absl::UnavailableError(absl::StrCat("bad http response: ", (*resp)->status));
  }
  auto body = (*resp)->ReadBody();
  cancel();
  if (!body.ok()) return noQuery(body.status());
  return body;
}

BuildResult buildResultOf(const buildzu::BuilderRev& br, bool ok, const std::string& log, absl::Duration runTime) {
  BuildResult r;
  r.Builder = br.Name;
  r.OK = ok;
  r.Log = log;
  r.RunTime = absl::ToInt64Nanoseconds(runTime);
  // Hash names the revision of the repository under test, so here the toolchain's moves to ZuHash:
  // Rev 0123..., SubRev 89ab... gives Hash 89ab..., ZuHash 0123....
  if (br.IsSubrepo()) {
    const repos::Repo* repo = repos::FindByGerritProject(br.SubName);
    r.PackagePath = repo ? repo->ImportPath : repos::SubRepoImportPrefix() + br.SubName;
    r.Hash = br.SubRev;
    r.ZuHash = br.Rev;
  } else {
    r.Hash = br.Rev;
  }
  return r;
}

absl::Status recordResult(const rt::Context& ctx, const DashConfig& c, const buildzu::BuilderRev& br, bool ok,
                          const std::string& log, absl::Duration runTime) {
  BuildResult rec = buildResultOf(br, ok, log, runTime);
  rt::http::Values args;
  // The key is derived before the dev check, so dev mode needs a master key too.
  args.Set("key", builderKey(c, br.Name));
  args.Set("builder", br.Name);
  if (c.dev) {
    rt::log::Printf("In dev mode, not recording result: {Builder:%s PackagePath:%s Hash:%s ZuHash:%s OK:%v RunTime:%d}",
                    rec.Builder, rec.PackagePath, rec.Hash, rec.ZuHash, rec.OK, rec.RunTime);
    return absl::OkStatus();
  }
  DashResponse resp;
  if (auto s = dash(ctx, c, "POST", "result", args, rt::json::Marshal(rec), &resp); !s.ok()) return s;
  // A refusal can arrive with status 200, so a decoded answer alone does not mean the result was
  // accepted.
  if (!resp.Error.empty()) return absl::UnknownError(resp.Error);
  return absl::OkStatus();
}

}  // namespace coordinator
