// gerrittest: the stand-in review server as a program, for running the farm
// on one machine. It serves, on a loopback address, the fixture toolchain
// repository as project "zu" and a fixture sub-repository as project "net":
// git over smart HTTP (fetch, ls-remote and anonymous push), source archives
// ("/<project>/+archive/<rev>.tar.gz") and the event relay's long poll
// ("/waitevent"), where each accepted push is published.
//
//   gerrittest -listen=127.0.0.1:8150 -dir=build/state/gerrittest
//   git push http://127.0.0.1:8150/zu HEAD:master
//
// The repositories are bare repositories under DIR/git, made on the first
// start (the toolchain's by testdata/toolchain/mkrepo.sh) and kept after.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "gerrit/testing_server.h"
#include "repos/repos.h"
#include "runtime/flag.h"
#include "runtime/init.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/signal.h"
#include "runtime/process.h"
#include "runtime/status.h"
#include "settings/settings.h"

namespace {

settings::Setting kReviewHost("gerrittest.review_host", "zu-review.source.zu.example",
                              "review host named in the URLs of the events that pushes publish");

absl::Status Run(const std::vector<std::string>& argv, const std::string& dir = "") {
  rt::Command c(argv);
  c.dir = dir;
  std::string out;
  if (absl::Status s = c.CombinedOutput(&out); !s.ok()) return rt::Prefix(argv[0] + " " + argv[1] + ": " + out, s);
  return absl::OkStatus();
}

// A bare repository at bare, cloned from the work tree that make fills;
// nothing when it exists.
absl::Status MakeBare(const std::string& bare, const std::function<absl::Status(const std::string&)>& make) {
  std::error_code ec;
  if (std::filesystem::exists(bare + "/HEAD", ec)) return absl::OkStatus();
  std::string work = bare + ".work", tmp = bare + ".tmp";
  RT_RETURN_IF_ERROR(rt::RemoveAll(work));
  RT_RETURN_IF_ERROR(rt::RemoveAll(tmp));
  RT_RETURN_IF_ERROR(make(work));
  RT_RETURN_IF_ERROR(Run({"git", "clone", "-q", "--bare", work, tmp}));
  std::filesystem::rename(tmp, bare, ec);
  if (ec) return rt::Errorf("rename %s: %s", tmp, ec.message());
  return rt::RemoveAll(work);
}

absl::Status Commit(const std::string& work, const std::string& msg) {
  RT_RETURN_IF_ERROR(Run({"git", "add", "-A"}, work));
  return Run({"git", "-c", "user.name=fixture", "-c", "user.email=fixture@zu.example", "commit", "-q", "-m", msg},
             work);
}

// The fixture toolchain with two release lines (a branch and a tag each,
// which the dashboard needs) at its first commit, and a second commit on
// master.
absl::Status MakeToolchain(const std::string& mkrepo, const std::string& work) {
  RT_RETURN_IF_ERROR(Run({"bash", mkrepo, work}));
  for (const char* line : {"zu1.21", "zu1.22"}) {
    RT_RETURN_IF_ERROR(Run({"git", "branch", std::string("release-branch.") + line}, work));
    RT_RETURN_IF_ERROR(Run({"git", "tag", line}, work));
  }
  RT_RETURN_IF_ERROR(rt::WriteFile(work + "/README.md", "The fixture toolchain.\n", 0644));
  return Commit(work, "README: what this repository is");
}

absl::Status MakeSubrepo(const std::string& work) {
  std::error_code ec;
  std::filesystem::create_directories(work, ec);
  if (ec) return rt::Errorf("mkdir %s: %s", work, ec.message());
  RT_RETURN_IF_ERROR(rt::WriteFile(work + "/fixture-packages", repos::SubRepoImportPrefix() + "net/http\n", 0644));
  RT_RETURN_IF_ERROR(rt::WriteFile(work + "/README", "A fixture sub-repository.\n", 0644));
  RT_RETURN_IF_ERROR(Run({"git", "init", "-q", "-b", "master", "."}, work));
  return Commit(work, "net: the fixture sub-repository");
}

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  std::string listen, dir, mkrepo;
  rt::FlagSet fs("gerrittest");
  fs.String(&listen, "listen", "127.0.0.1:8150", "listen address (loopback)");
  fs.String(&dir, "dir", "build/state/gerrittest", "state directory: the served repositories");
  fs.String(&mkrepo, "mkrepo", "testdata/toolchain/mkrepo.sh", "the script that makes the fixture toolchain repository");
  fs.Parse(argc, argv);

  rt::BlockStopSignals();

  std::error_code ec;
  std::filesystem::create_directories(dir + "/git", ec);
  if (ec) rt::log::Fatalf("mkdir %s/git: %s", dir, ec.message());
  dir = std::filesystem::absolute(dir).string();
  const std::string zu = dir + "/git/zu", net = dir + "/git/net";
  rt::FatalIfError("the toolchain repository", MakeBare(zu, [&](const std::string& work) {
                     return MakeToolchain(mkrepo, work);
                   }));
  rt::FatalIfError("the sub-repository", MakeBare(net, MakeSubrepo));

  gerrit::gerrittest::Options o;
  o.listen = listen;
  o.record_requests = false;
  o.review_host = kReviewHost.Get();
  auto srv = gerrit::gerrittest::Server::Start(o);
  if (!srv.ok()) rt::log::Fatalf("listening on %s: %s", listen, srv.status().message());
  for (const auto& [project, repo] : {std::pair{"zu", zu}, std::pair{"net", net}}) {
    (*srv)->SetGitRepo(project, repo, /*push=*/true);
    (*srv)->SetArchiveRepo(project, repo);
    // The project listing, with the master head as it stands at start-up
    // (the repository mirror lists the projects to mirror from it).
    gerrit::ProjectInfo pi;
    pi.Name = project;
    (*srv)->AddProject(pi);
    std::string head;
    rt::Command c({"git", "--git-dir", repo, "rev-parse", "refs/heads/master"});
    if (c.Output(&head).ok()) {
      gerrit::BranchInfo b;
      b.Ref = "refs/heads/master";
      b.Revision = std::string(absl::StripTrailingAsciiWhitespace(head));
      (*srv)->AddBranch(project, b);
    }
  }
  rt::log::Printf("Serving the review server on %s (repositories zu and net in %s/git)", (*srv)->URL(), dir);

  rt::log::Printf("signal %d: stopping", rt::WaitStopSignal());
  return 0;
}
