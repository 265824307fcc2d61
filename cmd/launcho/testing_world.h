// Test-only: what a launcho run meets, on loopback.
//
//   launchotest::World w;
//   ASSERT_TRUE(w.Start(launchotest::FakeRelease(w.Path("ctl"))).ok());
//   auto r = w.Launcho(w.Home("rel"), {"-mode", "prepare", "zu1.15.2"});
//
// The review-server stand-in serves the fixture toolchain as project "zu"
// (pushes and pushes for review taken; release branches
// release-branch.zu1.15 and release-branch.zu1.16, each with a
// doc/contrib.html naming its line) and, standing for the internal security
// repository, project "zu-private" (a copy of it). The GitHub stand-in
// holds zuorg/zu with the milestones of kMilestones and the issues of
// Issues(); corpexd mirrors it into the log a run's corpus loads. The
// git-revwright stand-in and the fixture's zu command are on the run's
// PATH; the fixture's "zu get" installs the release program given to Start
// (a repository whose fixture-program it is) in the run's work directory.
#ifndef ZU_CMD_LAUNCHO_TESTING_WORLD_H_
#define ZU_CMD_LAUNCHO_TESTING_WORLD_H_

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "corpex/corpexd/testing_corpexd.h"
#include "gerrit/standin/standin.h"
#include "platform/github/standin.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "runtime/status.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"
#include "testdata/toolchain/fixture.h"

namespace launchotest {

// A stand-in for the code-review tool git-revwright, run as "git
// revwright": "change NAME" makes and checks out the branch NAME following
// the current branch's upstream; "mail [-trybot]" pushes HEAD for review to
// that upstream's branch (asking for trybots with -trybot). Each command
// line is appended to $GIT_REVWRIGHT_LOG when set.
inline constexpr char kRevwright[] = R"(#!/bin/bash
set -e
[ -z "${GIT_REVWRIGHT_LOG:-}" ] || echo "$*" >> "$GIT_REVWRIGHT_LOG"
case "${1:-}" in
change)
  up=$(git rev-parse --abbrev-ref --symbolic-full-name '@{u}')
  git checkout -q -b "$2" --track "$up" ;;
mail)
  up=$(git rev-parse --abbrev-ref --symbolic-full-name '@{u}')
  opts=""
  [ "${2:-}" = "-trybot" ] && opts="%l=Run-TryBot+1"
  git push -q "${up%%/*}" "HEAD:refs/for/${up#*/}$opts" ;;
*)
  echo "git-revwright: unknown command ${1:-}" >&2
  exit 2 ;;
esac
)";

// A program standing for the release tool: it appends its arguments to
// CTL/runs and writes the target's archives (a tar.gz holding VERSION, or
// for Windows a zip and an msi) in the current directory. A file CTL/<target>
// changes that: "nofiles" exits 0 leaving nothing, "exit1" writes the
// archives and exits 1, "torn" writes a cut-off archive and exits 0.
inline std::string FakeRelease(const std::string& ctl) {
  return absl::StrReplaceAll(R"(#!/bin/bash
set -e
ctl=@CTL@
echo "$*" >> "$ctl/runs"
while [ $# -gt 0 ]; do
  case "$1" in
    -target) t=$2; shift ;;
    -version) v=$2; shift ;;
  esac
  shift
done
mode=$(cat "$ctl/$t" 2>/dev/null || true)
[ "$mode" = nofiles ] && { echo "release: $t: Error: make failed"; exit 0; }
d=$(mktemp -d)
echo "$v $t" > "$d/VERSION"
case "$t" in
  windows-*) (cd "$d" && zip -q a.zip VERSION); mv "$d/a.zip" "$v.$t.zip"; printf 'msi of %s' "$t" > "$v.$t.msi" ;;
  *) tar -C "$d" -czf "$v.$t.tar.gz" VERSION ;;
esac
rm -rf "$d"
[ "$mode" = torn ] && truncate -s 20 "$v.$t.tar.gz"
[ "$mode" = exit1 ] && exit 1
exit 0
)",
                             {{"@CTL@", ctl}});
}

inline absl::Status WriteProgram(const std::string& path, const std::string& text) {
  RT_RETURN_IF_ERROR(rt::MkdirAll(std::filesystem::path(path).parent_path().string()));
  return rt::WriteFile(path, text, 0755);
}

