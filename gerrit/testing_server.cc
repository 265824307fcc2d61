/*
 * Runs an in-process HTTP server that imitates a Gerrit host, its git front end and an event
 * relay's long poll for tests. Setters on Server fill tables in Impl, and Start launches a thread
 * whose requests enter at Serve. Serve records the request, then tries the long poll, served git
 * repositories, the login check, canned answers, the git front end's listing and archives, and
 * last the REST routes in Route. Handler threads and the test share those tables under one mutex,
 * which is released while git runs. Pushes and PublishGerritEvent feed the event list that long
 * polls wait on.
 */
#include "gerrit/testing_server.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "cmd/eventrelay/pubsubtypes/pubsubtypes.h"
#include "gerrit/json_codec.h"
#include "runtime/http/header.h"
#include "runtime/http/http.h"
#include "runtime/http/server.h"
#include "runtime/http/url.h"
#include "runtime/clock.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/process.h"
#include "runtime/net/conn.h"

namespace gerrit::gerrittest {

using internal::Json;
using internal::ToJSON;

namespace {

// A canned reply, which Serve writes as it stands: no content type is set and no guard line is put
// before the body.
struct Answer {
  int status;
  std::string body;
};

// Refusals and errors go out through here as plain text, without the guard line that JSON puts
// before its bodies.
void Text(rt::http::ResponseWriter& w, int status, const std::string& msg) {
  w.header().Set("Content-Type", "text/plain; charset=UTF-8");
  w.WriteHeader(status);
  (void)w.Write(msg + "\n");
}

// Gerrit clients expect REST bodies to open with a guard line and strip it before parsing, so it
// is written ahead of the JSON here. WaitEvent writes its own JSON because the relay's answers
// carry no such line.
void JSON(rt::http::ResponseWriter& w, int status, const Json& j) {
  w.header().Set("Content-Type", "application/json; charset=UTF-8");
  w.WriteHeader(status);
  (void)w.Write(std::string(kGuardLine) + internal::MarshalIndent(j));
}

// An empty Status counts as NEW, so a test may add a change without setting one and still have it
// listed as open and be able to abandon it.
bool IsOpen(const ChangeInfo& c) { return c.Status.empty() || c.Status == "NEW"; }

// A small subset of the review server's query language: terms separated by
// blanks, all of which must hold. Returns false with *err for an unknown
// term.
bool Matches(const std::string& q, const ChangeInfo& c, std::string* err) {
  // Terms are tested left to right and the first one that fails ends the check. For "status:open
  // foo" a merged change gives false with *err untouched, while an open one reaches "foo" and sets
  // *err.
  for (absl::string_view t : absl::StrSplit(q, ' ', absl::SkipEmpty())) {
    std::string term(t);
    size_t colon = term.find(':');
    if (colon == std::string::npos) {
      *err = "unsupported query term " + term;
      return false;
    }
    // Only the first colon splits the term, so a value may hold colons itself: "topic:a:b" looks
    // for the topic "a:b".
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
      ok = c.ID == v || c.ChangeID == v || std::to_string(c.ChangeNumber) == v;
    } else if (k == "owner") {
      // Owner may be null on a change that a test built by hand; such a change matches no owner.
      ok = c.Owner != nullptr && (c.Owner->Email == v || c.Owner->Username == v ||
                                  std::to_string(c.Owner->NumericID) == v);
    } else if (k == "label") {
      // label:NAME=VALUE: some vote on NAME has VALUE; VALUE 0: no vote other than 0.
      size_t eq = v.find('=');
      int64_t want = 0;
      // Both the "=" and a whole number after it are required; "label:Foo" is refused as an
      // unsupported term and does not count as a mere mismatch.
      if (eq == std::string::npos || !absl::SimpleAtoi(v.substr(eq + 1), &want)) {
        *err = "unsupported query term " + term;
        return false;
      }
      // A label the change does not have leaves both flags false, so it matches VALUE 0 and no
      // other value.
      auto it = c.Labels.find(v.substr(0, eq));
      bool any = false, voted = false;
      if (it != c.Labels.end()) {
        for (const auto& a : it->second.All) {
          if (a.Value == want) any = true;
          if (a.Value != 0) voted = true;
        }
      }
      // With votes 0 and 2 on a label, VALUE 2 holds because one vote equals it, and VALUE 0 fails
      // because a vote other than 0 exists. Testing "any" for 0 would wrongly accept this change
      // on the strength of its 0 vote.
      ok = want == 0 ? !voted : any;
    } else {
      *err = "unsupported query term " + term;
      return false;
    }
    if (!ok) return false;
  }
  return true;
}

// Every term must occur, as a case-sensitive substring, in the name, the email or the user name.
// An empty query therefore matches every account.
bool AccountMatches(const std::string& q, const AccountInfo& a) {
  for (absl::string_view t : absl::StrSplit(q, ' ', absl::SkipEmpty())) {
    std::string term(t);
    if (term == "is:active") continue;
    // Without a colon find gives npos, and npos + 1 wraps to 0, so the whole term is searched for.
    // With one, the operator is dropped: "name:ann" looks for "ann" in all three fields.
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
  // Zero or negative values leave the list alone. With 7 entries, S=2 and n=3, two are erased,
  // five remain, the list is cut to three and the result is true.
  int64_t start = 0, n = 0;
  (void)absl::SimpleAtoi(query.Get("S"), &start);
  (void)absl::SimpleAtoi(query.Get("n"), &n);
  // The offset is capped at the list's size, so a start past the end yields an empty list instead
  // of an iterator out of range.
  if (start > 0) v.erase(v.begin(), v.begin() + std::min<size_t>(start, v.size()));
  if (n > 0 && v.size() > static_cast<size_t>(n)) {
    // True is returned only on this path, where n is at least 1, so callers may use back() on the
    // list without testing whether it is empty.
    v.resize(n);
    return true;
  }
  return false;
}

}  // namespace

// The state behind Server. The fields above mu are set in Start before the serving thread exists
// and are read without a lock; the tables below it are touched only with mu held.
struct Server::Impl {
  Options opts;
  std::string url;
  std::unique_ptr<rt::http::Server> http;
  std::thread serve;

