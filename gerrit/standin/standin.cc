/*
 * Answers the REST calls, pages, archives and git traffic of a review server from records in
 * memory and repositories on disk. Serve takes a request through git, the credential checks, set
 * answers, pages and archives, then changes kept in git, and last Route, which uses the records
 * alone. A change kept in git is written as a meta commit first and applied to its record by
 * review::ApplyMeta after that, the function LoadChanges also replays histories with. mu guards
 * the records; review_mu is taken before it and held while a change is written.
 */
#include "gerrit/standin/standin.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "gerrit/json_codec.h"
#include "gerrit/standin/pages/change.html.h"
#include "gerrit/standin/pages/home.html.h"
#include "gerrit/standin/review.h"
#include "runtime/http/header.h"
#include "runtime/http/http.h"
#include "runtime/http/server.h"
#include "runtime/http/url.h"
#include "runtime/clock.h"
#include "runtime/digest.h"
#include "runtime/format.h"
#include "runtime/gzip.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "runtime/net/conn.h"
#include "runtime/template/template.h"

namespace gerrit::gerrittest {

using internal::Json;
using internal::ToJSON;

namespace {

// A time as the pages show it.
std::string PageTime(absl::Time t) { return absl::FormatTime("%Y-%m-%d %H:%M:%S UTC", t, absl::UTCTimeZone()); }

// A fixed answer set by the test. Serve writes the status and body as they stand, so a JSON body
// needs its guard line in it if the client expects one.
struct Answer {
  int status;
  std::string body;
};

// The content type is set before WriteHeader, as headers go out ahead of the body. Handlers return
// this call directly, which ends the request with the error.
void Text(rt::http::ResponseWriter& w, int status, const std::string& msg) {
  w.header().Set("Content-Type", "text/plain; charset=UTF-8");
  w.WriteHeader(status);
  (void)w.Write(msg + "\n");
}

// The guard line comes ahead of the JSON, so the body as a whole does not parse as JSON until the
// client has taken that line off.
void JSON(rt::http::ResponseWriter& w, int status, const Json& j) {
  w.header().Set("Content-Type", "application/json; charset=UTF-8");
  w.WriteHeader(status);
  (void)w.Write(std::string(kGuardLine) + internal::MarshalIndent(j));
}

// A record without a status counts as open, so a test can add a change without filling in the
// field.
bool IsOpen(const ChangeInfo& c) { return c.Status.empty() || c.Status == "NEW"; }

// A small subset of the review server's query language: terms separated by
// blanks, all of which must hold; a term in double quotes is a phrase the
// current patch set's commit message must contain. Returns false with *err
// for an unknown term.
bool Matches(const std::string& q, const ChangeInfo& c, std::string* err) {
  // The query is split into terms first and judged afterwards. Phrases keep their quotes in this
  // list, which is how the second loop tells the phrase "a:b" from a term with key a.
  std::vector<std::string> terms;
  for (size_t at = 0; at < q.size();) {
    if (q[at] == ' ') {
      at++;
    } else if (q[at] == '"') {
      // The search begins behind the opening quote. There is no escape, so a phrase cannot contain
      // a quote itself.
      size_t end = q.find('"', at + 1);
      if (end == std::string::npos) {
        *err = "unterminated phrase in query " + q;
        return false;
      }
      terms.push_back(q.substr(at, end + 1 - at));
      at = end + 1;
    } else {
      // A term runs to the next blank or, when find gives npos, to the end of the query. Quotes
      // inside a term have no meaning: hashtag:"x y" becomes two terms, and the second is refused
      // for want of a colon.
      size_t end = std::min(q.find(' ', at), q.size());
      terms.push_back(q.substr(at, end - at));
      at = end;
    }
  }
  for (const std::string& term : terms) {
    if (term.size() >= 2 && term.front() == '"') {
      const std::string phrase = term.substr(1, term.size() - 2);
      auto rev = c.Revisions.find(c.CurrentRevision);
      // A change whose current commit is unknown just fails to match; err stays empty, so the
      // query goes on with the other changes.
      if (rev == c.Revisions.end() || rev->second.Commit == nullptr ||
          !absl::StrContains(rev->second.Commit->Message, phrase)) {
        return false;
      }
      continue;
    }
    size_t colon = term.find(':');
    if (colon == std::string::npos) {
      *err = "unsupported query term " + term;
      return false;
    }
    // The cut is at the first colon, so a value may contain further ones.
    std::string k = term.substr(0, colon), v = term.substr(colon + 1);
    bool ok;
    if (k == "status" || k == "is") {
      if (v == "open") ok = IsOpen(c);
      else if (v == "closed") ok = !IsOpen(c);
      else if (v == "merged") ok = c.Status == "MERGED";
      else if (v == "abandoned") ok = c.Status == "ABANDONED";
      else if (v == "wip") ok = c.WorkInProgress;
      else {
        *err = "unsupported query term " + term;
        return false;
      }
    } else if (k == "project") {
      ok = c.Project == v;
    } else if (k == "branch") {
      ok = c.Branch == v;
    } else if (k == "topic") {
      ok = c.Topic == v;
    } else if (k == "hashtag") {
      ok = std::find(c.Hashtags.begin(), c.Hashtags.end(), v) != c.Hashtags.end();
    } else if (k == "change") {
      // Takes the full ID, the Change-Id or the number. The form project~number, which FindChange
      // accepts in a path, does not match here.
      ok = c.ID == v || c.ChangeID == v || std::to_string(c.ChangeNumber) == v;
    } else if (k == "owner") {
      ok = c.Owner != nullptr && (c.Owner->Email == v || c.Owner->Username == v ||
                                  std::to_string(c.Owner->NumericID) == v);
    } else if (k == "label") {
      // label:NAME=VALUE: some vote on NAME has VALUE; VALUE 0: no vote other than 0.
      size_t eq = v.find('=');
      // The "=" is required: label:Run-TryBot=1 asks for 1, while label:Run-TryBot+1 is refused as
      // unsupported.
      int64_t want = 0;
      if (eq == std::string::npos || !absl::SimpleAtoi(v.substr(eq + 1), &want)) {
        *err = "unsupported query term " + term;
        return false;
      }
      auto it = c.Labels.find(v.substr(0, eq));
      bool any = false, voted = false;
      if (it != c.Labels.end()) {
        for (const auto& a : it->second.All) {
          if (a.Value == want) any = true;
          if (a.Value != 0) voted = true;
        }
      }
      // With votes of +1 and 0 on a label, "=1" holds, "=-1" does not, and "=0" does not either,
      // because somebody voted. A label the change lacks satisfies "=0" only.
      ok = want == 0 ? !voted : any;
    } else {
      *err = "unsupported query term " + term;
      return false;
    }
    // The first term that fails settles the matter for this change, and the terms behind it are
    // not looked at.
    if (!ok) return false;
  }
  // Reached when no term failed, so an empty query matches each change.
  return true;
}

// Each term must occur in the name, email address or user name, with case counting. A key in front
// is dropped: name:Dev looks for "Dev". For a term without a colon find gives npos, npos + 1 wraps
// to 0, and the whole term is used.
bool AccountMatches(const std::string& q, const AccountInfo& a) {
  for (absl::string_view t : absl::StrSplit(q, ' ', absl::SkipEmpty())) {
    std::string term(t);
    // Passed over here because the set of inactive accounts belongs to the server; Route applies
    // it before it calls this.
    if (term == "is:active") continue;
    std::string v = term.substr(term.find(':') + 1);
    if (a.Name.find(v) == std::string::npos && a.Email.find(v) == std::string::npos &&
        a.Username.find(v) == std::string::npos) {
      return false;
    }
  }
  return true;
}

// Applies "S" and "n" to a list; true when entries were cut after it.
template <typename T>
bool Page(std::vector<T>& v, const rt::http::Values& query) {
  // A parameter that is missing leaves 0, which means no skipping for S and no limit for n.
  int64_t start = 0, n = 0;
  (void)absl::SimpleAtoi(query.Get("S"), &start);
  (void)absl::SimpleAtoi(query.Get("n"), &n);
  // The minimum keeps the erase inside the list when S points past its end. With five entries, S=1
  // and n=2, one is erased, four remain, the list is cut to two and the result is true.
  if (start > 0) v.erase(v.begin(), v.begin() + std::min<size_t>(start, v.size()));
  if (n > 0 && v.size() > static_cast<size_t>(n)) {
    v.resize(n);
    // This is reached only with n above 0, so the list has at least one entry left and callers may
    // set their "more" mark on its last one.
    return true;
  }
  return false;
}

}  // namespace

// The state behind Server, shared by the threads that serve requests and the test that calls
// Server's methods. opts, url and http are set in Start before requests are served and are only
// read from then on; the guarded members may be touched only with mu held.
struct Server::Impl {
  Options opts;
  // Gives the time for meta commits, so a test that passes its own clock controls their dates.
  rt::Clock& clock() const { return opts.clock != nullptr ? *opts.clock : rt::RealClock(); }
  std::string url;
  std::unique_ptr<rt::http::Server> http;
  std::thread serve;