// Runs git with args in dir; its standard output.
inline absl::StatusOr<std::string> Git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", dir, "-c", "user.name=Tester", "-c", "user.email=tester@zu.example"});
  rt::Command c(args);
  std::string out;
  if (absl::Status s = c.CombinedOutput(&out); !s.ok()) return rt::Prefix(absl::StrCat(args[7], ": ", out), s);
  return out;
}

struct MilestoneFixture {
  int64_t number;
  const char* title;
};
// Zu1.14.9 has no successor; Zu1.16.1 has an open release blocker.
inline constexpr MilestoneFixture kMilestones[] = {
    {1, "Zu1.15.2"}, {2, "Zu1.15.3"}, {3, "Zu1.14.9"}, {4, "Zu1.16.1"}, {5, "Zu1.16.2"}, {6, "Zu1.16.3"}};

inline std::vector<platform::github::Issue> Issues() {
  const absl::Time t0 = absl::FromUnixSeconds(1767225600);
  auto issue = [&](int64_t n, const std::string& title, int64_t ms, bool closed, std::vector<int64_t> labels = {}) {
    platform::github::Issue i;
    i.id = 50000 + n;
    i.number = n;
    i.title = title;
    i.milestone = ms;
    i.closed = closed;
    i.labels = std::move(labels);
    i.user = "gopher";
    i.created = i.updated = t0 + absl::Minutes(n);
    if (closed) i.closed_at = i.updated;
    return i;
  };
  return {issue(10, "cmd/zu: a crash on empty input", 1, false), issue(11, "runtime: fixed already", 1, true),
          issue(12, "net: slow dial", 2, false), issue(13, "net: a blocker", 4, false, {700}),
          issue(14, "os: a closed blocker", 1, true, {700})};
}

class World {
 public:
  static constexpr char kToken[] = "gh-releaser-token";
  static constexpr char kBotToken[] = "gh-corpexd-token";

  // releaseProgram: the text of the release tool's fixture-program.
  absl::Status Start(const std::string& releaseProgram) {
    RT_RETURN_IF_ERROR(rt::MkdirAll(Path("ctl")));
    // The toolchain with its release branches.
    const std::string work = Path("zu.work");
    RT_ASSIGN_OR_RETURN(std::string rev, toolchainfixture::MakeRepo(work));
    (void)rev;
    for (const char* line : {"zu1.15", "zu1.16"}) {
      RT_RETURN_IF_ERROR(Git(work, {"checkout", "-q", "-b", std::string("release-branch.") + line, "master"}).status());
      RT_RETURN_IF_ERROR(rt::MkdirAll(work + "/doc"));
      RT_RETURN_IF_ERROR(rt::WriteFile(work + "/doc/contrib.html",
                                       absl::StrCat("<h2 id=\"", line, "\">Contributors to ", line, "</h2>\n")));
      RT_RETURN_IF_ERROR(Git(work, {"add", "-A"}).status());
      RT_RETURN_IF_ERROR(Git(work, {"commit", "-q", "-m", std::string("doc: contributors of ") + line}).status());
    }
    RT_RETURN_IF_ERROR(Git(work, {"checkout", "-q", "master"}).status());
    for (const char* p : {"zu", "zu-private"}) {
      RT_RETURN_IF_ERROR(Git(Path(""), {"clone", "-q", "--bare", work, Path(std::string("git/") + p)}).status());
    }
    RT_ASSIGN_OR_RETURN(review, gerrit::gerrittest::Server::Start());
    review->SetGitRepo("zu", Path("git/zu"), /*push=*/true);
    review->SetArchiveRepo("zu", Path("git/zu"));
    review->SetGitRepo("zu-private", Path("git/zu-private"), /*push=*/true);

    // The release tool's repository, fetched by "zu get".
    const std::string tool = Path("releasetool");
    RT_RETURN_IF_ERROR(WriteProgram(tool + "/fixture-program", releaseProgram));
    RT_RETURN_IF_ERROR(Git(Path(""), {"init", "-q", "-b", "master", tool}).status());
    RT_RETURN_IF_ERROR(Git(tool, {"add", "-A"}).status());
    RT_RETURN_IF_ERROR(Git(tool, {"commit", "-q", "-m", "the release tool"}).status());
    RT_RETURN_IF_ERROR(rt::WriteFile(Path("gitconfig"), absl::StrCat("[user]\n\tname = Release Manager\n\temail = rm@zu.example\n",
                                                                   "[url \"", tool, "\"]\n\tinsteadOf = https://",
                                                                   "zu.example/x/yard/cmd/release\n")));
    // The tools on the run's PATH.
    RT_RETURN_IF_ERROR(WriteProgram(Path("bin/git-revwright"), kRevwright));
    RT_ASSIGN_OR_RETURN(std::string zu, rt::ReadFile(work + "/src/cmd/zu/zu.sh"));
    RT_RETURN_IF_ERROR(WriteProgram(Path("bin/zu"), zu));

    platform::github::StandIn::Options o;
    o.fixture.users = {{1, "releaser"}, {2, "zubot"}, {3, "gopher"}};
    o.fixture.tokens = {{kToken, {"releaser"}}, {kBotToken, {"zubot"}}};
    platform::github::Repo repo;
    repo.owner = "zuorg";
    repo.name = "zu";
    repo.labels = {{700, "release-blocker"}};
    for (const auto& m : kMilestones) repo.milestones.push_back({9000 + m.number, m.number, m.title});
    repo.issues = Issues();
    o.fixture.repos.push_back(repo);
    RT_ASSIGN_OR_RETURN(github, platform::github::StandIn::Start(std::move(o)));
    RT_RETURN_IF_ERROR(rt::MkdirAll(Path("corpexd")));
    return corpexd.Start(Path("corpexd"), review->URL(), "zu", {"zuorg/zu", github->URL(), kBotToken});
  }