  mutable absl::Mutex mu;
  std::vector<ChangeInfo> changes ABSL_GUARDED_BY(mu);
  // Keyed by change ID, a newline and the revision as given to SetFiles, then by file path.
  // Revision names are compared literally, so files set under "current" are not found under a
  // commit hash.
  std::map<std::string, std::map<std::string, std::shared_ptr<FileInfo>>> files ABSL_GUARDED_BY(mu);
  // Keyed by the change's ID, whichever form of identifier the test or the request used.
  std::map<std::string, std::vector<ReviewerInfo>> reviewers ABSL_GUARDED_BY(mu);
  std::map<std::string, ProjectInfo> projects ABSL_GUARDED_BY(mu);
  std::map<std::string, std::vector<BranchInfo>> branches ABSL_GUARDED_BY(mu);
  std::map<std::string, std::vector<TagInfo>> tags ABSL_GUARDED_BY(mu);
  std::vector<AccountInfo> accounts ABSL_GUARDED_BY(mu);
  struct Group {
    GroupInfo info;
    std::vector<AccountInfo> members;
  };
  std::map<std::string, Group> groups ABSL_GUARDED_BY(mu);
  // Keyed by method and request path, the path without its "/a" prefix and query and with its
  // escapes left in place.
  std::map<std::pair<std::string, std::string>, Answer> answers ABSL_GUARDED_BY(mu);
  std::map<std::string, std::string> archive_repos ABSL_GUARDED_BY(mu);
  struct GitRepo {
    std::string dir;
    // Whether git-receive-pack is served; when false, a push is answered with 403.
    bool push = false;
  };
  std::map<std::string, GitRepo> git_repos ABSL_GUARDED_BY(mu);
  // The events published, oldest first (the last kMaxEvents).
  static constexpr size_t kMaxEvents = 50;
  std::vector<pubsubtypes::Event> events ABSL_GUARDED_BY(mu);
  // Set once by the destructor to release long polls that are still waiting.
  bool closing ABSL_GUARDED_BY(mu) = false;
  std::vector<RecordedRequest> requests ABSL_GUARDED_BY(mu);
  std::vector<PostedReview> reviews ABSL_GUARDED_BY(mu);

  // Accepts the ID, the Change-Id or the decimal number, and the first match in insertion order
  // wins. The pointer goes into the vector, so it holds only while mu is held: an AddChange may
  // move the elements. A number of 0 means unset and is not matched.
  ChangeInfo* FindChange(const std::string& id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    for (auto& c : changes) {
      if (c.ID == id || c.ChangeID == id || (c.ChangeNumber != 0 && std::to_string(c.ChangeNumber) == id)) {
        return &c;
      }
    }
    return nullptr;
  }

