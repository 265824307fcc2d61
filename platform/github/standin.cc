/*
 * Answers GitHub-shaped HTTP requests from an in-memory fixture. Start moves the fixture into a
 * shared Impl, listens and runs a server whose handler is Serve. Serve hands git paths to `git
 * http-backend` and the rest to ServeLocked, which checks the caller, the abuse switch and the
 * rate limit before it routes the path; most reads end in Answer, which adds paging, caching and
 * rate headers. State is guarded by one mutex, mu, and methods named ...Locked expect it held. The
 * git backend, on_change and webhook delivery run after it is released.
 */
#include "platform/github/standin.h"

#include "platform/github/standin_impl.h"

namespace platform::github {

using standin_internal::IssueLabelsJSON;
using standin_internal::LabelJSON;
using standin_internal::Limit;
using standin_internal::PageOf;
using standin_internal::UserJSON;
using standin_internal::Value;

// Gives the caller's rate window, opening one on first use and renewing it once its hour is over.
// A nonempty token must be in fx.tokens, since at() has no fallback for an unknown one. The
// reference is to shared state, so use it only under mu.
Limit& StandIn::Impl::LimitLocked(const std::string& token) {
  absl::Time now = clock->Now();
  auto [it, fresh] = limits.try_emplace(token);
  Limit& l = it->second;
  // The reset instant already belongs to the new window: one opened at 10:20 renews for a request
  // at 11:20 exactly, and then lasts until 12:20.
  if (fresh || now >= l.reset) {
    l.limit = token.empty() ? fx.anonymous_limit : fx.tokens.at(token).limit;
    l.remaining = l.limit;
    l.reset = now + absl::Hours(1);
  }
  return l;
}

// The pointer leads into fx.repos, so it must not be kept past the lock or past a change to that
// vector.
const Repo* StandIn::Impl::RepoLocked(const std::string& owner, const std::string& name) const {
  for (const Repo& r : fx.repos) {
    if (r.owner == owner && r.name == name) return &r;
  }
  return nullptr;
}

Repo* StandIn::Impl::MutableRepoLocked(const std::string& owner, const std::string& name) {
  for (Repo& r : fx.repos) {
    if (r.owner == owner && r.name == name) return &r;
  }
  return nullptr;
}

// The git side's repository of a path "/O/R.git/...", with its mount
// point; null when the path names none.
const Repo* StandIn::Impl::GitRepoLocked(const std::string& path, std::string* root) const {
  std::vector<std::string> seg = absl::StrSplit(path, '/');
  // "/O/R.git/info/refs" splits into "", "O", "R.git", "info", "refs". Four parts are the least
  // accepted, so a bare "/O/R.git" is no git request and goes on to the REST routing.
  if (seg.size() < 4 || !seg[0].empty() || !absl::EndsWith(seg[2], ".git")) return nullptr;
  const Repo* repo = RepoLocked(seg[1], seg[2].substr(0, seg[2].size() - 4));
  if (repo == nullptr || repo->git_dir.empty()) return nullptr;
  *root = "/" + seg[1] + "/" + seg[2];
  return repo;
}

// Points refs/pull/N/head of every pull request with a head branch at
// that branch's tip; the tip by number.
std::map<int64_t, std::string> StandIn::Impl::SyncPullRefsLocked(const Repo& r) const {
  // Holds only the pulls whose branch resolved; a caller that looks up another number must cope
  // with its absence.
  std::map<int64_t, std::string> heads;
  if (r.git_dir.empty()) return heads;
  for (const Issue& i : r.issues) {
    if (!i.pull_request || i.head_branch.empty()) continue;
    std::string out;
    // rev-parse fails when the branch does not exist, for instance before its first push. That
    // pull is then left out of the map and its ref is not touched.
    rt::Command c({"git", "--git-dir", r.git_dir, "rev-parse", "--verify", "--quiet", "refs/heads/" + i.head_branch});
    if (!c.CombinedOutput(&out).ok()) continue;
    // git ends the hash with a newline, which must go before the hash is passed on as an argument
    // and returned.
    std::string sha(absl::StripAsciiWhitespace(out));
    rt::Command u({"git", "--git-dir", r.git_dir, "update-ref", absl::StrCat("refs/pull/", i.number, "/head"), sha});
    std::string uout;
    // A failed update-ref is only logged: the tip is still returned, so the pull request can be
    // answered with its head's hash.
    if (absl::Status st = u.CombinedOutput(&uout); !st.ok()) {
      rt::log::Printf("github stand-in: update-ref of pull %d: %s %s", i.number, st.message(), uout);
    }
    heads[i.number] = sha;
  }
  return heads;
}

// Runs in two stages. A git path is recognised and its refs refreshed under mu, then served
// without it; any other path is answered wholly under mu, with its side effects left until the
// lock is released.
void StandIn::Impl::Serve(rt::http::ResponseWriter& w, rt::http::Request& r) {
  std::string webhook, hook_event;
  {
    std::string root, dir;
    {
      absl::MutexLock l(&mu);
      if (const Repo* gr = GitRepoLocked(r.url.path, &root); gr != nullptr) {
        // Refreshed before git reads the repository, so a fetch sees refs/pull/N/head at the tips
        // of earlier pushes.
        SyncPullRefsLocked(*gr);
        dir = gr->git_dir;
      }
    }
    // dir and root are copies taken under the lock, so a long fetch or push does not hold up other
    // requests.
    if (!dir.empty()) {
      rt::http::CGIHandler git{.path = "git",
                               .args = {"http-backend"},
                               .dir = dir,
                               .env = {"GIT_PROJECT_ROOT=" + dir, "GIT_HTTP_EXPORT_ALL=1", "GIT_CONFIG_COUNT=1",
                                       "GIT_CONFIG_KEY_0=http.receivepack", "GIT_CONFIG_VALUE_0=true"},
                               .root = root};
      git.ServeHTTP(w, r);
      return;
    }
  }
  bool changed;
  {
    absl::MutexLock l(&mu);
    // Both counts are taken under one hold of mu, so a larger size can only come from this request
    // and not from a write running beside it.
    const size_t before = writes.size();
    ServeLocked(w, r, &webhook, &hook_event);
    changed = writes.size() != before;
  }
  // Must stay outside the lock: the callback may call Snapshot, which takes mu itself. It comes
  // before Deliver, so it has finished when the webhook goes out.
  if (changed && on_change) on_change();
  if (!webhook.empty()) Deliver(hook_event, webhook);
}

// Writes a read's answer: a list cut to its page (unless paged already)
// with "Link", the ETag (304 and no charge when it matches) and the rate.
template <typename RateHeaders>
void StandIn::Impl::Answer(rt::http::ResponseWriter& w, rt::http::Request& r, const rt::http::Values& q,
                           const std::string& path, Limit& lim, const RateHeaders& rateHeaders, Value body, bool list,
                           bool paged, int64_t total, absl::Time modified) {
  if (list) {
    int64_t page = 1, per = 30;
    PageOf(q, &page, &per);
    if (!paged) {
      total = static_cast<int64_t>(body.size());
      Value pageBody = Value::array();
      // With 65 records and 30 a page, page 3 copies indices 60 to 64. A page past the end starts
      // beyond total, so the loop does not run and the answer is an empty array.
      for (int64_t k = (page - 1) * per; k < std::min(total, page * per); k++) pageBody.push_back(body[k]);
      body = pageBody;
    }
    // Rounds up: 65 records at 30 a page give (65 + 29) / 30 = 3. The floor of 1 keeps an empty
    // list from having a last page 0.
    int64_t last = std::max<int64_t>(1, (total + per - 1) / per);
    // Starts from a copy of the request's query, so filters such as state carry over to the linked
    // page; only page and per_page are replaced.
    auto link = [&](int64_t p, const char* rel) {
      rt::http::Values lq = q;
      lq.Set("page", std::to_string(p));
      lq.Set("per_page", std::to_string(per));
      return absl::StrCat("<", url, path, "?", lq.Encode(), ">; rel=\"", rel, "\"");
    };
    std::vector<std::string> links;
    // Page 2 of 3 gets all four links, page 1 only next and last, page 3 only first and prev. A
    // list of one page gets no header.
    if (page < last) {
      links.push_back(link(page + 1, "next"));
      links.push_back(link(last, "last"));
    }
    if (page > 1) {
      links.push_back(link(1, "first"));
      links.push_back(link(page - 1, "prev"));
    }
    if (!links.empty()) w.header().Set("Link", absl::StrJoin(links, ", "));
  }
  std::string text = rt::json::Marshal(body);
  // A digest of the rendered text, so it differs from page to page and changes with any byte of
  // the answer. Equal records must therefore render identically for a 304 to occur.
  std::string etag = absl::StrCat("\"", rt::DigestHex(rt::DigestKind::kSHA256, text), "\"");
  w.header().Set("ETag", etag);
  w.header().Set("Cache-Control", "private, max-age=60, s-maxage=60");
  // A default absl::Time, the Unix epoch, stands for "no time known" and sends no header.
  if (modified != absl::Time()) w.header().Set("Last-Modified", rt::http::FormatHTTPDate(modified));
  if (r.header.Get("If-None-Match") == etag) {
    rateHeaders();  // not charged
    w.WriteHeader(304);
    return;
  }
  // Charged before the headers are set, so X-RateLimit-Remaining already counts this request.
  lim.remaining--;
  rateHeaders();
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  (void)w.Write(text);
}

// Routes one request with mu held throughout. The order of checks matters: credentials, abuse,
// /rate_limit, spent limit, then the path. The webhook's text and event name are handed back
// through the two pointers, for Serve to deliver after unlocking.
void StandIn::Impl::ServeLocked(rt::http::ResponseWriter& w, rt::http::Request& r, std::string* webhook,
                                std::string* hook_event) {
  // Counted before any check, so refused requests count too. Git requests do not, as Serve answers
  // them without coming here.
  requests++;
  // Keyed by the last path segment: "/repos/O/R/issues/5/events" counts under "events", the key
  // RequestsTo looks up.
  if (r.method == "GET") requests_to[r.url.path.substr(r.url.path.rfind('/') + 1)]++;
  absl::Time now = clock->Now();
  w.header().Set("Date", rt::http::FormatHTTPDate(now, date_form));
  // Writes the whole error answer but neither charges nor sets rate headers. A route that wants
  // those must do both first, because WriteHeader comes after the last header is set.
  auto fail = [&](int status, const std::string& msg) {
    Value v = Value::object();
    v["message"] = msg;
    v["documentation_url"] =
        status == 403 && abuse
            ? "https://docs.github.example/rest/overview/resources-in-the-rest-api/v3/#abuse-rate-limits"
            : "https://docs.github.example/rest";
    w.header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(status);
    (void)w.Write(rt::json::Marshal(v));
  };
  // The caller.
  std::string token;
  std::string auth = r.header.Get("Authorization");
  for (const char* scheme : {"token ", "Bearer ", "bearer "}) {
    if (absl::StartsWith(auth, scheme)) token = auth.substr(strlen(scheme));
  }
  // No Authorization header leaves token empty, the anonymous caller. Past this line a nonempty
  // token is known to the fixture, which the later fx.tokens.at(token) calls rely on.
  if (!auth.empty() && (token.empty() || !fx.tokens.count(token))) return fail(401, "Bad credentials");
  // Comes before LimitLocked, so an abuse answer costs nothing and carries no rate headers.
  if (abuse) {
    if (retry_after > absl::ZeroDuration()) {
      // Whole seconds only: a wait of 1.5 s is sent as 1.
      w.header().Set("Retry-After", std::to_string(absl::ToInt64Seconds(retry_after)));
    }
    return fail(403, "You have exceeded a secondary rate limit and have been temporarily blocked from content "
                     "creation. Please retry your request again later.");
  }
  Limit& lim = LimitLocked(token);
  auto rateHeaders = [&] {
    w.header().Set("X-RateLimit-Limit", std::to_string(lim.limit));
    w.header().Set("X-RateLimit-Remaining", std::to_string(lim.remaining));
    w.header().Set("X-RateLimit-Reset", std::to_string(absl::ToUnixSeconds(lim.reset)));
    w.header().Set("X-RateLimit-Used", std::to_string(lim.limit - lim.remaining));
  };
  // At most 1 MiB is asked for, and a body whose reading fails is treated as empty.
  std::string reqBody;
  if (r.body != nullptr) reqBody = rt::ReadAllAtMost(*r.body, 1 << 20).value_or("");

  std::string path = r.url.path;
  rt::http::Values q = r.url.Query();
  // Answered ahead of the check for a spent limit and without a charge, so a caller with nothing
  // left can still learn when its window resets.
  if (path == "/rate_limit") {
    Value core = Value::object();
    core["limit"] = lim.limit;
    core["remaining"] = lim.remaining;
    core["reset"] = absl::ToUnixSeconds(lim.reset);
    core["used"] = lim.limit - lim.remaining;
    Value res = Value::object();
    res["core"] = core;
    Value v = Value::object();
    v["resources"] = res;
    v["rate"] = core;
    rateHeaders();
    w.header().Set("Content-Type", "application/json; charset=utf-8");
    (void)w.Write(rt::json::Marshal(v));
    return;
  }
  if (lim.remaining <= 0) {
    rateHeaders();
    // An anonymous caller is named by its address without the port. Cutting at the last colon
    // leaves the colons inside an IPv6 address alone.
    std::string who = token.empty() ? r.remote_addr.substr(0, r.remote_addr.rfind(':')) : fx.tokens.at(token).login;
    return fail(403, absl::StrCat("API rate limit exceeded for ", who, "."));
  }

  std::vector<std::string> seg = absl::StrSplit(path, '/');  // "", "repos", O, R[, kind[, N]]
  Value body;
  bool list = true, paged = false;
  int64_t total = 0;
  absl::Time modified;
  if (r.method == "GET" && seg.size() == 3 && (seg[1] == "user" || seg[1] == "users")) {
    const User* u = nullptr;
    for (const User& x : fx.users) {
      // /users/LOGIN compares logins, /user/ID compares the number as text, so "007" does not find
      // user 7.
      if (seg[1] == "users" ? x.Login == seg[2] : std::to_string(x.ID) == seg[2]) u = &x;
    }
    // The comma order is needed: charge, then headers that show the new figure, then the error
    // that sends them. The same pattern recurs in the routes below.
    if (u == nullptr) return (lim.remaining--, rateHeaders(), fail(404, "Not Found"));
    return Answer(w, r, q, path, lim, rateHeaders, FullUserJSON(*u), false, false, 0, modified);
  }
  if (r.method == "GET" && seg.size() == 4 && seg[1] == "teams" && seg[3] == "members") {
    const Team* t = nullptr;
    for (const Team& x : fx.teams) {
      if (std::to_string(x.id) == seg[2]) t = &x;
    }
    if (t == nullptr) return (lim.remaining--, rateHeaders(), fail(404, "Not Found"));
    body = Value::array();
    for (const std::string& m : t->members) body.push_back(UserJSON(user_ids, m));
    return Answer(w, r, q, path, lim, rateHeaders, body, true, false, 0, modified);
  }
  if (seg.size() < 4 || seg[1] != "repos") return fail(404, "Not Found");
  const Repo* repo = RepoLocked(seg[2], seg[3]);
  if (repo == nullptr) return fail(404, "Not Found");
  if (r.method == "GET" && seg.size() >= 5 && (seg[4] == "commits" || seg[4] == "teams")) {
    if (seg[4] == "teams" && seg.size() == 5) {
      body = Value::array();
      // The outer loop follows the repository's own list, so teams come in that order; an id that
      // names no team adds nothing.
      for (int64_t id : repo->teams) {
        for (const Team& t : fx.teams) {
          if (t.id == id) body.push_back(TeamJSON(t));
        }
      }
    } else if (seg[4] == "commits" && seg.size() == 5) {
      body = Value::array();
      for (const Commit& c : repo->commits) body.push_back(CommitJSON(*repo, c));
    } else if (seg[4] == "commits" && seg.size() == 6) {
      const Commit* found = nullptr;
      int matches = 0;
      for (const Commit& c : repo->commits) {
        // A full hash or a prefix of four or more characters matches; "abc" finds nothing even if
        // a commit starts with it.
        if (seg[5].size() >= 4 && absl::StartsWith(c.sha, seg[5])) {
          found = &c;
          matches++;
        }
      }
      // Only a unique match is answered. No match gives 404, and a prefix shared by two commits
      // gives 422.
      if (matches != 1) {
        lim.remaining--;
        rateHeaders();
        return fail(matches > 1 ? 422 : 404, "No commit found for SHA: " + seg[5]);
      }
      body = CommitJSON(*repo, *found);
      list = false;
    } else {
      return fail(404, "Not Found");
    }
    return Answer(w, r, q, path, lim, rateHeaders, body, list, false, 0, modified);
  }
  if (seg.size() == 4) {
    Value v = Value::object();
    v["id"] = int64_t{1};
    v["name"] = repo->name;
    v["full_name"] = absl::StrCat(repo->owner, "/", repo->name);
    Value owner = Value::object();
    owner["login"] = repo->owner;
    v["owner"] = owner;
    v["url"] = absl::StrCat(url, "/repos/", repo->owner, "/", repo->name);
    lim.remaining--;
    rateHeaders();
    w.header().Set("Content-Type", "application/json; charset=utf-8");
    (void)w.Write(rt::json::Marshal(v));
    return;
  }

  for (auto it = failures.begin(); it != failures.end(); ++it) {
    if (it->method == r.method && absl::StartsWith(path, it->prefix)) {
      // Copied first because erase invalidates the iterator. The loop is left right after, so the
      // erased entry is not stepped from.
      int status = it->status;
      // Each hit uses up one of the rule's n: a rule with n = 2 answers two matching requests and
      // is gone. When several rules match, the oldest goes first.
      if (--it->n <= 0) failures.erase(it);
      lim.remaining--;
      rateHeaders();
      return fail(status, status == 422 ? "Validation Failed" : status == 404 ? "Not Found" : "Server Error");
    }
  }
  if (r.method != "GET") {
    if (token.empty()) return fail(401, "Requires authentication");
    int64_t n = 0;
    // Not null: RepoLocked found the same owner and name above, and the lock has been held since.
    Repo* mr = MutableRepoLocked(seg[2], seg[3]);
    // Turns a handler's result into the answer. Only a result marked changed goes into writes, and
    // that growth is what Serve takes as the sign to call on_change.
    auto answer = [&](const WriteResult& res) {
      w.header().Set("Content-Type", "application/json; charset=utf-8");
      w.WriteHeader(res.status);
      if (!res.body.empty()) (void)w.Write(res.body);
      *webhook = res.webhook;
      *hook_event = res.hook_event;
      if (res.changed) writes.push_back(absl::StrCat(r.method, " ", path, " ", reqBody));
    };
    if (seg.size() == 5 && seg[4] == "pulls" && r.method == "POST") {
      // The charge and the rate headers come before the handler in every write route, since
      // answer() sends the status line and later headers would be lost.
      lim.remaining--;
      rateHeaders();
      return answer(CreatePullLocked(*mr, fx.tokens.at(token).login, reqBody));
    }
    if (seg.size() == 5 && seg[4] == "issues" && r.method == "POST") {
      lim.remaining--;
      rateHeaders();
      return answer(CreateIssueLocked(*mr, fx.tokens.at(token).login, reqBody));
    }
    if (seg.size() == 7 && seg[4] == "issues" && seg[5] == "comments" && r.method == "PATCH") {
      lim.remaining--;
      rateHeaders();
      return answer(CommentEditLocked(*mr, fx.tokens.at(token).login, seg[6], reqBody));
    }
    if (seg.size() == 7 && seg[4] == "pulls" && (seg[6] == "reviews" || seg[6] == "requested_reviewers") &&
        r.method == "POST") {
      Issue* pr = nullptr;
      for (Issue& i : mr->issues) {
        // A plain issue's number or a deleted pull leaves pr null, which becomes the 404 below.
        if (absl::SimpleAtoi(seg[5], &n) && i.number == n && !i.deleted && i.pull_request) pr = &i;
      }
      lim.remaining--;
      rateHeaders();
      if (pr == nullptr) return fail(404, "Not Found");
      return answer(PullWriteLocked(*mr, *pr, fx.tokens.at(token).login, seg[6], reqBody));
    }
    if (seg.size() >= 5 && seg[4] == "milestones") {
      lim.remaining--;
      rateHeaders();
      return answer(MilestoneWriteLocked(*mr, fx.tokens.at(token).login, r.method, seg, reqBody));
    }
    // The remaining writes concern one issue. Its number is resolved here, and seg goes to
    // WriteLocked, which tells the issue itself from its labels, lock or comments. An unreadable
    // number leaves mi null, hence 404.
    Issue* mi = nullptr;
    if (seg.size() >= 6 && seg[4] == "issues" && absl::SimpleAtoi(seg[5], &n)) {
      for (Issue& i : mr->issues) {
        if (i.number == n && !i.deleted) mi = &i;
      }
    }
    lim.remaining--;
    rateHeaders();
    if (mi == nullptr) return fail(404, "Not Found");
    return answer(WriteLocked(*mr, *mi, fx.tokens.at(token).login, r.method, seg, reqBody));
  }

  // Only GET gets this far, and seg has at least five parts because shorter paths have returned,
  // so seg[4] exists in all the branches.
  if (seg[4] == "issues" && seg.size() == 7 && seg[6] == "comments") {
    int64_t n = 0;
    if (!absl::SimpleAtoi(seg[5], &n)) return fail(404, "Not Found");
    body = Value::array();
    const Issue* found = nullptr;
    for (const Issue& i : repo->issues) {
      if (i.number == n) found = &i;
    }
    if (found != nullptr && !CommentsJSON(*repo, *found, q, &body)) {
      return (lim.remaining--, rateHeaders(), fail(422, "Validation Failed"));
    }
  } else if (seg[4] == "issues" && seg.size() == 7 && seg[6] == "labels") {
    int64_t n = 0;
    const Issue* found = nullptr;
    if (absl::SimpleAtoi(seg[5], &n)) {
      for (const Issue& i : repo->issues) {
        if (i.number == n && !i.deleted) found = &i;
      }
    }
    if (found == nullptr) return (lim.remaining--, rateHeaders(), fail(404, "Not Found"));
    body = IssueLabelsJSON(*repo, *found);
  } else if (seg[4] == "pulls" && seg.size() == 6) {
    list = false;
    int64_t n = 0;
    const Issue* found = nullptr;
    for (const Issue& i : repo->issues) {
      if (absl::SimpleAtoi(seg[5], &n) && i.number == n && i.pull_request && !i.deleted) found = &i;
    }
    if (found == nullptr) return (lim.remaining--, rateHeaders(), fail(404, "Not Found"));
    // Asks git anew on each read, so head.sha follows the branch as pushed. A pull without a
    // resolved tip gets an empty string from heads[...].
    std::map<int64_t, std::string> heads = SyncPullRefsLocked(*repo);
    body = PullJSON(*repo, *found, heads[found->number]);
    modified = found->updated;
  } else if (seg[4] == "pulls" && seg.size() == 7 && seg[6] == "reviews") {
    int64_t n = 0;
    const Issue* found = nullptr;
    for (const Issue& i : repo->issues) {
      if (absl::SimpleAtoi(seg[5], &n) && i.number == n && i.pull_request) found = &i;
    }
    if (found == nullptr) return (lim.remaining--, rateHeaders(), fail(404, "Not Found"));
    // n holds the parsed number here: found is set only when the parse succeeded.
    body = ReviewsJSON(*repo, n);
  } else if (seg[4] == "issues" && seg.size() == 7 && seg[6] == "events") {
    int64_t n = 0;
    if (!absl::SimpleAtoi(seg[5], &n)) return fail(404, "Not Found");
    body = EventsJSON(seg[2] + "/" + seg[3], n);
  } else if (seg[4] == "issues" && seg.size() == 6) {
    list = false;
    int64_t n = 0;
    const Issue* found = nullptr;
    if (absl::SimpleAtoi(seg[5], &n)) {
      for (const Issue& i : repo->issues) {
        // Deleted issues are matched too, so that the checks below can tell 410, once there, from
        // 404, never known.
        if (i.number == n) found = &i;
      }
    }
    if (found == nullptr) return (lim.remaining--, rateHeaders(), fail(404, "Not Found"));
    if (found->deleted) return (lim.remaining--, rateHeaders(), fail(410, "This issue was deleted"));
    body = IssueJSON(*repo, *found, true);
    modified = found->updated;
  } else if (seg[4] == "issues" && seg.size() == 5) {
    std::string state = q.Get("state").empty() ? "open" : q.Get("state");
    // Without "since" nothing is older than this, so the filter lets every issue through.
    absl::Time since = absl::InfinitePast();
    if (std::string sq = q.Get("since"); !sq.empty()) {
      absl::StatusOr<absl::Time> t = rt::json::ParseTime(sq);
      if (!t.ok()) return (lim.remaining--, rateHeaders(), fail(422, "Validation Failed"));
      since = *t;
    }
    // milestone: a number, "none" (no milestone) or "*" (any); absent: every issue.
    const std::string ms = q.Get("milestone");
    int64_t msNumber = 0;
    // Text that is neither a keyword nor a number is refused. msNumber stays 0 for an absent
    // value, "none" and "*", which switches off the number test below.
    if (!ms.empty() && ms != "none" && ms != "*" && !absl::SimpleAtoi(ms, &msNumber)) {
      return (lim.remaining--, rateHeaders(), fail(422, "Validation Failed"));
    }
    std::vector<const Issue*> v;
    for (const Issue& i : repo->issues) {
      // An issue updated exactly at "since" stays in.
      if (i.deleted || i.updated < since) continue;
      // Any state other than "all" or "closed" acts as "open": for state "open" a closed issue
      // gives false != true and is skipped.
      if (state != "all" && (state == "closed") != i.closed) continue;
      if ((ms == "none" && i.milestone != 0) || (ms == "*" && i.milestone == 0) ||
          (msNumber != 0 && i.milestone != msNumber)) {
        continue;
      }
      v.push_back(&i);
    }
    bool byCreated = q.Get("sort") == "created";
    bool asc = q.Get("direction") == "asc";
    std::stable_sort(v.begin(), v.end(), [&](const Issue* a, const Issue* b) {
      absl::Time ta = byCreated ? a->created : a->updated, tb = byCreated ? b->created : b->updated;
      // Equal times fall back to the number, in the same direction, so the order is fixed and an
      // issue does not move between pages while the records stay the same.
      if (ta != tb) return asc ? ta < tb : ta > tb;
      return asc ? a->number < b->number : a->number > b->number;
    });
    // Only the asked-for page is rendered.
    int64_t page = 1, per = 30;
    // Answer reads the same query again and so gets the same page and size. With paged set it
    // leaves body uncut and uses total for the links.
    PageOf(q, &page, &per);
    total = static_cast<int64_t>(v.size());
    body = Value::array();
    for (int64_t k = (page - 1) * per; k < std::min(total, page * per); k++) {
      body.push_back(IssueJSON(*repo, *v[k], false));
    }
    // Taken over all the matching issues, not just the page shown, so every page of a listing has
    // the same Last-Modified. No match leaves the epoch, and so no header.
    for (const Issue* i : v) modified = std::max(modified, i->updated);
    paged = true;
  } else if (seg[4] == "labels" && seg.size() == 5) {
    body = Value::array();
    for (const Label& l : repo->labels) body.push_back(LabelJSON(l));
  } else if (seg[4] == "milestones" && seg.size() == 5) {
    std::string state = q.Get("state").empty() ? "open" : q.Get("state");
    body = Value::array();
    for (const Milestone& m : repo->milestones) {
      if (state != "all" && (state == "closed") != m.closed) continue;
      body.push_back(MilestoneJSON(*repo, m));
      modified = std::max(modified, m.updated);
    }
  } else {
    return fail(404, "Not Found");
  }
  Answer(w, r, q, path, lim, rateHeaders, body, list, paged, total, modified);
}

// Builds the Impl completely before the serving task starts, since requests may arrive at once. A
// failure to listen or to spawn is returned as a status, and the StandIn dropped on the way still
// has a null impl_.
absl::StatusOr<std::unique_ptr<StandIn>> StandIn::Start(Options o) {
  std::unique_ptr<StandIn> s(new StandIn());
  auto impl = std::make_shared<Impl>();
  impl->clock = o.clock != nullptr ? o.clock : &rt::RealClock();
  impl->webhook_url = o.webhook_url;
  impl->webhook_secret = o.webhook_secret;
  impl->on_change = std::move(o.on_change);
  rt::http::ClientOptions co;
  co.tls.root_cas_pem = o.webhook_roots_pem;
  impl->webhook_client = std::make_unique<rt::http::Client>(co);
  {
    absl::MutexLock l(&impl->mu);
    impl->fx = std::move(o.fixture);
    impl->date_form = o.date_form;
    for (const User& u : impl->fx.users) impl->user_ids[u.Login] = u.ID;
    // The issues' timelines go where writes add to them.
    for (Repo& r : impl->fx.repos) {
      for (Issue& i : r.issues) {
        // The same owner/name and number key is used by Snapshot to put the records back.
        const std::pair<std::string, int64_t> key{r.owner + "/" + r.name, i.number};
        // Keeps the next id above those of the fixture, so a write's record cannot repeat one: ids
        // 7 and 12 leave it at 13 or more. This must precede the moves below, which empty the
        // lists.
        for (const Comment& c : i.comments) impl->next_comment = std::max(impl->next_comment, c.id + 1);
        for (const Event& e : i.events) impl->next_event = std::max(impl->next_event, e.id + 1);
        for (const Review& v : i.reviews) impl->next_review = std::max(impl->next_review, v.id + 1);
        if (!i.comments.empty()) impl->comments[key] = std::move(i.comments);
        if (!i.events.empty()) impl->events[key] = std::move(i.events);
        if (!i.reviews.empty()) impl->reviews[key] = std::move(i.reviews);
        // A moved-from vector has an unspecified content, so it is cleared: the maps are now the
        // one place where the timeline lives.
        i.comments.clear();
        i.events.clear();
        i.reviews.clear();
      }
    }
  }
  rt::http::ServerOptions so;
  if (o.tls) {
    auto cfg = std::make_shared<rt::tls::Config>();
    cfg->certificates.push_back(*o.tls);
    so.tls = cfg;
  }
  auto ln = rt::net::Listen("tcp", o.listen);
  if (!ln.ok()) return ln.status();
  // Built from the listener's own address, because with port 0 the real port is known only after
  // Listen.
  impl->url = absl::StrCat(o.tls ? "https://" : "http://", (*ln)->Addr());
  // A raw pointer for the handler and the task. It stays good when impl is moved into s, as that
  // moves the shared_ptr and not the Impl.
  Impl* p = impl.get();
  impl->srv = std::make_unique<rt::http::Server>(
      [p](rt::http::ResponseWriter& w, rt::http::Request& r) { p->Serve(w, r); }, so);
  std::shared_ptr<rt::net::Listener> shared(std::move(*ln));
  if (absl::Status st = impl->serving.Spawn([p, shared] { p->srv->ServeShared(shared).IgnoreError(); }); !st.ok()) {
    return st;
  }
  s->impl_ = std::move(impl);
  return s;
}

// Close makes the serving call return and Wait then waits for its task; the other way round it
// would wait for a server still running. impl_ is null when Start gave up early.
StandIn::~StandIn() {
  if (impl_ == nullptr) return;
  impl_->srv->Close();
  impl_->serving.Wait();
}

// Takes no lock: the URL is set in Start before serving begins and is not changed here afterwards.
std::string StandIn::URL() const { return impl_->url; }

void StandIn::SetRemaining(const std::string& token, int remaining, absl::Time reset) {
  absl::MutexLock l(&impl_->mu);
  // An expired window is renewed first and then overwritten, so the new figures hold. A reset that
  // is not in the future lasts only until the next use, which opens a fresh window.
  Limit& lim = impl_->LimitLocked(token);
  lim.remaining = remaining;
  lim.reset = reset;
}

int StandIn::Remaining(const std::string& token) const {
  absl::MutexLock l(&impl_->mu);
  // Goes through LimitLocked, so a window past its reset reports the full limit again, and asking
  // is enough to renew it.
  return impl_->LimitLocked(token).remaining;
}

// Sets a flag and keeps the record, so the number can still be answered 410. A second call for the
// same issue returns false.
bool StandIn::DeleteIssue(const std::string& owner, const std::string& repo, int64_t number) {
  absl::MutexLock l(&impl_->mu);
  Repo* r = impl_->MutableRepoLocked(owner, repo);
  if (r == nullptr) return false;
  for (Issue& i : r->issues) {
    if (i.number == number && !i.deleted) {
      i.deleted = true;
      return true;
    }
  }
  return false;
}

void StandIn::SetAbuse(bool on, absl::Duration retry_after) {
  absl::MutexLock l(&impl_->mu);
  impl_->abuse = on;
  impl_->retry_after = retry_after;
}

int StandIn::Requests() const {
  absl::MutexLock l(&impl_->mu);
  return impl_->requests;
}

void StandIn::FailNext(const std::string& method, const std::string& path_prefix, int status, int n) {
  absl::MutexLock l(&impl_->mu);
  impl_->failures.push_back({method, path_prefix, status, n});
}

std::vector<std::string> StandIn::Writes() const {
  absl::MutexLock l(&impl_->mu);
  return impl_->writes;
}

int StandIn::RequestsTo(const std::string& suffix) const {
  absl::MutexLock l(&impl_->mu);
  // Only the part after the last slash counts: "/events", "events" and "/issues/5/events" all give
  // the same tally.
  std::string last = suffix.substr(suffix.rfind('/') + 1);
  auto it = impl_->requests_to.find(last);
  return it == impl_->requests_to.end() ? 0 : it->second;
}

// Copies the fixture under the lock and puts the timelines back from the maps, where Start moved
// them and writes add to them. The result is the caller's own copy; later writes do not show in
// it.
Fixture StandIn::Snapshot() const {
  absl::MutexLock l(&impl_->mu);
  Fixture fx = impl_->fx;
  for (Repo& r : fx.repos) {
    for (Issue& i : r.issues) {
      const std::pair<std::string, int64_t> key{r.owner + "/" + r.name, i.number};
      // An issue with no entry keeps the empty list that Start left in the fixture.
      if (auto it = impl_->comments.find(key); it != impl_->comments.end()) i.comments = it->second;
      if (auto it = impl_->events.find(key); it != impl_->events.end()) i.events = it->second;
      if (auto it = impl_->reviews.find(key); it != impl_->reviews.end()) i.reviews = it->second;
    }
  }
  return fx;
}

void StandIn::SetDateForm(rt::http::HTTPDateForm form) {
  absl::MutexLock l(&impl_->mu);
  impl_->date_form = form;
}

}  // namespace platform::github