  std::string Path(const std::string& p) const { return tmp.path() + (p.empty() ? "" : "/" + p); }

  // A home directory (made on first use) with the GitHub token file (mode
  // 0600) and the lorrin token of user rel1.
  std::string Home(const std::string& name) const {
    const std::string home = Path("homes/" + name);
    if (!std::filesystem::exists(home)) {
      (void)rt::MkdirAll(home + "/.config/lorrin");
      (void)rt::WriteFile(home + "/.github-issue-token", std::string(kToken) + "\n", 0600);
      (void)rt::WriteFile(home + "/.config/lorrin/user-rel1.token", "token\n", 0600);
    }
    return home;
  }

  // The environment of a run with home directory home; extra entries
  // ("NAME=value") come last and win.
  std::vector<std::string> Env(const std::string& home, const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env = {
        "HOME=" + home,
        "PATH=" + Path("bin") + ":/usr/bin:/bin",
        "GIT_CONFIG_GLOBAL=" + Path("gitconfig"),
        "GIT_CONFIG_NOSYSTEM=1",
        "GIT_REVWRIGHT_LOG=" + home + "/revwright.log",
        "XDG_CACHE_HOME=" + home + "/.cache",
        settings::EnvName("launcho.public_repo") + "=" + review->URL() + "/zu",
        settings::EnvName("launcho.security_repo") + "=" + review->URL() + "/zu-private",
        settings::EnvName("launcho.github_api_url") + "=" + github->URL(),
        settings::EnvName("launcho.build_retry_delay") + "=10ms",
        settings::EnvName("zudata.public_log_url") + "=" + corpexd.logs,
        settings::EnvName("objstore.dir") + "=" + Path("store"),
    };
    for (const std::string& e : extra) {
      const std::string key = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& x) { return x.rfind(key, 0) == 0; });
      env.push_back(e);
    }
    return env;
  }

  rt::testutil::RunResult Launcho(const std::string& home, const std::vector<std::string>& args,
                                  const std::string& input = "", const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> argv = {rt::testutil::BinaryPath("launcho")};
    argv.insert(argv.end(), args.begin(), args.end());
    return rt::testutil::RunProgram(argv, Env(home, extra), input);
  }

  // The head of a branch of a served repository ("" when it has none).
  std::string Head(const std::string& project, const std::string& ref) const {
    auto out = Git(Path("git/" + project), {"rev-parse", "--verify", "--quiet", ref});
    return out.ok() ? std::string(absl::StripAsciiWhitespace(*out)) : "";
  }

  rt::testutil::TempDir tmp;
  std::unique_ptr<gerrit::gerrittest::Server> review;
  std::unique_ptr<platform::github::StandIn> github;
  corpexd::testutil::Following corpexd;
};

}  // namespace launchotest

#endif  // ZU_CMD_LAUNCHO_TESTING_WORLD_H_