  // Mutable because const members such as Caller lock it too.
  mutable absl::Mutex mu;
  std::vector<ChangeInfo> changes ABSL_GUARDED_BY(mu);
  // The outer key is the change's ID, a newline and the revision as it was given to SetFiles;
  // "current" and a commit hash are therefore different keys.
  std::map<std::string, std::map<std::string, std::shared_ptr<FileInfo>>> files ABSL_GUARDED_BY(mu);
  std::map<std::string, std::vector<ReviewerInfo>> reviewers ABSL_GUARDED_BY(mu);
  std::map<std::string, ProjectInfo> projects ABSL_GUARDED_BY(mu);
  // Kept apart from projects, since a repository can be served without having been added as a
  // project.
  std::map<std::string, std::vector<BranchInfo>> branches ABSL_GUARDED_BY(mu);
  std::map<std::string, std::vector<TagInfo>> tags ABSL_GUARDED_BY(mu);
  std::vector<AccountInfo> accounts ABSL_GUARDED_BY(mu);
  std::set<int64_t> inactive ABSL_GUARDED_BY(mu);
  struct Group {
    GroupInfo info;
    std::vector<AccountInfo> members;
  };
  std::map<std::string, Group> groups ABSL_GUARDED_BY(mu);
  // Keyed by method and path. The path has no "/a" in front and may end in "?" and a query, in
  // which case it applies to that query alone.
  std::map<std::pair<std::string, std::string>, Answer> answers ABSL_GUARDED_BY(mu);
  std::map<std::string, std::string> archive_repos ABSL_GUARDED_BY(mu);
  struct GitRepo {
    std::string dir;
    bool push = false;
  };
  std::map<std::string, GitRepo> git_repos ABSL_GUARDED_BY(mu);
  std::vector<RecordedRequest> requests ABSL_GUARDED_BY(mu);
  // Holds reviews of both kinds of change, those in git and those only in memory. AwaitReviews
  // waits for its size, so an entry should be added only when the rest of the review is done.
  std::vector<PostedReview> reviews ABSL_GUARDED_BY(mu);
  // The numbers of the changes kept in git, and the highest change number
  // given so far.
  std::set<int64_t> git_changes ABSL_GUARDED_BY(mu);
  // Raised before use, so the first new change is 1. AddChange and LoadChanges lift it as well, so
  // a later push gets a number above theirs.
  int64_t last_change ABSL_GUARDED_BY(mu) = 0;
  // Held while a change kept in git is written (its refs and its record),
  // before mu, so that writers of one change take turns.
  absl::Mutex review_mu ABSL_ACQUIRED_BEFORE(mu);

  // The first match in the order of adding wins. Changes without a number are not found under "0".
  // The pointer leads into the vector, where the next push_back may move the records, so it must
  // not be kept after mu is released.
  ChangeInfo* FindChange(const std::string& id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    for (auto& c : changes) {
      if (c.ID == id || c.ChangeID == id ||
          (c.ChangeNumber != 0 && (std::to_string(c.ChangeNumber) == id ||
                                   absl::StrCat(c.Project, "~", c.ChangeNumber) == id))) {
        return &c;
      }
    }
    return nullptr;
  }

  // Groups can be named by their key or by the ID in their record. The pointer is good only while
  // mu is held.
  Group* FindGroup(const std::string& id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    for (auto& [name, g] : groups) {
      if (name == id || g.info.ID == id) return &g;
    }
    return nullptr;
  }

  // The account of a request's credentials; nullopt without accepted ones.
  // The configured user name (and the cookie) act as the account listed
  // under that name, else as an account with only the name.
  std::optional<AccountInfo> Caller(const rt::http::Request& r) const {
    // Locks mu itself, so Caller must be called without it.
    auto configured = [&]() -> AccountInfo {
      absl::MutexLock l(&mu);
      for (const auto& a : accounts) {
        if (a.Username == opts.username) return a;
      }
      AccountInfo a;
      a.Username = opts.username;
      return a;
    };
    auto ba = r.BasicAuth();
    // With no user name configured this login is switched off, rather than matching an empty name.
    // ConstantTimeEqual keeps the time of the comparison from showing how much of the password was
    // right.
    if (ba && !opts.username.empty() && ba->first == opts.username &&
        rt::ConstantTimeEqual(ba->second, opts.password)) {
      return configured();
    }
    if (ba) {
      // Entries without a user name are passed over. A request whose Basic credentials fit nothing
      // can still be accepted by its cookie further down.
      for (const auto& u : opts.users) {
        if (!u.account.Username.empty() && ba->first == u.account.Username &&
            rt::ConstantTimeEqual(ba->second, u.password)) {
          return u.account;
        }
      }
    }
    if (!opts.cookie_name.empty()) {
      for (const auto& h : r.header.Values("Cookie")) {
        // One Cookie header may hold several pairs, as in "a=1; b=2": they are split at ";", the
        // blank in front is removed, and name and value are compared as one string.
        for (absl::string_view part : absl::StrSplit(h, ';')) {
          std::string p(absl::StripLeadingAsciiWhitespace(part));
          if (rt::ConstantTimeEqual(p, opts.cookie_name + "=" + opts.cookie_value)) return configured();
        }
      }
    }
    return std::nullopt;
  }

  // The account of a meta commit's author: the listed one with its id,
  // else one with the id and name only.
  AccountInfo AccountByID(int64_t id, const std::string& name) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    for (const auto& a : accounts) {
      if (a.NumericID == id) return a;
    }
    AccountInfo a;
    a.NumericID = id;
    a.Name = name;
    return a;
  }

  // The order of the checks below is what decides who answers: git comes before the credential
  // check because it has rules of its own, and set answers come after it but ahead of the built-in
  // ones.
  void Serve(rt::http::ResponseWriter& w, rt::http::Request& r) {
    RecordedRequest rec;
    rec.method = r.method;
    rec.request_uri = r.request_uri;
    size_t qm = r.request_uri.find('?');
    // Without a "?" the position is npos, and substr then takes the whole address.
    rec.path = r.request_uri.substr(0, qm);
    if (qm != std::string::npos) {
      rec.raw_query = r.request_uri.substr(qm + 1);
      // Marks an address that ends in a bare "?", which would otherwise look the same as one with
      // no query.
      rec.bare_query = rec.raw_query.empty();
    }
    rec.header = r.header;
    // The body is read in full at this point, since it is recorded, parsed, and in the case of git
    // passed on to another program. A failed read counts as an empty body.
    if (r.body != nullptr) rec.body = rt::ReadAll(*r.body).value_or("");

    std::string path = rec.path;
    // "/a/changes/1" becomes "/changes/1" and "/a" becomes "", while a path such as "/abc" is not
    // touched. From here on only under_a tells the two forms apart.
    bool under_a = path == "/a" || absl::StartsWith(path, "/a/");
    std::optional<AccountInfo> caller;
    if (under_a) {
      path = path.substr(2);
      caller = Caller(r);
      rec.authenticated = caller.has_value();
    }
    // Recorded before anything is answered, so requests that end in an error are listed as well.
    if (opts.record_requests) {
      absl::MutexLock l(&mu);
      requests.push_back(rec);
    }
    // Git requests may come without the "/a" prefix but with credentials, so the caller is worked
    // out for them here; it becomes the uploader of a pushed change. False means the path belongs
    // to no served repository.
    if (Git(w, r, path, rec.raw_query, rec.body, caller ? *caller : Caller(r))) return;
    if (under_a && !rec.authenticated) return Text(w, 401, "Unauthorized");
    // Outside "/a/" only reading is possible, whatever credentials the request carries.
    if (!under_a && r.method != "GET") return Text(w, 401, "Authentication required");
    {
      absl::MutexLock l(&mu);
      // The key with the query is tried first and the bare path second, so a test can set one
      // answer for a path in general and another for a particular query.
      auto it = answers.find({r.method, path + "?" + rec.raw_query});
      if (it == answers.end()) it = answers.find({r.method, path});
      if (it != answers.end()) {
        w.WriteHeader(it->second.status);
        (void)w.Write(it->second.body);
        return;
      }
    }

    if ((path == "/" || path.empty()) && r.method == "GET") {
      rt::http::Values q = rt::http::ParseQuery(rec.raw_query).value_or(rt::http::Values());
      if (q.Get("format") == "JSON") return GitListing(w, q.Get("b"));
      // A person's front page (its "#/q/..." queries are read by its script).
      return HomePage(w);
    }
    // The project is what lies between the first slash and the marker, so its name may contain
    // slashes: "/x/y/+archive/v1.tar.gz" gives project x/y and file v1.tar.gz.
    if (size_t at = path.find("/+archive/"); at != std::string::npos && r.method == "GET") {
      return Archive(w, path.substr(1, at - 1), path.substr(at + strlen("/+archive/")));
    }

    // Decoded path segments; "/changes/" gives {"changes", ""}.
    std::vector<std::string> seg;
    // Splitting comes before unescaping, so an escaped slash stays inside its segment:
    // "/projects/a%2Fb" gives {"projects", "a/b"}. The other way round the name would fall apart
    // into two segments.
    for (absl::string_view s : absl::StrSplit(absl::string_view(path).substr(path.empty() ? 0 : 1), '/')) {
      auto d = rt::http::PathUnescape(std::string(s));
      if (!d.ok()) return Text(w, 400, "bad path");
      seg.push_back(*d);
    }
    rt::http::Values query = rt::http::ParseQuery(rec.raw_query).value_or(rt::http::Values());
    // The address "/c/zu/+/1" gives {"c", "zu", "+", "1"}; the change is found by the last
    // segment.
    if (r.method == "GET" && seg.size() == 4 && seg[0] == "c" && seg[2] == "+") {
      // A change's page, as the push's answer names it.
      return ChangePage(w, seg[3]);
    }
    // ReviewInGit declines a change that is not kept in git without having answered, and Route
    // then records the review in memory.
    if (r.method == "POST" && caller && seg.size() == 5 && seg[0] == "changes" && seg[2] == "revisions" &&
        seg[4] == "review" && ReviewInGit(w, seg[1], seg[3], rec.body, *caller)) {
      return;
    }
    if (r.method == "POST" && caller && seg.size() == 3 && seg[0] == "changes" &&
        (seg[2] == "hashtags" || seg[2] == "abandon") && UpdateInGit(w, seg[1], seg[2], rec.body, *caller)) {
      return;
    }
    // Done before Route, which holds mu throughout: refreshing runs git and takes mu itself.
    if (r.method == "GET" && !seg.empty() && seg[0] == "projects") RefreshBranches();
    Route(w, r.method, seg, query, rec.body, caller.value_or(AccountInfo()));
  }