  Group* FindGroup(const std::string& id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    for (auto& [name, g] : groups) {
      if (name == id || g.info.ID == id) return &g;
    }
    return nullptr;
  }

  // Either the Basic credentials or the cookie is enough. With neither a user name nor a cookie
  // name configured this returns false, so requests under "/a/" that reach the login check get
  // 401.
  bool Authenticated(const rt::http::Request& r) const {
    if (!opts.username.empty()) {
      auto ba = r.BasicAuth();
      if (ba && ba->first == opts.username && ba->second == opts.password) return true;
    }
    if (!opts.cookie_name.empty()) {
      for (const auto& h : r.header.Values("Cookie")) {
        for (absl::string_view part : absl::StrSplit(h, ';')) {
          // Cookies are separated by "; ", so after splitting "a=1; b=2" at the semicolon the
          // second part still has a leading blank, which must go before the comparison.
          std::string p(absl::StripLeadingAsciiWhitespace(part));
          if (p == opts.cookie_name + "=" + opts.cookie_value) return true;
        }
      }
    }
    return false;
  }

  // The order of the steps below is the precedence of the handlers. mu is taken in short scopes
  // because the handlers called from here lock it themselves and absl::Mutex cannot be locked
  // twice by one thread.
  void Serve(rt::http::ResponseWriter& w, rt::http::Request& r) {
    RecordedRequest rec;
    rec.method = r.method;
    rec.request_uri = r.request_uri;
    size_t qm = r.request_uri.find('?');
    rec.path = r.request_uri.substr(0, qm);
    if (qm != std::string::npos) {
      rec.raw_query = r.request_uri.substr(qm + 1);
      // Tells "/x?" from "/x": both have an empty raw_query, but only the first has a question
      // mark.
      rec.bare_query = rec.raw_query.empty();
    }
    rec.header = r.header;
    if (r.body != nullptr) rec.body = rt::ReadAll(*r.body).value_or("");

    std::string path = rec.path;
    bool under_a = path == "/a" || absl::StartsWith(path, "/a/");
    if (under_a) {
      // Drops "/a" but keeps the slash after it: "/a/changes/" becomes "/changes/", and a plain
      // "/a" becomes the empty path, which is why later steps test for that.
      path = path.substr(2);
      rec.authenticated = Authenticated(r);
    }
    // Recording comes before any refusal, so tests also see the requests that end in 401 or 404.
    if (opts.record_requests) {
      absl::MutexLock l(&mu);
      requests.push_back(rec);
    }
    // The long poll and the git repositories are answered ahead of the login check, so neither
    // needs credentials, and a canned answer cannot replace them.
    if (path == "/waitevent") return WaitEvent(w, r.method, rec.raw_query);
    if (Git(w, r, path, rec.raw_query, rec.body)) return;
    if (under_a && !rec.authenticated) return Text(w, 401, "Unauthorized");
    if (!under_a && r.method != "GET") return Text(w, 401, "Authentication required");
    {
      absl::MutexLock l(&mu);
      // Canned answers win over the routes below but not over the login check: one set for POST is
      // reached only under "/a/" with valid credentials.
      if (auto it = answers.find({r.method, path}); it != answers.end()) {
        w.WriteHeader(it->second.status);
        (void)w.Write(it->second.body);
        return;
      }
    }

    if ((path == "/" || path.empty()) && r.method == "GET") {
      rt::http::Values q = rt::http::ParseQuery(rec.raw_query).value_or(rt::http::Values());
      if (q.Get("format") == "JSON") return GitListing(w, q.Get("b"));
    }
    if (size_t at = path.find("/+archive/"); at != std::string::npos && r.method == "GET") {
      return Archive(w, path.substr(1, at - 1), path.substr(at + strlen("/+archive/")));
    }

    // Decoded path segments; "/changes/" gives {"changes", ""}.
    std::vector<std::string> seg;
    // The path is split before it is unescaped, so an escaped slash stays inside its segment:
    // "/projects/a%2Fb/tags/" gives {"projects", "a/b", "tags", ""}.
    for (absl::string_view s : absl::StrSplit(absl::string_view(path).substr(path.empty() ? 0 : 1), '/')) {
      auto d = rt::http::PathUnescape(std::string(s));
      if (!d.ok()) return Text(w, 400, "bad path");
      seg.push_back(*d);
    }
    rt::http::Values query = rt::http::ParseQuery(rec.raw_query).value_or(rt::http::Values());
    Route(w, r.method, seg, query, rec.body);
  }

