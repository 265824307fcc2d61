// gerrittest: the stand-in review server as a program, for running the farm
// on one machine. It serves, on a loopback address, the fixture toolchain
// repository as project "zu" and, as their own projects, a fixture
// sub-repository with a small history for each sub-repository the results
// dashboard lists ("net" among them; "website" also holds the fixture web
// site that tip serves): git over smart HTTP (fetch, ls-remote and anonymous push), source archives
// ("/<project>/+archive/<rev>.tar.gz") and changes under review: a push to refs/for/<branch> makes a change (or a new patch
// set of one), reviews are posted through the REST interface
// ("/a/changes/<id>/revisions/<rev>/review") by the accounts below.
//
//   gerrittest -listen=127.0.0.1:8150 -dir=build/state/gerrittest
//   git push http://127.0.0.1:8150/zu HEAD:master
//   git push http://127.0.0.1:8150/zu HEAD:refs/for/master
//
// Two accounts sign in with Basic credentials, each when its password file
// is set: the review bot (gerrittest.bot_user, gerrittest.bot_password_file),
// which posts the trybots' results, and a developer (gerrittest.user,
// gerrittest.user_password_file), who asks for trybot runs.
//
// With the setting gerrittest.relay_smtp each accepted push is mailed,
// DKIM-signed with the key in gerrittest.mail_key_file, to the event relay's
// SMTP listener, as the review server's notification mail.
//
// The repositories are bare repositories under DIR/git, each made on the
// first start that finds it missing (the toolchain's by
// testdata/toolchain/mkrepo.sh) and kept after.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "cmd/gerrittest/mail.h"
#include "gerrit/standin/standin.h"
#include "platform/smtpd/smtpd.h"
#include "repos/repos.h"
#include "runtime/backoff.h"
#include "runtime/flag.h"
#include "runtime/init.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/signal.h"
#include "runtime/process.h"
#include "runtime/status.h"
#include "runtime/task.h"
#include "settings/settings.h"

