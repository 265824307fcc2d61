// launcho drives a toolchain release (see launcho.h):
//
//   launcho -mode prepare zu1.15.2        # checks, VERSION mailed, a tested build
//   launcho -mode release zu1.15.2        # tag, builds, staging, milestones
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_format.h"
#include "buildenv/buildenv.h"
#include "cmd/launcho/launcho.h"
#include "corpex/zudata/zudata.h"
#include "platform/github/client.h"
#include "platform/objstore/objstore.h"
#include "runtime/flag.h"
#include "runtime/format.h"
#include "runtime/http/client.h"
#include "runtime/init.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "runtime/stdio.h"
#include "settings/settings.h"

namespace {

// These settings have defaults and are read with Get() where they are needed, so another server
// can be used without a rebuild.
settings::String kGitHubAPI("launcho.github_api_url", "https://api.github.com", "base URL of GitHub's REST API");
settings::String kDashboard("launcho.dashboard_url", "https://build.zu.example",
                            "the results dashboard, whose /key page gives a remote-machine user its token");
settings::String kRevwrightPath("launcho.revwright_import_path", "zu.example/x/review/git-revwright",
                                "import path of the code-review tool git-revwright");

// Also handed to the flag set as its usage function. It ends the process with status 2, so the
// checks in main() that call it need no return of their own.
[[noreturn]] void usage() {
  (void)rt::Stderr()->Write(
      "usage: launcho -mode {prepare|release} [-security] [-dry-run] {zu1.8.5|zu1.10beta2|zu1.11rc1}\n");
  std::exit(2);
}

void checkForGitRevwright() {
  rt::Command c({"which", "git-revwright"});
  std::string out;
  // "which" exits with a non-zero status when the tool is not on PATH, and that comes back as an
  // error here.
  if (absl::Status s = c.CombinedOutput(&out); !s.ok()) {
    rt::log::Fatalf(
        "The code-review tool git-revwright was not found: %s: %s\nInstall it with: zu install %s\nto use this "
        "program.",
        rt::FormatList(c.argv), s.message(), kRevwrightPath.Get());
  }
}

// The remote-machine user of the first "user-NAME.token" file.
std::string loadLorrinUser(const std::string& home) {
  std::vector<std::string> names;
  // With an error code the iterator does not throw when the directory is missing. It is then
  // empty, and the function ends in the message at the bottom.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(home + "/.config/lorrin", ec)) {
    std::error_code dec;
    if (e.is_directory(dec)) continue;
    names.push_back(e.path().filename().string());
  }
  // Directory entries come in no fixed order. Sorting makes the choice the same on each run when
  // there are several tokens.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    // "user-" has 5 characters and ".token" has 6, so a length above 11 leaves at least one for
    // the name. user-rel1.token has 15: substr(5, 4) gives rel1.
    if (absl::StartsWith(n, "user-") && absl::EndsWith(n, ".token") && n.size() > 11) {
      return n.substr(5, n.size() - 11);
    }
  }
  rt::log::Fatalf(
      "missing lorrin token - cannot build releases.\n**FIX**: Download %s/key?builder=user-YOURNAME\nand store in "
      "~/.config/lorrin/user-YOURNAME.token",
      kDashboard.Get());
}

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  std::string mode;
  bool dryRun = false, security = false;
  rt::FlagSet flags("launcho");
  flags.String(&mode, "mode", "", "release mode (prepare, release)");
  flags.Bool(&dryRun, "dry-run", false, "only perform pre-flight checks, only log to terminal");
  flags.Bool(&security, "security", false, "cut a security release from the internal Gerrit");
  flags.SetUsage(usage);
  if (!flags.ParseArgs(std::vector<std::string>(argv + 1, argv + argc)).ok()) usage();
  const auto& modes = launcho::releaseModes();
  // The mode must be one of releaseModes() and exactly one version must follow the flags. This is
  // settled before any credential is read or any request is sent.
  if (mode.empty() || std::find(modes.begin(), modes.end(), mode) == modes.end() || flags.NArg() != 1) usage();
  const std::string version = flags.Arg(0);
  // The version names the work directory: refused before any path is made.
  if (absl::Status s = launcho::checkVersionIsName(version); !s.ok()) {
    rt::log::Printf("error: %s", s.message());
    usage();
  }
  // The work directory is made under HOME: never at the file system's root.
  const std::string home = rt::Getenv("HOME");
  if (home.empty()) rt::log::Fatal("No HOME set in environment.");

  // Every request to GitHub is shown on standard error.
  launcho::LoggingTransport transport(
      [](rt::http::Request& req) { return rt::http::DefaultClient().Do(req); });
  // From here to the probe each requirement is checked in turn and ends the program if it is not
  // met, so a release does not start and then stop halfway for want of a tool, token or
  // permission.
  buildenv::CheckUserCredentials();
  checkForGitRevwright();

  auto corpus = zudata::Get(rt::Background());
  if (!corpus.ok()) rt::log::Fatal("failed to load corpex data:" + std::string(corpus.status().message()));
  // Points into the corpus, as do the milestones found below, so corpus has to stay alive until
  // doRelease() returns.
  const corpex::GitHubRepo* zuRepo = (*corpus)->GitHub()->Repo("zuorg", "zu");
  if (zuRepo == nullptr) rt::log::Fatal("failed to load corpex data: the corpus does not track zuorg/zu");

  const std::string lorrinUser = loadLorrinUser(home);

  auto token = launcho::loadGithubToken(home);
  if (!token.ok()) rt::log::Fatal(std::string(token.status().message()));
  platform::github::Client github({.base_url = kGitHubAPI.Get(), .token = *token, .transport = transport.AsTransport()});

  auto qcs = platform::objstore::NewClient(rt::Background());
  if (!qcs.ok()) rt::log::Fatal(std::string(qcs.status().message()));
  // Writes a real object to the staging bucket and deletes it again. This happens in every mode,
  // with -dry-run as well.
  if (absl::Status s = launcho::probeStagingBucket(rt::Background(), **qcs, rt::RealClock()); !s.ok()) {
    rt::log::Fatal(std::string(s.message()));
  }

  auto in = rt::File::Open("/dev/stdin");
  // Stands in when standard input cannot be opened: a reader of the empty string is at its end at
  // once, so the Work always has something to read from.
  rt::StringReader noInput("");
  // The repository, client and reader are plain pointers to objects owned by main(). They are
  // declared before either Work and so outlive it.
  launcho::Globals g{.dryRun = dryRun,
                     .lorrinUser = lorrinUser,
                     .zuRepo = zuRepo,
                     .github = &github,
                     .qcs = *qcs,
                     .clock = nullptr,
                     .in = in.ok() ? static_cast<rt::Reader*>(in->get()) : &noInput,
                     .out = nullptr,
                     .home = home};

  const bool beta = absl::StrContains(version, "beta");
  const bool rc = absl::StrContains(version, "rc");
  // A final release needs its milestone and the one after it. Betas and release candidates skip
  // this lookup.
  if (!beta && !rc) {
    const corpex::GitHubMilestone* found = nullptr;
    absl::Status walk = zuRepo->ForeachMilestone([&](const corpex::GitHubMilestone& m) {
      // Only the title is lowered: Zu1.15.2 matches the argument zu1.15.2, but an argument with a
      // capital Z finds nothing.
      if (absl::AsciiStrToLower(m.Title) != version) return absl::OkStatus();
      found = &m;
      // An error is the way to end the walk early. A successful search therefore also leaves walk
      // not OK, which is why found is tested first and walk only explains a miss.
      return absl::CancelledError("found");
    });
    if (found == nullptr) {
      if (!walk.ok()) rt::log::Fatalf("error looking for release %s: %s", version, walk.message());
      rt::log::Fatalf("cannot find release %s", version);
    }
    // Fetched before any work begins, so a missing next milestone stops the program here and not
    // when open issues have to be moved.
    auto next = launcho::nextMilestone(*zuRepo, *found);
    if (!next.ok()) rt::log::Fatalf("error looking for release %s: %s", version, next.status().message());
    launcho::Work w(g);
    w.Milestone = found;
    w.NextMilestone = *next;
    w.Prepare = mode == "prepare";
    w.Version = version;
    w.Security = security;
    w.doRelease();
    return 0;
  }
  // Reached only by beta and rc versions. A major version such as zu1.15 passes this point and is
  // refused later, in setReleaseBranch().
  if (security) {
    rt::log::Print("error: only minor releases are supported in security mode");
    usage();
  }
  // Milestone and NextMilestone stay unset on this path, so steps that use them must first look at
  // BetaRelease and RCRelease.
  launcho::Work w(g);
  w.Prepare = mode == "prepare";
  w.Version = version;
  w.BetaRelease = beta;
  w.RCRelease = rc;
  w.doRelease();
  return 0;
}
