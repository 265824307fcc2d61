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

constexpr char kKind[] = "zu.example/github-error";  // "rate", "abuse" or "status"
constexpr char kReset[] = "zu.example/github-reset";
constexpr char kLimit[] = "zu.example/github-limit";
constexpr char kRetryAfter[] = "zu.example/github-retry-after";
constexpr char kStatus[] = "zu.example/github-status";

std::string Payload(const absl::Status& s, const char* key) {
  absl::optional<absl::Cord> c = s.GetPayload(key);
  return c ? std::string(*c) : "";
}

using rt::json::Value;

int64_t Int(const Value& v, const char* k) {
  const Value* m = v.find(k);
  return m ? m->get<int64_t>() : 0;
}
std::string Str(const Value& v, const char* k) {
  const Value* m = v.find(k);
  return m && m->is_string() ? m->str() : "";
}
absl::Time Time(const Value& v, const char* k) {
  std::string s = Str(v, k);
  if (s.empty()) return absl::Time();
  return rt::json::ParseTime(s).value_or(absl::Time());
}
std::optional<github::User> UserOf(const Value& v, const char* k) {
  const Value* m = v.find(k);
  if (m == nullptr || !m->is_object()) return std::nullopt;
  return github::User{Int(*m, "id"), Str(*m, "login")};
}
MilestoneRecord Milestone(const Value& m) { return {Int(m, "id"), Int(m, "number"), Str(m, "title"), Str(m, "state")}; }
LabelRecord Label(const Value& m) { return {Int(m, "id"), Str(m, "name")}; }

IssueRecord Issue(const Value& v) {
  IssueRecord i;
  i.ID = Int(v, "id");
  const Value* n = v.find("number");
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
  if (const Value* m = v.find("milestone"); m != nullptr && m->is_object()) i.Milestone = Milestone(*m);
  const Value* pr = v.find("pull_request");
  i.PullRequest = pr != nullptr && !pr->is_null();
  return i;
}

template <typename T, typename F>
absl::StatusOr<Page<T>> ListOf(absl::StatusOr<std::pair<std::string, Response>> got, F item) {
  if (!got.ok()) return got.status();
  absl::StatusOr<Value> v = rt::json::Parse(got->first);
  if (!v.ok()) return rt::Prefix("github: decoding the answer", v.status());
  if (!v->is_array()) return absl::DataLossError("github: the answer is not a list");
  Page<T> p;
  for (const Value& e : *v) p.items.push_back(item(e));
  p.response = std::move(got->second);
  return p;
}

}  // namespace

void ParseLinks(const std::string& link, Response* r) {
  for (absl::string_view entry : absl::StrSplit(link, ',', absl::SkipWhitespace())) {
    std::vector<absl::string_view> parts = absl::StrSplit(entry, ';');
    if (parts.size() < 2) continue;
    absl::string_view url = absl::StripAsciiWhitespace(parts[0]);
    if (!absl::ConsumePrefix(&url, "<") || !absl::ConsumeSuffix(&url, ">")) continue;
    size_t qm = url.find('?');
    if (qm == absl::string_view::npos) continue;
    absl::StatusOr<rt::http::Values> q = rt::http::ParseQuery(std::string(url.substr(qm + 1)));
    int page = 0;
    if (!q.ok() || !absl::SimpleAtoi(q->Get("page"), &page)) continue;
    for (size_t k = 1; k < parts.size(); k++) {
      absl::string_view rel = absl::StripAsciiWhitespace(parts[k]);
      if (!absl::ConsumePrefix(&rel, "rel=")) continue;
      rel = absl::StripSuffix(absl::StripPrefix(rel, "\""), "\"");
      if (rel == "next") r->next = page;
      if (rel == "prev") r->prev = page;
      if (rel == "first") r->first = page;
      if (rel == "last") r->last = page;
    }
  }
}

Rate ParseRate(const rt::http::Header& h) {
  Rate r;
  (void)absl::SimpleAtoi(h.Get("X-RateLimit-Limit"), &r.Limit);
  (void)absl::SimpleAtoi(h.Get("X-RateLimit-Remaining"), &r.Remaining);
  int64_t reset = 0;
  if (absl::SimpleAtoi(h.Get("X-RateLimit-Reset"), &reset) && reset != 0) r.Reset = absl::FromUnixSeconds(reset);
  return r;
}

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

