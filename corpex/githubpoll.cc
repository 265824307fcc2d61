// The GitHub repository poller: the loop with its two states, the issue
// listing with the missing-issue fetch, the milestone and label listings,
// and the transport stack they go through.
#include "corpex/githubpoll.h"

#include <limits>
#include <optional>
#include <utility>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/synchronization/mutex.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "corpex/corpus.h"
#include "re2/re2.h"
#include "runtime/chan.h"
#include "runtime/format.h"
#include "runtime/http/client.h"
#include "runtime/http/url.h"
#include "runtime/status.h"
#include "runtime/task.h"
#include "settings/settings.h"

namespace corpex {

namespace {

settings::String kGitHubAPI("corpex.github_api_url", "https://api.github.com",
                            "base URL (scheme and host, no trailing slash) of the GitHub REST API the leader polls");

// The sleep between syncs while no change is expected, and the ceiling of the growing delay while
// one is.
constexpr absl::Duration kNormalPeriod = absl::Minutes(15);
constexpr absl::Duration kFirstRepoll = absl::Seconds(1);
constexpr int kIssuesPerPage = 100;
// With at least this many numbers missing, syncIssues goes on paging past a page without changes;
// with fewer it fetches them one by one.
constexpr size_t kMissingPageOn = 100;

}  // namespace

// Both the poller's clients and cacheableURL take the base from here, so the URLs the clients
// build carry the prefix that the cache check strips.
std::string githubAPIBase() { return kGitHubAPI.Get(); }

// Decides which answers githubCache may store: first pages of the three listings, and for issues
// only the newest-updated-first order. With the default base, /repos/zu/zu/labels?page=1 qualifies
// and the same path with page=2 does not.
bool cacheableURL(const std::string& url) {
  const std::string base = githubAPIBase();
  if (url.compare(0, base.size(), base) != 0) return false;
  static const RE2 rx(R"(/repos/\w+/\w+/(issues|milestones|labels)\?(.+))");
  std::string kind, query;
  if (!RE2::FullMatch(url.substr(base.size()), rx, &kind, &query)) return false;
  absl::StatusOr<rt::http::Values> q = rt::http::ParseQuery(query);
  if (!q.ok()) return false;
  if (q->Get("page") != "1") return false;
  if (kind == "issues") return q->Get("sort") == "updated" && q->Get("direction") == "desc";
  return true;
}

// Filters on the write side only: an answer for any other URL is dropped without an error, so a
// later lookup does not find it.
void githubCache::Set(const std::string& key, std::string value) {
  if (cacheableURL(key)) mem_.Set(key, std::move(value));
}

absl::StatusOr<std::unique_ptr<rt::http::Response>> limitTransport::RoundTrip(rt::http::Request& req) {
  // The wait comes before the send. If it fails, for instance because the context ended, no
  // request goes out. A null limiter means no waiting.
  if (limiter != nullptr) RT_RETURN_IF_ERROR(limiter->Wait(req.ctx));
  return base(req);
}

platform::github::Rate parseRate(const rt::http::Response& res) { return platform::github::ParseRate(res.header); }

platform::github::Response makeGithubResponse(const rt::http::Response& res) {
  platform::github::Response r;
  r.status = res.status_code;
  r.header = res.header;
  for (const std::string& link : res.header.Values("Link")) platform::github::ParseLinks(link, &r);
  r.rate = parseRate(res);
  return r;
}

// Sleeps out a GitHub limit and tells the caller whether to send the same request again. Only
// rate-limit errors and abuse errors with a positive delay qualify; other errors return false at
// once. A reset at 12:10 seen at 12:00 blocks the caller for ten minutes.
bool canRetry(const rt::Context& ctx, const absl::Status& err, rt::Clock& clock) {
  if (err.ok()) return false;
  absl::Duration wait;
  platform::github::Rate rate;
  if (platform::github::IsRateLimit(err, &rate)) {
    rt::log::Printf("GitHub rate limit error: %s, waiting until %s", err.message(),
                    rate.Reset ? absl::FormatTime(*rate.Reset, absl::UTCTimeZone()) : std::string("(none)"));
    // Without a reset time the wait is zero, which leads to an immediate retry below.
    wait = rate.Reset ? *rate.Reset - clock.Now() : absl::ZeroDuration();
  } else if (std::optional<absl::Duration> after = platform::github::AbuseRetryAfter(err)) {
    if (*after <= absl::ZeroDuration()) {
      rt::log::Printf("GitHub rate abuse error: %s", err.message());
      return false;
    }
    rt::log::Printf("GitHub rate abuse error: %s, waiting for %s", err.message(), rt::FormatDuration(*after));
    wait = *after;
  } else {
    return false;
  }
  // The reset may already have passed, giving a negative wait; then there is nothing to sleep, but
  // a canceled context still forbids the retry.
  if (wait <= absl::ZeroDuration()) return !rt::IsCanceled(ctx.Err());
  absl::Status slept = rt::SleepFor(ctx, wait, clock);
  return !rt::IsCanceled(slept);
}

// Builds two clients over one limited transport. githubDirect sends straight through it;
// githubCaching puts the cache on top, so whatever the cache passes down also waits for the
// limiter.
githubRepoPoller::githubRepoPoller(Corpus* c, GitHubRepo* gr, std::string token)
    : c(c), gr(gr), token(std::move(token)), store_(std::make_shared<githubCache>()), client(&rt::http::DefaultClient()) {
  // Direct: token (the client adds it), then the shared rate limiter.
  direct_ = std::make_shared<limitTransport>(
      c->gitHubLimiter(), [](rt::http::Request& r) { return rt::http::DefaultClient().Do(r); });
  // The lambdas capture shared pointers by value, so the clients keep their transports alive
  // without holding on to this.
  std::shared_ptr<limitTransport> direct = direct_;
  rt::http::RoundTripper send = [direct](rt::http::Request& r) { return direct->RoundTrip(r); };
  // The transport gets only a raw pointer to the store, so store_ has to live as long as requests
  // can pass through here.
  caching_ = std::make_shared<rt::http::CachingTransport>(
      rt::http::CachingTransportOptions{.base = send, .store = store_.get(), .mark_cached = true, .clock = &c->clock()});
  std::shared_ptr<rt::http::CachingTransport> caching = caching_;
  githubDirect = std::make_unique<platform::github::Client>(
      platform::github::Client::Options{.base_url = githubAPIBase(), .token = this->token, .transport = send});
  githubCaching = std::make_unique<platform::github::Client>(platform::github::Client::Options{
      .base_url = githubAPIBase(),
      .token = this->token,
      .transport = [caching](rt::http::Request& r) { return caching->RoundTrip(r); }});
}

// Runs one full pass, issues first. A failure of syncIssues ends the pass; later steps report
// theirs at the end, where failed missing numbers take precedence over a failure of comments,
// events or reviews.
absl::Status githubRepoPoller::sync(const rt::Context& ctx, bool expectChanges) {
  logf("Beginning sync.");
  // Both members describe a single pass. Without the reset, a number that failed last time would
  // be reported again after it had been fetched.
  failedMissing_.clear();
  firstMissingErr_ = absl::OkStatus();
  RT_RETURN_IF_ERROR(syncIssues(ctx, expectChanges));
  // A missing number that could not be fetched, or an issue whose
  // timeline failed, keeps none of the steps after it from running; the
  // first failure is reported after them all.
  absl::Status timeline;
  for (absl::Status (githubRepoPoller::*step)(const rt::Context&) :
       {&githubRepoPoller::syncComments, &githubRepoPoller::syncEvents, &githubRepoPoller::syncReviews}) {
    absl::Status s = (this->*step)(ctx);
    // Once the context has ended, the remaining steps could only fail as well.
    if (!s.ok() && ctx.Done()) return s;
    if (timeline.ok()) timeline = s;
  }
  if (!failedMissing_.empty()) {
    return rt::Prefix(absl::StrCat("getting missing issues ", rt::FormatList(failedMissing_)), firstMissingErr_);
  }
  return timeline;
}

// Works in two phases: it pages through the listing, newest update first, until a page brings
// nothing new, then fetches the numbers still missing one at a time. Each difference is handed to
// the corpus at once, so what was stored before an error stays.
absl::Status githubRepoPoller::syncIssues(const rt::Context& ctx, bool expectChanges) {
  const GitHubRepoID& id = gr->ID();
  // Holds ids across all pages. An issue updated while paging moves to the front and pushes others
  // onto the next page, where they turn up a second time.
  absl::flat_hash_set<int64_t> seen;
  int page = 1;
  bool keepGoing = true;
  // The issue mutation of GitHub's record, or none (nothing differs, or
  // GitHub sent what the model cannot hold: logged and skipped).
  auto mutationOf = [&](const platform::github::IssueRecord& is, const GitHubIssue* mi)
      -> std::unique_ptr<corpexpb::GithubIssueMutation> {
    absl::StatusOr<std::unique_ptr<corpexpb::GithubIssueMutation>> m = Diff(*gr, mi, is);
    if (!m.ok()) {
      logf("skipping issue %d: %s", is.Number, m.status().message());
      return nullptr;
    }
    return std::move(*m);
  };
  // The model keys issues by int32_t; this check is what makes the narrowing cast before gr->Issue
  // lossless.
  auto validNumber = [](const platform::github::IssueRecord& is) {
    return is.HasNumber && is.Number > 0 && is.Number <= std::numeric_limits<int32_t>::max();
  };
  while (keepGoing) {
    rt::http::Values q;
    q.Set("state", "all");
    q.Set("sort", "updated");
    q.Set("direction", "desc");
    q.Set("page", std::to_string(page));
    q.Set("per_page", std::to_string(kIssuesPerPage));
    // When a change is expected, a cached first page could hide it, so the request bypasses the
    // cache.
    platform::github::Client& client = expectChanges ? *githubDirect : *githubCaching;
    absl::StatusOr<platform::github::Page<platform::github::IssueRecord>> got =
        client.ListIssues(ctx, id.Owner, id.Repo, q);
    if (!got.ok()) {
      // page is advanced only at the bottom of the loop, so this asks for the same page again.
      if (canRetry(ctx, got.status(), c->clock())) continue;
      return got.status();
    }
    if (std::string pi = got->response.header.Get("X-Poll-Interval"); !pi.empty()) {
      int64_t secs = 0;
      if (!absl::SimpleAtoi(pi, &secs)) secs = 0;
      logf("Requested to adjust poll interval to %s", rt::FormatDuration(absl::Seconds(secs)));
    }
    const bool fromCache = got->response.header.Get("X-From-Cache") == "1";
    if (got->items.empty()) {
      logf("issues: reached end.");
      break;
    }
    int changes = 0;
    // Declared inside the page loop: milestones and labels are synced at most once for each page,
    // and only if that page has a changed issue.
    bool milestonesAndLabelsSynced = false;
    for (const platform::github::IssueRecord& is : got->items) {
      if (!validNumber(is)) {
        logf("skipping an issue (id %d) without a valid number", is.ID);
        continue;
      }
      if (!seen.insert(is.ID).second) continue;
      std::unique_ptr<corpexpb::GithubIssueMutation> mut;
      {
        // The issue pointer refers to corpus data, so the lookup and the comparison share one
        // lock. The lock is released before the network calls below.
        absl::ReaderMutexLock lock(&c->lockRef());
        mut = mutationOf(is, gr->Issue(static_cast<int32_t>(is.Number)));
      }
      if (mut == nullptr) continue;
      // Runs before the page's first changed issue is added, so the milestones and labels it may
      // refer to are brought up to date first. A page from the cache skips this.
      if (!fromCache && !milestonesAndLabelsSynced) {
        // Named, not a structured binding: the task below captures them.
        std::pair<rt::Context, rt::CancelFunc> cancelable = rt::WithCancel(ctx);
        const rt::Context& gctx = cancelable.first;
        rt::CancelFunc& cancel = cancelable.second;
        absl::Status msErr, lbErr;
        {
          rt::TaskGroup g;
          // Milestones load in the spawned task while labels load on this one. The task writes
          // msErr and calls cancel by reference, so both must outlive it; gctx is its own copy.
          absl::Status started = g.Spawn([&, gctx = gctx] {
            msErr = syncMilestones(gctx);
            if (!msErr.ok()) cancel();
          });
          // A task that never started leaves no one to set msErr, so the failure is recorded here
          // and the label sync is cut short.
          if (!started.ok()) {
            msErr = rt::Prefix("starting the milestone sync", started);
            cancel();
          }
          lbErr = syncLabels(gctx);
          if (!lbErr.ok()) cancel();
          // Until the task has finished, reading msErr would be a data race.
          g.Wait();
        }
        cancel();
        // The first failure cancelled the other; report the cause.
        if (!msErr.ok() && !lbErr.ok()) return rt::IsCanceled(msErr) && !ctx.Done() ? lbErr : msErr;
        if (!msErr.ok()) return msErr;
        if (!lbErr.ok()) return lbErr;
        milestonesAndLabelsSynced = true;
      }
      logf("changed issue %d: %s", is.Number, is.Title);
      corpexpb::Mutation m;
      // The message takes ownership of the released mutation and frees it.
      m.set_allocated_github_issue(mut.release());
      c->addMutation(m);
      lastUpdate = c->clock().Now();
      // updates runs over the poller's whole life and tells GitHubRepo::sync whether a pass found
      // anything; changes counts this page alone.
      updates++;
      changes++;
    }
    // Later pages hold only older updates, so a page without changes means the known issues are
    // current. Only gaps in the numbering can justify going on: with 250 missing the next page is
    // read, with 30 the loop ends and the second phase fetches them.
    if (changes == 0) {
      std::vector<int32_t> missing = gr->missingIssues();
      if (missing.empty()) {
        logf("no changed issues; cached=%s", fromCache ? "true" : "false");
        return absl::OkStatus();
      }
      logf("%d missing github issues.", missing.size());
      keepGoing = missing.size() >= kMissingPageOn;
    }
    size_t inMemory = 0;
    {
      absl::ReaderMutexLock lock(&c->lockRef());
      inMemory = gr->issues().size();
    }
    logf("After page %d: %d issues, %d changes, %d issues in memory", page, got->items.size(), changes, inMemory);
    page++;
  }

  // Asked again, because the pages just read may have filled some of the gaps.
  std::vector<int32_t> missing = gr->missingIssues();
  if (missing.empty()) return absl::OkStatus();
  logf("remaining issues: %s", rt::FormatList(missing));
  for (int32_t num : missing) {
    logf("getting issue %d ...", num);
    absl::StatusOr<std::pair<platform::github::IssueRecord, platform::github::Response>> got;
    while (true) {
      got = githubDirect->GetIssue(ctx, id.Owner, id.Repo, num);
      if (got.ok() || !canRetry(ctx, got.status(), c->clock())) break;
    }
    if (!got.ok()) {
      int st = platform::github::ErrorStatus(got.status());
      // Not found or gone is an answer, not a failure: the number is recorded as nonexistent and
      // does not count in updates.
      if (st == 404 || st == 410) {
        corpexpb::Mutation m;
        corpexpb::GithubIssueMutation* gm = m.mutable_github_issue();
        gm->set_owner(id.Owner);
        gm->set_repo(id.Repo);
        gm->set_number(num);
        gm->set_not_exist(true);
        c->addMutation(m);
        continue;
      }
      if (ctx.Done()) return ctx.Err();
      // One number that GitHub keeps failing must not stop the rest of
      // this poll, nor every poll after it.
      logf("getting issue %d: %s", num, got.status().message());
      // The list keeps all failed numbers, but the error text comes from the first one.
      if (failedMissing_.empty()) firstMissingErr_ = got.status();
      failedMissing_.push_back(num);
      continue;
    }
    platform::github::IssueRecord& is = got->first;
    // A record under another number would not fill this gap. It is logged and passed over without
    // being added to failedMissing_.
    if (!validNumber(is) || is.Number != num) {
      logf("getting issue %d: GitHub answered issue number %d", num, is.Number);
      continue;
    }
    std::unique_ptr<corpexpb::GithubIssueMutation> mut;
    {
      absl::ReaderMutexLock lock(&c->lockRef());
      // There is no stored issue to compare with, so the mutation is built from GitHub's record
      // alone.
      mut = mutationOf(is, nullptr);
    }
    if (mut == nullptr) continue;
    logf("modified issue %d: %s", is.Number, is.Title);
    corpexpb::Mutation m;
    m.set_allocated_github_issue(mut.release());
    c->addMutation(m);
    lastUpdate = c->clock().Now();
    updates++;
  }
  return absl::OkStatus();
}

absl::StatusOr<platform::github::Page<platform::github::MilestoneRecord>> githubRepoPoller::getMilestonePage(
    const rt::Context& ctx, int page) {
  rt::http::Values q;
  // GitHub lists only open milestones unless asked for all, and closed ones belong in the corpus
  // too.
  q.Set("state", "all");
  q.Set("page", std::to_string(page));
  return githubCaching->ListMilestones(ctx, gr->ID().Owner, gr->ID().Repo, q);
}

absl::StatusOr<platform::github::Page<platform::github::LabelRecord>> githubRepoPoller::getLabelPage(
    const rt::Context& ctx, int page) {
  rt::http::Values q;
  q.Set("page", std::to_string(page));
  return githubCaching->ListLabels(ctx, gr->ID().Owner, gr->ID().Repo, q);
}

// Walks a whole listing and gathers the differences into a single mutation. diff returns null when
// an item is unchanged; add must take ownership of the pointer it gets.
template <typename T, typename Msg>
absl::Status githubRepoPoller::syncListing(const rt::Context& ctx, const PageFn<T>& page,
                                           const std::function<std::unique_ptr<Msg>(const T&)>& diff,
                                           const std::function<void(corpexpb::GithubMutation*, Msg*)>& add,
                                           const char* what) {
  corpexpb::Mutation m;
  corpexpb::GithubMutation* gm = nullptr;
  int changes = 0;
  absl::Status err = foreachItem<T>(
      ctx, 1, page,
      [&](const T& item) {
        if (item.ID == 0) {
          // The model cannot hold it (a broken invariant for every reader).
          logf("skipping a %s without id", what);
          return absl::OkStatus();
        }
        std::unique_ptr<Msg> d;
        {
          // Taken for each item rather than around the walk, so the lock is not held while a page
          // is being fetched.
          absl::ReaderMutexLock lock(&c->lockRef());
          d = diff(item);
        }
        if (d == nullptr) return absl::OkStatus();
        // Owner and repo are filled in at the first difference, so an unchanged listing leaves the
        // mutation empty.
        if (gm == nullptr) {
          gm = m.mutable_github();
          gm->set_owner(gr->ID().Owner);
          gm->set_repo(gr->ID().Repo);
        }
        add(gm, d.release());
        changes++;
        return absl::OkStatus();
      },
      c->clock());
  // A page that fails late discards the differences found so far; the corpus gets the complete set
  // or nothing.
  if (!err.ok()) return err;
  logf("%d %s changes.", changes, what);
  if (changes > 0) c->addMutation(m);
  return absl::OkStatus();
}

absl::Status githubRepoPoller::syncMilestones(const rt::Context& ctx) {
  return syncListing<platform::github::MilestoneRecord, corpexpb::GithubMilestone>(
      ctx, [this](const rt::Context& x, int page) { return getMilestonePage(x, page); },
      [this](const platform::github::MilestoneRecord& ms) {
        // Points into the corpus and is valid only under the reader lock that syncListing holds
        // around this call. Null means the milestone is new.
        const GitHubMilestone* have = nullptr;
        (void)gr->ForeachMilestone([&](const GitHubMilestone& x) {
          if (x.ID == ms.ID) have = &x;
          return absl::OkStatus();
        });
        return GenMutationDiff(have, ms);
      },
      [](corpexpb::GithubMutation* gm, corpexpb::GithubMilestone* d) { gm->mutable_milestones()->AddAllocated(d); },
      "milestone");
}

absl::Status githubRepoPoller::syncLabels(const rt::Context& ctx) {
  return syncListing<platform::github::LabelRecord, corpexpb::GithubLabel>(
      ctx, [this](const rt::Context& x, int page) { return getLabelPage(x, page); },
      [this](const platform::github::LabelRecord& l) {
        const GitHubLabel* have = nullptr;
        (void)gr->ForeachLabel([&](const GitHubLabel& x) {
          // Matching is by id, not name, so a renamed label is compared with its old record
          // instead of being taken for a new one.
          if (x.ID == l.ID) have = &x;
          return absl::OkStatus();
        });
        return GenMutationDiff(have, l);
      },
      [](corpexpb::GithubMutation* gm, corpexpb::GithubLabel* d) { gm->mutable_labels()->AddAllocated(d); }, "label");
}

// Runs one pass, or with loop set repeats until ctx ends. A failed pass does not stop the loop; it
// is logged and tried again after the sleep.
absl::Status GitHubRepo::sync(const rt::Context& ctx, const std::string& token, bool loop) {
  Corpus* c = github_->corpus();
  githubRepoPoller p(c, this, token);
  std::shared_ptr<rt::Chan<int>> wake = c->activityChan(absl::StrCat("github:", id_.Owner, "/", id_.Repo));
  bool expectChanges = false;
  absl::Duration sleepDelay;
  while (true) {
    const int64_t prev = p.updates;
    absl::Status err = p.sync(ctx, expectChanges);
    if (!err.ok() && ctx.Done()) return err;
    if (!loop) return err;
    // Activity was signaled but the pass found nothing, so the delay doubles: 1 s, 2 s, 4 s and so
    // on to 512 s, then 15 minutes instead of 1024 s. expectChanges stays true until a pass raises
    // updates.
    if (expectChanges && p.updates == prev) {
      sleepDelay = sleepDelay == absl::ZeroDuration() ? kFirstRepoll : std::min(2 * sleepDelay, kNormalPeriod);
      p.logf("expect changes; re-polling in %s", rt::FormatDuration(sleepDelay));
    } else {
      expectChanges = false;
      sleepDelay = kNormalPeriod;
    }
    p.logf("sync = %s; sleeping", err.ok() ? std::string("<nil>") : std::string(err.message()));
    bool done = false;
    rt::Select()
        .After(sleepDelay, [] {}, c->clock())
        .Recv(*wake,
              [&](std::optional<int>) {
                // A wake-up ends the sleep early, makes the next issue listing bypass the cache
                // and restarts the doubling from one second.
                expectChanges = true;
                sleepDelay = absl::ZeroDuration();
              })
        .Done(ctx, [&] { done = true; })
        .Wait();
    if (done) return ctx.Err();
  }
}

}  // namespace corpex
