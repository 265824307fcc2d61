// The GitHub side of a run: the token, the release-status issue, the
// release blockers, the milestone's issues moved on, the milestone closed,
// the summary comment, and the transport that shows every request.
#include <sys/stat.h>

#include <string>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_replace.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "cmd/launcho/launcho.h"
#include "runtime/context.h"
#include "runtime/format.h"
#include "runtime/io.h"
#include "runtime/stdio.h"
#include "settings/settings.h"

namespace launcho {
namespace {

settings::String kGitHubWeb("launcho.github_url", "https://github.com",
                            "GitHub's web address (the page for new personal access tokens is under it)");
settings::String kIssueLink("launcho.issue_link_url", "https://zu.example",
                            "the project's short-link address; /issue/<number> leads to an issue");

constexpr char kOwner[] = "zuorg";
constexpr char kRepo[] = "zu";

// A second barrier behind the callers' own dry-run checks, so that a new caller that forgets to
// check still writes nothing.
absl::Status dryRunError() { return absl::FailedPreconditionError("attempted write operation in dry-run mode"); }

}  // namespace

absl::StatusOr<std::string> loadGithubToken(const std::string& home) {
  const std::string path = home + "/.github-issue-token";
  auto data = rt::ReadFile(path);
  if (!data.ok()) {
    return absl::FailedPreconditionError(absl::StrCat(
        "reading token: ", data.status().message(), "\n\nPlease create a personal access token at ", kGitHubWeb.Get(),
        "/settings/tokens/new\nand write it to ", "$HOME/.github-issue-token",
        " to use this program.\n** The token only needs the public_repo scope. **\nThe benefit of using a personal "
        "access token over using your GitHub\npassword directly is that you can limit its use and revoke it at any "
        "time.\n\n"));
  }
  // stat follows symbolic links, so the mode checked is that of the file the token was read from.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return absl::FailedPreconditionError(
        absl::StrCat("reading token: ", rt::ErrnoError(errno, "stat " + path).message()));
  }
  // 077 covers all permission bits of group and others. Mode 0644 leaves 044 and is refused, with
  // 0600 given as the wanted mode; 0600 leaves 0 and passes.
  if ((st.st_mode & 077) != 0) {
    return absl::FailedPreconditionError(absl::StrFormat("reading token: %s mode is %#o, want %#o",
                                                         "$HOME/.github-issue-token", st.st_mode & 0777,
                                                         st.st_mode & 0700));
  }
  return std::string(absl::StripAsciiWhitespace(*data));
}

// zu1.15.2 gives "all: Zu 1.15.2 release status". The title also serves as a key:
// createGitHubIssue finds an existing issue by it and pushIssues skips the issue that bears it, so
// a changed format would lose track of issues already made.
std::string Work::releaseStatusTitle() const {
  return "all: " + absl::StrReplaceAll(Version, {{"zu", "Zu "}}) + " release status";
}

void Work::findOrCreateReleaseIssue() {
  // A security release gets no issue in the public repository, and ReleaseIssue keeps its value.
  if (Security) return;
  const std::string title = releaseStatusTitle();
  logf("Release status issue title: %s", rt::Quote(title));
  // The title is logged before this point so that a dry run shows it too. A number that is already
  // set is kept without any lookup.
  if (g.dryRun || ReleaseIssue != 0) return;
  auto n = createGitHubIssue(title, absl::StrFormat("Issue tracking the %s release by launcho.", Version));
  if (!n.ok()) fatal(absl::StrFormat("error creating the release status issue: %s", n.status().message()));
  ReleaseIssue = *n;
  logf("Release status issue: %s/issue/%d", kIssueLink.Get(), ReleaseIssue);
}

// Returns the number of an issue with exactly this title, creating one only when neither the
// corpus nor GitHub's listing has it. This lets a run be repeated without opening a second status
// issue.
absl::StatusOr<int64_t> Work::createGitHubIssue(const std::string& title, const std::string& body) {
  if (g.dryRun) return dryRunError();
  int64_t found = 0;
  if (g.zuRepo != nullptr) {
    (void)g.zuRepo->ForeachIssue([&](const corpex::GitHubIssue& i) {
      if (i.Title != title) return absl::OkStatus();
      found = i.Number;
      // The error serves only to end the walk at the first match; its status is discarded and the
      // result travels in found.
      return absl::CancelledError("found");
    });
  }
  if (found != 0) return found;
  // Betas and release candidates have no milestone of their own, so for them the listing is not
  // narrowed and the new issue gets none.
  const bool final = !BetaRelease && !RCRelease && Milestone != nullptr;
  rt::http::Values q;
  // Closed issues are included, so a status issue that was closed early is found again rather than
  // duplicated.
  q.Set("state", "all");
  q.Set("per_page", "100");
  if (final) q.Set("milestone", absl::StrCat(Milestone->Number));
  auto page = g.github->ListIssues(rt::Background(), kOwner, kRepo, q);
  if (!page.ok()) return page.status();
  for (const auto& i : page->items) {
    if (i.Title == title) return i.Number;
  }
  platform::github::Client::NewIssue ni{.title = title, .body = body};
  if (final) ni.milestone = Milestone->Number;
  auto made = g.github->CreateIssue(rt::Background(), kOwner, kRepo, ni);
  if (!made.ok()) return made.status();
  return made->first.Number;
}