std::optional<absl::Duration> AbuseRetryAfter(const absl::Status& s) {
  if (!IsAbuse(s)) return std::nullopt;
  int64_t secs = 0;
  (void)absl::SimpleAtoi(Payload(s, kRetryAfter), &secs);
  return absl::Seconds(secs);
}

int ErrorStatus(const absl::Status& s) {
  int st = 0;
  (void)absl::SimpleAtoi(Payload(s, kStatus), &st);
  return st;
}

Client::Client(Options o) : o_(std::move(o)) {
  if (!o_.transport) {
    o_.transport = [](rt::http::Request& r) { return rt::http::DefaultClient().Do(r); };
  }
}

absl::StatusOr<std::pair<std::string, Response>> Client::get(const rt::Context& ctx, const std::string& path,
                                                             const rt::http::Values& q) {
  std::string url = o_.base_url + path + (q.empty() ? "" : "?" + q.Encode());
  rt::http::Request req = rt::http::NewRequest(ctx, "GET", url);
  req.header.Set("Accept", "application/vnd.github+json");
  if (!o_.token.empty()) req.header.Set("Authorization", "Bearer " + o_.token);
  absl::StatusOr<std::unique_ptr<rt::http::Response>> res = o_.transport(req);
  if (!res.ok()) return res.status();
  Response r;
  r.status = (*res)->status_code;
  r.header = (*res)->header;
  ParseLinks(r.header.Get("Link"), &r);
  r.rate = ParseRate(r.header);
  absl::StatusOr<std::string> body = (*res)->ReadBody();
  if (!body.ok()) return rt::Prefix("github: reading the answer", body.status());
  if (r.status >= 200 && r.status <= 299) return std::make_pair(std::move(*body), std::move(r));

  absl::StatusOr<Value> v = rt::json::Parse(*body);
  std::string msg = v.ok() ? Str(*v, "message") : "";
  std::string doc = v.ok() ? Str(*v, "documentation_url") : "";
  absl::Status s = absl::UnknownError(absl::StrCat("GET ", url, ": ", r.status, " ", msg));
  if (r.status == 403 && r.header.Get("X-RateLimit-Remaining") == "0") {
    s = absl::ResourceExhaustedError(absl::StrCat("GET ", url, ": ", r.status, " ", msg));
    s.SetPayload(kKind, absl::Cord("rate"));
    s.SetPayload(kLimit, absl::Cord(std::to_string(r.rate.Limit)));
    if (r.rate.Reset) s.SetPayload(kReset, absl::Cord(std::to_string(absl::ToUnixSeconds(*r.rate.Reset))));
  } else if (r.status == 403 && absl::EndsWith(doc, "/v3/#abuse-rate-limits")) {
    s = absl::UnavailableError(absl::StrCat("GET ", url, ": ", r.status, " ", msg));
    s.SetPayload(kKind, absl::Cord("abuse"));
    s.SetPayload(kRetryAfter, absl::Cord(r.header.Get("Retry-After")));
  } else {
    if (r.status == 404) s = absl::NotFoundError(s.message());
    s.SetPayload(kKind, absl::Cord("status"));
  }
  s.SetPayload(kStatus, absl::Cord(std::to_string(r.status)));
  return s;
}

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

absl::StatusOr<std::pair<IssueRecord, Response>> Client::GetIssue(const rt::Context& ctx, const std::string& owner,
                                                                  const std::string& repo, int64_t number) {
  auto got = get(ctx, absl::StrCat("/repos/", owner, "/", repo, "/issues/", number), {});
  if (!got.ok()) return got.status();
  absl::StatusOr<Value> v = rt::json::Parse(got->first);
  if (!v.ok()) return rt::Prefix("github: decoding the answer", v.status());
  if (!v->is_object()) return absl::DataLossError("github: the answer is not an issue");
  return std::make_pair(Issue(*v), std::move(got->second));
}

}  // namespace platform::github
