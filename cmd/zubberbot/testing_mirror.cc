/*
 * Feeds a corpus for tests and holds the seed data and the GitHub writes expected from it.
 * SeedPeers starts the GitHub and Gerrit servers, with SeedFixture loaded into the first; Mirror
 * reads a GitHub server and turns differences from the model into mutations, and AddChange does
 * the same for one Gerrit change. The seed functions are tied together by bare numbers: issues,
 * milestones, releases and change hashes in one reappear in the others. Changing a seed therefore
 * means tracing it through SeedChanges, SeedFirstRunWrites and SeedSecondRunWrites.
 */
#include "cmd/zubberbot/testing_mirror.h"

#include <set>
#include <tuple>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "internal/zubbers/zubbers.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "corpex/gerrit.h"
#include "corpex/testing_commits.h"
#include "platform/github/client.h"
#include "runtime/http/client.h"
#include "runtime/json/json.h"
#include "runtime/status.h"

namespace zubberbot::testutil {

namespace {

using rt::json::Value;

// ToUnixSeconds rounds down, so the remainder is never negative, as the protobuf type demands. A
// quarter second before 1970 becomes -1 seconds and 750000000 nanos.
void SetTime(google::protobuf::Timestamp* ts, absl::Time t) {
  ts->set_seconds(absl::ToUnixSeconds(t));
  ts->set_nanos(static_cast<int32_t>(absl::ToInt64Nanoseconds(t - absl::FromUnixSeconds(absl::ToUnixSeconds(t)))));
}

// Changes the model first, then writes the log, so a failed log write leaves the mutation applied
// and counted. Both log and made may be null.
absl::Status Apply(corpex::Corpus& model, corpex::MutationLogger* log, const corpexpb::Mutation& m, int* made) {
  model.addMutation(m);
  if (made != nullptr) (*made)++;
  return log != nullptr ? log->Log(m) : absl::OkStatus();
}

// GET url with the token: the decoded JSON answer.
absl::StatusOr<Value> GetJSON(const rt::Context& ctx, const std::string& url, const std::string& token) {
  rt::http::Request req = rt::http::NewRequest(ctx, "GET", url);
  req.header.Set("Authorization", "token " + token);
  auto res = rt::http::DefaultClient().Do(req);
  if (!res.ok()) return res.status();
  auto body = (*res)->ReadBody();
  if (!body.ok()) return body.status();
  if ((*res)->status_code != 200) return absl::UnknownError(absl::StrCat("GET ", url, ": ", (*res)->status_code));
  return rt::json::Parse(*body);
}

// A missing key, a JSON null and a value that isn't a number all give 0, so callers can't tell
// these from a real 0.
int64_t Int(const Value& v, const char* k) {
  const Value* m = v.find(k);
  return m != nullptr && m->is_number() ? m->get<int64_t>() : 0;
}
// As with Int, a missing or non-string value gives the empty string instead of an error.
std::string Str(const Value& v, const char* k) {
  const Value* m = v.find(k);
  return m != nullptr && m->is_string() ? m->str() : "";
}

}  // namespace

// Brings the model up to date with the server, repo by repo: labels and milestones, then issues,
// then each issue's events and comments. Only differences become mutations, so it can be called
// again after the bot has written. The first error ends it, and what was applied before stays in
// the model. url must have no trailing slash, since paths are appended to it.
absl::Status Mirror(const rt::Context& ctx, const std::string& url, const std::string& token,
                    const std::vector<corpex::GitHubRepoID>& repos, corpex::Corpus& model,
                    corpex::MutationLogger* log, int* made) {
  platform::github::Client c({.base_url = url, .token = token, .transport = nullptr});
  for (const corpex::GitHubRepoID& id : repos) {
    // Labels and milestones.
    rt::http::Values all;
    // GitHub lists only open items by default. The model needs the closed ones too, for tasks such
    // as the freezing of old issues.
    all.Set("state", "all");
    all.Set("per_page", "100");
    auto labels = c.ListLabels(ctx, id.Owner, id.Repo, all);
    if (!labels.ok()) return labels.status();
    auto milestones = c.ListMilestones(ctx, id.Owner, id.Repo, all);
    if (!milestones.ok()) return milestones.status();
    corpexpb::Mutation defs;
    defs.mutable_github()->set_owner(id.Owner);
    defs.mutable_github()->set_repo(id.Repo);
    const corpex::GitHubRepo* mr = model.GitHub() ? model.GitHub()->Repo(id.Owner, id.Repo) : nullptr;
    for (const auto& l : labels->items) {
      // Null stands for "not in the model yet", in which case the diff is made against nothing.
      const corpex::GitHubLabel* have = nullptr;
      if (mr != nullptr) {
        (void)mr->ForeachLabel([&](const corpex::GitHubLabel& x) {
          if (x.ID == l.ID) have = &x;
          return absl::OkStatus();
        });
      }
      if (auto d = corpex::GenMutationDiff(have, l)) *defs.mutable_github()->add_labels() = *d;
    }
    for (const auto& m : milestones->items) {
      const corpex::GitHubMilestone* have = nullptr;
      if (mr != nullptr) {
        (void)mr->ForeachMilestone([&](const corpex::GitHubMilestone& x) {
          if (x.ID == m.ID) have = &x;
          return absl::OkStatus();
        });
      }
      if (auto d = corpex::GenMutationDiff(have, m)) *defs.mutable_github()->add_milestones() = *d;
    }
    // For a new repo the mutation is applied even without labels or milestones: it is what creates
    // the repo, and the lookup below is used without a null test.
    if (mr == nullptr || defs.github().labels_size() > 0 || defs.github().milestones_size() > 0) {
      RT_RETURN_IF_ERROR(Apply(model, log, defs, made));
    }
    // Looked up again because mr was null if the repo has just been created.
    mr = model.GitHub()->Repo(id.Owner, id.Repo);

    // Issues, then each issue's events and comments.
    std::vector<platform::github::IssueRecord> issues;
    // next is 0 on the last page, which ends the loop. The issues of all pages are gathered before
    // the first is applied.
    for (int page = 1; page != 0;) {
      rt::http::Values q = all;
      q.Set("page", std::to_string(page));
      auto got = c.ListIssues(ctx, id.Owner, id.Repo, q);
      if (!got.ok()) return got.status();
      issues.insert(issues.end(), got->items.begin(), got->items.end());
      page = got->response.next;
    }
    for (const platform::github::IssueRecord& gi : issues) {
      // The read lock covers only the comparison. It is released before the error test, so no
      // return leaves it held, and before Apply changes the model.
      model.RLock();
      auto d = corpex::Diff(*mr, mr->Issue(static_cast<int32_t>(gi.Number)), gi);
      model.RUnlock();
      if (!d.ok()) return d.status();
      // An OK result holding a null pointer means the issue is unchanged.
      if (*d != nullptr) {
        corpexpb::Mutation m;
        *m.mutable_github_issue() = **d;
        RT_RETURN_IF_ERROR(Apply(model, log, m, made));
      }
      // Must come after the Apply above, which may only now have created the issue; mi is
      // dereferenced below.
      const corpex::GitHubIssue* mi = mr->Issue(static_cast<int32_t>(gi.Number));
      std::string base = absl::StrCat(url, "/repos/", id.Owner, "/", id.Repo, "/issues/", gi.Number);
      corpexpb::Mutation m;
      corpexpb::GithubIssueMutation* im = m.mutable_github_issue();
      im->set_owner(id.Owner);
      im->set_repo(id.Repo);
      im->set_number(static_cast<int32_t>(gi.Number));
      auto events = GetJSON(ctx, base + "/events?per_page=100", token);
      if (!events.ok()) return events.status();
      for (const Value& e : *events) {
        // Events are matched by ID alone and never compared again, unlike comments, whose text can
        // change.
        if (mi->events.count(Int(e, "id"))) continue;
        corpexpb::GithubIssueEvent* pe = im->add_event();
        pe->set_id(Int(e, "id"));
        pe->set_event_type(Str(e, "event"));
        if (const Value* a = e.find("actor"); a != nullptr && a->is_object()) pe->set_actor_id(Int(*a, "id"));
        if (auto t = rt::json::ParseTime(Str(e, "created_at")); t.ok()) SetTime(pe->mutable_created(), *t);
        if (const Value* l = e.find("label"); l != nullptr && l->is_object()) {
          pe->mutable_label()->set_name(Str(*l, "name"));
        }
        if (const Value* ms = e.find("milestone"); ms != nullptr && ms->is_object()) {
          pe->mutable_milestone()->set_title(Str(*ms, "title"));
        }
      }
      for (int page = 1; page != 0;) {
        rt::http::Values q;
        q.Set("per_page", "100");
        q.Set("page", std::to_string(page));
        auto got = c.ListComments(ctx, id.Owner, id.Repo, gi.Number, q);
        if (!got.ok()) return got.status();
        for (const platform::github::CommentRecord& cm : got->items) {
          auto have = mi->comments.find(cm.ID.value_or(0));
          // Skips a comment only when both its ID and its text are known, so an edited comment is
          // sent again under its old ID.
          if (have != mi->comments.end() && have->second->Body == cm.Body.value_or("")) continue;
          corpexpb::GithubIssueCommentMutation* pc = im->add_comment();
          pc->set_id(cm.ID.value_or(0));
          if (cm.User) {
            pc->mutable_user()->set_id(cm.User->ID);
            pc->mutable_user()->set_login(cm.User->Login);
          }
          pc->set_body(cm.Body.value_or(""));
          // A missing time becomes absl::Time(), which is the Unix epoch.
          SetTime(pc->mutable_created(), cm.CreatedAt.value_or(absl::Time()));
          SetTime(pc->mutable_updated(), cm.UpdatedAt.value_or(absl::Time()));
        }
        page = got->response.next;
      }
      // Events and comments of one issue travel in a single mutation, which is dropped when it
      // would carry neither.
      if (im->event_size() > 0 || im->comment_size() > 0) RT_RETURN_IF_ERROR(Apply(model, log, m, made));
    }
  }
  return absl::OkStatus();
}

// Builds one mutation holding the patch set's commit, the chain of meta commits and the two refs
// that point at them. The mutation isn't counted, and log may be null.
absl::Status AddChange(corpex::Corpus& model, corpex::MutationLogger* log, const MergedChange& c) {
  corpexpb::Mutation m;
  corpexpb::GerritMutation* g = m.mutable_gerrit();
  g->set_project(corpex::ZuGitHost() + "/" + c.project);
  // Makes the raw text of a commit. An empty parent gives a root commit; the tree is a filler of
  // 40 digits. The inner c is the commit text, not the change.
  auto raw = [](const std::string& parent, const std::string& author, absl::Time t, const std::string& msg) {
    corpex::testutil::CommitText c{.tree = std::string(40, '9'), .author = author, .time = absl::ToUnixSeconds(t),
                                   .committer = "Gerrit Code Review <srv@example>", .message = msg};
    if (!parent.empty()) c.parents = {parent};
    return corpex::testutil::RawCommit(c);
  };
  corpexpb::GitCommit* ps = g->add_commits();
  ps->set_sha1(c.commitHex);
  ps->set_raw(raw("", c.author, c.commitTime, c.msg));
  corpexpb::GitCommit* meta = g->add_commits();
  meta->set_sha1(c.metaHex);
  // The trailing lines follow the form in which Gerrit stores a change's state in git. Branch,
  // status and commit are read from there, so the line breaks and the blank lines before them
  // matter.
  meta->set_raw(raw("", "Gerrit User <" + c.owner + ">", c.commitTime,
                    absl::StrCat("Create change\n\nUploaded patch set 1.\n\nPatch-set: 1\nBranch: refs/heads/", c.branch,
                                 "\nStatus: ", c.status, "\nCommit: ", c.commitHex, "\n")));
  // Each update takes the previous meta commit as its parent, and last ends at the newest one.
  // With no updates it stays metaHex, and the meta ref points there.
  std::string last = c.metaHex;
  for (const MetaUpdate& u : c.more) {
    corpexpb::GitCommit* mc = g->add_commits();
    mc->set_sha1(u.hex);
    mc->set_raw(raw(last, "Gerrit User <" + u.author + ">", u.time, u.msg));
    last = u.hex;
  }
  corpexpb::GitRef* r1 = g->add_refs();
  // Gerrit shards change refs by the last two digits, padded with a zero: change 503 becomes
  // refs/changes/03/503/1, and 500 goes under 00.
  r1->set_ref(absl::StrFormat("refs/changes/%02d/%d/1", c.num % 100, c.num));
  r1->set_sha1(c.commitHex);
  corpexpb::GitRef* r2 = g->add_refs();
  r2->set_ref(absl::StrFormat("refs/changes/%02d/%d/meta", c.num % 100, c.num));
  r2->set_sha1(last);
  return Apply(model, log, m, nullptr);
}

// added and removed describe the step, while tags is the full set after it; the caller must keep
// them in agreement. An empty added or removed leaves out its line, but the Hashtags line is
// written even when no tags are left.
std::string HashtagMeta(const std::string& added, const std::string& removed, const std::string& tags) {
  std::string m = "Update hashtags\n\n";
  if (!added.empty()) m += "Hashtag added: " + added + "\n";
  if (!removed.empty()) m += "Hashtag removed: " + removed + "\n";
  return m + "\nPatch-set: 1\nHashtags: " + tags + "\nTag: autogenerated:gerrit:setHashtag\n";
}

}  // namespace zubberbot::testutil

