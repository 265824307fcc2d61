// The timeline of a repository's stale issues: their comments through the
// REST client, their events and pull-request reviews as raw answers read by
// the corpus's own parsers (githubjson.h).
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/synchronization/mutex.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "corpex/corpus.h"
#include "corpex/githubjson.h"
#include "corpex/githubpoll.h"
#include "runtime/format.h"
#include "runtime/http/client.h"
#include "runtime/status.h"

namespace corpex {

namespace {

// Page size for all three listings. syncTimelineListing also divides by it to choose its first
// page, so the size sent in the URL and the one used in that division must stay the same.
constexpr int kTimelinePerPage = 100;
constexpr absl::Duration kRawLimit = absl::Seconds(60);
constexpr char kUserAgent[] = "zuorg-x-yard-corpex/1.0";

// "map[Name:[v1 v2] ...]": the names of a header with their values.
std::string headerText(const rt::http::Header& h) {
  std::vector<std::string> parts;
  for (const auto& [k, vs] : h.map()) parts.push_back(absl::StrCat(k, ":[", absl::StrJoin(vs, " "), "]"));
  return absl::StrCat("map[", absl::StrJoin(parts, " "), "]");
}

// Text for the log only, in a fixed order: status, next, prev, first and last page, then the rate
// limit in inner braces. A missing reset time prints as an empty string.
std::string responseText(const platform::github::Response& r) {
  std::string reset = r.rate.Reset ? absl::FormatTime(*r.rate.Reset, absl::UTCTimeZone()) : "";
  return absl::StrCat("{", r.status, " ", r.next, " ", r.prev, " ", r.first, " ", r.last, " {", r.rate.Limit, " ",
                      r.rate.Remaining, " ", reset, "}}");
}

// The server time of an answer: its "Date" in any HTTP form, in UTC.
absl::StatusOr<absl::Time> serverDate(const rt::http::Header& h) {
  absl::Time t;
  // This date comes from the server's clock, as an issue's update time does, so the two can be
  // compared without trusting the local clock. A value that does not parse is an error, because no
  // sync status could be dated without it.
  if (!rt::http::ParseHTTPDate(h.Get("Date"), &t)) {
    return absl::InvalidArgumentError(
        absl::StrCat("invalid server Date response: parsing time ", rt::Quote(h.Get("Date")), ": not an HTTP date"));
  }
  return t;
}

// The mutation is returned by value and *gm points at the part inside it, so the pointer is
// borrowed and must not outlive the caller's mutation.
corpexpb::Mutation issueMutation(const GitHubRepoID& id, int32_t number, corpexpb::GithubIssueMutation** gm) {
  corpexpb::Mutation m;
  *gm = m.mutable_github_issue();
  (*gm)->set_owner(id.Owner);
  (*gm)->set_repo(id.Repo);
  (*gm)->set_number(number);
  return m;
}

void setStatus(corpexpb::GithubIssueSyncStatus* st, absl::Time t) { (void)toTimestamp(t, st->mutable_server_date()); }

// Collects the numbers of existing issues for which the predicate holds. The predicate runs while
// the corpus lock is held for reading, so it must not take that lock itself. The result is a copy
// of plain numbers, which callers can walk without the lock.
template <typename Pred>
std::vector<int32_t> staleNumbers(Corpus* c, GitHubRepo* gr, Pred stale) {
  std::vector<int32_t> out;
  absl::ReaderMutexLock lock(&c->lockRef());
  for (const auto& [n, is] : gr->issues()) {
    if (!is->NotExist && stale(*is)) out.push_back(n);
  }
  // Sorting makes the work order independent of the map's order: lowest issue number first.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::vector<int32_t> githubRepoPoller::issueNumbersWithStaleCommentSync() const {
  // Equal times count as stale, because an HTTP date has only whole seconds. With an update at
  // 10:00:05, a sync dated 10:00:05 may have missed a change later in that second; one dated
  // 10:00:06 is fresh.
  return staleNumbers(c, gr, [](const GitHubIssue& i) { return !(i.commentsSyncedAsOf > i.Updated); });
}

std::vector<int32_t> githubRepoPoller::issueNumbersWithStaleEventSync() const {
  return staleNumbers(c, gr, [](const GitHubIssue& i) { return !(i.eventsSyncedAsOf > i.Updated); });
}

std::vector<int32_t> githubRepoPoller::issueNumbersWithStaleReviewsSync() const {
  // Plain issues are left out whatever their times, as only pull requests are asked for reviews.
  return staleNumbers(c, gr, [](const GitHubIssue& i) { return i.PullRequest && !(i.reviewsSyncedAsOf > i.Updated); });
}

// Works in rounds: list the stale issues, drop those already settled in this call, sync the rest
// one by one, then list again. It ends when nothing is left after the dropping. The step name
// selects the log wording and goes into the returned error; a name other than "comment" or "event"
// gets the review wording.
absl::Status githubRepoPoller::syncStale(const rt::Context& ctx, const char* step,
                                         std::vector<int32_t> (githubRepoPoller::*stale)() const,
                                         absl::Status (githubRepoPoller::*one)(const rt::Context&, int32_t)) {
  // An issue that fails stays stale; it is not tried again in this poll,
  // so that neither it nor the issues after it hold up the rest.
  absl::flat_hash_set<int32_t> failed;
  // An issue done in this call comes again only once it changed after: an
  // answer's "Date" of the same second as the issue's update leaves it
  // stale, and must not make the loop spin.
  absl::flat_hash_map<int32_t, absl::Time> done;
  // Takes the corpus lock itself, so it must be called without it. Both uses below come after the
  // stale listing has released its own.
  auto updated = [&](int32_t n) {
    absl::ReaderMutexLock lock(&c->lockRef());
    return updatedOf(gr->Issue(n));
  };
  absl::Status first;
  while (true) {
    std::vector<int32_t> list = (this->*stale)();
    // For example, issue 7 was synced when its update time was 10:00:05. If it is listed again
    // with that same time it is dropped; if the time is now 10:00:09 it is synced once more.
    std::erase_if(list, [&](int32_t n) {
      auto it = done.find(n);
      return failed.contains(n) || (it != done.end() && it->second == updated(n));
    });
    // The failures were passed over to let the other issues run, but the first of them is still
    // reported here; it is OK if there was none.
    if (list.empty()) return first;
    for (size_t i = 0; i < list.size(); i++) {
      if (ctx.Done()) return ctx.Err();
      const int32_t n = list[i];
      if (std::string_view(step) == "comment") {
        logf("comment sync: %d issues remaining; syncing issue %d", list.size() - i, n);
      } else if (std::string_view(step) == "event") {
        logf("event sync: %d issues remaining; syncing issue %d", list.size() - i, n);
      } else {
        logf("reviews sync: %d issues remaining; syncing issue %d", list.size() - i, n);
      }
      // Read before the sync on purpose. An update that reaches the corpus while the sync runs
      // then differs from the recorded time and brings the issue back; a time read afterwards
      // would hide it.
      const absl::Time before = updated(n);
      absl::Status s = (this->*one)(ctx, n);
      if (s.ok()) {
        done[n] = before;
        continue;
      }
      // Once the context has ended, the error says nothing about this issue, and the remaining
      // ones would fail as well, so the whole call stops.
      if (ctx.Done()) return s;
      if (std::string_view(step) == "comment") {
        logf("comment sync on issue %d: %s", n, s.message());
      } else if (std::string_view(step) == "event") {
        logf("event sync on issue %d: %s", n, s.message());
      } else {
        logf("review sync on issue %d: %s", n, s.message());
      }
      failed.insert(n);
      if (first.ok()) first = rt::Prefix(absl::StrCat(step, " sync on issue ", n), s);
    }
  }
}

absl::Status githubRepoPoller::syncComments(const rt::Context& ctx) {
  return syncStale(ctx, "comment", &githubRepoPoller::issueNumbersWithStaleCommentSync,
                   &githubRepoPoller::syncCommentsOnIssue);
}

absl::Status githubRepoPoller::syncEvents(const rt::Context& ctx) {
  return syncStale(ctx, "event", &githubRepoPoller::issueNumbersWithStaleEventSync,
                   &githubRepoPoller::syncEventsOnIssue);
}

absl::Status githubRepoPoller::syncReviews(const rt::Context& ctx) {
  return syncStale(ctx, "review", &githubRepoPoller::issueNumbersWithStaleReviewsSync,
                   &githubRepoPoller::syncReviewsOnPullRequest);
}

// Walks the comments by update time, moving "since" forward from answer to answer. Each answer
// becomes its own mutation, so pages already added stay in the corpus if a later request fails,
// and the next attempt finds those comments unchanged.
absl::Status githubRepoPoller::syncCommentsOnIssue(const rt::Context& ctx, int32_t number) {
  {
    absl::ReaderMutexLock lock(&c->lockRef());
    if (gr->Issue(number) == nullptr) return absl::NotFoundError(absl::StrCat("unknown issue number ", number));
  }
  const GitHubRepoID& id = gr->ID();
  // The default time, the Unix epoch, stands for "no lower bound": the query then carries no
  // "since" at all.
  absl::Time since;
  // "since" alone cannot pass a page of comments that all share the update
  // time asked for: such an answer goes on with its next page instead.
  int page = 0;
  while (true) {
    rt::http::Values q;
    q.Set("sort", "updated");
    // The loop takes its next "since" from the last usable comment of an answer, which relies on
    // the oldest update coming first.
    q.Set("direction", "asc");
    q.Set("per_page", std::to_string(kTimelinePerPage));
    if (since != absl::Time()) q.Set("since", rt::json::FormatTime(since));
    if (page > 0) q.Set("page", std::to_string(page));
    absl::StatusOr<platform::github::Page<platform::github::CommentRecord>> got =
        githubDirect->ListComments(ctx, id.Owner, id.Repo, number, q);
    if (!got.ok()) {
      // Neither "since" nor the page has moved and nothing was added, so going round again repeats
      // the same request.
      if (canRetry(ctx, got.status(), c->clock())) continue;
      return got.status();
    }
    // Checked before any mutation is built, so an answer without a usable date adds nothing to the
    // corpus.
    absl::StatusOr<absl::Time> serverTime = serverDate(got->response.header);
    if (!serverTime.ok()) return serverTime.status();
    logf("Number of comments on issue %d since %s: %d", number,
         since == absl::Time() ? std::string("0001-01-01 00:00:00 +0000 UTC") : rt::json::FormatTime(since),
         got->items.size());
    corpexpb::GithubIssueMutation* gm = nullptr;
    corpexpb::Mutation m = issueMutation(id, number, &gm);
    // Kept to tell, after the items are read, whether this answer moved "since" forward.
    const absl::Time asked = since;
    {
      // Held only while the answer is compared with the model and released before the mutation is
      // added. The issue is looked up afresh, as the first lock was given up before the request;
      // if it is gone, each comment counts as new.
      absl::ReaderMutexLock lock(&c->lockRef());
      const GitHubIssue* is = gr->Issue(number);
      for (const platform::github::CommentRecord& cm : got->items) {
        // A comment lacking any of these fields is logged and passed over, and does not move
        // "since".
        if (!cm.ID || !cm.Body || !cm.User || !cm.CreatedAt || !cm.UpdatedAt) {
          logf("bogus comment: {ID:%s Body:%s User:%s CreatedAt:%s UpdatedAt:%s}",
               cm.ID ? std::to_string(*cm.ID) : "<nil>", cm.Body ? rt::Quote(*cm.Body) : "<nil>",
               cm.User ? absl::StrCat("{ID:", cm.User->ID, " Login:", cm.User->Login, "}") : "<nil>",
               cm.CreatedAt ? rt::json::FormatTime(*cm.CreatedAt) : "<nil>",
               cm.UpdatedAt ? rt::json::FormatTime(*cm.UpdatedAt) : "<nil>");
          continue;
        }
        google::protobuf::Timestamp created, updated;
        if (!toTimestamp(*cm.CreatedAt, &created) || !toTimestamp(*cm.UpdatedAt, &updated)) continue;
        // Set before the comparison, so comments the corpus already holds unchanged also move the
        // walk forward.
        since = *cm.UpdatedAt;
        const GitHubComment* have = nullptr;
        if (is != nullptr) {
          auto it = is->comments.find(*cm.ID);
          if (it != is->comments.end()) have = it->second.get();
        }
        if (have == nullptr) {
          corpexpb::GithubIssueCommentMutation* e = gm->add_comment();
          e->set_id(*cm.ID);
          e->mutable_user()->set_id(cm.User->ID);
          e->mutable_user()->set_login(cm.User->Login);
          e->set_body(*cm.Body);
          *e->mutable_created() = created;
          *e->mutable_updated() = updated;
          continue;
        }
        // For a known comment only the differences are recorded. If the body is the same but the
        // time went from 10:00 to 10:05, the entry holds just the id and the new time.
        const bool bodyDiffers = have->Body != *cm.Body, updatedDiffers = have->Updated != *cm.UpdatedAt;
        if (!bodyDiffers && !updatedDiffers) continue;
        corpexpb::GithubIssueCommentMutation* e = gm->add_comment();
        e->set_id(*cm.ID);
        if (bodyDiffers) e->set_body(*cm.Body);
        if (updatedDiffers) *e->mutable_updated() = updated;
      }
    }
    const int next = got->response.next;
    // Only the last answer carries the status. Set on an earlier one, it would mark the comments
    // as synced even if a later request failed.
    if (next == 0) setStatus(gm->mutable_comment_status(), *serverTime);
    // Added even without comments in it, since an empty last answer must still record the status.
    c->addMutation(m);
    if (next == 0) return absl::OkStatus();
    // Asked since 10:00 and ending at 10:07, the next request starts at 10:07 without a page
    // number. If the answer to that also ends at 10:07, "since" stays and the server's next page
    // is asked for, until a later time appears and the page is reset.
    page = since > asked ? 0 : next;
  }
}

// Makes a single authorized GET and returns the body with its paging data and server date. It does
// not retry.
absl::StatusOr<githubRepoPoller::rawPage> githubRepoPoller::getRaw(const rt::Context& ctx, const std::string& url) {
  // A network limit: on the real clock, whatever clock drives the poller.
  auto [rctx, cancel] = rt::WithTimeout(ctx, kRawLimit);
  rt::http::Request req = rt::http::NewRequest(rctx, "GET", url);
  req.header.Set("Authorization", "Bearer " + token);
  req.header.Set("User-Agent", kUserAgent);
  absl::StatusOr<std::unique_ptr<rt::http::Response>> res = client->Do(std::move(req));
  if (!res.ok()) {
    cancel();
    rt::log::Printf("Fetching %s: %s", url, res.status().message());
    return res.status();
  }
  rt::log::Printf("Fetching %s: %s", url, (*res)->status);
  rawPage p;
  p.response = makeGithubResponse(**res);
  absl::StatusOr<std::string> body = (*res)->ReadBody();
  // Must follow ReadBody: the request runs under this context, and cancelling it earlier could cut
  // the body short.
  cancel();
  if (!body.ok()) return rt::Prefix(absl::StrCat("reading ", url), body.status());
  // The check needs the body as well as the status code, so the body is read for failed answers
  // too and is moved into the result only afterwards.
  if (absl::Status s = platform::github::CheckResponse("GET", url, (*res)->status_code, (*res)->header, *body);
      !s.ok()) {
    rt::log::Printf("Fetching %s: %s: %s", url, (*res)->status, headerText((*res)->header));
    rt::log::Printf("GitHub error %s: %s", url, responseText(p.response));
    return s;
  }
  p.body = std::move(*body);
  absl::StatusOr<absl::Time> date = serverDate((*res)->header);
  if (!date.ok()) return date.status();
  p.date = *date;
  return p;
}

// Events and reviews: one shape, the listing, its parser and the model's
// map differing.
template <typename T, typename Parse, typename Held, typename Add>
static absl::Status syncTimelineListing(const rt::Context& ctx, Corpus* c, GitHubRepo* gr,
                                        int32_t number, size_t have, const std::string& urlFormat,
                                        const char* parseErr, Parse parse, Held held, Add add,
                                        corpexpb::GithubIssueSyncStatus* (*status)(corpexpb::GithubIssueMutation*),
                                        const std::function<absl::StatusOr<std::pair<std::string, absl::Time>>(
                                            const rt::Context&, const std::string&, platform::github::Response*)>& get) {
  // One mutation gathers all pages and is added after the last, so unlike the comments, a listing
  // that fails halfway leaves the corpus untouched.
  corpexpb::GithubIssueMutation* gm = nullptr;
  corpexpb::Mutation m = issueMutation(gr->ID(), number, &gm);
  std::vector<ParsedGitHub<T>> keep;  // owns the users the records point to
  PageFn<T> pageFn = [&](const rt::Context& x, int page) -> absl::StatusOr<platform::github::Page<T>> {
    std::string url = absl::StrCat(urlFormat, "?per_page=", kTimelinePerPage, "&page=", page);
    platform::github::Page<T> out;
    absl::StatusOr<std::pair<std::string, absl::Time>> got = get(x, url, &out.response);
    if (!got.ok()) return got.status();
    absl::StatusOr<ParsedGitHub<T>> parsed = parse(got->first);
    if (!parsed.ok()) return absl::InvalidArgumentError(absl::StrCat(url, ": ", parseErr, ": ", parsed.status().message()));
    // Each page overwrites the date, so the status ends up with that of the last page fetched.
    setStatus(status(gm), got->second);
    // The items go to the caller, while the rest of the parsed page stays in "keep" until this
    // function returns, because the items point to users owned there.
    out.items = std::move(parsed->items);
    parsed->items.clear();
    keep.push_back(std::move(*parsed));
    return out;
  };
  std::function<absl::Status(const T&)> itemFn = [&](const T& item) {
    bool known;
    {
      // Locked for each item and only for the lookup. The first page fetched can contain items the
      // corpus already has, and these are dropped here.
      absl::ReaderMutexLock lock(&c->lockRef());
      const GitHubIssue* is = gr->Issue(number);
      known = is != nullptr && held(*is, item.ID);
    }
    if (!known) add(gm, item);
    return absl::OkStatus();
  };
  // Starts at the page where unseen items can begin, which relies on the listing growing at its
  // end. With 250 held, 250 / 100 + 1 gives page 3, whose first 50 items are known; with 100 held
  // it is page 2, with none page 1.
  RT_RETURN_IF_ERROR(foreachItem<T>(ctx, static_cast<int>(have / kTimelinePerPage) + 1, pageFn, itemFn, c->clock()));
  // Added even if no item was new, as it still carries the status date.
  c->addMutation(m);
  return absl::OkStatus();
}

absl::Status githubRepoPoller::syncEventsOnIssue(const rt::Context& ctx, int32_t number) {
  size_t have = 0;
  {
    absl::ReaderMutexLock lock(&c->lockRef());
    const GitHubIssue* is = gr->Issue(number);
    if (is == nullptr) return absl::NotFoundError(absl::StrCat("unknown issue number ", number));
    // Only the count leaves the lock; it decides the page at which the listing starts.
    have = is->events.size();
  }
  const GitHubRepoID& id = gr->ID();
  return syncTimelineListing<GitHubIssueEvent>(
      ctx, c, gr, number, have, absl::StrCat(githubAPIBase(), "/repos/", id.Owner, "/", id.Repo, "/issues/", number, "/events"),
      "parse github events", parseGithubEvents,
      [](const GitHubIssue& is, int64_t eid) { return is.events.count(eid) > 0; },
      [](corpexpb::GithubIssueMutation* gm, const GitHubIssueEvent& e) { Proto(e, gm->add_event()); },
      [](corpexpb::GithubIssueMutation* gm) { return gm->mutable_event_status(); },
      [this](const rt::Context& x, const std::string& url, platform::github::Response* r)
          -> absl::StatusOr<std::pair<std::string, absl::Time>> {
        // Splits the raw page for the shared code: the paging data goes out through the pointer,
        // the body and date as the result.
        absl::StatusOr<rawPage> got = getRaw(x, url);
        if (!got.ok()) return got.status();
        *r = std::move(got->response);
        return std::make_pair(std::move(got->body), got->date);
      });
}

absl::Status githubRepoPoller::syncReviewsOnPullRequest(const rt::Context& ctx, int32_t number) {
  size_t have = 0;
  {
    absl::ReaderMutexLock lock(&c->lockRef());
    const GitHubIssue* is = gr->Issue(number);
    if (is == nullptr) return absl::NotFoundError(absl::StrCat("unknown issue number ", number));
    // A number that is not a pull request succeeds without a request and without a status being
    // recorded.
    if (!is->PullRequest) return absl::OkStatus();
    have = is->reviews.size();
  }
  const GitHubRepoID& id = gr->ID();
  // Same course as for events, with the pull request's review listing, parser, map and status in
  // their place.
  return syncTimelineListing<GitHubReview>(
      ctx, c, gr, number, have, absl::StrCat(githubAPIBase(), "/repos/", id.Owner, "/", id.Repo, "/pulls/", number, "/reviews"),
      "parse github pr review events", parseGithubReviews,
      [](const GitHubIssue& is, int64_t rid) { return is.reviews.count(rid) > 0; },
      [](corpexpb::GithubIssueMutation* gm, const GitHubReview& r) { Proto(r, gm->add_review()); },
      [](corpexpb::GithubIssueMutation* gm) { return gm->mutable_review_status(); },
      [this](const rt::Context& x, const std::string& url, platform::github::Response* r)
          -> absl::StatusOr<std::pair<std::string, absl::Time>> {
        absl::StatusOr<rawPage> got = getRaw(x, url);
        if (!got.ok()) return got.status();
        *r = std::move(got->response);
        return std::make_pair(std::move(got->body), got->date);
      });
}

}  // namespace corpex