// Needs g.zuRepo and Milestone, which are used without a null check, so it suits final releases
// only. The callback returns OK after each blocker, so the walk goes on and every open one gets
// its own error line.
void Work::checkReleaseBlockers() {
  absl::Status s = g.zuRepo->ForeachIssue([&](const corpex::GitHubIssue& i) {
    if (i.Milestone != nullptr && i.Milestone->Title == Milestone->Title && !i.Closed &&
        i.HasLabel("release-blocker")) {
      logErrorLocking(absl::StrFormat("open issue #%d is tagged release-blocker", i.Number));
    }
    return absl::OkStatus();
  });
  if (!s.ok()) logErrorLocking(absl::StrFormat("error checking release-blockers: %s", s.message()));
}

// Needs both Milestone and NextMilestone. Issues are chosen by milestone title from the corpus,
// but the edit sends the next milestone's number, as GitHub's API expects.
void Work::pushIssues() {
  const std::string status = releaseStatusTitle();
  absl::Status s = g.zuRepo->ForeachIssue([&](const corpex::GitHubIssue& i) -> absl::Status {
    if (i.Milestone == nullptr || i.Milestone->Title != Milestone->Title) return absl::OkStatus();
    // The status issue stays in the milestone of the release it tracks, even though it may still
    // be open.
    if (i.Title == status) return absl::OkStatus();
    // Closed issues normally stay as a record of what the release holds; a security run moves them
    // as well.
    if (i.Closed && !Security) return absl::OkStatus();
    logf("changing milestone of issue %d to %s", i.Number, NextMilestone->Title);
    // Comes after the log line, so a dry run lists each move it would have made.
    if (g.dryRun) return absl::OkStatus();
    platform::github::Client::IssueEdit e{.milestone = NextMilestone->Number};
    auto r = g.github->EditIssue(rt::Background(), kOwner, kRepo, i.Number, e);
    // The issue number is put in here because the message logged after the walk does not otherwise
    // say which edit failed.
    if (!r.ok()) return absl::UnknownError(absl::StrFormat("#%d: %s", i.Number, r.status().message()));
    return absl::OkStatus();
  });
  if (!s.ok()) logErrorLocking(absl::StrFormat("error moving issues to the next minor release: %s", s.message()));
}

void Work::closeMilestone() {
  logf("closing milestone %s", Milestone->Title);
  if (g.dryRun) return;
  auto r = g.github->EditMilestone(rt::Background(), kOwner, kRepo, Milestone->Number, {.state = "closed"});
  if (!r.ok()) logErrorLocking(absl::StrFormat("closing milestone: %s", r.status().message()));
}

absl::Status postGithubComment(const Globals& g, int64_t number, const std::string& body) {
  if (g.dryRun) return absl::FailedPreconditionError("attemted write operation in dry-run mode");
  auto r = g.github->CreateComment(rt::Background(), kOwner, kRepo, number, body);
  return r.status();
}

// --- LoggingTransport ---

LoggingTransport::LoggingTransport(rt::http::RoundTripper base, rt::Writer* err, rt::Clock* clock)
    : base_(std::move(base)), err_(err != nullptr ? err : rt::Stderr()), clock_(clock != nullptr ? clock : &rt::RealClock()) {}

namespace {
std::string clockTime(absl::Time t) { return absl::FormatTime("%H:%M:%E3S", t, absl::LocalTimeZone()); }
}  // namespace

// Each request owns one column of active_ from its start to its end. With two overlapping requests
// the start lines show "+" and "|+"; when the first ends its line shows "-|", and active_ becomes
// " |".
absl::StatusOr<std::unique_ptr<rt::http::Response>> LoggingTransport::RoundTrip(rt::http::Request& req) {
  size_t col;
  const absl::Time start = clock_->Now();
  {
    absl::MutexLock l(&mu_);
    // The index is taken under the same lock that appends the "|", so two requests cannot get the
    // same column.
    col = active_.size();
    (void)err_->Write(absl::StrFormat("HTTP: %s %s+ %s\n", clockTime(start), active_, req.url.String()));
    active_ += '|';
  }
  // Called without mu_ held; otherwise requests would run one at a time and the columns would
  // never overlap.
  absl::StatusOr<std::unique_ptr<rt::http::Response>> resp = base_(req);
  const std::string& path = req.url.path;
  // Only the last path segment is shown, slash included: "/repos/zuorg/zu/issues" becomes
  // "/issues". The start line already gave the full address.
  std::string display = path.rfind('/') == std::string::npos ? path : path.substr(path.rfind('/'));
  if (resp.ok() && *resp != nullptr) display += " " + (*resp)->status;
  if (!resp.ok()) display += " error: " + std::string(resp.status().message());
  const absl::Time end = clock_->Now();
  {
    absl::MutexLock l(&mu_);
    // col is still valid here: the string is only cut where its tail is blank, and this column has
    // held "|" since the start.
    active_[col] = '-';
    (void)err_->Write(
        absl::StrFormat("HTTP: %s %s %s (%.3fs)\n", clockTime(end), active_, display, absl::ToDoubleSeconds(end - start)));
    // The "-" is meant for the one line just written; from now on the column is blank, so the
    // columns to its right keep their places.
    active_[col] = ' ';
    // Drops blank columns from the right in whole groups of four. "|" followed by seven blanks is
    // cut from 8 to 4 and stays there, as its last four still hold the "|"; two blanks alone are
    // left as they are. The size test also keeps the offset from going below zero once the string
    // is empty.
    while (active_.size() >= 4 && active_.size() % 4 == 0 && active_.compare(active_.size() - 4, 4, "    ") == 0) {
      active_.resize(active_.size() - 4);
    }
  }
  return resp;
}

platform::github::Transport LoggingTransport::AsTransport() {
  return [this](rt::http::Request& req) { return RoundTrip(req); };
}

// Returns a copy made under the lock, so the caller can read it while requests go on changing the
// columns.
std::string LoggingTransport::Active() const {
  absl::MutexLock l(&mu_);
  return active_;
}

}  // namespace launcho