  // The pages a person opens: the front page and a change's page.
  void HomePage(rt::http::ResponseWriter& w) {
    // The template values are copied out under mu and rendered after it is released, so a slow
    // rendering does not hold up other requests.
    rt::tmpl::List projects_v, changes_v;
    {
      absl::MutexLock l(&mu);
      for (const auto& [name, p] : projects) projects_v.push_back(rt::tmpl::Value::Record({{"Name", name}}));
      // Goes backwards, so the change added last is at the top.
      for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
        const ChangeInfo& c = *it;
        // What a "#/q/" query matches: the number and every patch set's commit.
        std::string keys = std::to_string(c.ChangeNumber) + " " + absl::AsciiStrToLower(c.ChangeID);
        // All patch sets are included, not just the current one, so the commit of an older patch
        // set still leads to its change.
        for (const auto& [rev, info] : c.Revisions) absl::StrAppend(&keys, " ", rev);
        changes_v.push_back(rt::tmpl::Value::Record({
            {"Number", c.ChangeNumber},
            {"Project", c.Project},
            {"Branch", c.Branch},
            {"Subject", c.Subject},
            {"Status", c.Status},
            {"Owner", c.Owner ? (c.Owner->Name.empty() ? c.Owner->Username : c.Owner->Name) : ""},
            {"Updated", PageTime(c.Updated.Time())},
            {"Keys", keys},
        }));
      }
    }
    // Static, so the template is set up at the first request and used again for later ones.
    static const rt::tmpl::BuiltIn page("home.html", zu_embedded::gerrit_standin_pages_home_html);
    auto out = page.Render(rt::tmpl::Value::Record(
        {{"URL", url}, {"Projects", std::move(projects_v)}, {"Changes", std::move(changes_v)}}));
    WritePage(w, out);
  }

  void ChangePage(rt::http::ResponseWriter& w, const std::string& id) {
    // Everything the page needs is copied into this value while mu is held, as c points into the
    // list of changes and may not be used once the lock is gone.
    rt::tmpl::Value data;
    {
      absl::MutexLock l(&mu);
      const ChangeInfo* c = FindChange(id);
      if (c == nullptr) return Text(w, 404, "Not found: " + id);
      // Shows the name, else the user name, else the number, so an account with little filled in
      // still gets a label.
      auto who = [](const std::shared_ptr<AccountInfo>& a) -> std::string {
        if (!a) return "";
        return !a->Name.empty() ? a->Name : !a->Username.empty() ? a->Username : std::to_string(a->NumericID);
      };
      // Revisions is keyed by commit hash, so its order says nothing about age: patch set 2 may
      // come before patch set 1. The number is kept beside each value for the sort below.
      std::vector<std::pair<int64_t, rt::tmpl::Value>> sets;
      for (const auto& [rev, info] : c->Revisions) {
        sets.emplace_back(info.PatchSetNumber,
                          rt::tmpl::Value::Record({{"Number", info.PatchSetNumber},
                                                   {"Commit", rev},
                                                   {"Current", rev == c->CurrentRevision},
                                                   {"Created", PageTime(info.Created.Time())}}));
      }
      std::sort(sets.begin(), sets.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      rt::tmpl::List sets_v, labels_v, messages_v;
      for (auto& [n, v] : sets) sets_v.push_back(std::move(v));
      for (const auto& [name, label] : c->Labels) {
        rt::tmpl::List votes;
        for (const auto& a : label.All) {
          // A vote of 0 says nothing and is left out; the label itself is still shown, with an
          // empty list of votes.
          if (a.Value == 0) continue;
          votes.push_back(rt::tmpl::Value::Record(
              {{"Who", who(std::make_shared<AccountInfo>(static_cast<const AccountInfo&>(a)))},
               {"Value", a.Value > 0 ? "+" + std::to_string(a.Value) : std::to_string(a.Value)}}));
        }
        labels_v.push_back(rt::tmpl::Value::Record({{"Name", name}, {"Votes", std::move(votes)}}));
      }
      for (const auto& m : c->Messages) {
        messages_v.push_back(rt::tmpl::Value::Record({{"Author", who(m.Author)},
                                                      {"Date", PageTime(m.Time.Time())},
                                                      {"PatchSet", m.RevisionNumber},
                                                      {"Message", m.Message}}));
      }
      data = rt::tmpl::Value::Record({{"Number", c->ChangeNumber},
                                      {"Subject", c->Subject},
                                      {"Status", c->Status},
                                      {"Project", c->Project},
                                      {"Branch", c->Branch},
                                      {"Owner", who(c->Owner)},
                                      {"ChangeID", c->ChangeID},
                                      {"Hashtags", c->Hashtags},
                                      {"PatchSets", std::move(sets_v)},
                                      {"Labels", std::move(labels_v)},
                                      {"Messages", std::move(messages_v)}});
    }
    static const rt::tmpl::BuiltIn page("change.html", zu_embedded::gerrit_standin_pages_change_html);
    WritePage(w, page.Render(data));
  }

  // A rendered page, or the error (never a part of a page).
  static void WritePage(rt::http::ResponseWriter& w, const absl::StatusOr<std::string>& out) {
    // The page is complete in memory before the status goes out, so a failed rendering can still
    // be answered with a 500. The reason goes to the log, not to the reader.
    if (!out.ok()) {
      rt::log::Printf("review server page: %s", out.status().message());
      return Text(w, 500, "Internal Server Error");
    }
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(*out);
  }

  // Tells on_event of a push to a branch (change 0) or of an update of a
  // change.
  void PublishGerrit(const std::string& project, const std::string& commit, int64_t change = 0) {
    const std::string url = change == 0 ? "https://" + opts.review_host + "/q/project:" + project
                                        : absl::StrCat("https://", opts.review_host, "/c/", project, "/+/", change);
    if (opts.on_event) opts.on_event(project, commit, url, change);
  }

  // "/<project>/info/refs", "/<project>/git-upload-pack" and, for a
  // repository that takes pushes, "/<project>/git-receive-pack" of a served
  // repository: the answer of `git http-backend` run as a CGI program.
  bool Git(rt::http::ResponseWriter& w, const rt::http::Request& r, const std::string& path, const std::string& query,
           const std::string& body, const std::optional<AccountInfo>& caller) {
    std::string dir, rest, name;
    bool push = false;
    {
      absl::MutexLock l(&mu);
      // The loop goes on after a match on purpose. With projects a and a/b, the path
      // "/a/b/info/refs" fits both; the map is sorted, a/b comes later and replaces the first
      // match, so the longer name wins.
      for (const auto& [project, repo] : git_repos) {
        std::string prefix = "/" + project + "/";
        if (absl::StartsWith(path, prefix)) {
          dir = repo.dir;
          push = repo.push;
          name = project;
          // One is subtracted to keep the slash, so rest is "/info/refs" and can be compared with
          // the fixed paths below and appended to the directory's name.
          rest = path.substr(prefix.size() - 1);
        }
      }
    }
    // A push begins by asking for the refs with service=git-receive-pack, so that request counts
    // as part of the push and is refused just like the upload itself.
    const bool receive = rest == "/git-receive-pack" || (rest == "/info/refs" && query == "service=git-receive-pack");
    if (dir.empty() || (rest != "/info/refs" && rest != "/git-upload-pack" && rest != "/git-receive-pack")) {
      return false;
    }
    if (receive && !push) {
      Text(w, 403, "pushes are not taken");
      return true;
    }
    // Receive looks at the push first. When it declines, nothing has been written and body is
    // unchanged, so the backend below gets the request as it came.
    if (rest == "/git-receive-pack" && r.method == "POST" && Receive(w, r, name, dir, body, caller)) return true;
    std::vector<std::string> env = rt::Environ();
    // For directory "/t/zu.git" the root is "/t" and PATH_INFO becomes "/zu.git/info/refs". The
    // project's name does not enter into it, so it may differ from the directory's.
    std::string root = dir.substr(0, dir.rfind('/'));
    // Pushes may carry options ("git push -o"), as for review.
    for (std::string kv : std::vector<std::string>{"GIT_HTTP_EXPORT_ALL=1", "GIT_PROJECT_ROOT=" + root,
                           "GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=receive.advertisePushOptions",
                           "GIT_CONFIG_VALUE_0=true",
                           "PATH_INFO=" + dir.substr(root.size()) + rest, "REQUEST_METHOD=" + r.method,
                           "QUERY_STRING=" + query, "CONTENT_TYPE=" + r.header.Get("Content-Type"),
                           "CONTENT_LENGTH=" + std::to_string(body.size()), "REMOTE_ADDR=127.0.0.1"}) {
      // Push options are turned on through GIT_CONFIG_ variables for this one process, which
      // leaves the repository's configuration file alone.
      env.push_back(kv);
    }
    // Passes on the protocol version the client asked for; without it git would fall back to the
    // older form of the protocol.
    if (std::string p = r.header.Get("Git-Protocol"); !p.empty()) env.push_back("GIT_PROTOCOL=" + p);
    // The backend takes pushes from a named user only.
    if (push) env.push_back("REMOTE_USER=push");
    // The body goes to the backend just as it was received, so the backend has to be told when it
    // is compressed.
    if (std::string e = r.header.Get("Content-Encoding"); !e.empty()) env.push_back("HTTP_CONTENT_ENCODING=" + e);
    rt::Command cgi({"git", "http-backend"});
    cgi.env = env;
    rt::StringReader in(body);
    cgi.stdin_reader = &in;
    std::string out;
    if (auto s = cgi.Output(&out); !s.ok()) {
      Text(w, 500, "git http-backend: " + std::string(s.message()));
      return true;
    }
    // A CGI program prints its headers, a blank line and then the body. The body is sent from
    // body_offset on, with the status taken from that head.
    auto head = rt::http::ParseCGIHead(out);
    if (!head.ok()) {
      Text(w, 500, "git http-backend: no header");
      return true;
    }
    for (const auto& [key, values] : head->header.map()) {
      for (const std::string& v : values) w.header().Set(key, v);
    }
    w.WriteHeader(head->status);
    (void)w.Write(std::string_view(out).substr(head->body_offset));
    // The request opens with the first updated ref as a pkt-line:
    // "LLLL<old> <new> <ref>\0<capabilities>".
    if (rest == "/git-receive-pack" && head->status == 200 && body.size() >= 4 + 81 && body[4 + 40] == ' ') {
      // Behind 4 length digits, the old id of 40 and a blank, the new id starts at 4 + 41 = 45. A
      // push of several refs gives a single event, for the first of them.
      PublishGerrit(name, body.substr(4 + 41, 40));
    }
    return true;
  }

  // The branch heads of each served repository, read from the repository,
  // replace the heads listed for its project (its other refs stay), so that
  // the listings show the repository as it stands, pushes included.
  void RefreshBranches() {
    // The directories are copied so that git can run without mu; requests that only need the
    // records are not held up meanwhile.
    std::map<std::string, std::string> dirs;
    {
      absl::MutexLock l(&mu);
      for (const auto& [name, repo] : git_repos) dirs[name] = repo.dir;
    }
    std::map<std::string, std::vector<BranchInfo>> heads;
    for (const auto& [name, dir] : dirs) {
      std::string out;
      rt::Command c({"git", "--git-dir", dir, "for-each-ref", "--format=%(refname) %(objectname)", "refs/heads/"});
      // When git cannot list a repository, the heads listed before stay as they are.
      if (!c.Output(&out).ok()) continue;
      // The entry is made before any line is read, so a repository that has no branches left also
      // gets its old heads removed.
      std::vector<BranchInfo>& v = heads[name];
      for (absl::string_view line : absl::StrSplit(out, '\n', absl::SkipEmpty())) {
        std::pair<std::string, std::string> f = absl::StrSplit(line, absl::MaxSplits(' ', 1));
        v.push_back(BranchInfo{.Ref = f.first, .Revision = f.second});
      }
    }
    absl::MutexLock l(&mu);
    for (auto& [name, v] : heads) {
      std::vector<BranchInfo>& listed = branches[name];
      // Only refs/heads/ is dropped. A ref a test added under another prefix stays, and so do the
      // branches of projects that have no served repository.
      std::erase_if(listed, [](const BranchInfo& b) { return absl::StartsWith(b.Ref, "refs/heads/"); });
      listed.insert(listed.end(), v.begin(), v.end());
    }
  }

  // The git front end's project listing "/?format=JSON[&b=BRANCH]": every
  // project added and every served git repository, keyed by name; with a
  // branch, only those that have it, each with "branches" holding its head
  // (a served repository's head read from the repository itself).
  void GitListing(rt::http::ResponseWriter& w, const std::string& branch) {
    // Called before mu is taken below, since it locks mu itself and the lock cannot be taken twice
    // by one thread.
    RefreshBranches();
    std::map<std::string, ProjectInfo> shown;
    {
      absl::MutexLock l(&mu);
      for (const auto& [name, p] : projects) {
        ProjectInfo q = p;
        // The name is already the key of the listing, so it is left out of the entry.
        q.Name.clear();
        shown[name] = q;
      }
      for (const auto& [name, repo] : git_repos) {
        // Makes an entry for a repository that was served but never added as a project; one that
        // was added keeps its own ID and state, if set.
        ProjectInfo& q = shown[name];
        if (q.ID.empty()) q.ID = name;
        if (q.State.empty()) q.State = "ACTIVE";
      }
      for (auto& [name, q] : shown) {
        if (branch.empty()) continue;
        for (const auto& br : branches[name]) {
          // The request may give a short branch name or a full ref. The head is entered under the
          // name as it was asked for, which the check below relies on.
          if (br.Ref == "refs/heads/" + branch || br.Ref == branch) q.Branches[branch] = br.Revision;
        }
      }
    }
    Json out = Json::object();
    for (const auto& [name, q] : shown) {
      if (!branch.empty() && !q.Branches.count(branch)) continue;
      out[name] = ToJSON(q);
    }
    return JSON(w, 200, out);
  }

  void Archive(rt::http::ResponseWriter& w, const std::string& project, const std::string& file) {
    std::string dir;
    {
      // Only the directory is needed, so mu is released before git runs.
      absl::MutexLock l(&mu);
      auto it = archive_repos.find(project);
      if (it == archive_repos.end()) return Text(w, 404, "Not found");
      dir = it->second;
    }
    if (!absl::EndsWith(file, ".tar.gz")) return Text(w, 404, "Not found");
    // The file name minus its ending is the revision: "v1.tar.gz" asks for v1.
    std::string rev = file.substr(0, file.size() - strlen(".tar.gz"));
    // A commit or a branch name; never anything git would read as an option.
    if (rev.empty() || rev[0] == '-' || absl::StrContains(rev, "..") ||
        rev.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ._/-") != std::string::npos) {
      return Text(w, 404, "Not found");
    }
    std::string out;
    // Checking the revision first separates the two kinds of failure: an unknown one is a 404,
    // while a failing git archive after that is a 500. "^{commit}" follows a tag to its commit and
    // refuses anything that does not lead to one.
    rt::Command verify({"git", "-C", dir, "rev-parse", "--verify", "--quiet", rev + "^{commit}"});
    if (!verify.Output(&out).ok()) return Text(w, 404, "Not found");
    rt::Command archive({"git", "-C", dir, "archive", "--format=tar.gz", rev});
    // Still holds the hash that rev-parse printed, which must not end up in front of the archive.
    out.clear();
    if (auto s = archive.Output(&out); !s.ok()) return Text(w, 500, "git archive: " + std::string(s.message()));
    w.header().Set("Content-Type", "application/x-gzip");
    w.WriteHeader(200);
    (void)w.Write(out);
  }

  // ---- Changes kept in git ----

  // A receive-pack request that asks for review or touches refs/changes/:
  // answered here (true); any other push goes to git http-backend (false).
  bool Receive(rt::http::ResponseWriter& w, const rt::http::Request& r, const std::string& project,
               const std::string& dir, const std::string& body, const std::optional<AccountInfo>& caller) {
    // A copy is unpacked and parsed. The original has to stay as it is, because a push that is
    // declined here goes on to the backend in its first form.
    std::string plain = body;
    if (absl::AsciiStrToLower(r.header.Get("Content-Encoding")) == "gzip") {
      rt::StringReader in(body);
      rt::GzipReader zr(&in);
      auto all = rt::ReadAll(zr);
      if (!all.ok()) return false;  // git http-backend gives its own answer
      plain = std::move(*all);
    }
    auto req = review::ParsePushRequest(plain);
    // Whatever cannot be parsed is left to git, which then words the error itself.
    if (!req.ok()) return false;
    bool for_review = false, changes = false;
    // One ref under refs/for/ or refs/changes/ is enough to have the whole push handled here. A
    // branch pushed along with it is refused and not moved, and each command still gets its own
    // line in the report.
    for (const auto& c : req->commands) {
      for_review |= absl::StartsWith(c.ref, "refs/for/");
      changes |= absl::StartsWith(c.ref, "refs/changes/");
    }
    if (!for_review && !changes) return false;
    std::vector<std::string> messages;
    std::vector<review::RefResult> results;
    std::string unpack = "ok";
    std::vector<std::pair<std::string, int64_t>> published;  // meta commit, change
    // Without a ref for review nothing can succeed, so the answer is given without storing the
    // pack.
    if (!for_review) {
      for (const auto& c : req->commands) {
        results.push_back({c.ref, absl::StartsWith(c.ref, "refs/changes/")
                                      ? "prohibited: refs/changes/ are written by the review server"
                                      : "cannot be combined with an update of refs/changes/"});
      }
    } else {
      // Pushes without credentials are accepted. The anonymous account keeps id 0, which is what
      // its meta commits then name as author.
      AccountInfo uploader;
      if (caller) {
        uploader = *caller;
      } else {
        uploader.Name = "Anonymous Uploader";
      }
      // Held from storing the pack until the last ref is done, so that two pushes of the same
      // change cannot both take it for patch set 2.
      absl::MutexLock rl(&review_mu);
      review::Repo repo(dir);
      // The objects must be in the repository before ForReview runs, because it lists and reads
      // the pushed commits with git.
      if (absl::Status s = repo.StorePack(req->pack); !s.ok()) {
        rt::log::Printf("gerrittest: storing a pushed pack in %s: %s", dir, s.message());
        unpack = "index-pack failed";
        // The client expects a result for each ref it sent, even if nothing was unpacked.
        for (const auto& c : req->commands) results.push_back({c.ref, "unpacker error"});
      } else {
        std::vector<std::string> made;
        for (const auto& c : req->commands) {
          results.push_back({c.ref, ForReview(repo, project, c, uploader, &made, &messages, &published)});
        }
        // The summary of changes goes ahead of any error lines collected on the way, framed by
        // blank lines.
        if (!made.empty()) {
          std::vector<std::string> out = {"", "SUCCESS", ""};
          out.insert(out.end(), made.begin(), made.end());
          out.push_back("");
          messages.insert(messages.begin(), out.begin(), out.end());
        }
      }
    }
    w.header().Set("Content-Type", "application/x-git-receive-pack-result");
    w.header().Set("Cache-Control", "no-cache");
    // The request is answered with 200 even if all refs are refused; the refusals are in the
    // report, which git prints as "[remote rejected]".
    w.WriteHeader(200);
    (void)w.Write(review::PushResponse(req->caps, messages, unpack, results));
    // Events are sent last, after review_mu is released and the changes are in both git and the
    // records, so a listener that looks them up finds them.
    for (const auto& [meta, change] : published) PublishGerrit(project, meta, change);
    return true;
  }

  // One ref of a push for review: "" when it made or updated changes (each
  // a line in *made, its event in *published), else why it is refused
  // (with lines for the pusher in *messages).
  std::string ForReview(const review::Repo& repo, const std::string& project, const review::PushCommand& cmd,
                        const AccountInfo& uploader, std::vector<std::string>* made,
                        std::vector<std::string>* messages, std::vector<std::pair<std::string, int64_t>>* published)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(review_mu) {
    if (!absl::StartsWith(cmd.ref, "refs/for/")) return "cannot be combined with a push for review";
    // A new id of 40 zeros asks for a ref to be deleted, and a ref under refs/for/ does not exist.
    if (cmd.new_oid == std::string(40, '0')) return "cannot delete a push for review";
    // For "refs/for/master%topic=x" this is first "master%topic=x"; the part from "%" on is read
    // for options and then cut off, which leaves "master".
    std::string branch = cmd.ref.substr(strlen("refs/for/"));
    // "%m=<text>" (query-escaped, options split at ",") is the patch set's message.
    std::string message;
    if (size_t pct = branch.find('%'); pct != std::string::npos) {
      // The text is split at commas before it is unescaped, so a comma written as %2C stays part
      // of the message.
      for (absl::string_view opt : absl::StrSplit(absl::string_view(branch).substr(pct + 1), ',')) {
        // Options other than m= are accepted and have no effect.
        if (!absl::StartsWith(opt, "m=")) continue;
        auto m = rt::http::QueryUnescape(std::string(opt.substr(2)));
        if (!m.ok()) return "invalid message in " + cmd.ref;
        message = *m;
      }
      branch = branch.substr(0, pct);
    }
    // The long form "refs/for/refs/heads/master" means the same as the short one.
    if (absl::StartsWith(branch, "refs/heads/")) branch = branch.substr(strlen("refs/heads/"));
    if (branch.empty()) return "no branch named (push to refs/for/<branch>)";
    // The branch must exist because the next command uses it to exclude the commits it already
    // contains.
    if (!repo.Git({"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}).ok()) {
      return "branch refs/heads/" + branch + " not found";
    }
    // Lists what the push adds to the branch, with parents ahead of their children, so in a stack
    // of new commits the lowest gets the lowest number. The final "--" keeps git from taking any
    // argument as a file name.
    auto list = repo.Git({"rev-list", "--reverse", cmd.new_oid, "^refs/heads/" + branch, "--"});
    if (!list.ok()) return "commit " + cmd.new_oid.substr(0, 7) + " not found";
    std::vector<std::string> commits = absl::StrSplit(*list, '\n', absl::SkipEmpty());
    if (commits.empty()) return "no new changes";
    // Each commit needs its Change-Id before any change is made.
    std::vector<std::shared_ptr<CommitInfo>> infos;
    // This loop only checks, and the one that writes comes after it. A stack whose third commit
    // lacks its Change-Id is therefore refused before changes for the first two exist.
    for (const auto& c : commits) {
      auto info = repo.Commit(c);
      if (info == nullptr) return "commit " + c.substr(0, 7) + " cannot be read";
      if (review::ChangeIDOf(info->Message).empty()) {
        messages->push_back("ERROR: commit " + c.substr(0, 7) + ": missing Change-Id in message footer");
        messages->push_back("");
        messages->push_back("Hint: each commit for review ends its message with a line");
        messages->push_back("  Change-Id: I<40 hexadecimal digits>");
        messages->push_back("for example, amend it with:");
        messages->push_back("  git commit --amend -m \"$(git log -1 --format=%B)\" -m \"Change-Id: I$(openssl rand -hex 20)\"");
        messages->push_back("");
        return "commit " + c.substr(0, 7) + ": missing Change-Id in message footer";
      }
      {
        absl::MutexLock l(&mu);
        // Only changes kept in git are considered; one that a test put in with AddChange does not
        // block a push, even with the same project, branch and Change-Id.
        for (const auto& ch : changes) {
          if (ch.Project == project && ch.Branch == branch && ch.ChangeID == review::ChangeIDOf(info->Message) &&
              git_changes.count(ch.ChangeNumber) && !IsOpen(ch)) {
            return absl::StrCat("change ", ch.ChangeNumber, " closed");
          }
        }
      }
      infos.push_back(info);
    }
    // Taken once, so all changes made by one push carry the same time.
    const absl::Time now = clock().Now();
    for (size_t i = 0; i < commits.size(); i++) {
      const std::string& commit = commits[i];
      const std::string id = review::ChangeIDOf(infos[i]->Message);
      // number is 0 while no change has been found, the change's number when one has, and -1 when
      // the commit is already one of its patch sets.
      int64_t number = 0, ps = 1;
      std::string meta;
      {
        absl::MutexLock l(&mu);
        for (const auto& c : changes) {
          if (c.Project != project || c.Branch != branch || c.ChangeID != id || !git_changes.count(c.ChangeNumber)) {
            continue;
          }
          number = c.ChangeNumber;
          // One above the highest patch set so far: a change with patch sets 1 and 2 gets 3.
          for (const auto& [rev, ri] : c.Revisions) ps = std::max(ps, ri.PatchSetNumber + 1);
          // An older patch set counts as well as the current one, so pushing an earlier commit
          // again makes nothing new.
          if (c.Revisions.count(commit)) number = -1;  // no new patch set
        }
        // The number is used up at this point; if writing the change fails below, the next change
        // gets the one after it.
        if (number == 0) number = ++last_change;
      }
      // An unchanged commit in the middle of a stack is passed over, and those above it are still
      // handled.
      if (number < 0) continue;
      if (ps > 1) {
        // The tip of the meta ref becomes the parent of the new meta commit. For a new change meta
        // stays "", as there is no history to continue.
        auto tip = repo.Git({"rev-parse", "--verify", "--quiet", review::ChangeRef(number, "meta")});
        if (!tip.ok()) return absl::StrCat("change ", number, ": no meta ref");
        meta = std::string(absl::StripTrailingAsciiWhitespace(*tip));
      }
      // Git is written before the record. If it fails, the record still matches what the
      // repository holds.
      auto m = repo.WriteMeta(number, meta, review::PatchSetMeta(ps, commit, infos[i]->Subject, branch, id, message), uploader,
                              now, ps, commit);
      if (!m.ok()) {
        rt::log::Printf("gerrittest: change %d of %s: %s", number, project, m.status().message());
        return "internal error writing the change";
      }
      {
        absl::MutexLock l(&mu);
        // Looked up again instead of keeping a pointer from above: mu was released while git ran,
        // and the list may have moved or grown since.
        ChangeInfo* c = FindChangeNumber(number);
        if (c == nullptr) {
          ChangeInfo fresh;
          // The meta commits name neither the project nor the number, so both have to be set
          // before ApplyMeta runs.
          fresh.Project = project;
          fresh.ChangeNumber = number;
          changes.push_back(fresh);
          c = &changes.back();
          git_changes.insert(number);
        }
        // ApplyMeta calls this function while mu is held here, as AccountByID requires. The lock
        // checker cannot see that through the lambda, hence the annotation.
        review::ApplyMeta(*m, [this](int64_t a, const std::string& n) ABSL_NO_THREAD_SAFETY_ANALYSIS {
          return AccountByID(a, n);
        }, c);
        // The meta commit holds just the hash; author, subject and message of the commit were read
        // earlier and are attached once ApplyMeta has made the revision.
        c->Revisions[commit].Commit = infos[i];
      }
      made->push_back(absl::StrCat("  ", url, "/c/", project, "/+/", number, " ", infos[i]->Subject,
                                   ps == 1 ? " [NEW]" : ""));
      published->emplace_back(m->hash, number);
    }
    if (made->empty()) return "no new changes";
    return "";
  }

  // Searches by the exact number. Unlike FindChange it takes no text, so a Change-Id or ID can
  // never be mistaken for it. The same rule on the pointer applies: it ends with mu.
  ChangeInfo* FindChangeNumber(int64_t number) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    for (auto& c : changes) {
      if (c.ChangeNumber == number) return &c;
    }
    return nullptr;
  }

  // A review posted on a change kept in git: written to its meta ref and
  // applied to its record. False (nothing answered) for other changes.
  bool ReviewInGit(rt::http::ResponseWriter& w, const std::string& id, const std::string& revision,
                   const std::string& body, const AccountInfo& caller) {
    // Taken first and kept to the end, so the patch set and status read below still hold when the
    // review is written. mu is taken only for short stretches in between, never while git runs.
    absl::MutexLock rl(&review_mu);
    int64_t number = 0, ps = 0;
    std::string dir, project;
    {
      absl::MutexLock l(&mu);
      ChangeInfo* c = FindChange(id);
      if (c == nullptr || !git_changes.count(c->ChangeNumber)) return false;
      // A revision may be "current", a full commit hash or a patch set number such as "2". If none
      // of them fits, ps stays 0, which no patch set has.
      for (const auto& [rev, ri] : c->Revisions) {
        if ((revision == "current" && rev == c->CurrentRevision) || rev == revision ||
            std::to_string(ri.PatchSetNumber) == revision) {
          ps = ri.PatchSetNumber;
        }
      }
      if (ps == 0) {
        Text(w, 404, "Not found: " + revision);
        return true;
      }
      // Reviews on a merged or abandoned change are refused with 409, so its meta history is not
      // extended by votes.
      if (!IsOpen(*c)) {
        Text(w, 409, "change is " + absl::AsciiStrToLower(c->Status));
        return true;
      }
      number = c->ChangeNumber;
      project = c->Project;
      dir = git_repos[project].dir;
    }
    // Keeps the change and revision as the request named them, so Reviews shows a test what the
    // client really sent.
    PostedReview pr{id, revision, {}};
    if (auto s = rt::json::Unmarshal(body, &pr.review); !s.ok()) {
      Text(w, 400, std::string(s.message()));
      return true;
    }
    // The labels are checked before anything is written: a name becomes part of a "Label:
    // NAME=VALUE" line, and a value beyond 127 either way is refused. One bad label rejects the
    // whole review.
    for (const auto& [label, v] : pr.review.Labels) {
      if (!review::ValidLabelName(label)) {
        Text(w, 400, "bad label name " + rt::Quote(label));
        return true;
      }
      if (v < -127 || v > 127) {
        Text(w, 400, absl::StrCat("label ", label, ": value ", v, " out of range"));
        return true;
      }
    }
    std::vector<std::string> named, copied;  // "Name <id@server>" of the new reviewers and CCs
    {
      review::Repo repo(dir);
      // The history is read to find people who already have a line. If it cannot be read, only
      // repeats within this request are recognised.
      auto history = repo.MetaHistory(number);
      // Looks first at the lines gathered for this review and then through the meta commits. The
      // line must stand alone, between newlines or at the end of the message, so part of a longer
      // line does not count.
      auto named_before = [&](const std::string& key, const std::vector<std::string>& now, const std::string& line) {
        if (std::find(now.begin(), now.end(), line) != now.end()) return true;
        if (!history.ok()) return false;
        for (const review::MetaCommit& m : *history) {
          if (absl::StrContains(m.message, "\n" + key + ": " + line + "\n") ||
              absl::EndsWith(m.message, "\n" + key + ": " + line)) {
            return true;
          }
        }
        return false;
      };
      auto add = [&](const AccountInfo& a, bool cc) {
        std::string line = absl::StrCat(review::MetaAuthorName(a), " <", review::MetaAuthorEmail(a), ">");
        // The two keys are looked up separately, so somebody who was on CC can still be named as a
        // reviewer later.
        if (cc) {
          if (!named_before("CC", copied, line)) copied.push_back(line);
        } else if (!named_before("Reviewer", named, line)) {
          named.push_back(line);
        }
      };
      // Taken after the history was read, because reading it runs git. The accounts are needed
      // from here on.
      absl::MutexLock l(&mu);
      for (const ReviewerInput& ri : pr.review.Reviewers) {
        // Finds the account by id, email address or user name and stops at the first. A reviewer
        // who fits no account is left out without an error.
        for (const auto& a : accounts) {
          if (std::to_string(a.NumericID) == ri.Reviewer || (!a.Email.empty() && a.Email == ri.Reviewer) ||
              (!a.Username.empty() && a.Username == ri.Reviewer)) {
            add(a, ri.State == "CC");
            break;
          }
        }
      }
      // Voting makes the caller a reviewer; a review with only a message does not.
      if (!pr.review.Labels.empty()) add(caller, false);
    }
    std::string text = review::ReviewMeta(ps, pr.review.Labels, pr.review.Message, named, copied);
    std::string meta;
    // The text is empty when there is neither a message nor a vote nor a new person. The review is
    // then recorded and answered as usual, but no meta commit is written and no event follows.
    if (!text.empty()) {
      auto m = review::Repo(dir).AppendMeta(number, text, caller, clock().Now());
      if (!m.ok()) {
        rt::log::Printf("gerrittest: a review of change %d of %s: %s", number, project, m.status().message());
        Text(w, 500, "writing the review failed");
        return true;
      }
      meta = m->hash;
      absl::MutexLock l(&mu);
      // Found anew because mu was free while git wrote the commit. The record is changed only
      // through ApplyMeta, so it is what a later start would read back.
      if (ChangeInfo* c = FindChangeNumber(number)) {
        review::ApplyMeta(*m, [this](int64_t a, const std::string& n) ABSL_NO_THREAD_SAFETY_ANALYSIS {
          return AccountByID(a, n);
        }, c);
      }
    }
    // Copied out before pr is moved into the list, which leaves its labels unusable.
    internal::ReviewInfo res{pr.review.Labels};
    {
      absl::MutexLock l(&mu);
      // Added only after the commit is written and applied, so a test that AwaitReviews has
      // released finds the review in the repository as well.
      reviews.push_back(std::move(pr));
    }
    JSON(w, 200, ToJSON(res));
    if (!meta.empty()) PublishGerrit(project, meta, number);
    return true;
  }

  // A hashtag edit or an abandonment of a change kept in git, written to
  // its meta ref as the review server writes them and applied to its
  // record. False (nothing answered) for other changes.
  bool UpdateInGit(rt::http::ResponseWriter& w, const std::string& id, const std::string& what,
                   const std::string& body, const AccountInfo& caller) {
    // Works like ReviewInGit: review_mu covers the whole update, and mu is let go while git
    // writes.
    absl::MutexLock rl(&review_mu);
    int64_t number = 0, ps = 0;
    std::string dir, project, text;
    {
      absl::MutexLock l(&mu);
      ChangeInfo* c = FindChange(id);
      if (c == nullptr || !git_changes.count(c->ChangeNumber)) return false;
      number = c->ChangeNumber;
      project = c->Project;
      dir = git_repos[project].dir;
      // The highest patch set is the current one; the meta commit names it even though neither
      // kind of update changes it.
      for (const auto& [rev, ri] : c->Revisions) ps = std::max(ps, ri.PatchSetNumber);
      if (what == "hashtags") {
        HashtagsInput in;
        if (auto s = rt::json::Unmarshal(body, &in); !s.ok()) {
          Text(w, 400, std::string(s.message()));
          return true;
        }
        // The edit is worked out on a copy. The record itself changes only after the commit is
        // written, so a failed write leaves it as it was.
        std::vector<std::string> tags = c->Hashtags, added, removed;
        // Tags that are there already are not listed as added. Removal comes second, so a tag both
        // added and removed in one request ends up absent and is named in both lines.
        for (const auto& t : in.Add) {
          if (std::find(tags.begin(), tags.end(), t) == tags.end()) {
            tags.push_back(t);
            added.push_back(t);
          }
        }
        for (const auto& t : in.Remove) {
          if (auto it = std::find(tags.begin(), tags.end(), t); it != tags.end()) {
            tags.erase(it);
            removed.push_back(t);
          }
        }
        // Nothing changed, so the list is returned without a commit or an event.
        if (added.empty() && removed.empty()) {
          std::sort(tags.begin(), tags.end());
          JSON(w, 200, tags.empty() ? Json::array() : ToJSON(tags));
          return true;
        }
        text = absl::StrCat("Update patch set ", ps, "\n\n");
        if (!added.empty()) absl::StrAppend(&text, "Hashtag added: ", absl::StrJoin(added, ", "), "\n");
        if (!removed.empty()) absl::StrAppend(&text, "Hashtag removed: ", absl::StrJoin(removed, ", "), "\n");
        // This line holds the complete list after the edit, not the difference. With ex-wait added
        // and two others removed it is "Hashtags: ex-wait", so replaying needs no earlier state.
        absl::StrAppend(&text, "\nPatch-set: ", ps, "\nHashtags: ", absl::StrJoin(tags, ", "), "\nTag: ",
                        review::kSetHashtagTag, "\n");
      } else {
        internal::AbandonInput in;
        if (auto s = rt::json::Unmarshal(body, &in); !s.ok()) {
          Text(w, 400, std::string(s.message()));
          return true;
        }
        // Abandoning twice gives a 409. Hashtags have no such check and can also be edited on a
        // closed change.
        if (!IsOpen(*c)) {
          Text(w, 409, "change is " + c->Status);
          return true;
        }
        const std::string msg(absl::StripAsciiWhitespace(in.Message));
        // With the message "Old." the text has "Abandoned", a blank line and "Old."; with a blank
        // message it has just "Abandoned". The Status line is what closes the change when the
        // commit is applied.
        text = absl::StrCat("Update patch set ", ps, "\n\nAbandoned", msg.empty() ? "" : "\n\n" + msg,
                            "\n\nPatch-set: ", ps, "\nStatus: abandoned\nTag: autogenerated:gerrit:abandon\n");
      }
    }
    auto m = review::Repo(dir).AppendMeta(number, text, caller, clock().Now());
    if (!m.ok()) {
      rt::log::Printf("gerrittest: %s of change %d of %s: %s", what, number, project, m.status().message());
      Text(w, 500, "writing the change failed");
      return true;
    }
    {
      absl::MutexLock l(&mu);
      ChangeInfo* c = FindChangeNumber(number);
      if (c != nullptr) {
        review::ApplyMeta(*m, [this](int64_t a, const std::string& n) ABSL_NO_THREAD_SAFETY_ANALYSIS {
          return AccountByID(a, n);
        }, c);
        if (what == "hashtags") {
          // A copy is sorted for the answer, while the record keeps the order of the meta commit.
          std::vector<std::string> sorted = c->Hashtags;
          std::sort(sorted.begin(), sorted.end());
          JSON(w, 200, sorted.empty() ? Json::array() : ToJSON(sorted));
        } else {
          JSON(w, 200, ToJSON(*c));
        }
      }
    }
    PublishGerrit(project, m->hash, number);
    return true;
  }

  // Reads the changes a repository holds into the records.
  void LoadChanges(const std::string& project, const std::string& dir) {
    // Locks both mutexes itself, review_mu first, so it has to be called with neither held. An
    // error in one change is logged and the others are still loaded.
    absl::MutexLock rl(&review_mu);
    review::Repo repo(dir);
    auto list = repo.ListChanges();
    if (!list.ok()) {
      rt::log::Printf("gerrittest: listing the changes of %s: %s", project, list.status().message());
      return;
    }
    for (const auto& [number, refs] : *list) {
      // Refs under a change number without a meta ref do not say what the change is, so they are
      // passed over.
      if (refs.meta.empty()) continue;
      auto history = repo.MetaHistory(number);
      if (!history.ok()) {
        rt::log::Printf("gerrittest: change %d of %s: %s", number, project, history.status().message());
        continue;
      }
      // The record is put together on the side and enters the list only when it is complete, so no
      // request sees it half replayed.
      ChangeInfo c;
      c.Project = project;
      c.ChangeNumber = number;
      {
        // The lock is for the account lookup. Accounts should therefore be listed before the
        // repository is set; otherwise an author is recorded with only id and name.
        absl::MutexLock l(&mu);
        for (const auto& m : *history) {
          review::ApplyMeta(m, [this](int64_t a, const std::string& n) ABSL_NO_THREAD_SAFETY_ANALYSIS {
            return AccountByID(a, n);
          }, &c);
        }
      }
      // Without either of these the record could not be matched to a later push or shown with a
      // current commit, so it is not added.
      if (c.ChangeID.empty() || c.Revisions.empty()) {
        rt::log::Printf("gerrittest: change %d of %s: its meta history names no Change-Id or patch set", number,
                        project);
        continue;
      }
      // Runs git for each patch set, which is why mu is not held.
      for (auto& [rev, ri] : c.Revisions) ri.Commit = repo.Commit(rev);
      absl::MutexLock l(&mu);
      // Moves the counter past what the repository holds: after reading change 1 the next new
      // change is 2.
      last_change = std::max(last_change, c.ChangeNumber);
      // Setting the same repository again replaces the records of its changes rather than listing
      // them twice.
      if (ChangeInfo* old = FindChangeNumber(number)) {
        *old = std::move(c);
      } else {
        changes.push_back(std::move(c));
      }
      git_changes.insert(number);
    }
  }

  // Holds mu for the entire request, so pointers into the records stay good until the answer is
  // written. Nothing called from here may lock mu again or run git.
  void Route(rt::http::ResponseWriter& w, const std::string& method, const std::vector<std::string>& seg,
             const rt::http::Values& query, const std::string& body, const AccountInfo& caller) {
    absl::MutexLock l(&mu);
    const size_t n = seg.size();
    // Compares the path with a pattern in which "*" fits one segment of any content. The number of
    // segments must agree, and a trailing slash counts as an empty one: "/changes/" fits
    // {"changes", ""} and "/changes" does not.
    auto is = [&](std::initializer_list<const char*> want) {
      if (want.size() != n) return false;
      size_t i = 0;
      for (const char* s : want) {
        if (s[0] != '*' && seg[i] != s) return false;
        i++;
      }
      return true;
    };
    if (seg.empty()) return Text(w, 404, "Not found");
    const std::string& kind = seg[0];

    if (kind == "changes") {
      if (method == "GET" && is({"changes", ""})) {
        std::string err;
        // Copies are collected, because the mark for further changes is set on the last one shown
        // and must not stick to the record.
        std::vector<std::shared_ptr<ChangeInfo>> out;
        for (const auto& c : changes) {
          if (Matches(query.Get("q"), c, &err)) out.push_back(std::make_shared<ChangeInfo>(c));
          if (!err.empty()) return Text(w, 400, err);
        }
        if (Page(out, query)) out.back()->MoreChanges = true;
        return JSON(w, 200, out.empty() ? Json::array() : ToJSON(out));
      }
      if (n < 2) return Text(w, 404, "Not found");
      ChangeInfo* c = FindChange(seg[1]);
      if (c == nullptr) return Text(w, 404, "Not found: " + seg[1]);
      // Both forms give the whole record; the shorter one leaves nothing out.
      if (method == "GET" && (is({"changes", "*"}) || is({"changes", "*", "detail"}))) return JSON(w, 200, ToJSON(*c));
      if (method == "GET" && is({"changes", "*", "revisions", "*", "files"})) {
        // The key uses the change's ID whatever name the request used, but the revision must be
        // written just as it was for SetFiles. Without an entry the answer is an empty object, not
        // an error.
        auto it = files.find(c->ID + "\n" + seg[3]);
        if (it == files.end()) return JSON(w, 200, Json::object());
        return JSON(w, 200, ToJSON(it->second));
      }
      // Reached for changes that exist only in memory; those kept in git were answered before
      // Route.
      if (method == "POST" && is({"changes", "*", "revisions", "*", "review"})) {
        PostedReview pr{seg[1], seg[3], {}};
        if (auto s = rt::json::Unmarshal(body, &pr.review); !s.ok()) return Text(w, 400, std::string(s.message()));
        // One vote a label and account: a later one replaces it, 0 takes
        // it back.
        for (const auto& [label, v] : pr.review.Labels) {
          auto& all = c->Labels[label].All;
          // Drops the caller's earlier vote. After +1 and then -1 from one account the label holds
          // only the -1, now at the end of the list, and the votes of others are untouched.
          all.erase(std::remove_if(all.begin(), all.end(),
                                   [&](const ApprovalInfo& a) { return a.NumericID == caller.NumericID; }),
                    all.end());
          if (v == 0) continue;
          ApprovalInfo a;
          // An approval is an account with a value added, so the caller is copied into its base
          // part.
          static_cast<AccountInfo&>(a) = caller;
          a.Value = v;
          all.push_back(a);
        }
        if (!pr.review.Message.empty()) {
          ChangeMessageInfo m;
          // Messages are numbered from 1 in the order in which they arrive.
          m.ID = std::to_string(c->Messages.size() + 1);
          m.Author = std::make_shared<AccountInfo>(caller);
          m.Message = pr.review.Message;
          c->Messages.push_back(m);
        }
        internal::ReviewInfo res{pr.review.Labels};
        reviews.push_back(std::move(pr));
        return JSON(w, 200, ToJSON(res));
      }
      if (method == "GET" && is({"changes", "*", "reviewers"})) {
        auto& rv = reviewers[c->ID];
        return JSON(w, 200, rv.empty() ? Json::array() : ToJSON(rv));
      }
      if (is({"changes", "*", "hashtags"})) {
        if (method == "POST") {
          HashtagsInput in;
          if (auto s = rt::json::Unmarshal(body, &in); !s.ok()) return Text(w, 400, std::string(s.message()));
          for (const auto& t : in.Add) {
            if (std::find(c->Hashtags.begin(), c->Hashtags.end(), t) == c->Hashtags.end()) c->Hashtags.push_back(t);
          }
          for (const auto& t : in.Remove) {
            c->Hashtags.erase(std::remove(c->Hashtags.begin(), c->Hashtags.end(), t), c->Hashtags.end());
          }
        }
        // Reading and editing end alike, in the sorted list as it is now, so a POST returns the
        // result of its edit.
        if (method == "POST" || method == "GET") {
          std::vector<std::string> sorted = c->Hashtags;
          std::sort(sorted.begin(), sorted.end());
          return JSON(w, 200, sorted.empty() ? Json::array() : ToJSON(sorted));
        }
      }
      if (method == "POST" && is({"changes", "*", "abandon"})) {
        internal::AbandonInput in;
        if (auto s = rt::json::Unmarshal(body, &in); !s.ok()) return Text(w, 400, std::string(s.message()));
        // Only an open change can be abandoned; trying again gives a 409 and leaves its status and
        // messages as they were.
        if (!IsOpen(*c)) return Text(w, 409, "change is " + c->Status);
        c->Status = "ABANDONED";
        if (!in.Message.empty()) {
          ChangeMessageInfo m;
          m.ID = std::to_string(c->Messages.size() + 1);
          m.Message = "Abandoned\n\n" + in.Message;
          c->Messages.push_back(m);
        }
        return JSON(w, 200, ToJSON(*c));
      }
      return Text(w, 404, "Not found");
    }

    if (kind == "projects") {
      if (method == "GET" && is({"projects", ""})) {
        std::string b = query.Get("b");
        Json out = Json::object();
        for (const auto& [name, p] : projects) {
          ProjectInfo shown = p;
          shown.Name.clear();  // the name is the key
          if (!b.empty()) {
            bool has = false;
            for (const auto& br : branches[name]) {
              // Takes a short name or a full ref, and enters the head under the name that was
              // asked for. Projects without the branch are left out of the listing below.
              if (br.Ref == "refs/heads/" + b || br.Ref == b) {
                shown.Branches[b] = br.Revision;
                has = true;
              }
            }
            if (!has) continue;
          }
          out[name] = ToJSON(shown);
        }
        return JSON(w, 200, out);
      }
      if (n < 2) return Text(w, 404, "Not found");
      const std::string& name = seg[1];
      if (method == "PUT" && is({"projects", "*"})) {
        ProjectInput in;
        if (auto s = rt::json::Unmarshal(body, &in); !s.ok()) return Text(w, 400, std::string(s.message()));
        // Creating a project a second time is a 409 and does not alter the first.
        if (projects.count(name)) return Text(w, 409, "Project already exists");
        // A project created without a parent goes under "All-Projects", the root project of
        // Gerrit.
        ProjectInfo p{.ID = name, .Name = name, .Parent = in.Parent.empty() ? "All-Projects" : in.Parent,
                      .Description = in.Description, .State = "ACTIVE"};
        projects[name] = p;
        return JSON(w, 201, ToJSON(p));
      }
      auto it = projects.find(name);
      // Branches and tags are looked up only for projects that were added. A repository that is
      // merely served appears in the git listing but is a 404 here.
      if (it == projects.end()) return Text(w, 404, "Not found: " + name);
      if (method == "GET" && is({"projects", "*"})) return JSON(w, 200, ToJSON(it->second));
      if (method == "GET" && is({"projects", "*", "branches", ""})) {
        auto& v = branches[name];
        return JSON(w, 200, v.empty() ? Json::array() : ToJSON(v));
      }
      if (method == "GET" && is({"projects", "*", "tags", ""})) {
        auto& v = tags[name];
        return JSON(w, 200, v.empty() ? Json::array() : ToJSON(v));
      }
      return Text(w, 404, "Not found");
    }

    if (kind == "accounts") {
      if (method == "GET" && is({"accounts", ""})) {
        std::vector<std::shared_ptr<AccountInfo>> out;
        const std::string q = query.Get("q");
        bool details = false;
        // Without o=DETAILS the accounts are cut down to their numbers, so a client that needs
        // names must ask for them.
        if (const auto* os = query.All("o")) details = std::find(os->begin(), os->end(), "DETAILS") != os->end();
        for (const auto& a : accounts) {
          // The word is:active filters only when the query contains it; otherwise inactive
          // accounts are listed too.
          if (absl::StrContains(q, "is:active") && inactive.count(a.NumericID)) continue;
          if (!AccountMatches(q, a)) continue;
          auto shown = std::make_shared<AccountInfo>(a);
          if (!details) *shown = AccountInfo{.NumericID = a.NumericID};
          out.push_back(std::move(shown));
        }
        rt::http::Values paged = query;
        // The configured page size applies only if the request sets no n of its own. With a size
        // of 2 and three matches the answer has two, the last marked as having more behind it.
        if (paged.Get("n").empty() && opts.account_page > 0) paged.Set("n", std::to_string(opts.account_page));
        if (Page(out, paged)) out.back()->MoreAccounts = true;
        return JSON(w, 200, out.empty() ? Json::array() : ToJSON(out));
      }
      if (method == "GET" && is({"accounts", "*"})) {
        for (const auto& a : accounts) {
          // For a request with credentials "self" is the caller's own account; without any, it is
          // the account listed under the configured user name. Otherwise id, email address and
          // user name are tried in turn.
          if ((seg[1] == "self" && a.NumericID == (caller.Username.empty() ? SelfID() : caller.NumericID)) || std::to_string(a.NumericID) == seg[1] ||
              (!a.Email.empty() && a.Email == seg[1]) || (!a.Username.empty() && a.Username == seg[1])) {
            return JSON(w, 200, ToJSON(a));
          }
        }
        return Text(w, 404, "Account '" + seg[1] + "' not found");
      }
      return Text(w, 404, "Not found");
    }

    if (kind == "groups") {
      if (method == "GET" && is({"groups", ""})) {
        Json out = Json::object();
        for (const auto& [name, g] : groups) {
          GroupInfo shown = g.info;
          shown.Name.clear();  // the name is the key
          out[name] = ToJSON(shown);
        }
        return JSON(w, 200, out);
      }
      if (method == "GET" && is({"groups", "*", "members"})) {
        Group* g = FindGroup(seg[1]);
        // The group may be given by name or by ID, as FindGroup accepts both.
        if (g == nullptr) return Text(w, 404, "Group Not Found: " + seg[1]);
        return JSON(w, 200, g->members.empty() ? Json::array() : ToJSON(g->members));
      }
      return Text(w, 404, "Not found");
    }
    Text(w, 404, "Not found");
  }

  // The account of the Basic user name, if any.
  int64_t SelfID() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    for (const auto& a : accounts) {
      if (!opts.username.empty() && a.Username == opts.username) return a.NumericID;
    }
    return 0;
  }
};

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Sets up everything a request needs before the serving thread starts. If the address cannot be
// listened on, the error is returned and no thread was started.
absl::StatusOr<std::unique_ptr<Server>> Server::Start(Options opts) {
  auto impl = std::make_shared<Impl>();
  impl->opts = std::move(opts);
  // Users who can log in are also listed as accounts, so they turn up in queries and as authors
  // without a separate AddAccount.
  for (const auto& u : impl->opts.users) {
    absl::MutexLock l(&impl->mu);
    impl->accounts.push_back(u.account);
  }
  // Listening begins here and not on the new thread, so a client can connect as soon as Start has
  // returned.
  auto l = rt::net::Listen("tcp", impl->opts.listen);
  if (!l.ok()) return l.status();
  rt::http::ServerOptions so;
  if (impl->opts.tls) {
    auto cfg = std::make_shared<rt::tls::Config>();
    cfg->certificates.push_back(*impl->opts.tls);
    so.tls = cfg;
  }
  // Uses the address the listener reports and not the one asked for, so the URL names what was
  // really bound.
  impl->url = absl::StrCat(impl->opts.tls ? "https://" : "http://", (*l)->Addr());
  // The handler and the thread get a plain pointer. Impl owns the HTTP server, so a shared pointer
  // inside the handler would keep Impl alive for good. The plain one stays valid because the
  // destructor joins the thread first.
  Impl* raw = impl.get();
  impl->http = std::make_unique<rt::http::Server>(
      [raw](rt::http::ResponseWriter& w, rt::http::Request& r) { raw->Serve(w, r); }, so);
  auto listener = *std::move(l);
  impl->serve = std::thread([raw, lis = std::move(listener)]() mutable { (void)raw->http->Serve(std::move(lis)); });
  return std::unique_ptr<Server>(new Server(impl));
}