  // Takes mu itself, so callers must not hold it. Releasing mu is enough to wake long polls, since
  // absl::Mutex then evaluates the conditions of its waiters again.
  void Publish(pubsubtypes::Event e) {
    absl::MutexLock l(&mu);
    e.Time = rt::RealClock().Now();
    // Keeps times strictly increasing, even when the clock has not moved or has gone back.
    // WaitEvent returns events later than "after", so of two events with equal times a client
    // resuming from the first would miss the second.
    if (!events.empty() && e.Time <= events.back().Time) e.Time = events.back().Time + absl::Nanoseconds(1);
    events.push_back(std::move(e));
    if (events.size() > kMaxEvents) events.erase(events.begin(), events.end() - kMaxEvents);
  }

  void PublishGerrit(const std::string& project, const std::string& commit) {
    pubsubtypes::Event e;
    e.Gerrit = std::make_shared<pubsubtypes::GerritEvent>();
    e.Gerrit->URL = "https://" + opts.review_host + "/q/project:" + project;
    e.Gerrit->Project = project;
    e.Gerrit->CommitHash = commit;
    // Copied before the event is moved away, since e.Gerrit can no longer be used after that.
    std::string url = e.Gerrit->URL;
    Publish(std::move(e));
    // Called after Publish has released mu, so the callback may call back into the Server without
    // deadlock. It runs on the calling thread, which for a push is the one handling the request.
    if (opts.on_push) opts.on_push(project, commit, url);
  }

  // The event relay's long poll: the first event after "after" or, after
  // 30 seconds, a time-out event stamped now.
  void WaitEvent(rt::http::ResponseWriter& w, const std::string& method, const std::string& raw_query) {
    if (method != "GET") return Text(w, 400, "requires GET");
    rt::http::Values q = rt::http::ParseQuery(raw_query).value_or(rt::http::Values());
    // Without "after", only events published from now on count; older ones in the list are not
    // replayed.
    absl::Time after = rt::RealClock().Now();
    if (std::string a = q.Get("after"); !a.empty()) {
      auto t = rt::json::ParseTime(a);
      if (!t.ok()) return Text(w, 400, "the 'after' parameter is not in the RFC 3339 format with nanoseconds");
      after = *t;
    }
    std::optional<pubsubtypes::Event> got;
    {
      absl::MutexLock l(&mu);
      // Evaluated with mu held, possibly many times and on other threads. The events are in
      // ascending time order, so the first one past "after" is also the earliest, and it is copied
      // out before mu is released.
      auto ready = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
        if (closing) return true;
        for (const auto& e : events) {
          if (e.Time > after) {
            got = e;
            return true;
          }
        }
        return false;
      };
      mu.AwaitWithTimeout(absl::Condition(&ready), absl::Seconds(30));
    }
    // Reached with nothing found both when the 30 seconds have passed and when the server is
    // closing; either way the client gets a time-out event.
    if (!got) {
      got.emplace();
      got->Time = rt::RealClock().Now();
      got->LongPollTimeout = true;
    }
    w.header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(rt::json::MarshalIndent(*got, "", "\t"));
  }

