// The leader's GitHub repository poller and the HTTP machinery that every
// GitHub synchronisation shares: the per-repository transport stack (token,
// the corpus's rate limiter, the response store), the retry decision for a
// failed request, and the pager over numbered result pages.
//
// GitHubRepo::sync (github.h) runs the loop: it builds one githubRepoPoller,
// polls, and waits for the next poll (15 minutes, or at once on a wake-up of
// the topic "github:owner/repo"). Used by the corpus's sync driver; the
// rest is here for tests.
#ifndef ZU_CORPEX_GITHUBPOLL_H_
#define ZU_CORPEX_GITHUBPOLL_H_

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "corpex/github.h"
#include "platform/github/client.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/http/cache.h"
#include "runtime/http/client.h"
#include "runtime/http/http.h"
#include "runtime/log.h"
#include "runtime/ratelimit.h"

namespace corpex {

// The GitHub REST API's base URL ("https://api.github.com"; the setting
// corpex.github_api_url).
std::string githubAPIBase();

// Whether the response store keeps the answer to url: the first page of a
// repository's issue listing sorted by update time, newest first, or the
// first page of its milestones or labels; owner and repository of word
// characters only, under githubAPIBase().
bool cacheableURL(const std::string& url);

// The response store of the caching transport: an in-memory store that
// keeps only what cacheableURL allows. Safe for use by many tasks.
class githubCache : public rt::http::CacheStore {
 public:
  std::optional<std::string> Get(const std::string& key) override { return mem_.Get(key); }
  void Set(const std::string& key, std::string value) override;
  void Delete(const std::string& key) override { mem_.Delete(key); }
  size_t size() const { return mem_.size(); }

 private:
  rt::http::MemoryCacheStore mem_;
};

// Takes one token of limiter (when there is one) before it hands the request
// to base; a request whose context ends during the wait is not sent and
// gets the context's error.
class limitTransport {
 public:
  limitTransport(std::shared_ptr<rt::TokenBucket> limiter, rt::http::RoundTripper base)
      : limiter(std::move(limiter)), base(std::move(base)) {}
  absl::StatusOr<std::unique_ptr<rt::http::Response>> RoundTrip(rt::http::Request& req);

  std::shared_ptr<rt::TokenBucket> limiter;  // may be null
  rt::http::RoundTripper base;
};

// The GitHub response record of a raw answer: status, headers, page numbers
// of "Link" and the rate.
platform::github::Response makeGithubResponse(const rt::http::Response& res);
platform::github::Rate parseRate(const rt::http::Response& res);

// Whether a failed GitHub request is to be sent again, after the wait that
// this decides on (done on clock before it returns): a rate-limit error
// waits for its reset (none when absent or past), an abuse error with a
// delay waits that long; true unless ctx was cancelled during the wait
// (a passed deadline counts as an ended wait). Every other error: false.
bool canRetry(const rt::Context& ctx, const absl::Status& err, rt::Clock& clock = rt::RealClock());

// The name a log line gives an item's type.
inline const char* itemTypeName(const platform::github::MilestoneRecord&) { return "platform::github::MilestoneRecord"; }
inline const char* itemTypeName(const platform::github::LabelRecord&) { return "platform::github::LabelRecord"; }
inline const char* itemTypeName(const platform::github::IssueRecord&) { return "platform::github::IssueRecord"; }
inline const char* itemTypeName(const GitHubIssueEvent&) { return "corpex::GitHubIssueEvent"; }
inline const char* itemTypeName(const GitHubReview&) { return "corpex::GitHubReview"; }

// The pager: pages from first on, each through pageFn (repeated while
// canRetry allows), each item through itemFn, following the answers' next
// page numbers. An empty page ends it; so does a first page served from the
// response store ("X-From-Cache: 1": unchanged items). The first error of
// either function, or ctx's, is the result.
template <typename T>
using PageFn = std::function<absl::StatusOr<platform::github::Page<T>>(const rt::Context&, int)>;
template <typename T>
absl::Status foreachItem(const rt::Context& ctx, int first, const PageFn<T>& pageFn,
                         const std::function<absl::Status(const T&)>& itemFn, rt::Clock& clock = rt::RealClock()) {
  int page = first;
  while (true) {
    if (ctx.Done()) return ctx.Err();
    absl::StatusOr<platform::github::Page<T>> got = pageFn(ctx, page);
    if (!got.ok()) {
      if (canRetry(ctx, got.status(), clock)) continue;
      return got.status();
    }
    if (got->items.empty()) return absl::OkStatus();
    if (page == 1 && got->response.header.Get("X-From-Cache") == "1") {
      rt::log::Printf("no new items of type %s", itemTypeName(got->items.front()));
      return absl::OkStatus();
    }
    for (const T& item : got->items) {
      if (absl::Status s = itemFn(item); !s.ok()) return s;
    }
    page = got->response.next;
    if (page == 0) return absl::OkStatus();
  }
}

// One repository's poller, made when its loop starts and gone with it.
// Only the loop's own task uses it (its milestone and label tasks share
// the caching client, which allows that).
class githubRepoPoller {
 public:
  // The transport stack and both clients for gr with token; the corpus's
  // rate limiter (if any) is taken on every request that goes out.
  githubRepoPoller(Corpus* c, GitHubRepo* gr, std::string token);
  githubRepoPoller(const githubRepoPoller&) = delete;
  githubRepoPoller& operator=(const githubRepoPoller&) = delete;