Server::~Server() {
  // Closing comes first, because it makes Serve return; joining before that would wait forever.
  // Only after the join may impl_ go.
  impl_->http->Close();
  if (impl_->serve.joinable()) impl_->serve.join();
}

std::string Server::URL() const { return impl_->url; }

// Replaces a change with the same ID or adds a new one. The highest number is raised as well, so a
// push afterwards does not take this change's number.
void Server::AddChange(const ChangeInfo& c) {
  absl::MutexLock l(&impl_->mu);
  impl_->last_change = std::max(impl_->last_change, c.ChangeNumber);
  for (auto& old : impl_->changes) {
    if (old.ID == c.ID) {
      // The test's record, no longer kept in git.
      impl_->git_changes.erase(old.ChangeNumber);
      old = c;
      return;
    }
  }
  impl_->changes.push_back(c);
}

// Returns a copy, which stays as it is when later requests change the record.
std::optional<ChangeInfo> Server::Change(const std::string& id) const {
  absl::MutexLock l(&impl_->mu);
  ChangeInfo* c = impl_->FindChange(id);
  if (c == nullptr) return std::nullopt;
  return *c;
}

void Server::SetFiles(const std::string& change, const std::string& revision,
                      std::map<std::string, std::shared_ptr<FileInfo>> files) {
  absl::MutexLock l(&impl_->mu);
  ChangeInfo* c = impl_->FindChange(change);
  // If the change is known, its ID is used as the key, and that is what Route looks for. So the
  // change has to be added before it can be named here by number or Change-Id.
  impl_->files[(c ? c->ID : change) + "\n" + revision] = std::move(files);
}

