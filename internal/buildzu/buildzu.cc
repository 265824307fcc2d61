/*
 * Does the work that programs share when they build the toolchain on a remote machine: checking
 * for a stored snapshot, putting sources in place, making the VERSION archive and running the make
 * steps. RunMake sends its commands through the agent client in a fixed order and stops at the
 * first one that does not succeed. It keeps a command that ran and failed apart from one that
 * could not be run, so a caller has to look at both results.
 */
#include "internal/buildzu/buildzu.h"

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "dovazul/dovazul.h"
#include "internal/sourcecache/sourcecache.h"
#include "runtime/http/client.h"
#include "runtime/log.h"
#include "runtime/status.h"

namespace buildzu {

// Name "linux-amd64" and Rev "abc" give "zu/linux-amd64/abc.tar.gz". The sub-repository fields
// play no part, so a sub-repository build shares the main build's snapshot.
std::string BuilderRev::SnapshotObjectName() const { return absl::StrFormat("%s/%s/%s.tar.gz", "zu", Name, Rev); }

std::string BuilderRev::SnapshotURL(const buildenv::Environment& env) const { return env.SnapshotURL(Name, Rev); }

bool BuilderRev::SnapshotExists(const rt::Context& ctx, const buildenv::Environment& env) const {
  auto [cctx, cancel] = rt::WithTimeout(ctx, absl::Seconds(10));
  auto res = rt::http::DefaultClient().Do(rt::http::NewRequest(cctx, "HEAD", SnapshotURL(env)));
  cancel();
  // A failed request, the 10-second limit included, reads the same as a missing snapshot; the log
  // line is the one trace of the difference.
  if (!res.ok()) {
    rt::log::Printf("SnapshotExists check: %s", res.status().message());
    return false;
  }
  (void)(*res)->body->Close();
  return (*res)->status_code == 200;
}

std::pair<absl::Status, absl::Status> ZuBuilder::RunMake(const rt::Context& ctx, taskling::Client& tc,
                                                         rt::Writer* w) {
  const std::string script = Conf->MakeScript();
  std::vector<std::string> env = Conf->Env();
  env.push_back("ZUBIN=");
  auto run = [&](const std::string& cmd, std::vector<std::string> args) {
    taskling::ExecOpts o;
    o.Output = w;
    o.Args = std::move(args);
    o.ExtraEnv = env;
    o.Debug = true;
    return tc.Exec(ctx, cmd, o);
  };

  {
    auto sp = CreateSpan("make", script);
    auto [remote, err] = run(Zuroot + "/" + script, Conf->MakeScriptArgs());
    // Passing the error through Done ends the span on this early return too.
    if (!err.ok()) return {absl::OkStatus(), sp->Done(err)};
    if (!remote.ok()) {
      (void)sp->Done(remote);
      return {absl::Status(remote.code(), absl::StrCat("make script failed: ", remote.message())), absl::OkStatus()};
    }
    (void)sp->Done(absl::OkStatus());
  }

  // An empty list skips the step; {"net", "os"} runs "zu install -race net os" with the zu binary
  // in the tree's own bin directory.
  if (std::vector<std::string> pkgs = Conf->ZuInstallRacePackages(); !pkgs.empty()) {
    auto sp = CreateSpan("install_race_std");
    std::vector<std::string> args = {"install", "-race"};
    args.insert(args.end(), pkgs.begin(), pkgs.end());
    auto [remote, err] = run(Zuroot + "/bin/zu", args);
    if (!err.ok()) return {absl::OkStatus(), sp->Done(err)};
    if (!remote.ok()) {
      (void)sp->Done(remote);
      return {absl::Status(remote.code(), absl::StrCat("zu install -race std failed: ", remote.message())),
              absl::OkStatus()};
    }
    (void)sp->Done(absl::OkStatus());
  }

  if (Rev.Name == "linux-amd64-racecompile") {
    auto sp = CreateSpan("zu_build_c128_std_cmd");
    auto [remote, err] = run(Zuroot + "/bin/zu", {"build", "-a", "-gcflags=-c=8", "std", "cmd"});
    if (!err.ok()) return {absl::OkStatus(), sp->Done(err)};
    if (!remote.ok()) {
      absl::Status r(remote.code(), absl::StrCat("zu build failed: ", remote.message()));
      (void)sp->Done(r);
      return {r, absl::OkStatus()};
    }
    (void)sp->Done(absl::OkStatus());
  }
  return {absl::OkStatus(), absl::OkStatus()};
}

absl::Status FetchSubrepo(const rt::Context& ctx, spanlog::Logger& sl, taskling::Client& tc,
                          const std::string& repo, const std::string& rev, const std::string& importPath) {
  auto tgz = sourcecache::GetSourceTgz(sl, repo, rev);
  // Without the source nothing is sent to the machine, and the cache's error goes back unchanged.
  if (!tgz.ok()) return tgz.status();
  return tc.PutTar(ctx, std::shared_ptr<rt::Reader>(std::move(*tgz)), "zupath/src/" + importPath);
}

absl::StatusOr<std::unique_ptr<rt::Reader>> VersionTgz(const std::string& rev) {
  const std::string content = "devel " + rev;
  dovazul::FileList fl;
  dovazul::TarHeader h;
  h.name = "VERSION";
  h.mode = 0644;
  h.type = dovazul::TarHeader::kRegular;
  fl.AddRegular(h, content.size(), std::make_shared<dovazul::StringReaderAt>(content));
  auto tgz = fl.TarGz();
  // Reading the whole archive here makes a failure to build it this function's error, rather than
  // one the caller meets halfway through a copy. Close comes before the check so that both paths
  // release the archive.
  auto all = rt::ReadAll(*tgz);
  (void)tgz->Close();
  if (!all.ok()) return rt::Prefix("making the VERSION archive", all.status());
  return std::unique_ptr<rt::Reader>(std::make_unique<rt::StringReader>(std::move(*all)));
}

std::shared_ptr<platform::vmservice::VMService> Client::Compute() {
  // The lock lets concurrent first calls share one service. A service given to the constructor is
  // not null here and is kept.
  absl::MutexLock l(&mu_);
  if (compute_ == nullptr) compute_ = std::make_shared<platform::vmservice::LocalVMService>();
  return compute_;
}

absl::StatusOr<std::unique_ptr<Client>> NewClient(const rt::Context& ctx, const buildenv::Environment& env) {
  auto creds = env.Credentials(ctx);
  if (!creds.ok()) return creds.status();
  // The client stores the address of env, so env must outlive it.
  return std::make_unique<Client>(&env, std::move(*creds));
}

}  // namespace buildzu