  // One poll: the issues (with milestones and labels when an issue
  // changed), then the comments, timeline events and reviews of every
  // issue whose copy of them is stale. A missing number whose fetch fails
  // (other than 404 or 410), or an issue whose timeline cannot be had,
  // does not stop the poll; the first such failure is its result at the
  // end.
  absl::Status sync(const rt::Context& ctx, bool expectChanges);
  absl::Status syncIssues(const rt::Context& ctx, bool expectChanges);
  absl::Status syncMilestones(const rt::Context& ctx);
  absl::Status syncLabels(const rt::Context& ctx);
  absl::StatusOr<platform::github::Page<platform::github::MilestoneRecord>> getMilestonePage(const rt::Context& ctx,
                                                                                             int page);
  absl::StatusOr<platform::github::Page<platform::github::LabelRecord>> getLabelPage(const rt::Context& ctx,
                                                                                     int page);

  // The timeline (githubtimeline.cc). The stale issues, ascending: not
  // NotExist, the watermark not after Updated (reviews: pull requests only).
  std::vector<int32_t> issueNumbersWithStaleCommentSync() const;
  std::vector<int32_t> issueNumbersWithStaleEventSync() const;
  std::vector<int32_t> issueNumbersWithStaleReviewsSync() const;
  // Each stale issue in turn, until none is left; an issue that fails is
  // logged and left for the next poll, and the first failure is the result
  // once the others are done.
  absl::Status syncComments(const rt::Context& ctx);
  absl::Status syncEvents(const rt::Context& ctx);
  absl::Status syncReviews(const rt::Context& ctx);
  // Comments: one mutation per answer, the last with comment_status.
  // Events and reviews: one mutation of the records the model lacks, from
  // the first page it does not hold in full, with the status of the last
  // page; nothing when any page fails.
  absl::Status syncCommentsOnIssue(const rt::Context& ctx, int32_t number);
  absl::Status syncEventsOnIssue(const rt::Context& ctx, int32_t number);
  absl::Status syncReviewsOnPullRequest(const rt::Context& ctx, int32_t number);

  // "sync github owner/repo: " and the text, in the process log.
  template <typename... Args>
  void logf(const absl::FormatSpec<Args...>& format, const Args&... args) const {
    rt::log::Print(absl::StrCat("sync github ", gr->ID().String(), ": ", absl::StrFormat(format, args...)));
  }

  absl::Time lastUpdate;  // the last issue mutation of the listing or the missing fetch
  // How many such mutations there were: what tells the loop that a poll saw
  // changes (two polls may end at the same instant of a still clock).
  int64_t updates = 0;
  githubCache& cache() { return *store_; }

 private:
  // The milestone or label listing: each item that differs from the model
  // (diff, called under the read lock) goes into one mutation (add).
  template <typename T, typename Msg>
  absl::Status syncListing(const rt::Context& ctx, const PageFn<T>& page,
                           const std::function<std::unique_ptr<Msg>(const T&)>& diff,
                           const std::function<void(corpexpb::GithubMutation*, Msg*)>& add, const char* what);

  Corpus* c;
  GitHubRepo* gr;
  std::string token;
  std::shared_ptr<githubCache> store_;
  std::shared_ptr<limitTransport> direct_;
  std::shared_ptr<rt::http::CachingTransport> caching_;
  std::unique_ptr<platform::github::Client> githubCaching, githubDirect;
  // The per-issue loop of a timeline step.
  absl::Status syncStale(const rt::Context& ctx, const char* step, std::vector<int32_t> (githubRepoPoller::*stale)() const,
                         absl::Status (githubRepoPoller::*one)(const rt::Context&, int32_t));
  // One raw listing page (events or reviews) for number: the request with
  // the token and the user agent, its check, the body and the "Date".
  struct rawPage {
    std::string body;
    platform::github::Response response;
    absl::Time date;
  };
  absl::StatusOr<rawPage> getRaw(const rt::Context& ctx, const std::string& url);

  // Numbers whose fetch failed in this poll, and the first such error.
  std::vector<int32_t> failedMissing_;
  absl::Status firstMissingErr_;
  // The plain client of the raw requests (no limiter, no store).
  rt::http::Client* client = nullptr;
};

}  // namespace corpex

#endif  // ZU_CORPEX_GITHUBPOLL_H_