void Server::SetReviewers(const std::string& change, std::vector<ReviewerInfo> reviewers) {
  absl::MutexLock l(&impl_->mu);
  ChangeInfo* c = impl_->FindChange(change);
  // The same rule holds: without a known change the given text is the key and must then be the
  // full ID.
  impl_->reviewers[c ? c->ID : change] = std::move(reviewers);
}

void Server::AddProject(const ProjectInfo& p) {
  absl::MutexLock l(&impl_->mu);
  // ID and state are filled in on a copy when the caller left them empty. A project of the same
  // name is replaced.
  ProjectInfo q = p;
  if (q.ID.empty()) q.ID = q.Name;
  if (q.State.empty()) q.State = "ACTIVE";
  impl_->projects[q.Name] = q;
}

void Server::AddBranch(const std::string& project, const BranchInfo& b) {
  absl::MutexLock l(&impl_->mu);
  // Appends without looking for an earlier entry. For a project with a served repository, refs
  // under refs/heads/ are replaced by the real heads at the next listing.
  impl_->branches[project].push_back(b);
}

void Server::AddTag(const std::string& project, const TagInfo& t) {
  absl::MutexLock l(&impl_->mu);
  impl_->tags[project].push_back(t);
}

void Server::AddAccount(const AccountInfo& a) {
  absl::MutexLock l(&impl_->mu);
  // Lookups take the first account that fits, so a second one with the same id does not replace
  // the first.
  impl_->accounts.push_back(a);
}

