// The run record, the command runner, the step order of a run and its
// summary.
#include <algorithm>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "cmd/launcho/launcho.h"
#include "envutil/envutil.h"
#include "runtime/format.h"
#include "runtime/process.h"
#include "runtime/stacks.h"
#include "runtime/stdio.h"
#include "settings/settings.h"

namespace launcho {
namespace {

// Drives one release run from its first check to its closing report. doRelease calls runSteps,
// which takes the steps in a fixed order and leaves either normally, by a Stop or by an Abort;
// each of these ways ends in finally, which writes the summary. Problems gather in Errors under
// releaseMu, and runSteps looks at them at set points, so several can be reported together. What
// goes through log_ is also kept in memory, since the summary repeats the log.
settings::String kPublicReview("launcho.public_review_url", "https://zu-review.zu.example",
                               "the public review server, whose /q/<change id> finds a change");
settings::String kInternalReview("launcho.internal_review_url", "https://zu-internal-review.zu.example",
                                 "the internal review server of security releases, whose /q/<change id> finds a change");

constexpr size_t kMaxStack = 16 << 10;

// Each line feed followed by four blanks: an indented block in Markdown.
std::string indent(const std::string& s) { return absl::StrReplaceAll(s, {{"\n", "\n    "}}); }

std::string trimLineFeeds(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

// Takes the stack here, at the throw, because those frames are gone by the time doRelease catches
// the Abort.
void abortTask(const std::string& value) { throw Abort{value, rt::CurrentStack(kMaxStack)}; }

const std::vector<std::string>& releaseModes() {
  static const std::vector<std::string> v = {"prepare", "release"};
  return v;
}

const std::vector<std::string>& releaseTargets() {
  static const std::vector<std::string> v = {"src",           "linux-386",     "linux-armv6l",  "linux-amd64",
                                             "linux-arm64",   "freebsd-386",   "freebsd-amd64", "windows-386",
                                             "windows-amd64", "darwin-amd64",  "linux-s390x",   "linux-ppc64le"};
  return v;
}

// Puts a backslash before each character found in kSpecial, so zu1.9.2 becomes zu1\.9\.2 and
// linux-amd64 becomes linux\-amd64.
std::string mdEscape(const std::string& s) {
  static constexpr std::string_view kSpecial = "\\{}`#*+_-().[]!";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Cuts the last part only when there are exactly two dots: zu1.9.2 gives zu1.9, while zu1.9 and
// zu1.9rc1 come back unchanged.
std::string major(const std::string& version) {
  if (std::count(version.begin(), version.end(), '.') != 2) return version;
  return version.substr(0, version.rfind('.'));
}

// Raises the last dot-separated part by one: Zu1.9.3 gives Zu1.9.4 and Zu1.9 gives Zu1.10. A title
// without dots is a single part, so it must be all digits.
absl::StatusOr<std::string> nextMilestoneTitle(const std::string& title) {
  std::vector<std::string> parts = absl::StrSplit(title, '.');
  int64_t n = 0;
  // SimpleAtoi alone would also take a sign or surrounding blanks, such as "+3"; the digit test
  // turns those away.
  if (!absl::SimpleAtoi(parts.back(), &n) || parts.back().empty() ||
      !std::all_of(parts.back().begin(), parts.back().end(), [](char c) { return absl::ascii_isdigit(c); })) {
    return absl::InvalidArgumentError(absl::StrFormat("parsing %s: not a decimal number", rt::Quote(parts.back())));
  }
  parts.back() = absl::StrCat(n + 1);
  return absl::StrJoin(parts, ".");
}

absl::StatusOr<const corpex::GitHubMilestone*> nextMilestone(const corpex::GitHubRepo& repo,
                                                             const corpex::GitHubMilestone& m) {
  auto title = nextMilestoneTitle(m.Title);
  if (!title.ok()) return title.status();
  const corpex::GitHubMilestone* found = nullptr;
  (void)repo.ForeachMilestone([&](const corpex::GitHubMilestone& x) {
    // Keeps the address of the object the walk hands over, not a copy. The error returned next
    // serves to end the walk, and its status is dropped.
    if (x.Title == *title) {
      found = &x;
      return absl::CancelledError("found");
    }
    return absl::OkStatus();
  });
  if (found == nullptr) return absl::NotFoundError(absl::StrFormat("no next milestone found with title %s", rt::Quote(*title)));
  return found;
}

absl::Status checkVersionIsName(const std::string& version) {
  if (absl::StrContains(version, "/") || absl::StrContains(version, "..")) {
    return absl::InvalidArgumentError(
        absl::StrFormat("release name must not contain \"/\" or \"..\": %s", rt::Quote(version)));
  }
  return absl::OkStatus();
}

// --- runner ---

runner::Result runner::runErr(const std::vector<std::string>& args) const {
  w->logf("$ %s\n", absl::StrJoin(args, " "));
  rt::Command c(args);
  c.dir = dir;
  // With no extra variables c.env is left untouched; otherwise the extras go after the inherited
  // ones before duplicates are removed.
  if (!extraEnv.empty()) {
    std::vector<std::string> env = rt::Environ();
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    c.env = envutil::Dedup(false, env);
  }
  Result r;
  r.err = c.CombinedOutput(&r.out);
  return r;
}

void runner::run(const std::vector<std::string>& args) const {
  Result r = runErr(args);
  if (!r.err.ok()) {
    w->logf("command failed: %s\n%s", r.err.message(), r.out);
    abortTask("command failed");
  }
}

std::string runner::runOut(const std::vector<std::string>& args) const {
  rt::Command c(args);
  c.dir = dir;
  std::string out;
  if (absl::Status s = c.CombinedOutput(&out); !s.ok()) {
    w->logf("$ %s\n", absl::StrJoin(args, " "));
    w->logf("command failed: %s\n%s", s.message(), out);
    abortTask("command failed");
  }
  return out;
}

// --- Work ---

Work::Work(const Globals& globals)
    : g(globals), log_("", rt::log::kTimestamp, [this](std::string_view line) {
        {
          // The lock covers only the buffer and is released before the write to out, so a slow
          // writer does not block logText.
          absl::MutexLock l(&logMu_);
          logBuf_.append(line);
        }
        rt::Writer* out = g.out != nullptr ? g.out : rt::Stdout();
        (void)out->Write(line);
      }) {}

void Work::logLine(const std::string& line) { log_.Print(line); }

void Work::fatal(const std::string& msg) {
  logLine(msg);
  abortTask(msg);
}

// Takes no lock: a caller that shares Errors with other threads must hold releaseMu, as
// logErrorLocking does.
void Work::logError(const std::string& msg) { Errors.push_back(msg); }

void Work::logErrorLocking(const std::string& msg) {
  absl::MutexLock l(&releaseMu);
  logError(msg);
}

bool Work::hasErrors() {
  absl::MutexLock l(&releaseMu);
  return !Errors.empty();
}

std::string Work::logText() const {
  absl::MutexLock l(&logMu_);
  return logBuf_;
}

// Derives the branch from the kind of release and the number of dots: zu1.10rc1 gives
// release-branch.zu1.10, zu1.9 gives release-branch.zu1.9, and a security zu1.9.2 gives
// release-branch.zu1.9-security. Beta and RC are decided first, so the dot count does not matter
// for them. On false the error is already recorded and ReleaseBranch is unchanged.
bool Work::setReleaseBranch() {
  const auto dots = std::count(Version.begin(), Version.end(), '.');
  if (BetaRelease) {
    ReleaseBranch = "master";
  } else if (RCRelease) {
    ReleaseBranch = "release-branch." + Version.substr(0, Version.find("rc"));
  } else if (dots == 1 && !Security) {
    ReleaseBranch = "release-branch." + Version;
  } else if (dots == 1) {
    logErrorLocking(absl::StrFormat("%s is a major version, it cannot be a security release.", Version));
    return false;
  } else if (dots == 2) {
    ReleaseBranch = "release-branch." + Version.substr(0, Version.rfind('.'));
    if (Security) ReleaseBranch += "-security";
  } else {
    logErrorLocking(absl::StrFormat("Cannot understand version %s.", rt::Quote(Version)));
    return false;
  }
  return true;
}

// Records problems without stopping the run. Zu1.9 yields two, one for the capital letter and one
// for the prefix, as StartsWith heeds case.
void Work::checkSpelling() {
  if (Version != absl::AsciiStrToLower(Version)) {
    logErrorLocking(absl::StrFormat("release name should be lowercase: %s", rt::Quote(Version)));
  }
  if (absl::StrContains(Version, " ")) {
    logErrorLocking(absl::StrFormat("release name should not contain any spaces: %s", rt::Quote(Version)));
  }
  if (!absl::StartsWith(Version, "zu")) {
    logErrorLocking(absl::StrFormat("release name should have 'zu' prefix: %s", rt::Quote(Version)));
  }
}

// A stop: the run returns at once; its summary is still posted.
struct Stop {};

// Only Stop and Abort are caught here. A Stop carries no data, since its cause is already in
// Errors; an Abort is copied out of its handler so that finally can log it.
void Work::doRelease() {
  std::optional<Abort> aborted;
  try {
    runSteps();
  } catch (const Stop&) {
  } catch (const Abort& a) {
    aborted = a;
  }
  finally(aborted);
}

void Work::runSteps() {
  logLine("starting");
  const auto stop = [this] {
    logErrorLocking("**Found errors during release. Stopping!**");
    throw Stop{};
  };
  if (!setReleaseBranch()) stop();
  checkSpelling();
  gitCheckout();
  if (!Security) mustIncludeSecurityBranch();
  if (Prepare && gitTagExists()) {
    logErrorLocking(absl::StrFormat("%s tag already exists in Zu repository!", Version));
    stop();
  }
  const bool final = !BetaRelease && !RCRelease;
  if (final) {
    if (!Security) checkReleaseBlockers();
    checkDocs();
  }
  findOrCreateReleaseIssue();
  // A dry run goes on past the errors found so far. The later checks make no such exception, so it
  // still stops there if any are recorded.
  if (hasErrors() && !g.dryRun) stop();
  if (Prepare) {
    std::string changeID;
    if (!BetaRelease) changeID = writeVersion();
    // The head is read only after writeVersion has had its turn; a beta skips that step and takes
    // the head as it stands.
    VersionCommit = gitHeadCommit();
    buildReleases();
    if (hasErrors()) stop();
    if (BetaRelease) {
      nextStepsBeta();
    } else {
      nextStepsPrepare(changeID);
    }
    return;
  }
  if (!BetaRelease) checkVersion();
  if (hasErrors()) stop();
  gitTagVersion();
  buildReleases();
  if (hasErrors()) stop();
  if (final) {
    pushIssues();
    closeMilestone();
  }
  nextStepsRelease();
}

// The abort is logged first because summary copies the log text; logged later, it would be missing
// from the report.
void Work::finally(const std::optional<Abort>& a) {
  if (a.has_value()) logf("\n\nPANIC: %s\n\n%s", a->value, a->stack);
  postSummary();
}

std::string Work::summary() {
  std::string b;
  {
    // The lock is held for this block only: printReleaseTable and hasErrors below take releaseMu
    // themselves, and absl::Mutex is not reentrant.
    absl::MutexLock l(&releaseMu);
    if (!Errors.empty()) {
      b += "## PROBLEMS WITH RELEASE\n\n";
      for (const std::string& e : Errors) b += "  - " + indent(trimLineFeeds(e)) + "\n";
    }
  }
  if (!Prepare) {
    absl::StrAppendFormat(&b, "\n## Latest build: %s\n\n", mdEscape(Version));
    printReleaseTable(b);
  }
  // indent does not touch the start of the text, so the first line gets its four blanks from the
  // literal.
  b += "\n## Log\n\n    " + indent(logText()) + "\n\n";
  if (hasErrors()) b += "There were problems with the release, see above for details.\n";
  return b;
}

void Work::postSummary() {
  const std::string body = summary();
  rt::Writer* out = g.out != nullptr ? g.out : rt::Stdout();
  (void)out->Write(body);
  // The report is printed in each case, but a dry run or a security release posts nothing to the
  // issue.
  if (g.dryRun || Security) return;
  if (absl::Status s = postGithubComment(g, ReleaseIssue, body); !s.ok()) {
    (void)out->Write(absl::StrFormat("error posting update comment: %s\n", s.message()));
  }
}

void Work::printReleaseTable(std::string& b) {
  absl::MutexLock l(&releaseMu);
  for (const std::string& target : releaseTargets()) {
    b += mdEscape(target);
    const ReleaseInfo* info = nullptr;
    // A target without an entry, or a run whose Info was never set, shows as not started.
    if (Info.has_value()) {
      if (auto it = Info->find(target); it != Info->end()) info = &it->second;
    }
    if (info == nullptr) {
      b += " not started\n";
      continue;
    }
    for (const ReleaseOutput& o : info->Outputs) {
      if (!o.Link.empty()) {
        absl::StrAppendFormat(&b, " ([%s](%s))", mdEscape(o.Suffix), o.Link);
      } else {
        absl::StrAppendFormat(&b, " (~~%s~~)", mdEscape(o.Suffix));
      }
    }
    if (info->Outputs.empty()) b += " not built";
    b += "\n";
    if (!info->Msg.empty()) {
      absl::StrAppendFormat(&b, "  - %s\n", indent(trimLineFeeds(info->Msg)));
    }
  }
}

void Work::nextStepsPrepare(const std::string& changeID) {
  const std::string review = Security ? kInternalReview.Get() : kPublicReview.Get();
  logf("\n\nThe release is ready.\n\nPlease review and submit %s/q/%s\nand then run the release stage.\n\n", review,
       changeID);
}

void Work::nextStepsBeta() { logLine("\n\nThe release is ready. Run with mode=release to execute it.\n\n"); }

void Work::nextStepsRelease() {
  logLine(
      "\n\nThe release run is complete! Refer to the playbook for the next steps.\n\nThanks for riding with launcho "
      "today.\n\n");
}

}  // namespace launcho