namespace {

settings::Setting kReviewHost("gerrittest.review_host", "zu-review.source.zu.example",
                              "review host named in the URLs of the events that pushes publish");

settings::String kBotUser("gerrittest.bot_user", "zubot", "user name of the review bot's account");
settings::String kBotPasswordFile("gerrittest.bot_password_file", "",
                                  "file holding the review bot's password; empty: no bot account");
settings::String kUser("gerrittest.user", "developer", "user name of the developer's account");
settings::String kUserPasswordFile("gerrittest.user_password_file", "",
                                   "file holding the developer's password; empty: no developer account");

settings::String kRelaySMTP("gerrittest.relay_smtp", "",
                            "event relay's SMTP address (host:port) that each push is mailed to; empty: none");
settings::String kMailKeyFile("gerrittest.mail_key_file", "", "PEM private key that signs the notification mail");
settings::String kMailDomain("gerrittest.mail_domain", "quarvel.example", "signing domain (d=) of the notification mail");
settings::String kMailSelector("gerrittest.mail_selector", "gerrittest", "key selector (s=) of the notification mail");
// The tries of a push's notification mail (about two minutes between the first and the last).
constexpr int kMailTries = 8;
settings::String kMailFrom("gerrittest.mail_from", "noreply-gerrit@gerrit.quarvel.example",
                           "sender of the notification mail (envelope and From)");
settings::String kMailTo("gerrittest.mail_to", "zubberbot@eventrelay.zu.example", "recipient of the notification mail");

// The account of user name, signing in with the password in file; none
// for an empty file name. Stops the program when the file cannot be read.
void AddUser(gerrit::gerrittest::Options& o, const std::string& name, const std::string& file, int64_t id,
             const std::string& full) {
  if (file.empty()) return;
  absl::StatusOr<std::string> pw = rt::ReadFile(file);
  if (!pw.ok()) rt::log::Fatalf("the password of %s: %s", name, pw.status().message());
  std::string password(absl::StripAsciiWhitespace(*pw));
  if (password.empty()) rt::log::Fatalf("the password of %s: %s is empty", name, file);
  gerrit::AccountInfo a;
  a.NumericID = id;
  a.Name = full;
  a.Username = name;
  a.Email = name + "@zu.example";
  o.users.push_back({password, a});
}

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

absl::Status InitWork(const std::string& work) {
  std::error_code ec;
  std::filesystem::create_directories(work, ec);
  if (ec) return rt::Errorf("mkdir %s: %s", work, ec.message());
  return Run({"git", "init", "-q", "-b", "master", "."}, work);
}

absl::Status MakeSubrepo(const std::string& work) {
  RT_RETURN_IF_ERROR(InitWork(work));
  RT_RETURN_IF_ERROR(rt::WriteFile(work + "/fixture-packages", repos::SubRepoImportPrefix() + "net/http\n", 0644));
  RT_RETURN_IF_ERROR(rt::WriteFile(work + "/README", "A fixture sub-repository.\n", 0644));
  return Commit(work, "net: the fixture sub-repository");
}

// Another sub-repository the dashboard lists: a history of three commits
// (a README, a package, a change to it), so that its page on the grid
// shows rows of its own.
absl::Status MakeListedSubrepo(const std::string& name, const std::string& work) {
  RT_RETURN_IF_ERROR(InitWork(work));
  const std::string pkg = repos::SubRepoImportPrefix() + name + "/" + name;
  RT_RETURN_IF_ERROR(rt::WriteFile(work + "/README", "The fixture sub-repository " + name + ".\n", 0644));
  RT_RETURN_IF_ERROR(Commit(work, name + ": the fixture sub-repository"));
  RT_RETURN_IF_ERROR(rt::WriteFile(work + "/fixture-packages", pkg + "\n", 0644));
  RT_RETURN_IF_ERROR(Commit(work, name + ": a package"));
  RT_RETURN_IF_ERROR(rt::WriteFile(work + "/README", "The fixture sub-repository " + name + ", package " + pkg + ".\n",
                                   0644));
  return Commit(work, name + ": README: name the package");
}

// The web site's repository, a listed sub-repository too: its server
// command, which the fixture toolchain's "zu install" makes a program that
// runs the fixture site server ($ZU_FIXTURE_SITE) over the repository's
// content, and the content (what tip builds and serves).
absl::Status AddSite(const std::string& work) {
  RT_RETURN_IF_ERROR(rt::WriteFile(work + "/zu.mod", "module zu.example/website\n", 0644));
  RT_RETURN_IF_ERROR(rt::MkdirAll(work + "/cmd/webhearth", 0755));
  RT_RETURN_IF_ERROR(rt::WriteFile(work + "/cmd/webhearth/fixture-program",
                                   "#!/bin/sh\nexec \"$ZU_FIXTURE_SITE\" -root=@SRCDIR@/../../content -indexing=2s \"$@\"\n",
                                   0755));
  RT_RETURN_IF_ERROR(rt::MkdirAll(work + "/content", 0755));
  RT_RETURN_IF_ERROR(rt::WriteFile(work + "/content/index.html",
                                   "<!DOCTYPE html>\n<title>The Zu Programming Language</title>\n"
                                   "<h1>The Zu fixture site</h1>\n<p>Served by tip from the review server's heads.</p>\n",
                                   0644));
  return Commit(work, "website: the fixture site");
}

absl::Status MakeWebsite(const std::string& work) {
  RT_RETURN_IF_ERROR(MakeListedSubrepo("website", work));
  return AddSite(work);
}

// A website repository made before it held the site gets it on its master.
absl::Status AddSiteIfMissing(const std::string& bare) {
  if (Run({"git", "--git-dir=" + bare, "cat-file", "-e", "master:cmd/webhearth/fixture-program"}).ok()) {
    return absl::OkStatus();
  }
  const std::string work = bare + ".work";
  RT_RETURN_IF_ERROR(rt::RemoveAll(work));
  RT_RETURN_IF_ERROR(Run({"git", "clone", "-q", bare, work}));
  RT_RETURN_IF_ERROR(AddSite(work));
  RT_RETURN_IF_ERROR(Run({"git", "push", "-q", "origin", "HEAD:master"}, work));
  return rt::RemoveAll(work);
}

// The projects served: the toolchain, then every sub-repository the
// results dashboard lists (net first), each with its bare repository.
std::vector<std::pair<std::string, std::string>> Projects(const std::string& git) {
  std::vector<std::pair<std::string, std::string>> out = {{"zu", git + "/zu"}, {"net", git + "/net"}};
  std::vector<std::string> listed;
  for (const auto& [name, repo] : repos::ByGerritProject()) {
    if (repo->ShowOnDashboard() && name != "net") listed.push_back(name);
  }
  // The web site is served (by tip) whether the dashboard lists it or not.
  if (std::find(listed.begin(), listed.end(), "website") == listed.end()) listed.push_back("website");
  std::sort(listed.begin(), listed.end());
  for (const std::string& name : listed) out.emplace_back(name, git + "/" + name);
  return out;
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
  const auto projects = Projects(dir + "/git");
  for (const auto& [project, repo] : projects) {
    std::function<absl::Status(const std::string&)> make;
    if (project == "zu") {
      make = [&](const std::string& work) { return MakeToolchain(mkrepo, work); };
    } else if (project == "net") {
      make = MakeSubrepo;
    } else if (project == "website") {
      make = MakeWebsite;
    } else {
      make = [&](const std::string& work) { return MakeListedSubrepo(project, work); };
    }
    rt::FatalIfError("the repository " + project, MakeBare(repo, make));
    if (project == "website") rt::FatalIfError("the web site", AddSiteIfMissing(repo));
  }

  gerrit::gerrittest::Options o;
  o.listen = listen;
  o.record_requests = false;
  o.review_host = kReviewHost.Get();
  AddUser(o, kUser.Get(), kUserPasswordFile.Get(), 1000001, "Farm Developer");
  AddUser(o, kBotUser.Get(), kBotPasswordFile.Get(), 1000002, "Zu TryBot");
  if (const std::string relay = kRelaySMTP.Get(); !relay.empty()) {
    absl::StatusOr<std::string> key = rt::ReadFile(kMailKeyFile.Get());
    if (!key.ok()) rt::log::Fatalf("the notification mail's key (gerrittest.mail_key_file): %s", key.status().message());
    gerrittest::MailConfig mc{.private_key_pem = *key,
                              .domain = kMailDomain.Get(),
                              .selector = kMailSelector.Get(),
                              .from = kMailFrom.Get(),
                              .to = kMailTo.Get(),
                              .review_host = o.review_host};
    o.on_event = [relay, mc](const std::string& project, const std::string& commit, const std::string& url,
                             int64_t change) {
      absl::Status s = rt::Spawn([=] {
        absl::StatusOr<std::string> mail = gerrittest::PushMail(mc, project, commit, url, change, absl::Now());
        // A refused or missing greeting is tried again: a push's wake-up is never lost to a busy relay.
        rt::Backoff retry(absl::Seconds(1), absl::Minutes(1));
        absl::Status sent = mail.ok() ? platform::smtpd::SendMailRetried(rt::Background(), retry, kMailTries, relay,
                                                                        mc.from, mc.to, *mail)
                                      : mail.status();
        if (!sent.ok()) rt::log::Printf("mailing the push of %s to %s: %s", project, relay, sent.message());
      });
      if (!s.ok()) rt::log::Printf("mailing the push of %s: %s", project, s.message());
    };
  }
  auto srv = gerrit::gerrittest::Server::Start(o);
  if (!srv.ok()) rt::log::Fatalf("listening on %s: %s", listen, srv.status().message());
  for (const auto& [project, repo] : projects) {
    (*srv)->SetGitRepo(project, repo, /*push=*/true);
    (*srv)->SetArchiveRepo(project, repo);
    // The project listing (the repository mirror lists the projects to
    // mirror from it); its branch heads are read from the repository.
    gerrit::ProjectInfo pi;
    pi.Name = project;
    (*srv)->AddProject(pi);
  }
  std::string accounts;
  for (const auto& u : o.users) accounts += " " + u.account.Username;
  rt::log::Printf("Serving the review server on %s (%d repositories in %s/git; accounts:%s)", (*srv)->URL(),
                  projects.size(), dir, accounts.empty() ? " none" : accounts);

  rt::log::Printf("signal %d: stopping", rt::WaitStopSignal());
  return 0;
}