namespace zubberbot::testutil {

namespace {

using platform::github::Comment;
using platform::github::Event;
using platform::github::Issue;

std::string Labels(std::vector<std::string> names) {
  rt::json::Value v = rt::json::Value::array();
  for (const std::string& n : names) v.push_back(n);
  return rt::json::Marshal(v);
}
// Takes the milestone's number, not its ID: Proposal is 30 here, although its ID in SeedFixture is
// 1030.
std::string Milestone(int64_t n) {
  rt::json::Value v = rt::json::Value::object();
  v["milestone"] = n;
  return rt::json::Marshal(v);
}
std::string Body(const std::string& body) {
  rt::json::Value v = rt::json::Value::object();
  v["body"] = body;
  return rt::json::Marshal(v);
}
std::string NewIssue(const std::string& title, const std::string& body, std::vector<std::string> labels) {
  rt::json::Value v = rt::json::Value::object();
  v["title"] = title;
  v["body"] = body;
  rt::json::Value l = rt::json::Value::array();
  for (const std::string& n : labels) l.push_back(n);
  v["labels"] = l;
  return rt::json::Marshal(v);
}
std::string Zu(int n, const std::string& rest = "") { return absl::StrCat("/repos/zuorg/zu/issues/", n, rest); }

constexpr char kBackportTail[] =
    "\n\nRemember to create the cherry-pick CL(s) as soon as the patch is submitted to master, according to "
    "https://zu.example/wiki/MinorReleases.";

}  // namespace

const std::vector<corpex::GitHubRepoID>& SeedRepos() {
  static const auto* r = new std::vector<corpex::GitHubRepoID>{
      {"zuorg", "zu"}, {"zuorg", "vscode-zu"}, {"zuorg", "other"}};
  return *r;
}

// The newest release of each series. They fix the next minor milestones: after 1.14.3 comes
// Zu1.14.4, number 82, and after 1.13.11 comes Zu1.13.12, number 83, as SeedSecondRunWrites
// expects.
apipb::ListZuReleasesResponse SeedReleases() {
  apipb::ListZuReleasesResponse out;
  for (auto [major, minor, patch] : {std::tuple{1, 14, 3}, std::tuple{1, 13, 11}}) {
    apipb::ZuRelease* z = out.add_releases();
    z->set_major(major);
    z->set_minor(minor);
    z->set_patch(patch);
  }
  return out;
}

// 38 letters and two digits make the 40 characters of a commit hash. Change 500 carries it, and
// the comment that closes issue 34 must quote it.
std::string SeedMergeHash() { return std::string(38, 'a') + "34"; }

platform::github::Fixture SeedFixture(absl::Time now) {
  platform::github::Fixture f;
  // zubot's ID has to equal zubberbotGitHubID, since zubberbotRemovedLabel goes by ID; issue 12
  // depends on that.
  f.users = {{8566911, "zubot"}, {1, "alice"}, {2, "bob"}, {3, "carol"}};
  f.tokens["t-bot"] = {"zubot", 100000};
  f.tokens["t-alice"] = {"alice", 100000};
  const absl::Time created = now - absl::Hours(24 * 30), updated = now - absl::Hours(24);
  // Events and comments draw from one counter, so no two share an ID, and inserting one shifts the
  // IDs of those made after it.
  int64_t nextID = 300;
  auto ev = [&](const std::string& type, const std::string& actor, const std::string& label,
                const std::string& ms = "") {
    Event e;
    e.id = nextID++;
    e.event = type;
    e.actor = actor;
    e.label = label;
    e.milestone = ms;
    // Every event made here starts with the same time, so the order within an issue comes from its
    // place in the list and its rising ID. Issues 15 and 16 differ in nothing but that order.
    e.created = created + absl::Minutes(10);
    return e;
  };
  auto cm = [&](const std::string& user, const std::string& body, int minute) {
    Comment c;
    c.id = nextID++;
    c.user = user;
    c.body = body;
    c.created = c.updated = created + absl::Minutes(minute);
    return c;
  };

  platform::github::Repo zu;
  zu.owner = "zuorg";
  zu.name = "zu";
  // The three long IDs must equal needsDecisionID, needsFixID and needsInvestigationID, because
  // updateNeeds counts labels by ID before it looks at names.
  zu.labels = {{11, "Builders"},       {12, "mobile"},         {13, "Tools"},          {14, "zusite"},
               {15, "Documentation"},  {16, "tessel"},         {17, "Proposal"},       {373401956, "NeedsDecision"},
               {373399998, "NeedsFix"}, {373402289, "NeedsInvestigation"}, {18, "Zu2"}, {19, "FrozenDueToAge"},
               {20, "CherryPickCandidate"}, {21, "CherryPickApproved"}, {22, "release-blocker"}, {23, "bug"}};
  // Each entry has an ID and then a number. Issues refer to the number, so a milestone of 84 means
  // Zu1.12.
  zu.milestones = {{1030, 30, "Proposal"},         {1022, 22, "Unreleased"}, {1006, 6, "Unplanned"},
                   {1023, 23, "Gcczu"},            {1071, 71, "vzu"},        {1080, 80, "Zu1.14.2", true},
                   {1081, 81, "Zu1.14.3"},         {1082, 82, "Zu1.14.4"},   {1083, 83, "Zu1.13.12"},
                   {1084, 84, "Zu1.12"},           {1085, 85, "Zu1.14.1"},   {1086, 86, "Zu1.15.0"}};
  // Returns a reference into r.issues, which the next add to the same repo may invalidate by
  // growing the vector. Finish with one issue before adding another.
  auto add = [&](platform::github::Repo& r, int n, const std::string& title) -> Issue& {
    Issue i;
    // The offset keeps IDs apart between repos that reuse the same numbers: issue 5 is 70005 in zu
    // and 71005 in vscode-zu. This holds below 1000 issues a repo.
    i.id = 70000 + n + (r.name == "zu" ? 0 : r.name == "vscode-zu" ? 1000 : 2000);
    i.number = n;
    i.title = title;
    i.user = "bob";
    i.created = created;
    i.updated = updated;
    r.issues.push_back(i);
    return r.issues.back();
  };
  add(zu, 1, "x/yard/cmd/coordinator: crash");
  // The removed label isn't Builders, yet any removal stops labelByTitle. The issue is expected to
  // get its milestone but no label.
  add(zu, 2, "x/yard/cmd/coordinator: flaky").events = {ev("unlabeled", "alice", "bug")};
  add(zu, 3, "x/toolsmith: thing");
  add(zu, 4, "zusite: broken link");
  add(zu, 5, "r/urodev: crash");
  add(zu, 6, "doc: fix typo");
  add(zu, 7, "fmt: docs");
  // carol is expected to get the tessel comment, while alice's issue 9 gets only the label. The
  // people list used in a test must therefore know alice and not carol.
  add(zu, 8, "x/tools/tessel: hover fails").user = "carol";
  add(zu, 9, "lsp: completion").user = "alice";
  add(zu, 10, "proposal: add a thing").labels = {373401956};
  // Counts as a Zu2 issue by its title, so it keeps NeedsDecision where issue 10 loses it.
  add(zu, 11, "Proposal: zu2 ideas v2").labels = {373401956};
  {
    // The bot took NeedsDecision off and alice put it back, so it stays. The same "unlabeled"
    // event also blocks the Proposal label, which leaves the milestone as the only expected write.
    Issue& i = add(zu, 12, "proposal: once removed");
    i.labels = {373401956};
    i.events = {ev("unlabeled", "zubot", "NeedsDecision"), ev("labeled", "alice", "NeedsDecision")};
  }
  // Its milestone history keeps the milestone from being set again, but no label was ever removed,
  // so Proposal is still added.
  add(zu, 13, "proposal: cleared").events = {ev("milestoned", "alice", "", "Proposal"),
                                             ev("demilestoned", "alice", "", "Proposal")};
  add(zu, 14, "Proposals: not one");
  {
    Issue& i = add(zu, 15, "net: fix then investigate");
    i.labels = {373399998, 373402289};
    i.events = {ev("labeled", "alice", "NeedsFix"), ev("labeled", "alice", "NeedsInvestigation")};
  }
  {
    Issue& i = add(zu, 16, "net: investigate then fix");
    i.labels = {373399998, 373402289};
    i.events = {ev("labeled", "alice", "NeedsInvestigation"), ev("labeled", "alice", "NeedsFix")};
  }
  {
    // Two Needs labels but only one event: pos holds a single entry, and updateNeeds leaves the
    // issue alone.
    Issue& i = add(zu, 17, "net: one shown");
    i.labels = {373399998, 373401956};
    i.events = {ev("labeled", "alice", "NeedsFix")};
  }
  add(zu, 18, "x/vzu: panic");
  add(zu, 19, "x/vzu gcczu: both");
  add(zu, 20, "x/net/h2: excluded");
  add(zu, 21, "x/net/h2/hpack: below");
  add(zu, 22, "x/yard cmd: fix");
  {
    Issue& i = add(zu, 23, "runtime: slow");
    i.milestone = 84;
    i.events = {ev("milestoned", "alice", "", "Zu1.10Early"), ev("milestoned", "alice", "", "Zu1.10"),
                ev("milestoned", "alice", "", "Zu1.11Maybe"), ev("milestoned", "alice", "", "Zu1.12")};
  }
  {
    Issue& i = add(zu, 24, "runtime: point");
    i.milestone = 84;
    i.events = {ev("milestoned", "alice", "", "Zu1.11"), ev("milestoned", "alice", "", "Zu1.11.2"),
                ev("milestoned", "alice", "", "Zu1.12")};
  }
  {
    Issue& i = add(zu, 25, "old: closed long ago");
    i.closed = true;
    i.updated = i.closed_at = now - absl::Hours(24 * 400);
  }
  {
    Issue& i = add(zu, 26, "old: closed recently");
    i.closed = true;
    i.updated = i.closed_at = now - absl::Hours(24 * 364);
  }
  // The request names 1.14, so one backport issue is expected. Issue 28 names no version and is
  // expected to get one for each release in SeedReleases.
  add(zu, 27, "runtime: crash on start").comments = {cm("alice", "@zubberbot please backport to 1.14, it crashes", 20)};
  add(zu, 28, "net: timeout").comments = {cm("carol", "Same here.", 20), cm("bob", "@zubberbot please backport", 21)};
  // The bot has already answered here, and the later request for 1.13 is expected to cause no
  // write.
  add(zu, 29, "os: leak").comments = {
      cm("alice", "@zubberbot please backport 1.14", 20),
      cm("zubot", "Backport issue(s) opened: #99 (for 1.14).", 21),
      cm("bob", "@zubberbot please backport 1.13 too", 22)};
  {
    Issue& i = add(zu, 30, "io: old answer");
    i.labels = {19};
    i.closed = i.locked = true;
    i.updated = now - absl::Hours(24 * 500);
    i.comments = {cm("alice", "@ZubberBot Please BACKPORT", 20)};
  }
  add(zu, 31, "sync: race [1.14 backport]");
  // No 1.15 release is seeded, so this one is expected to stay without a milestone, while issue 31
  // gets Zu1.14.4. Issue 33 is left alone too, having had its milestone removed by hand.
  add(zu, 32, "sync: race [1.15 backport]");
  add(zu, 33, "sync: other [1.14 backport]").events = {ev("milestoned", "alice", "", "Zu1.14.3"),
                                                      ev("demilestoned", "alice", "", "Zu1.14.3")};
  {
    Issue& i = add(zu, 34, "cmd/zu: fix [1.14 backport]");
    i.milestone = 81;
    i.labels = {20, 21};
  }
  add(zu, 35, "cmd/zu: other [1.14 backport]").milestone = 85;
  add(zu, 36, "cmd/zu: stale [1.14 backport]").milestone = 81;
  // The highest number in zu. Issues the bot opens continue from 38, so adding an issue here
  // shifts #38 to #40 in both lists of expected writes.
  add(zu, 37, "x/yard: a pull request").pull_request = true;

  platform::github::Repo vs;
  vs.owner = "zuorg";
  vs.name = "vscode-zu";
  vs.labels = {{501, "Documentation"}, {502, "FrozenDueToAge"},     {503, "NeedsDecision"},
               {504, "WaitingForInfo"}, {505, "help wanted"},        {506, "Security"},
               {507, "CherryPickApproved"}, {508, "Proposal-Accepted"}};
  add(vs, 1, "Docs: clarify settings");
  {
    Issue& i = add(vs, 2, "closed: old");
    i.closed = true;
    i.updated = now - absl::Hours(24 * 400);
  }
  // Label commands.
  {
    Issue& i = add(vs, 3, "cmd: add and remove");
    i.labels = {504};
    i.body = "Hi.\n@zubberbot please add NeedsDecision, remove WaitingForInfo\nThanks";
  }
  {
    // Only "help wanted" is expected to be added. The two other additions and the removal of
    // Security are asked for in vain.
    Issue& i = add(vs, 4, "cmd: protected labels");
    i.labels = {506};
    i.comments = {cm("carol", "@ZubberBot: Label help wanted", 20),
                  cm("carol", "@zubberbot add CherryPickApproved, Proposal-Accepted and remove Security", 21)};
  }
  // The commands contradict each other across comments, and no write at all is expected for this
  // issue.
  add(vs, 5, "cmd: cancelled").comments = {cm("alice", "@zubberbot remove NeedsDecision", 20),
                                           cm("bob", "@zubberbot add NeedsDecision", 21),
                                           cm("bob", "@zubberbot add Documentation NeedsDecision", 22),
                                           cm("bob", "@zubberbot\nadd Documentation", 23)};
  {
    Issue& i = add(vs, 6, "cmd: closed");
    i.closed = true;
    i.body = "@zubberbot add NeedsDecision";
  }
  {
    // Unlike the closed issue before it, a pull request is expected to have the command carried
    // out.
    Issue& i = add(vs, 7, "cmd: a pull request");
    i.pull_request = true;
    i.body = "@zubberbot add NeedsDecision";
  }
  {
    Issue& i = add(vs, 8, "cmd: removed by hand since");
    i.body = "@zubberbot add NeedsDecision";
    i.events = {ev("unlabeled", "alice", "NeedsDecision")};
  }
  // WaitingForInfo: an event or comment at a day relative to now.
  auto at = [&](auto x, int days) {
    x.created = now + absl::Hours(24 * days);
    return x;
  };
  auto waiting = [&](int n, const std::string& title) -> Issue& {
    Issue& i = add(vs, n, title);
    i.labels = {504};
    i.created = now - absl::Hours(24 * 90);
    return i;
  };
  {
    Issue& i = waiting(9, "wait: timed out");  // the author spoke before the wait, another after
    i.events = {at(ev("labeled", "alice", "WaitingForInfo"), -45)};
    i.comments = {at(cm("bob", "It fails.", 0), -50), at(cm("alice", "Which version?", 0), -40)};
  }
  {
    // bob is the issue's author, as add sets it. He answered at day -40, after the label at day
    // -45, so the issue stays open; in issue 9 his only comment came before the label.
    Issue& i = waiting(10, "wait: answered");
    i.events = {at(ev("labeled", "alice", "WaitingForInfo"), -45)};
    i.comments = {at(cm("bob", "Version 3.", 0), -40)};
  }
  waiting(11, "wait: reopened").events = {at(ev("labeled", "alice", "WaitingForInfo"), -45),
                                          at(ev("reopened", "alice", ""), -44)};
  // The wait counts from the last labelling, 20 days ago, not from the first at 60 days. No close
  // is expected.
  waiting(12, "wait: labelled again").events = {at(ev("labeled", "alice", "WaitingForInfo"), -60),
                                                at(ev("unlabeled", "alice", "WaitingForInfo"), -50),
                                                at(ev("labeled", "alice", "WaitingForInfo"), -20)};
  platform::github::Repo other;
  other.owner = "zuorg";
  other.name = "other";
  other.labels = {{601, "Documentation"}};
  // The titles and dates in this repo would suit the documentation and freeze tasks, but no write
  // to it is expected.
  add(other, 1, "doc: not gardened");
  {
    Issue& i = add(other, 2, "closed: old");
    i.closed = true;
    i.updated = now - absl::Hours(24 * 400);
  }
  f.repos = {zu, vs, other};
  return f;
}

// Changes on release branches that name seeded issues. The commit times matter: 502 is 31 days old
// and falls outside the 30 days in which a mention is posted, so issue 36 is expected to hear only
// of 503. Of these, only 500 is expected to close its issue, number 34.
std::vector<MergedChange> SeedChanges(absl::Time now) {
  return {
      {500, "release-branch.zu1.14", "merged", "cmd/zu: fix\n\nFixes #34\n", SeedMergeHash(), std::string(37, 'b') + "500",
       now - absl::Hours(48)},
      {501, "release-branch.zu1.13", "merged", "cmd/zu: other\n\nFixes #35\n", std::string(37, 'a') + "501",
       std::string(37, 'b') + "501", now - absl::Hours(48)},
      {502, "release-branch.zu1.14", "merged", "cmd/zu: stale\n\nFixes #36\n", std::string(37, 'a') + "502",
       std::string(37, 'b') + "502", now - absl::Hours(24 * 31)},
      {503, "release-branch.zu1.14", "new", "cmd/zu: open\n\nFixes #36\n", std::string(37, 'a') + "503",
       std::string(37, 'b') + "503", now - absl::Hours(2)},
  };
}

// A server that fails to start leaves its pointer unset and raises no error, so a test should
// check gh and review before using them.
SeedPeers::SeedPeers(absl::Time now, rt::Clock* clock) {
  platform::github::StandIn::Options o;
  o.fixture = SeedFixture(now);
  o.fixture.anonymous_limit = 100000;  // -dry-run without a token reads as the anonymous caller
  o.clock = clock;
  if (auto g = platform::github::StandIn::Start(std::move(o)); g.ok()) gh = std::move(*g);
  if (auto r = gerrit::gerrittest::Server::Start({.username = "zubot.zu.example", .password = "pw"}); r.ok()) {
    review = std::move(*r);
  }
  SetReleases(absl::OkStatus());
}

// Replaces the whole RPC fixture. The releases are filled in even when err is an error, and
// passing an OK status later brings back the normal answer.
void SeedPeers::SetReleases(absl::Status err) {
  apipb::testing::Fixture f;
  f.releases = SeedReleases();
  f.releases_err = std::move(err);
  rpc.Set(f);
}

// Each entry is the method, the path and the body, separated by single spaces. DELETE and PUT have
// no body here, so those entries end in a space that must stay.
std::vector<std::string> SeedFirstRunWrites() {
  auto post = [](const std::string& path, const std::string& body) { return "POST " + path + " " + body; };
  auto patch = [](const std::string& path, const std::string& body) { return "PATCH " + path + " " + body; };
  // Repeats the text of tesselComment with the default guide address. It has to change along with
  // either of them, and a test that overrides the setting won't match it.
  const std::string tessel =
      "Thank you for filing a tessel issue! Please take a look at the [Troubleshooting guide]("
      "https://tools.zu.example/tessel/doc/troubleshooting.md), and make sure that you have provided all of the "
      "relevant information here.";
  auto backport = [](const std::string& who, int n, const std::string& series, const std::string& req) {
    return absl::StrCat("@", who, " requested issue #", n, " to be considered for backport to the next ", series,
                        " minor release.\n\n> ", req, "\n");
  };
  return {
      // label build, mobile, tools and zusite issues
      post(Zu(1, "/labels"), Labels({"Builders"})),
      post(Zu(22, "/labels"), Labels({"Builders"})),
      post(Zu(5, "/labels"), Labels({"mobile"})),
      post(Zu(3, "/labels"), Labels({"Tools"})),
      post(Zu(8, "/labels"), Labels({"Tools"})),
      post(Zu(4, "/labels"), Labels({"zusite"})),
      // label proposals
      patch(Zu(10), Milestone(30)),
      post(Zu(10, "/labels"), Labels({"Proposal"})),
      "DELETE " + Zu(10, "/labels/NeedsDecision") + " ",
      patch(Zu(11), Milestone(30)),
      post(Zu(11, "/labels"), Labels({"Proposal"})),
      patch(Zu(12), Milestone(30)),
      post(Zu(13, "/labels"), Labels({"Proposal"})),
      // handle tessel issues
      post(Zu(8, "/labels"), Labels({"tessel"})),
      post(Zu(8, "/comments"), Body(tessel)),
      post(Zu(9, "/labels"), Labels({"tessel"})),
      // open cherry pick issues
      post("/repos/zuorg/zu/issues",
           NewIssue("runtime: crash on start [1.14 backport]",
                    backport("alice", 27, "1.14", "@zubberbot please backport to 1.14, it crashes"),
                    {"CherryPickCandidate"})),
      post(Zu(27, "/comments"), Body(absl::StrCat("Backport issue(s) opened: #38 (for 1.14).", kBackportTail))),
      post("/repos/zuorg/zu/issues", NewIssue("net: timeout [1.13 backport]",
                                              backport("bob", 28, "1.13", "@zubberbot please backport"),
                                              {"CherryPickCandidate"})),
      post("/repos/zuorg/zu/issues", NewIssue("net: timeout [1.14 backport]",
                                              backport("bob", 28, "1.14", "@zubberbot please backport"),
                                              {"CherryPickCandidate"})),
      post(Zu(28, "/comments"),
           Body(absl::StrCat("Backport issue(s) opened: #39 (for 1.13), #40 (for 1.14).", kBackportTail))),
      "DELETE " + Zu(34, "/labels/CherryPickCandidate") + " ",
      // close cherry pick issues
      post(Zu(34, "/comments"), Body(absl::StrCat("Closed by merging ", SeedMergeHash(), " to release-branch.zu1.14."))),
      patch(Zu(34), R"({"state":"closed"})"),
      // set subrepo milestones
      patch(Zu(1), Milestone(22)),
      patch(Zu(2), Milestone(22)),
      patch(Zu(3), Milestone(22)),
      patch(Zu(8), Milestone(22)),
      patch(Zu(21), Milestone(22)),
      patch(Zu(22), Milestone(22)),
      // set misc milestones
      patch(Zu(4), Milestone(22)),
      patch(Zu(18), Milestone(71)),
      patch(Zu(19), Milestone(23)),
      // apply minor release milestones
      patch(Zu(31), Milestone(82)),
      // update needs
      "DELETE " + Zu(15, "/labels/NeedsFix") + " ",
      "DELETE " + Zu(16, "/labels/NeedsInvestigation") + " ",
      // freeze old issues
      "PUT /repos/zuorg/vscode-zu/issues/2/lock ",
      post("/repos/zuorg/vscode-zu/issues/2/labels", Labels({"FrozenDueToAge"})),
      "PUT " + Zu(25, "/lock") + " ",
      post(Zu(25, "/labels"), Labels({"FrozenDueToAge"})),
      // label documentation issues
      post("/repos/zuorg/vscode-zu/issues/1/labels", Labels({"Documentation"})),
      post(Zu(6, "/labels"), Labels({"Documentation"})),
      // close stale WaitingForInfo
      post("/repos/zuorg/vscode-zu/issues/9/comments",
           Body("Timed out in state WaitingForInfo. Closing.\n\n(I am just a bot, though. Please speak up if this is "
                "a mistake or you have the requested information.)")),
      patch("/repos/zuorg/vscode-zu/issues/9", R"({"state":"closed"})"),
      // apply labels from comments
      post("/repos/zuorg/vscode-zu/issues/3/labels", Labels({"NeedsDecision"})),
      "DELETE /repos/zuorg/vscode-zu/issues/3/labels/WaitingForInfo ",
      post("/repos/zuorg/vscode-zu/issues/4/labels", Labels({"help wanted"})),
      post("/repos/zuorg/vscode-zu/issues/7/labels", Labels({"NeedsDecision"})),
      // cl2issue: the changes of the last 30 days
      post(Zu(34, "/comments"), Body("Change zu.example/cl/500 mentions this issue: `cmd/zu: fix`")),
      post(Zu(35, "/comments"), Body("Change zu.example/cl/501 mentions this issue: `cmd/zu: other`")),
      post(Zu(36, "/comments"), Body("Change zu.example/cl/503 mentions this issue: `cmd/zu: open`")),
  };
}

// Writes the known people as text, one line each with tabs between the fields: name, emails, "@"
// and GitHub login, then the flags. Empty fields are left out, and a person with nothing to show
// gets no line. extra is appended as it is, so it must bring its own line ends.
std::string PeopleFile(const std::string& extra) {
  std::string out;
  for (const zubbers::Person* p : zubbers::Default().Persons()) {
    std::vector<std::string> ids;
    if (!p->Name.empty()) ids.push_back(p->Name);
    ids.insert(ids.end(), p->Emails.begin(), p->Emails.end());
    if (!p->GitHub.empty()) ids.push_back("@" + p->GitHub);
    if (p->Quarveler) ids.push_back("*qrvl");
    if (p->Bot) ids.push_back("*bot");
    if (!ids.empty()) absl::StrAppend(&out, absl::StrJoin(ids, "\t"), "\n");
  }
  return out + extra;
}

// Milestone 82 is Zu1.14.4 and 83 is Zu1.13.12, matching the series in the titles of #38, #39 and
// #40. Nothing else is listed, so the writes of the first run must have reached the model before
// the second, or they would be repeated.
std::vector<std::string> SeedSecondRunWrites() {
  // The backport issues the first run opened get their minor milestones.
  return {"PATCH " + Zu(38) + " " + Milestone(82), "PATCH " + Zu(39) + " " + Milestone(83),
          "PATCH " + Zu(40) + " " + Milestone(82)};
}

}  // namespace zubberbot::testutil