void Server::SetAccountActive(int64_t id, bool active) {
  absl::MutexLock l(&impl_->mu);
  // Accounts are active unless listed here, and the id need not belong to an account that has been
  // added yet.
  if (active) {
    impl_->inactive.erase(id);
  } else {
    impl_->inactive.insert(id);
  }
}

void Server::AddGroup(const std::string& name, const GroupInfo& g, std::vector<AccountInfo> members) {
  absl::MutexLock l(&impl_->mu);
  // A group of the same name is replaced together with its members.
  impl_->groups[name] = Impl::Group{g, std::move(members)};
}

void Server::SetGitRepo(const std::string& project, const std::string& dir, bool push) {
  {
    // This lock ends before LoadChanges, which takes review_mu and then mu. Keeping mu would lock
    // the two in the wrong order and block on mu itself.
    absl::MutexLock l(&impl_->mu);
    impl_->git_repos[project] = Impl::GitRepo{dir, push};
  }
  // Changes are read only from a repository that takes pushes; one served for reading adds none to
  // the records.
  if (push) impl_->LoadChanges(project, dir);
}

void Server::SetArchiveRepo(const std::string& project, const std::string& dir) {
  absl::MutexLock l(&impl_->mu);
  impl_->archive_repos[project] = dir;
}

// The path is given without "/a", which Serve removes before it looks here. A path with "?" and a
// query answers that query alone; without one it answers the path for any query. Setting the same
// key again replaces the answer.
void Server::SetAnswer(const std::string& method, const std::string& path, int status, std::string body) {
  absl::MutexLock l(&impl_->mu);
  impl_->answers[{method, path}] = Answer{status, std::move(body)};
}

std::vector<RecordedRequest> Server::Requests() const {
  absl::MutexLock l(&impl_->mu);
  // A copy, in the order of arrival. It stays empty when record_requests is off.
  return impl_->requests;
}

void Server::ClearRequests() {
  absl::MutexLock l(&impl_->mu);
  impl_->requests.clear();
}

std::vector<PostedReview> Server::Reviews() const {
  absl::MutexLock l(&impl_->mu);
  return impl_->reviews;
}

// Counts all reviews since the server started, not those after the call. Returns true at once if
// there are enough already, and false if the limit passes first.
bool Server::AwaitReviews(size_t n, absl::Duration limit) const {
  absl::MutexLock l(&impl_->mu);
  // The mutex checks this condition with mu held when another thread releases the lock, so adding
  // a review is enough to wake the waiter and no signal is needed.
  auto enough = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(impl_->mu) { return impl_->reviews.size() >= n; };
  return impl_->mu.AwaitWithTimeout(absl::Condition(&enough), limit);
}

}  // namespace gerrit::gerrittest