  // "/<project>/info/refs", "/<project>/git-upload-pack" and, for a
  // repository that takes pushes, "/<project>/git-receive-pack" of a served
  // repository: the answer of `git http-backend` run as a CGI program.
  bool Git(rt::http::ResponseWriter& w, const rt::http::Request& r, const std::string& path, const std::string& query,
           const std::string& body) {
    std::string dir, rest, name;
    bool push = false;
    {
      absl::MutexLock l(&mu);
      // The loop does not stop at the first match because project names may nest. With "a" and
      // "a/b" served, "/a/b/info/refs" fits both; the map orders "a" before "a/b", so the longer
      // name comes last and wins.
      for (const auto& [project, repo] : git_repos) {
        std::string prefix = "/" + project + "/";
        if (absl::StartsWith(path, prefix)) {
          dir = repo.dir;
          push = repo.push;
          name = project;
          // Keeps the slash that ends the prefix, so rest starts with "/" like the service names
          // it is compared with.
          rest = path.substr(prefix.size() - 1);
        }
      }
    }
    // A push starts with a GET of info/refs naming git-receive-pack, so that request is refused
    // too, before the client sends any objects.
    const bool receive = rest == "/git-receive-pack" || (rest == "/info/refs" && query == "service=git-receive-pack");
    // False hands the request back to Serve for the other handlers; every later return is true
    // because an answer has been written.
    if (dir.empty() || (rest != "/info/refs" && rest != "/git-upload-pack" && rest != "/git-receive-pack")) {
      return false;
    }
    if (receive && !push) {
      Text(w, 403, "pushes are not taken");
      return true;
    }
    std::vector<std::string> env = rt::Environ();
    // The backend joins GIT_PROJECT_ROOT and PATH_INFO to find the repository. For dir
    // "/tmp/r/x.git" the root is "/tmp/r" and PATH_INFO is "/x.git/info/refs", so the directory
    // need not be named after the project.
    std::string root = dir.substr(0, dir.rfind('/'));
    for (std::string kv : std::vector<std::string>{"GIT_HTTP_EXPORT_ALL=1", "GIT_PROJECT_ROOT=" + root,
                           "PATH_INFO=" + dir.substr(root.size()) + rest, "REQUEST_METHOD=" + r.method,
                           "QUERY_STRING=" + query, "CONTENT_TYPE=" + r.header.Get("Content-Type"),
                           "CONTENT_LENGTH=" + std::to_string(body.size()), "REMOTE_ADDR=127.0.0.1"}) {
      env.push_back(kv);
    }
    // Passes on the client's wish for a newer wire protocol; without it the backend would answer
    // in the oldest one.
    if (std::string p = r.header.Get("Git-Protocol"); !p.empty()) env.push_back("GIT_PROTOCOL=" + p);
    // The backend takes pushes from a named user only.
    if (push) env.push_back("REMOTE_USER=push");
    // Git may compress large request bodies, and the backend unpacks them only when told of the
    // encoding.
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
      // The line has 4 length digits, 40 of the old hash, a blank and 40 of the new one. The blank
      // is thus at offset 44 and the new hash at 45, and 85 bytes are the least needed. Further
      // refs in the same push are not announced.
      PublishGerrit(name, body.substr(4 + 41, 40));
    }
    return true;
  }

  // The git front end's project listing "/?format=JSON[&b=BRANCH]": every
  // project added and every served git repository, keyed by name; with a
  // branch, only those that have it, each with "branches" holding its head
  // (a served repository's head read from the repository itself).
  void GitListing(rt::http::ResponseWriter& w, const std::string& branch) {
    std::map<std::string, ProjectInfo> shown;
    std::map<std::string, std::string> dirs;
    {
      absl::MutexLock l(&mu);
      for (const auto& [name, p] : projects) {
        ProjectInfo q = p;
        // The name is the key of the JSON object, so it is left out of the value.
        q.Name.clear();
        if (!branch.empty()) {
          for (const auto& br : branches[name]) {
            if (br.Ref == "refs/heads/" + branch || br.Ref == branch) q.Branches[branch] = br.Revision;
          }
        }
        shown[name] = q;
      }
      // The directories are copied so that git can run below without mu; a slow subprocess would
      // otherwise hold up every other request and setter.
      for (const auto& [name, repo] : git_repos) dirs[name] = repo.dir;
    }
    for (const auto& [name, dir] : dirs) {
      // Creates the entry when the repository was never added as a project, and the two defaults
      // below then match those of AddProject.
      ProjectInfo& q = shown[name];
      if (q.ID.empty()) q.ID = name;
      if (q.State.empty()) q.State = "ACTIVE";
      if (branch.empty()) continue;
      std::string out;
      rt::Command c({"git", "-C", dir, "rev-parse", "--verify", "--quiet", "refs/heads/" + branch});
      // Runs after the branches from AddBranch were filled in, so the repository's own head
      // replaces one set by hand. If git does not know the branch, the earlier value stays.
      if (c.Output(&out).ok()) q.Branches[branch] = std::string(absl::StripAsciiWhitespace(out));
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
      absl::MutexLock l(&mu);
      auto it = archive_repos.find(project);
      if (it == archive_repos.end()) return Text(w, 404, "Not found");
      dir = it->second;
    }
    if (!absl::EndsWith(file, ".tar.gz")) return Text(w, 404, "Not found");
    std::string rev = file.substr(0, file.size() - strlen(".tar.gz"));
    // Only hexadecimal revisions are taken: "main.tar.gz" is answered with 404 without running
    // git.
    if (rev.empty() || rev.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return Text(w, 404, "Not found");
    }
    std::string out;
    // The suffix makes git resolve the revision to a commit, so the hash of a file or tree, or an
    // unknown one, ends in 404 here and not as a failed archive with 500.
    rt::Command verify({"git", "-C", dir, "rev-parse", "--verify", "--quiet", rev + "^{commit}"});
    if (!verify.Output(&out).ok()) return Text(w, 404, "Not found");
    rt::Command archive({"git", "-C", dir, "archive", "--format=tar.gz", rev});
    out.clear();
    if (auto s = archive.Output(&out); !s.ok()) return Text(w, 500, "git archive: " + std::string(s.message()));
    w.header().Set("Content-Type", "application/x-gzip");
    w.WriteHeader(200);
    (void)w.Write(out);
  }

  // Holds mu until the answer is written, so a handler sees and changes the tables in one step.
  // Nothing called from here may lock mu again, which rules out Publish.
  void Route(rt::http::ResponseWriter& w, const std::string& method, const std::vector<std::string>& seg,
             const rt::http::Values& query, const std::string& body) {
    absl::MutexLock l(&mu);
    const size_t n = seg.size();
    // Compares the whole path with a pattern in which "*" stands for any one segment. The lengths
    // must agree, so {"changes", ""} fits "/changes/" but not "/changes".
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
        std::vector<std::shared_ptr<ChangeInfo>> out;
        for (const auto& c : changes) {
          // Copies are collected so that MoreChanges, set on the last entry of a page, does not
          // end up in the stored change.
          if (Matches(query.Get("q"), c, &err)) out.push_back(std::make_shared<ChangeInfo>(c));
          if (!err.empty()) return Text(w, 400, err);
        }
        if (Page(out, query)) out.back()->MoreChanges = true;
        // Empty lists are written as an explicit array, here and below, so clients get [] whatever
        // ToJSON makes of an empty vector.
        return JSON(w, 200, out.empty() ? Json::array() : ToJSON(out));
      }
      if (n < 2) return Text(w, 404, "Not found");
      ChangeInfo* c = FindChange(seg[1]);
      if (c == nullptr) return Text(w, 404, "Not found: " + seg[1]);
      if (method == "GET" && (is({"changes", "*"}) || is({"changes", "*", "detail"}))) return JSON(w, 200, ToJSON(*c));
      if (method == "GET" && is({"changes", "*", "revisions", "*", "files"})) {
        auto it = files.find(c->ID + "\n" + seg[3]);
        // A known change without files for this revision gives an empty object; only an unknown
        // change is a 404.
        if (it == files.end()) return JSON(w, 200, Json::object());
        return JSON(w, 200, ToJSON(it->second));
      }
      if (method == "POST" && is({"changes", "*", "revisions", "*", "review"})) {
        // Keeps the change and revision as the client wrote them, so tests can check which form of
        // identifier was used.
        PostedReview pr{seg[1], seg[3], {}};
        if (auto s = rt::json::Unmarshal(body, &pr.review); !s.ok()) return Text(w, 400, std::string(s.message()));
        for (const auto& [label, v] : pr.review.Labels) {
          ApprovalInfo a;
          a.Value = v;
          a.NumericID = SelfID();
          // Votes are appended and earlier ones on the label stay, so after two reviews a label
          // query sees both values.
          c->Labels[label].All.push_back(a);
        }
        if (!pr.review.Message.empty()) {
          ChangeMessageInfo m;
          // Message IDs count from 1 in order of arrival, within each change.
          m.ID = std::to_string(c->Messages.size() + 1);
          m.Message = pr.review.Message;
          c->Messages.push_back(m);
        }
        // Built before pr is moved into the list, since its labels are not usable afterwards.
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
          // Additions come before removals, so a tag in both lists ends up absent: {b} with Add
          // {a, b} and Remove {b} gives {a}.
          for (const auto& t : in.Add) {
            if (std::find(c->Hashtags.begin(), c->Hashtags.end(), t) == c->Hashtags.end()) c->Hashtags.push_back(t);
          }
          for (const auto& t : in.Remove) {
            c->Hashtags.erase(std::remove(c->Hashtags.begin(), c->Hashtags.end(), t), c->Hashtags.end());
          }
        }
        if (method == "POST" || method == "GET") {
          // Sorting a copy gives tests a stable answer while the change keeps its tags in
          // insertion order.
          std::vector<std::string> sorted = c->Hashtags;
          std::sort(sorted.begin(), sorted.end());
          return JSON(w, 200, sorted.empty() ? Json::array() : ToJSON(sorted));
        }
      }
      if (method == "POST" && is({"changes", "*", "abandon"})) {
        internal::AbandonInput in;
        if (auto s = rt::json::Unmarshal(body, &in); !s.ok()) return Text(w, 400, std::string(s.message()));
        // Only an open change can be abandoned, so a second attempt gets 409. Status is not empty
        // here, because IsOpen counts the empty one as open.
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
              if (br.Ref == "refs/heads/" + b || br.Ref == b) {
                shown.Branches[b] = br.Revision;
                has = true;
              }
            }
            // With "b" given, projects lacking that branch are left out entirely, as in
            // GitListing.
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
        // Creation does not overwrite: an existing project is left as it is and answered with 409.
        // The body is parsed first, so a malformed one gives 400 even then.
        if (projects.count(name)) return Text(w, 409, "Project already exists");
        ProjectInfo p{.ID = name, .Name = name, .Parent = in.Parent.empty() ? "All-Projects" : in.Parent,
                      .Description = in.Description, .State = "ACTIVE"};
        projects[name] = p;
        return JSON(w, 201, ToJSON(p));
      }
      auto it = projects.find(name);
      // Branches and tags are served only for a project that exists; AddBranch and AddTag alone do
      // not create one.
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
        for (const auto& a : accounts) {
          if (AccountMatches(query.Get("q"), a)) out.push_back(std::make_shared<AccountInfo>(a));
        }
        if (Page(out, query)) out.back()->MoreAccounts = true;
        return JSON(w, 200, out.empty() ? Json::array() : ToJSON(out));
      }
      if (method == "GET" && is({"accounts", "*"})) {
        for (const auto& a : accounts) {
          // "self" is the account whose user name is the configured Basic one, even if the request
          // was let in by the cookie.
          if ((seg[1] == "self" && a.NumericID == SelfID()) || std::to_string(a.NumericID) == seg[1] ||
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
        // The group may be named by its key or by its ID, while the listing above is keyed by name
        // alone.
        Group* g = FindGroup(seg[1]);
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

// Listening comes first, so a bad address is reported before any thread starts, and the URL can
// use the address actually bound, even when the system picked the port.
absl::StatusOr<std::unique_ptr<Server>> Server::Start(Options opts) {
  auto impl = std::make_shared<Impl>();
  impl->opts = std::move(opts);
  auto l = rt::net::Listen("tcp", impl->opts.listen);
  if (!l.ok()) return l.status();
  rt::http::ServerOptions so;
  if (impl->opts.tls) {
    auto cfg = std::make_shared<rt::tls::Config>();
    cfg->certificates.push_back(*impl->opts.tls);
    so.tls = cfg;
  }
  impl->url = absl::StrCat(impl->opts.tls ? "https://" : "http://", (*l)->Addr());
  // The handler and the thread use a plain pointer to Impl. That holds because the destructor
  // joins the thread before impl_ is released.
  Impl* raw = impl.get();
  impl->http = std::make_unique<rt::http::Server>(
      [raw](rt::http::ResponseWriter& w, rt::http::Request& r) { raw->Serve(w, r); }, so);
  auto listener = *std::move(l);
  // The lambda owns the listener and must be mutable to move it on to Serve. http is set before
  // the thread starts, so the thread does not find it null.
  impl->serve = std::thread([raw, lis = std::move(listener)]() mutable { (void)raw->http->Serve(std::move(lis)); });
  return std::unique_ptr<Server>(new Server(impl));
}

// Long polls are released first so that they need not sit out their 30 seconds, then the server is
// closed and the thread joined. mu is released before Close because handlers still need it to
// finish.
Server::~Server() {
  {
    absl::MutexLock l(&impl_->mu);
    impl_->closing = true;
  }
  impl_->http->Close();
  if (impl_->serve.joinable()) impl_->serve.join();
}

std::string Server::URL() const { return impl_->url; }

// A change with the same ID is replaced whole, so votes and messages posted to it since are
// dropped. It keeps its place in the list, and thus in query results.
void Server::AddChange(const ChangeInfo& c) {
  absl::MutexLock l(&impl_->mu);
  for (auto& old : impl_->changes) {
    if (old.ID == c.ID) {
      old = c;
      return;
    }
  }
  impl_->changes.push_back(c);
}

// Returns a copy, a snapshot that later requests do not alter; call again to see the effect of a
// review or an abandon.
std::optional<ChangeInfo> Server::Change(const std::string& id) const {
  absl::MutexLock l(&impl_->mu);
  ChangeInfo* c = impl_->FindChange(id);
  if (c == nullptr) return std::nullopt;
  return *c;
}

// A known change may be given in any form FindChange accepts and is stored under its ID. For one
// not added yet the text is used as given, so it must be the ID for the files to be found later.
void Server::SetFiles(const std::string& change, const std::string& revision,
                      std::map<std::string, std::shared_ptr<FileInfo>> files) {
  absl::MutexLock l(&impl_->mu);
  ChangeInfo* c = impl_->FindChange(change);
  impl_->files[(c ? c->ID : change) + "\n" + revision] = std::move(files);
}

void Server::SetReviewers(const std::string& change, std::vector<ReviewerInfo> reviewers) {
  absl::MutexLock l(&impl_->mu);
  ChangeInfo* c = impl_->FindChange(change);
  impl_->reviewers[c ? c->ID : change] = std::move(reviewers);
}

// Stored by Name, replacing a project of that name; an empty ID or State gets the value a project
// created over HTTP would have.
void Server::AddProject(const ProjectInfo& p) {
  absl::MutexLock l(&impl_->mu);
  ProjectInfo q = p;
  if (q.ID.empty()) q.ID = q.Name;
  if (q.State.empty()) q.State = "ACTIVE";
  impl_->projects[q.Name] = q;
}

// Appends without looking for duplicates. If the same ref is added twice, the branch list shows
// both, while listings with "b" show the later revision.
void Server::AddBranch(const std::string& project, const BranchInfo& b) {
  absl::MutexLock l(&impl_->mu);
  impl_->branches[project].push_back(b);
}

void Server::AddTag(const std::string& project, const TagInfo& t) {
  absl::MutexLock l(&impl_->mu);
  impl_->tags[project].push_back(t);
}

// Accounts are searched in the order added, so where two share an email or user name the first one
// answers.
void Server::AddAccount(const AccountInfo& a) {
  absl::MutexLock l(&impl_->mu);
  impl_->accounts.push_back(a);
}

void Server::AddGroup(const std::string& name, const GroupInfo& g, std::vector<AccountInfo> members) {
  absl::MutexLock l(&impl_->mu);
  impl_->groups[name] = Impl::Group{g, std::move(members)};
}

// Takes effect for the next request, since the handlers look the repository up each time.
void Server::SetGitRepo(const std::string& project, const std::string& dir, bool push) {
  absl::MutexLock l(&impl_->mu);
  impl_->git_repos[project] = Impl::GitRepo{dir, push};
}

void Server::PublishGerritEvent(const std::string& project, const std::string& commit) {
  impl_->PublishGerrit(project, commit);
}

void Server::SetArchiveRepo(const std::string& project, const std::string& dir) {
  absl::MutexLock l(&impl_->mu);
  impl_->archive_repos[project] = dir;
}

// The path is matched as sent, without "/a" and the query: an answer for GET "/changes/" also
// serves "/a/changes/?q=x". Setting the same pair again replaces the earlier answer.
void Server::SetAnswer(const std::string& method, const std::string& path, int status, std::string body) {
  absl::MutexLock l(&impl_->mu);
  impl_->answers[{method, path}] = Answer{status, std::move(body)};
}

// Returns a copy in order of arrival; it is empty unless record_requests is set.
std::vector<RecordedRequest> Server::Requests() const {
  absl::MutexLock l(&impl_->mu);
  return impl_->requests;
}

// Forgets the requests only; posted reviews and changes made to the tables remain.
void Server::ClearRequests() {
  absl::MutexLock l(&impl_->mu);
  impl_->requests.clear();
}

std::vector<PostedReview> Server::Reviews() const {
  absl::MutexLock l(&impl_->mu);
  return impl_->reviews;
}

}  // namespace gerrit::gerrittest
