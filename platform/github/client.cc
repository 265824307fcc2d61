/*
 * Calls GitHub's REST API and turns its JSON answers into plain records. do_ builds and sends a
 * request, reads paging links and rate limits from the headers, and lets CheckResponse turn error
 * statuses into absl statuses. Successful bodies go through ListOf or OneOf, or are parsed in the
 * method itself, and small converter functions then build the records. The details of an HTTP
 * error travel as payloads on the status, which IsRateLimit, IsAbuse, AbuseRetryAfter and
 * ErrorStatus read back later. A successful call also returns the Response, so callers can follow
 * pages and watch their quota.
 */
#include "platform/github/client.h"

#include <utility>

#include "absl/strings/cord.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "runtime/http/client.h"
#include "runtime/json/json.h"
#include "runtime/status.h"

namespace platform::github {

namespace {

// These payload keys link CheckResponse, which writes them, to the functions that inspect an
// error. The values are text, numbers included, so a change of format must be made on both sides.
constexpr char kKind[] = "zu.example/github-error";  // "rate", "abuse" or "status"
constexpr char kReset[] = "zu.example/github-reset";
constexpr char kLimit[] = "zu.example/github-limit";
constexpr char kRetryAfter[] = "zu.example/github-retry-after";
constexpr char kStatus[] = "zu.example/github-status";

// A missing payload reads as empty text, which matches none of the kinds, so statuses from
// elsewhere are not taken for GitHub errors.
std::string Payload(const absl::Status& s, const char* key) {
  absl::optional<absl::Cord> c = s.GetPayload(key);
  return c ? std::string(*c) : "";
}

using rt::json::Value;

// An absent member reads as 0, which cannot be told from a real zero.
int64_t Int(const Value& v, const char* k) {
  const Value* m = v.find(k);
  return m ? m->get<int64_t>() : 0;
}
// Absent, null and non-string members alike give empty text, so an issue whose body is null gets
// an empty Body.
std::string Str(const Value& v, const char* k) {
  const Value* m = v.find(k);
  return m && m->is_string() ? m->str() : "";
}
// Falls back to the default absl::Time, the Unix epoch, when the member is absent, null or
// unparsable. An open issue with a null closed_at therefore has ClosedAt at the epoch.
absl::Time Time(const Value& v, const char* k) {
  std::string s = Str(v, k);
  if (s.empty()) return absl::Time();
  return rt::json::ParseTime(s).value_or(absl::Time());
}
// Keeps "no user" apart from a user with empty fields: null, as in closed_by on an open issue,
// gives nullopt.
std::optional<github::User> UserOf(const Value& v, const char* k) {
  const Value* m = v.find(k);
  if (m == nullptr || !m->is_object()) return std::nullopt;
  return github::User{Int(*m, "id"), Str(*m, "login")};
}
// The values are matched to the record's fields by position, so reordering those fields changes
// what is stored here. The same goes for Label below.
MilestoneRecord Milestone(const Value& m) { return {Int(m, "id"), Int(m, "number"), Str(m, "title"), Str(m, "state")}; }
LabelRecord Label(const Value& m) { return {Int(m, "id"), Str(m, "name")}; }

// Builds a record from one issue object and serves list, get, create and edit answers alike.
// Members that are absent leave empty or zero fields instead of failing the call.
IssueRecord Issue(const Value& v) {
  IssueRecord i;
  i.ID = Int(v, "id");
  const Value* n = v.find("number");
  // Number alone would read 0 for a missing member, so its presence is recorded separately.
  i.HasNumber = n != nullptr && n->is_number();
  i.Number = Int(v, "number");
  i.State = Str(v, "state");
  const Value* locked = v.find("locked");
  i.Locked = locked != nullptr && locked->get<bool>();
  i.Title = Str(v, "title");
  i.Body = Str(v, "body");
  i.User = UserOf(v, "user");
  i.ClosedBy = UserOf(v, "closed_by");
  if (const Value* ls = v.find("labels")) {
    for (const Value& l : *ls) i.Labels.push_back(Label(l));
  }
  if (const Value* as = v.find("assignees")) {
    for (const Value& a : *as) i.Assignees.push_back({Int(a, "id"), Str(a, "login")});
  }
  i.CreatedAt = Time(v, "created_at");
  i.UpdatedAt = Time(v, "updated_at");
  i.ClosedAt = Time(v, "closed_at");
  // An issue without a milestone carries null here, which leaves the field unset.
  if (const Value* m = v.find("milestone"); m != nullptr && m->is_object()) i.Milestone = Milestone(*m);
  // GitHub's issue endpoints also return pull requests, and this member is what tells them apart.
  const Value* pr = v.find("pull_request");
  i.PullRequest = pr != nullptr && !pr->is_null();
  return i;
}

// Checks the type of each member before reading it, so a malformed one leaves its field at the
// default and the rest of the comment is still used.
CommentRecord Comment(const Value& v) {
  CommentRecord c;
  if (const Value* id = v.find("id"); id != nullptr && id->is_number_integer()) c.ID = id->get<int64_t>();
  if (const Value* b = v.find("body"); b != nullptr && b->is_string()) c.Body = b->str();
  if (const Value* u = v.find("user"); u != nullptr && u->is_object()) {
    // Without an integer id the user stays unset, even if a login is present.
    if (const Value* id = u->find("id"); id != nullptr && id->is_number_integer()) {
      c.User = github::User{id->get<int64_t>(), Str(*u, "login")};
    }
  }
  // Pairs each member name with the field it fills. A time that does not parse leaves that field
  // untouched.
  for (auto [name, out] : {std::pair{"created_at", &c.CreatedAt}, std::pair{"updated_at", &c.UpdatedAt}}) {
    const Value* t = v.find(name);
    if (t == nullptr || !t->is_string()) continue;
    absl::StatusOr<absl::Time> got = rt::json::ParseTime(t->str());
    if (got.ok()) *out = *got;
  }
  return c;
}

// Takes the result of a request directly, so a failed request passes through with its payloads
// intact. The item function is called once for each array element, in the order of the answer, and
// an empty array gives a page without items.
template <typename T, typename F>
absl::StatusOr<Page<T>> ListOf(absl::StatusOr<std::pair<std::string, Response>> got, F item) {
  if (!got.ok()) return got.status();
  absl::StatusOr<Value> v = rt::json::Parse(got->first);
  // The prefix separates a body that is not JSON from a failure of the request itself.
  if (!v.ok()) return rt::Prefix("github: decoding the answer", v.status());
  if (!v->is_array()) return absl::DataLossError("github: the answer is not a list");
  Page<T> p;
  for (const Value& e : *v) p.items.push_back(item(e));
  p.response = std::move(got->second);
  return p;
}

}  // namespace

// Fills the page numbers in r from a Link header. An entry whose target has the query page=3 and
// whose parameter is rel="next" sets r->next to 3. Entries that do not fit this shape are skipped,
// and fields for relations that are not mentioned keep their values.
void ParseLinks(const std::string& link, Response* r) {
  for (absl::string_view entry : absl::StrSplit(link, ',', absl::SkipWhitespace())) {
    std::vector<absl::string_view> parts = absl::StrSplit(entry, ';');
    // A target without parameters cannot carry a rel.
    if (parts.size() < 2) continue;
    absl::string_view url = absl::StripAsciiWhitespace(parts[0]);
    if (!absl::ConsumePrefix(&url, "<") || !absl::ConsumeSuffix(&url, ">")) continue;
    size_t qm = url.find('?');
    if (qm == absl::string_view::npos) continue;
    absl::StatusOr<rt::http::Values> q = rt::http::ParseQuery(std::string(url.substr(qm + 1)));
    int page = 0;
    // Only links with a numeric page parameter are usable, since the number is all that is kept of
    // the target.
    if (!q.ok() || !absl::SimpleAtoi(q->Get("page"), &page)) continue;
    // Starts at 1 because part 0 is the target itself.
    for (size_t k = 1; k < parts.size(); k++) {
      absl::string_view rel = absl::StripAsciiWhitespace(parts[k]);
      if (!absl::ConsumePrefix(&rel, "rel=")) continue;
      // Quotes around the relation are optional, so rel=next and rel="next" read the same.
      rel = absl::StripSuffix(absl::StripPrefix(rel, "\""), "\"");
      if (rel == "next") r->next = page;
      if (rel == "prev") r->prev = page;
      if (rel == "first") r->first = page;
      if (rel == "last") r->last = page;
    }
  }
}

// Used for each answer do_ receives and again by CheckResponse when a limit is hit.
Rate ParseRate(const rt::http::Header& h) {
  Rate r;
  (void)absl::SimpleAtoi(h.Get("X-RateLimit-Limit"), &r.Limit);
  (void)absl::SimpleAtoi(h.Get("X-RateLimit-Remaining"), &r.Remaining);
  int64_t reset = 0;
  // The header counts Unix seconds. Reset stays unset when it is absent, malformed or 0, so a
  // missing time is not mistaken for 1970.
  if (absl::SimpleAtoi(h.Get("X-RateLimit-Reset"), &reset) && reset != 0) r.Reset = absl::FromUnixSeconds(reset);
  return r;
}

// Recognises the errors CheckResponse marks "rate". The rate argument may be null, and it is
// written only when the answer is true. Limit and Reset come from the payloads. Remaining is not
// carried there, so it keeps its default.
bool IsRateLimit(const absl::Status& s, Rate* rate) {
  if (Payload(s, kKind) != "rate") return false;
  if (rate != nullptr) {
    *rate = Rate();
    (void)absl::SimpleAtoi(Payload(s, kLimit), &rate->Limit);
    int64_t reset = 0;
    if (absl::SimpleAtoi(Payload(s, kReset), &reset) && reset != 0) rate->Reset = absl::FromUnixSeconds(reset);
  }
  return true;
}

bool IsAbuse(const absl::Status& s) { return Payload(s, kKind) == "abuse"; }

// Returns nullopt for anything that is not an abuse error. With a Retry-After of 60, the result is
// one minute.
std::optional<absl::Duration> AbuseRetryAfter(const absl::Status& s) {
  if (!IsAbuse(s)) return std::nullopt;
  int64_t secs = 0;
  (void)absl::SimpleAtoi(Payload(s, kRetryAfter), &secs);
  return absl::Seconds(secs);
}

// Gives back the HTTP status that CheckResponse attaches to every error it makes, whichever kind
// it is. This separates, say, a 422 from a 500, which share the same absl code.
int ErrorStatus(const absl::Status& s) {
  int st = 0;
  (void)absl::SimpleAtoi(Payload(s, kStatus), &st);
  return st;
}

Client::Client(Options o) : o_(std::move(o)) {
  // Filling in the default here means do_ can call the transport without testing for one.
  if (!o_.transport) {
    o_.transport = [](rt::http::Request& r) { return rt::http::DefaultClient().Do(r); };
  }
}

// Sends one request and returns the body with its Response. Transport failures, unreadable bodies
// and error statuses come back as a status, so a caller that gets a value has a 2xx answer, or a
// 304 it asked for with if_none_match.
absl::StatusOr<std::pair<std::string, Response>> Client::do_(const rt::Context& ctx, const std::string& method,
                                                             const std::string& path, const rt::http::Values& q,
                                                             const std::string& body_in,
                                                             const std::string& if_none_match) {
  // The path goes into the URL as given, so escaping its segments is up to the caller, while q
  // encodes itself.
  std::string url = o_.base_url + path + (q.empty() ? "" : "?" + q.Encode());
  rt::http::Request req = rt::http::NewRequest(ctx, method, url, body_in);
  req.header.Set("Accept", "application/vnd.github+json");
  // An empty body_in means a request without a body, so no content type is announced.
  if (!body_in.empty()) req.header.Set("Content-Type", "application/json");
  if (!o_.token.empty()) req.header.Set("Authorization", "Bearer " + o_.token);
  if (!if_none_match.empty()) req.header.Set("If-None-Match", if_none_match);
  absl::StatusOr<std::unique_ptr<rt::http::Response>> res = o_.transport(req);
  // Covers only a failure to get an answer. An HTTP error status arrives as a normal response and
  // is judged further down.
  if (!res.ok()) return res.status();
  Response r;
  r.status = (*res)->status_code;
  r.header = (*res)->header;
  ParseLinks(r.header.Get("Link"), &r);
  r.rate = ParseRate(r.header);
  // Read before the status is judged, because CheckResponse takes GitHub's message from the body.
  absl::StatusOr<std::string> body = (*res)->ReadBody();
  if (!body.ok()) return rt::Prefix("github: reading the answer", body.status());
  // A 304 is a success only when the caller sent an ETag. Otherwise it goes to CheckResponse,
  // where it fails like other statuses outside 200 to 299.
  if (!(r.status == 304 && !if_none_match.empty())) {
    if (absl::Status s = CheckResponse(method, url, r.status, r.header, *body); !s.ok()) return s;
  }
  return std::make_pair(std::move(*body), std::move(r));
}

// Maps an HTTP status to an absl status. The first matching case wins: an exhausted quota, then
// the abuse limit, then everything else. Each branch may replace s, and payloads do not survive
// that, so they are set only after the final status object exists.
absl::Status CheckResponse(const std::string& method, const std::string& url, int status,
                           const rt::http::Header& header, const std::string& body) {
  if (status >= 200 && status <= 299) return absl::OkStatus();
  // A body that is not JSON, such as a proxy's error page, only leaves the message empty. The
  // status is still reported.
  absl::StatusOr<Value> v = rt::json::Parse(body);
  std::string msg = v.ok() ? Str(*v, "message") : "";
  std::string doc = v.ok() ? Str(*v, "documentation_url") : "";
  absl::Status s = absl::UnknownError(absl::StrCat(method, " ", url, ": ", status, " ", msg));
  // GitHub also uses 403 for plain lack of permission, so the remaining count must be exactly "0"
  // to call it a rate limit.
  if (status == 403 && header.Get("X-RateLimit-Remaining") == "0") {
    Rate rate = ParseRate(header);
    s = absl::ResourceExhaustedError(absl::StrCat(method, " ", url, ": ", status, " ", msg));
    s.SetPayload(kKind, absl::Cord("rate"));
    s.SetPayload(kLimit, absl::Cord(std::to_string(rate.Limit)));
    // Left out when the reset time is unknown, so IsRateLimit leaves Reset unset too.
    if (rate.Reset) s.SetPayload(kReset, absl::Cord(std::to_string(absl::ToUnixSeconds(*rate.Reset))));
  } else if (status == 403 && absl::EndsWith(doc, "/v3/#abuse-rate-limits")) {
    // The abuse limit is separate from the hourly quota, so requests may remain. It is recognised
    // by the documentation link in the body.
    s = absl::UnavailableError(absl::StrCat(method, " ", url, ": ", status, " ", msg));
    s.SetPayload(kKind, absl::Cord("abuse"));
    s.SetPayload(kRetryAfter, absl::Cord(header.Get("Retry-After")));
  } else {
    // Rebuilt as NotFound with the same message, so callers can test for a missing object by its
    // code.
    if (status == 404) s = absl::NotFoundError(s.message());
    s.SetPayload(kKind, absl::Cord("status"));
  }
  // Shared by all three branches, and placed after them so that none of their assignments to s can
  // drop it.
  s.SetPayload(kStatus, absl::Cord(std::to_string(status)));
  return s;
}

// Fetches a single page, like the other list methods. To read on, the caller repeats the call with
// page in q set to the next number from the returned Response.
absl::StatusOr<Page<IssueRecord>> Client::ListIssues(const rt::Context& ctx, const std::string& owner,
                                                     const std::string& repo, const rt::http::Values& q) {
  return ListOf<IssueRecord>(get(ctx, "/repos/" + owner + "/" + repo + "/issues", q), Issue);
}

absl::StatusOr<Page<MilestoneRecord>> Client::ListMilestones(const rt::Context& ctx, const std::string& owner,
                                                             const std::string& repo, const rt::http::Values& q) {
  return ListOf<MilestoneRecord>(get(ctx, "/repos/" + owner + "/" + repo + "/milestones", q), Milestone);
}

absl::StatusOr<Page<LabelRecord>> Client::ListLabels(const rt::Context& ctx, const std::string& owner,
                                                     const std::string& repo, const rt::http::Values& q) {
  return ListOf<LabelRecord>(get(ctx, "/repos/" + owner + "/" + repo + "/labels", q), Label);
}

absl::StatusOr<Page<CommitRecord>> Client::ListCommits(const rt::Context& ctx, const std::string& owner,
                                                       const std::string& repo, const rt::http::Values& q) {
  // A commit has two authors: the name and email recorded in git under "commit", and the GitHub
  // account at the top level. The account is null when no user matches the email, and Author is
  // then unset.
  return ListOf<CommitRecord>(get(ctx, "/repos/" + owner + "/" + repo + "/commits", q), [](const Value& v) {
    CommitRecord c;
    c.SHA = Str(v, "sha");
    if (const Value* commit = v.find("commit"); commit != nullptr && commit->is_object()) {
      if (const Value* a = commit->find("author"); a != nullptr && a->is_object()) {
        c.AuthorName = Str(*a, "name");
        c.AuthorEmail = Str(*a, "email");
      }
    }
    c.Author = UserOf(v, "author");
    return c;
  });
}

absl::StatusOr<Page<TeamRecord>> Client::ListTeams(const rt::Context& ctx, const std::string& owner,
                                                   const std::string& repo, const rt::http::Values& q) {
  return ListOf<TeamRecord>(get(ctx, "/repos/" + owner + "/" + repo + "/teams", q), [](const Value& v) {
    return TeamRecord{Int(v, "id"), Str(v, "name"), Str(v, "slug")};
  });
}

// Addressed by the team's numeric id, as found in a TeamRecord, with no owner or repository
// involved.
absl::StatusOr<Page<github::User>> Client::ListTeamMembers(const rt::Context& ctx, int64_t team,
                                                         const rt::http::Values& q) {
  return ListOf<github::User>(get(ctx, absl::StrCat("/teams/", team, "/members"), q), [](const Value& v) {
    return github::User{Int(v, "id"), Str(v, "login")};
  });
}

// The number is that of the issue, not a comment id.
absl::StatusOr<Page<CommentRecord>> Client::ListComments(const rt::Context& ctx, const std::string& owner,
                                                         const std::string& repo, int64_t number,
                                                         const rt::http::Values& q) {
  return ListOf<CommentRecord>(get(ctx, absl::StrCat("/repos/", owner, "/", repo, "/issues/", number, "/comments"), q),
                               Comment);
}

// Passing the ETag of an earlier answer makes the request conditional, and an empty etag fetches
// unconditionally.
absl::StatusOr<std::pair<PullRequestRecord, Response>> Client::GetPullRequest(const rt::Context& ctx,
                                                                              const std::string& owner,
                                                                              const std::string& repo, int64_t number,
                                                                              const std::string& etag) {
  auto got = do_(ctx, "GET", absl::StrCat("/repos/", owner, "/", repo, "/pulls/", number), {}, "", etag);
  if (!got.ok()) return got.status();
  PullRequestRecord pr;
  // Nothing changed, so the record is returned empty. Callers that pass an etag must look at the
  // Response's status before using the record.
  if (got->second.status == 304) return std::make_pair(std::move(pr), std::move(got->second));
  absl::StatusOr<Value> v = rt::json::Parse(got->first);
  if (!v.ok() || !v->is_object()) return absl::DataLossError("github: a pull request that is no JSON object");
  pr.ID = Int(*v, "id");
  pr.Number = Int(*v, "number");
  pr.Title = Str(*v, "title");
  pr.Body = Str(*v, "body");
  pr.HTMLURL = Str(*v, "html_url");
  pr.State = Str(*v, "state");
  if (const Value* h = v->find("head"); h != nullptr && h->is_object()) pr.HeadSHA = Str(*h, "sha");
  // Each level is tested before going deeper, so a null base or repo leaves the fields below it
  // empty and the call still succeeds.
  if (const Value* b = v->find("base"); b != nullptr && b->is_object()) {
    pr.BaseRef = Str(*b, "ref");
    if (const Value* r = b->find("repo"); r != nullptr && r->is_object()) {
      pr.BaseName = Str(*r, "name");
      pr.BaseGitURL = Str(*r, "git_url");
      if (const Value* o = r->find("owner"); o != nullptr && o->is_object()) pr.BaseOwner = Str(*o, "login");
    }
  }
  return std::make_pair(std::move(pr), std::move(got->second));
}

absl::StatusOr<std::pair<IssueRecord, Response>> Client::GetIssue(const rt::Context& ctx, const std::string& owner,
                                                                  const std::string& repo, int64_t number) {
  auto got = get(ctx, absl::StrCat("/repos/", owner, "/", repo, "/issues/", number), {});
  if (!got.ok()) return got.status();
  absl::StatusOr<Value> v = rt::json::Parse(got->first);
  if (!v.ok()) return rt::Prefix("github: decoding the answer", v.status());
  // Valid JSON of another shape is refused here, since Issue would otherwise turn it into a record
  // of empty fields.
  if (!v->is_object()) return absl::DataLossError("github: the answer is not an issue");
  return std::make_pair(Issue(*v), std::move(got->second));
}

namespace {

// The record an answer's body holds, with the answer.
template <typename T, typename F>
absl::StatusOr<std::pair<T, Response>> OneOf(absl::StatusOr<std::pair<std::string, Response>> got, F item,
                                            const char* what) {
  // The counterpart of ListOf for a single object. Request errors pass through unchanged.
  if (!got.ok()) return got.status();
  absl::StatusOr<Value> v = rt::json::Parse(got->first);
  if (!v.ok()) return rt::Prefix("github: decoding the answer", v.status());
  // The text in what is placed in the middle of the sentence, so it needs its article, as in "an
  // issue".
  if (!v->is_object()) return absl::DataLossError(absl::StrCat("github: the answer is not ", what));
  return std::make_pair(item(*v), std::move(got->second));
}

// Escapes owner and repo so that a slash or space in either stays inside its own path segment.
// Callers append a suffix such as "/labels" and must escape whatever they add.
std::string IssuePath(const std::string& owner, const std::string& repo, int64_t number) {
  return absl::StrCat("/repos/", rt::http::PathEscape(owner), "/", rt::http::PathEscape(repo), "/issues/", number);
}

}  // namespace

absl::StatusOr<Page<LabelRecord>> Client::ListLabelsByIssue(const rt::Context& ctx, const std::string& owner,
                                                            const std::string& repo, int64_t number,
                                                            const rt::http::Values& q) {
  return ListOf<LabelRecord>(get(ctx, IssuePath(owner, repo, number) + "/labels", q), Label);
}

absl::StatusOr<Page<LabelRecord>> Client::AddLabelsToIssue(const rt::Context& ctx, const std::string& owner,
                                                           const std::string& repo, int64_t number,
                                                           const std::vector<std::string>& labels) {
  // The request body is a bare array of names, so "bug" and "ui" are sent as ["bug","ui"]. An
  // empty list is still sent, as [].
  Value list = Value::array();
  for (const std::string& l : labels) list.push_back(l);
  return ListOf<LabelRecord>(do_(ctx, "POST", IssuePath(owner, repo, number) + "/labels", {}, rt::json::Marshal(list)),
                             Label);
}

// Drops the body of the answer and returns only the Response. A 404 reaches the caller as a
// NotFound status.
absl::StatusOr<Response> Client::RemoveLabelForIssue(const rt::Context& ctx, const std::string& owner,
                                                     const std::string& repo, int64_t number,
                                                     const std::string& label) {
  // Label names are free text, so "help wanted" or "a/b" must be escaped to remain one segment.
  auto got = do_(ctx, "DELETE", IssuePath(owner, repo, number) + "/labels/" + rt::http::PathEscape(label), {}, "");
  if (!got.ok()) return got.status();
  return std::move(got->second);
}

absl::StatusOr<std::pair<IssueRecord, Response>> Client::EditIssue(const rt::Context& ctx, const std::string& owner,
                                                                   const std::string& repo, int64_t number,
                                                                   const IssueEdit& edit) {
  // Only the fields set in edit are sent, and PATCH leaves the others as they are. An edit with
  // nothing set sends an empty object.
  Value v = Value::object();
  if (edit.milestone) v["milestone"] = *edit.milestone;
  if (edit.state) v["state"] = *edit.state;
  return OneOf<IssueRecord>(do_(ctx, "PATCH", IssuePath(owner, repo, number), {}, rt::json::Marshal(v)), Issue,
                            "an issue");
}

absl::StatusOr<Response> Client::LockIssue(const rt::Context& ctx, const std::string& owner, const std::string& repo,
                                           int64_t number) {
  // Sent without a body, and the answer's body is ignored: any 2xx status counts as success.
  auto got = do_(ctx, "PUT", IssuePath(owner, repo, number) + "/lock", {}, "");
  if (!got.ok()) return got.status();
  return std::move(got->second);
}

absl::StatusOr<std::pair<CommentRecord, Response>> Client::CreateComment(const rt::Context& ctx,
                                                                         const std::string& owner,
                                                                         const std::string& repo, int64_t number,
                                                                         const std::string& body) {
  // Building the object through the JSON library takes care of quotes and line breaks in the
  // comment text.
  Value v = Value::object();
  v["body"] = body;
  return OneOf<CommentRecord>(do_(ctx, "POST", IssuePath(owner, repo, number) + "/comments", {}, rt::json::Marshal(v)),
                              Comment, "a comment");
}

absl::StatusOr<std::pair<IssueRecord, Response>> Client::CreateIssue(const rt::Context& ctx, const std::string& owner,
                                                                     const std::string& repo, const NewIssue& issue) {
  // Title, body and labels are sent even when empty, while milestone appears only if it was
  // chosen.
  Value v = Value::object();
  v["title"] = issue.title;
  v["body"] = issue.body;
  Value labels = Value::array();
  for (const std::string& l : issue.labels) labels.push_back(l);
  v["labels"] = labels;
  if (issue.milestone) v["milestone"] = *issue.milestone;
  return OneOf<IssueRecord>(do_(ctx, "POST",
                                absl::StrCat("/repos/", rt::http::PathEscape(owner), "/", rt::http::PathEscape(repo),
                                             "/issues"),
                                {}, rt::json::Marshal(v)),
                            Issue, "an issue");
}

absl::StatusOr<std::pair<MilestoneRecord, Response>> Client::EditMilestone(const rt::Context& ctx,
                                                                           const std::string& owner,
                                                                           const std::string& repo, int64_t number,
                                                                           const MilestoneEdit& edit) {
  // As in EditIssue, an unset state is left out of the request instead of being sent as empty.
  Value v = Value::object();
  if (edit.state) v["state"] = *edit.state;
  return OneOf<MilestoneRecord>(do_(ctx, "PATCH",
                                    absl::StrCat("/repos/", rt::http::PathEscape(owner), "/", rt::http::PathEscape(repo),
                                                 "/milestones/", number),
                                    {}, rt::json::Marshal(v)),
                                Milestone, "a milestone");
}

}  // namespace platform::github
