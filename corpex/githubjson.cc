/*
 * Turns GitHub's JSON lists of issue events and reviews into model structs. Each object is
 * consumed step by step: null members are dropped, known members are read and taken out, and
 * whatever remains is kept as text in OtherJSON. Users and teams met on the way are stored beside
 * the items, which point to them, so the returned value must outlive any use of those pointers.
 * One malformed time or a list element that is not an object fails the whole parse, without a
 * partial result.
 */
#include "corpex/githubjson.h"

#include <charconv>
#include <limits>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "runtime/log.h"

namespace corpex {

namespace {

using rt::json::Value;
using Members = Value::Object;

// The first member called name, or nullptr.
const Value* find(const Members& m, std::string_view name) {
  // The pointer refers into m itself, so it must not be used after takeOut changes m. Callers copy
  // what they need first.
  for (const auto& [k, v] : m) {
    if (k == name) return &v;
  }
  return nullptr;
}

// Removes every member with the name, whereas find reads the first. If m held two, the first would
// give the value and neither would reach OtherJSON.
void takeOut(Members& m, std::string_view name) {
  std::erase_if(m, [&](const auto& kv) { return kv.first == name; });
}

// The member's text when it is a string, else empty.
std::string str(const Value* v) { return v != nullptr && v->is_string() ? v->str() : std::string(); }

// Takes the member out and gives its text (empty for another kind).
std::string takeString(Members& m, std::string_view name) {
  // A value of the wrong kind is removed too and so is lost, unlike in takeUser and takeTime,
  // which leave it for OtherJSON.
  std::string s = str(find(m, name));
  takeOut(m, name);
  return s;
}

// The parse: an array of objects, numbers kept as written.
absl::StatusOr<Value> parseArray(std::string_view body) {
  // Keeping the written digits lets jint64 read large ids exactly. As a double, an integer above
  // 2^53 could be rounded.
  absl::StatusOr<Value> v = rt::json::Parse(body, rt::json::ParseOptions{.number_text = true, .first_value = true});
  if (!v.ok()) return v.status();
  if (!v->is_array()) {
    return absl::InvalidArgumentError(absl::StrCat("json: cannot unmarshal ", v->type_name(), " into a list of objects"));
  }
  // Checking the elements up front lets the callers treat each one as an object without testing
  // again.
  for (const Value& e : *v) {
    if (!e.is_object()) {
      return absl::InvalidArgumentError(absl::StrCat("json: cannot unmarshal ", e.type_name(), " into an object of the list"));
    }
  }
  return v;
}

// The user rule: an object member becomes a fresh user (id and login) and
// is taken out; any other kind stays and gives no user.
template <typename T>
const GitHubUser* takeUser(Members& m, std::string_view name, ParsedGitHub<T>& out) {
  const Value* v = find(m, name);
  if (v == nullptr || !v->is_object()) return nullptr;
  // Held by unique_ptr so that the address put into an item stays valid while out.users grows. A
  // user who appears twice gets two records here.
  auto u = std::make_unique<GitHubUser>();
  u->ID = jint64(v->find("id"));
  u->Login = str(v->find("login"));
  takeOut(m, name);
  out.users.push_back(std::move(u));
  return out.users.back().get();
}

// A string member read as an RFC 3339 time in UTC and taken out; absent or
// of another kind: the zero time, and the member stays.
absl::Status takeTime(Members& m, std::string_view name, absl::Time* t) {
  const Value* v = find(m, name);
  // Leaves *t as the caller set it. Only a string that fails to parse is an error.
  if (v == nullptr || !v->is_string()) return absl::OkStatus();
  absl::StatusOr<absl::Time> got = rt::json::ParseTime(v->str());
  if (!got.ok()) return got.status();
  *t = *got;
  takeOut(m, name);
  return absl::OkStatus();
}

// What is left of the object, for OtherJSON: empty when nothing is.
std::string leftOver(Members m) {
  if (m.empty()) return "";
  // Sorted names make the text independent of the order in which the members arrived.
  std::string text = rt::json::MarshalSorted(Value(std::move(m)));
  rt::log::Printf("warning: storing unknown field(s) in GitHub event: %s", text);
  return text;
}

// Without this step, a member such as "label": null would fail the object tests below and end up
// in OtherJSON. Only the object's own members are checked; nulls nested deeper stay.
void removeNulls(Members& m) {
  std::erase_if(m, [](const auto& kv) { return kv.second.is_null(); });
}

}  // namespace

// Gives 0 for a missing value or one that is not a number, and clamps integers that are too large:
// 12 gives 12, 1.5 and 1e3 give 0, and 9223372036854775808 gives the int64 maximum.
int64_t jint64(const rt::json::Value* v) {
  if (v == nullptr || !v->is_number()) return 0;
  std::string text = v->kind() == Value::Kind::kNumberText ? v->number_text() : rt::json::Marshal(*v);
  int64_t n = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  auto r = std::from_chars(b, e, n);
  // Must come before the range test: for an oversized number with a fraction, from_chars reports
  // out of range but stops at the point, and the result has to be 0.
  if (r.ptr != e) return 0;  // a fraction or an exponent
  if (r.ec == std::errc::result_out_of_range) {
    return text[0] == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return r.ec == std::errc() ? n : 0;
}

absl::StatusOr<ParsedGitHub<GitHubIssueEvent>> parseGithubEvents(std::string_view body) {
  absl::StatusOr<Value> all = parseArray(body);
  if (!all.ok()) return all.status();
  ParsedGitHub<GitHubIssueEvent> out;
  out.items.reserve(all->size());
  // The loop edits the parsed objects in place, since all is local and not needed afterwards.
  for (Value& obj : all->elems()) {
    Members& m = obj.items();
    removeNulls(m);
    GitHubIssueEvent e;
    takeOut(m, "url");
    e.Type = takeString(m, "event");
    {
      const Value* id = find(m, "id");
      // An id of another kind, such as the string "5", gives 0 and is still taken out.
      e.ID = id != nullptr && id->is_number() ? jint64(id) : 0;
      takeOut(m, "id");
    }
    e.CommitID = takeString(m, "commit_id");
    e.CommitURL = takeString(m, "commit_url");
    e.Actor = takeUser(m, "actor", out);
    e.Assignee = takeUser(m, "assignee", out);
    e.Assigner = takeUser(m, "assigner", out);
    e.Reviewer = takeUser(m, "requested_reviewer", out);
    e.ReviewRequester = takeUser(m, "review_requester", out);
    // A label that is not an object stays in m and is preserved through OtherJSON. The milestone
    // and rename blocks follow the same rule.
    if (const Value* l = find(m, "label"); l != nullptr && l->is_object()) {
      e.Label = str(l->find("name"));
      takeOut(m, "label");
    }
    if (const Value* ms = find(m, "milestone"); ms != nullptr && ms->is_object()) {
      e.Milestone = str(ms->find("title"));
      takeOut(m, "milestone");
    }
    if (const Value* rn = find(m, "rename"); rn != nullptr && rn->is_object()) {
      e.From = str(rn->find("from"));
      e.To = str(rn->find("to"));
      takeOut(m, "rename");
    }
    if (absl::Status s = takeTime(m, "created_at", &e.Created); !s.ok()) return s;
    // Unlike label, a value of the wrong kind is logged and then removed, so it does not reach
    // OtherJSON. The requested_team block does the same.
    if (const Value* d = find(m, "dismissed_review")) {
      if (d->is_object()) {
        GitHubDismissedReviewEvent dr;
        dr.ReviewID = jint64(d->find("review_id"));
        const Value* st = d->find("state");
        if (st != nullptr && st->is_string()) {
          dr.State = st->str();
        } else {
          // A missing or odd state costs only the state: the review id and message are still kept.
          rt::log::Printf("got type %s for 'state' field, expected string in %s", st ? st->type_name() : "nil",
                          rt::json::MarshalSorted(*d));
        }
        dr.DismissalMessage = str(d->find("dismissal_message"));
        e.DismissedReview = std::move(dr);
      } else {
        rt::log::Printf("got value %s for 'dismissed_review' field, wanted a map with 'review_id' and 'state' fields",
                        rt::json::Marshal(*d));
      }
      takeOut(m, "dismissed_review");
    }
    if (const Value* t = find(m, "requested_team")) {
      if (t->is_object()) {
        auto team = std::make_unique<GitHubTeam>();
        team->ID = jint64(t->find("id"));
        team->Slug = str(t->find("slug"));
        out.teams.push_back(std::move(team));
        e.TeamReviewer = out.teams.back().get();
      } else {
        rt::log::Printf("got value %s for 'requested_team' field, wanted a map with 'id' and 'slug' fields",
                        rt::json::Marshal(*t));
      }
      takeOut(m, "requested_team");
    }
    takeOut(m, "node_id");
    // Has to follow every takeOut, because whatever is still in m is logged as unknown and stored,
    // and m is moved away here.
    e.OtherJSON = leftOver(std::move(m));
    out.items.push_back(std::move(e));
  }
  return out;
}

absl::StatusOr<ParsedGitHub<GitHubReview>> parseGithubReviews(std::string_view body) {
  absl::StatusOr<Value> all = parseArray(body);
  if (!all.ok()) return all.status();
  ParsedGitHub<GitHubReview> out;
  out.items.reserve(all->size());
  for (Value& obj : all->elems()) {
    Members& m = obj.items();
    removeNulls(m);
    GitHubReview r;
    {
      const Value* id = find(m, "id");
      // Same rule as for events: an id that is not a number becomes 0.
      r.ID = id != nullptr && id->is_number() ? jint64(id) : 0;
      takeOut(m, "id");
    }
    r.Body = takeString(m, "body");
    r.State = takeString(m, "state");
    r.CommitID = takeString(m, "commit_id");
    r.Actor = takeUser(m, "user", out);
    r.ActorAssociation = takeString(m, "author_association");
    // A review without submitted_at keeps the default Created time and is still returned.
    if (absl::Status s = takeTime(m, "submitted_at", &r.Created); !s.ok()) return s;
    // These members are known but not stored. Left in, they would be logged as unknown fields and
    // copied into OtherJSON.
    for (const char* gone : {"node_id", "html_url", "pull_request_url", "_links"}) takeOut(m, gone);
    r.OtherJSON = leftOver(std::move(m));
    out.items.push_back(std::move(r));
  }
  return out;
}

}  // namespace corpex
