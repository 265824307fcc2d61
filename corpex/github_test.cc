/*
 * Exercises the in-memory GitHub model: lookups and ordered walks, applying mutations, diffing API
 * records, and use through a Corpus. Mutation tests write messages as text protos, apply them to a
 * local model and read the records back. Diff tests close a loop: an API issue goes into Diff, the
 * resulting mutation is applied to the same model, and a second Diff must give a null mutation.
 * Many expectations compare pointers, because the model holds one record per id and fills it in
 * later. Where an issue names a label by id alone, an earlier message has defined that label.
 */
#include "corpex/github.h"

#include <vector>

#include "absl/strings/str_join.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "corpex/gerrit.h"
#include "corpex/corpus.h"
#include "corpex/mutlog.h"
#include "corpex/tables.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "runtime/testing_log.h"
#include "runtime/testing_tempdir.h"

namespace corpex {
namespace {

// CivilHour normalizes its fields, so At(25) would be 01:00 on the next day rather than an error.
absl::Time At(int hour) { return absl::FromCivil(absl::CivilHour(2026, 12, 1, hour), absl::UTCTimeZone()); }

TEST(GitHubModelTest, EmptyPart) {
  GitHub gh(nullptr);
  // Repo only looks up. The null here and the zero count below show that asking for an unknown
  // repository leaves no record behind.
  EXPECT_EQ(gh.Repo("zu", "zu"), nullptr);
  int n = 0;
  EXPECT_TRUE(gh.ForeachRepo([&](const GitHubRepo&) { n++; return absl::OkStatus(); }).ok());
  EXPECT_EQ(n, 0);
  // An empty owner and a zero user id are refused with nullptr instead of getting a record, so
  // code passing such values has to check the result.
  EXPECT_EQ(gh.getOrCreateRepo({"", "zu"}), nullptr);
  EXPECT_EQ(gh.getOrCreateUserID(0), nullptr);
}

TEST(GitHubModelTest, OrderedIterators) {
  GitHub gh(nullptr);
  // The ids go in out of order so that the walk has to sort them: by owner first, then by
  // repository name, which puts a/z before zu/b and zu/b before zu/net.
  for (const GitHubRepoID& id : std::vector<GitHubRepoID>{{"zu", "net"}, {"a", "z"}, {"zu", "b"}}) gh.getOrCreateRepo(id);
  std::vector<std::string> repos;
  ASSERT_TRUE(gh.ForeachRepo([&](const GitHubRepo& r) {
    repos.push_back(r.ID().String());
    return absl::OkStatus();
  }).ok());
  EXPECT_EQ(repos, (std::vector<std::string>{"a/z", "zu/b", "zu/net"}));

  GitHubRepo* r = gh.getOrCreateRepo({"zu", "zu"});
  for (int n : {12, 3, 7}) r->issueOrCreate(n);
  // issueOrCreate(7) finds the record made one line earlier, so the flag lands on that issue. The
  // walk below still visits it: a callback that wants existing issues only must test NotExist
  // itself.
  r->issueOrCreate(7)->NotExist = true;
  std::vector<int> numbers;
  ASSERT_TRUE(r->ForeachIssue([&](const GitHubIssue& i) {
    numbers.push_back(i.Number);
    return absl::OkStatus();
  }).ok());
  EXPECT_EQ(numbers, (std::vector<int>{3, 7, 12}));
  EXPECT_TRUE(r->Issue(7)->NotExist);
  // The callback's first error stops the walk.
  numbers.clear();
  absl::Status s = r->ForeachIssue([&](const GitHubIssue& i) {
    numbers.push_back(i.Number);
    // With issues 3, 7 and 12, the callback accepts 3 and fails on 7, so 12 is not visited and the
    // walk returns the callback's own status.
    return i.Number == 7 ? absl::CancelledError("stop") : absl::OkStatus();
  });
  EXPECT_EQ(s.message(), "stop");
  EXPECT_EQ(numbers, (std::vector<int>{3, 7}));

  GitHubIssue* i = r->issueOrCreate(3);
  // Sorted by time and then by id, these pairs give 20 (hour 1), 5 and 9 (both hour 2), and 1
  // (hour 3). The smallest id has the latest time, so a walk by id alone would fail the checks
  // below.
  for (auto [id, hour] : std::vector<std::pair<int64_t, int>>{{9, 2}, {5, 2}, {1, 3}, {20, 1}}) {
    i->comments[id] = std::make_unique<GitHubComment>(GitHubComment{.ID = id, .User = nullptr, .Created = At(hour), .Updated = At(hour), .Body = ""});
    auto e = std::make_unique<GitHubIssueEvent>();
    e->ID = id;
    e->Created = At(hour);
    // Just one event is labeled, which gives HasEvent an exact, case-sensitive type to find.
    e->Type = id == 1 ? "labeled" : "renamed";
    i->events[id] = std::move(e);
    auto rv = std::make_unique<GitHubReview>();
    rv->ID = id;
    rv->Created = At(hour);
    i->reviews[id] = std::move(rv);
  }
  std::vector<int64_t> comments, events, reviews;
  ASSERT_TRUE(i->ForeachComment([&](const GitHubComment& c) { comments.push_back(c.ID); return absl::OkStatus(); }).ok());
  ASSERT_TRUE(i->ForeachEvent([&](const GitHubIssueEvent& e) { events.push_back(e.ID); return absl::OkStatus(); }).ok());
  EXPECT_EQ(comments, (std::vector<int64_t>{20, 5, 9, 1}));  // equal times by id
  EXPECT_EQ(events, comments);
  // Reviews of a plain issue are not visited; of a pull request by time.
  ASSERT_TRUE(i->ForeachReview([&](const GitHubReview& v) { reviews.push_back(v.ID); return absl::OkStatus(); }).ok());
  EXPECT_TRUE(reviews.empty());
  // The four reviews were stored all along. Only this flag makes ForeachReview visit them, so code
  // that sets reviews on an issue must also mark it as a pull request.
  i->PullRequest = true;
  ASSERT_TRUE(i->ForeachReview([&](const GitHubReview& v) { reviews.push_back(v.ID); return absl::OkStatus(); }).ok());
  ASSERT_EQ(reviews.size(), 4u);
  EXPECT_EQ(reviews.front(), 20);
  EXPECT_EQ(reviews.back(), 1);
  EXPECT_TRUE(i->HasEvent("labeled"));
  EXPECT_FALSE(i->HasEvent("Labeled"));
}

TEST(GitHubModelTest, LabelsMilestonesAndTimes) {
  GitHub gh(nullptr);
  GitHubRepo* r = gh.getOrCreateRepo({"zu", "zu"});
  GitHubIssue* i = r->issueOrCreate(1);
  GitHubLabel* bug = r->getOrCreateLabel(42);
  bug->Name = "bug";
  // A second request for the same id must return the same pointer, since issues hold label
  // pointers and see a rename through them.
  EXPECT_EQ(r->getOrCreateLabel(42), bug);
  i->Labels[bug->ID] = bug;
  EXPECT_TRUE(i->HasLabel("bug"));
  EXPECT_FALSE(i->HasLabel("Bug"));
  EXPECT_TRUE(i->HasLabelID(42));
  EXPECT_FALSE(i->HasLabelID(43));

  // A milestone has three states: unknown, where nothing has been learned yet; none, where the
  // issue is known to have no milestone; and a real record. Diff treats the first two differently,
  // so they must not be merged.
  EXPECT_TRUE(IsUnknown(i->Milestone));
  i->Milestone = noMilestone();
  EXPECT_FALSE(IsUnknown(i->Milestone));
  EXPECT_TRUE(i->Milestone->IsNone());
  // A record created from an id alone is still a real milestone, even before its title and number
  // arrive.
  EXPECT_FALSE(r->getOrCreateMilestone(5)->IsNone());

  i->Updated = At(10);
  EXPECT_EQ(i->LastModified(), At(10));
  // LastModified takes the later of the two times: with Updated at hour 10 and an event at hour
  // 11, the answer is hour 11.
  i->eventMaxTime = At(11);
  EXPECT_EQ(i->LastModified(), At(11));
  // A null issue is accepted and gives the default absl::Time, which is the Unix epoch.
  EXPECT_EQ(updatedOf(nullptr), absl::Time());
  EXPECT_EQ(createdOf(i), i->Created);

  // Synced only as of a time after the last update; a missing issue always.
  EXPECT_FALSE(i->commentsSynced());
  // Equal to Updated, hour 10, is not enough: the comparison is strict, because a change in the
  // same instant might have been missed. Hour 12 passes.
  i->commentsSyncedAsOf = At(10);
  EXPECT_FALSE(i->commentsSynced());
  i->commentsSyncedAsOf = At(12);
  EXPECT_TRUE(i->commentsSynced());
  // Comments, events and reviews have separate sync states, so finishing the comments leaves the
  // events unsynced.
  EXPECT_FALSE(i->eventsSynced());
  i->NotExist = true;
  EXPECT_TRUE(i->eventsSynced());
  EXPECT_TRUE(i->reviewsSynced());
}

TEST(GitHubModelTest, OneRecordPerUserAndTeam) {
  GitHub gh(nullptr);
  // A user seen by id alone gets a record with an empty login. The pointer is kept so that the
  // steps below can show the same record being filled in.
  const GitHubUser* byID = gh.getOrCreateUserID(7);
  EXPECT_EQ(byID->Login, "");
  corpexpb::GithubUser m;
  m.set_id(7);
  m.set_login("gopher");
  EXPECT_EQ(gh.getOrCreateUserFromProto(m), byID);
  EXPECT_EQ(byID->Login, "gopher");  // seen through every reference
  m.set_login("");
  gh.getOrCreateUserFromProto(m);
  EXPECT_EQ(byID->Login, "gopher");  // an empty login keeps the known one
  m.set_login("renamed");
  gh.getOrCreateUserFromProto(m);
  EXPECT_EQ(byID->Login, "renamed");

  corpexpb::GithubTeam t;
  t.set_id(3);
  // Teams follow the user rule: the id decides the record, and a slug that arrives later is
  // written into it.
  const GitHubTeam* team = gh.getOrCreateTeam(t);
  EXPECT_EQ(team->Slug, "");
  t.set_slug("core");
  EXPECT_EQ(gh.getOrCreateTeam(t), team);
  EXPECT_EQ(team->Slug, "core");
}

// A function that returns a value can't use ASSERT_TRUE, so a parse failure is recorded with the
// offending text and the caller carries on with whatever was parsed.
corpexpb::GithubIssueMutation IssueMutation(const std::string& text) {
  corpexpb::GithubIssueMutation m;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  return m;
}

// The raw strings below can't refer to this constant and repeat the number literally, so a change
// here must be made there too.
constexpr int64_t kT0 = 1764547200;  // 2025-12-01T00:00:00Z

TEST(GitHubMutationTest, IssueChangesApply) {
  GitHub gh(nullptr);
  corpexpb::GithubMutation defs;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"(owner: "zu" repo: "zu" labels { id: 1 name: "bug" } milestones { id: 9 title: "Zu1.22" number: 3 closed { val: false } })",
      &defs));
  // This has to run first: the issue message adds label 1 by id without a name, and
  // HasLabel("bug") below works only because the label's record already carries the name.
  gh.processGithubMutation(defs);
  gh.processGithubIssueMutation(IssueMutation(R"(
      owner: "zu" repo: "zu" number: 5 id: 500
      created { seconds: 1764547200 } updated { seconds: 1764550800 }
      user { id: 7 login: "gopher" } title: "crash" body: "first"
      assignees { id: 7 } assignees { id: 8 login: "ann" }
      add_label { id: 1 } add_label { id: 2 name: "NeedsFix" }
      milestone_id: 9 milestone_title: "Zu1.22" milestone_num: 3
      closed { val: true } closed_by { id: 8 } closed_at { seconds: 1764554400 } pull_request: true
      comment { id: 0 body: "dropped" } comment { id: 70 user { id: 8 } body: "c" created { seconds: 1764547300 } }
      event { id: 90 event_type: "labeled" actor_id: 9 created { seconds: 1764558000 } label { name: "bug" }
              commit { owner: "zu" repo: "zu" commit_id: "abc" } }
      event_status { server_date { seconds: 1764561600 } }
      review { id: 3 actor_id: 8 state: "APPROVED" created { seconds: 1764565200 } other_json: "{\"x\":1}" })"));
  const GitHubRepo* r = gh.Repo("zu", "zu");
  ASSERT_NE(r, nullptr);
  const GitHubIssue* i = r->Issue(5);
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->ID, 500);
  EXPECT_EQ(i->Created, absl::FromUnixSeconds(kT0));
  EXPECT_EQ(i->Title, "crash");
  EXPECT_EQ(i->Body, "first");
  EXPECT_EQ(i->User->Login, "gopher");
  ASSERT_EQ(i->Assignees.size(), 2u);
  EXPECT_EQ(i->Assignees[1]->Login, "ann");
  EXPECT_TRUE(i->HasLabel("bug"));
  EXPECT_TRUE(i->HasLabel("NeedsFix"));
  ASSERT_NE(i->Milestone, nullptr);
  EXPECT_EQ(i->Milestone->Number, 3);
  EXPECT_TRUE(i->Closed);
  EXPECT_TRUE(i->PullRequest);
  // The closer is given by id 8 alone, yet compares equal to the assignee with id 8 and login ann.
  EXPECT_EQ(i->ClosedBy, i->Assignees[1]);  // one record per user
  // The message holds two comments, but the one with id 0 is skipped, leaving only comment 70.
  EXPECT_EQ(i->comments.size(), 1u);
  const GitHubIssueEvent& e = *i->events.at(90);
  EXPECT_EQ(e.Label, "bug");
  // The mutation has no URL for the commit. It is built from the owner, repository and commit id.
  EXPECT_EQ(e.CommitURL, GitHubAPIBase() + "/repos/zu/zu/commits/abc");
  EXPECT_EQ(e.Actor->ID, 9);
  EXPECT_EQ(e.Actor->Login, "");
  EXPECT_EQ(i->reviews.at(3)->OtherJSON, "{\"x\":1}");
  EXPECT_EQ(i->LastModified(), absl::FromUnixSeconds(kT0 + 18000));  // the review's time
  // The event status is dated kT0 + 14400, earlier than LastModified at kT0 + 18000 but later than
  // the issue's own update at kT0 + 3600. Events still count as synced, so the check can't be made
  // against LastModified.
  EXPECT_TRUE(i->eventsSynced());
  // The message carried no comment status, and receiving a comment does not by itself mark the
  // comments as synced.
  EXPECT_FALSE(i->commentsSynced());

  // A second change: rename a label for every issue, drop one, reassign,
  // clear the body, drop the milestone, reopen.
  gh.processGithubIssueMutation(IssueMutation(R"(
      owner: "zu" repo: "zu" number: 5
      remove_label: 2 add_label { id: 1 name: "Bug" }
      assignees { id: 7 login: "gopher2" } assignees { id: 10 } deleted_assignees: 8
      body_change { val: "" } body: "ignored" no_milestone: true closed { val: false } title: "")"));
  // Label 2 was removed. Adding label 1 again does not make a duplicate; it renames the shared
  // record from bug to Bug.
  EXPECT_EQ(i->Labels.size(), 1u);
  EXPECT_TRUE(i->HasLabel("Bug"));
  // The list is merged, not replaced: 7 was there already and only gets a new login, 8 is deleted,
  // and 10 is appended, known by id alone.
  ASSERT_EQ(i->Assignees.size(), 2u);
  EXPECT_EQ(i->Assignees[0]->Login, "gopher2");
  EXPECT_EQ(i->Assignees[1]->ID, 10);
  EXPECT_EQ(i->User->Login, "gopher2");
  // body_change wins over the plain body field. Being a message of its own, it can carry an empty
  // text, which a plain field could not tell apart from an absent one.
  EXPECT_EQ(i->Body, "");
  // An empty title in a mutation means no change, so the old title stays.
  EXPECT_EQ(i->Title, "crash");
  EXPECT_TRUE(i->Milestone->IsNone());
  // closed is a message too, so a value of false reopens the issue, while leaving the field out
  // would change nothing.
  EXPECT_FALSE(i->Closed);
  EXPECT_TRUE(i->PullRequest);  // never cleared
}

TEST(GitHubMutationTest, MissingIssues) {
  GitHub gh(nullptr);
  // A message that marks an issue missing needs no creation time, even though it creates the
  // record. Other new issues do need one, as the death test further down shows.
  gh.processGithubIssueMutation(IssueMutation(R"(owner: "zu" repo: "zu" number: 4 not_exist: true)"));
  const GitHubIssue* i = gh.Repo("zu", "zu")->Issue(4);
  ASSERT_NE(i, nullptr);
  EXPECT_TRUE(i->NotExist);
  EXPECT_TRUE(i->commentsSynced());
  // Brought back to life: the creation time it never had is set.
  gh.processGithubIssueMutation(
      IssueMutation(R"(owner: "zu" repo: "zu" number: 4 created { seconds: 1764547200 } title: "back")"));
  // A later message without not_exist clears the flag on the same record, so the pointer taken
  // above stays usable.
  EXPECT_FALSE(i->NotExist);
  EXPECT_EQ(i->Created, absl::FromUnixSeconds(kT0));
  EXPECT_EQ(i->Title, "back");
  // Marked missing again: nothing else of the message applies.
  gh.processGithubIssueMutation(IssueMutation(R"(owner: "zu" repo: "zu" number: 4 not_exist: true title: "x")"));
  EXPECT_TRUE(i->NotExist);
  EXPECT_EQ(i->Title, "back");
}

TEST(GitHubMutationTest, BogusMessagesAreSkipped) {
  GitHub gh(nullptr);
  {
    rt::testutil::LogCapture log;  // not across the dying statements below
    gh.processGithubIssueMutation(IssueMutation(R"(owner: "zu" number: 1 created { seconds: 1 })"));
    gh.processGithubIssueMutation(IssueMutation(R"(owner: "zu" repo: "zu" created { seconds: 1 })"));
    EXPECT_EQ(log.Count("bogus Owner/Repo \"zu\"/\"\" in mutation: "), 1);
    EXPECT_EQ(log.Count("bogus zero Number in mutation: "), 1);
    // The second message named a valid repository, so that record exists by now and can be asked
    // for its issue. Neither message left an issue 1 behind.
    EXPECT_EQ(gh.Repo("zu", "zu")->Issue(1), nullptr);
  }
  // EXPECT_DEATH runs its statement in a child process, so nothing it does to gh reaches this
  // process, and the next death test starts from the same model.
  EXPECT_DEATH(gh.processGithubIssueMutation(
                   IssueMutation(R"(owner: "zu" repo: "zu" number: 2 created { seconds: 1 } add_label { id: 0 })")),
               "zero id");
  EXPECT_DEATH(gh.processGithubIssueMutation(IssueMutation(R"(owner: "zu" repo: "zu" number: 3 title: "no time")")),
               "without a creation time");
}

// Builds a complete open issue with two labels, one assignee and a milestone. Each call returns a
// separate value, so a test can edit its copy to produce one particular difference.
GitHubAPIIssue APIIssue(int n) {
  GitHubAPIIssue g;
  g.HasNumber = true;
  g.Number = n;
  g.State = "open";
  g.Title = "crash in the linker";
  g.Body = "it crashes";
  g.User = GitHubAPIUser{7, "gopher"};
  g.CreatedAt = absl::FromUnixSeconds(kT0);
  g.UpdatedAt = absl::FromUnixSeconds(kT0 + 60);
  g.Labels = {{1, "bug"}, {2, "NeedsFix"}};
  g.Assignees = {{8, "ann"}};
  g.Milestone = GitHubAPIMilestone{9, 3, "Zu1.22", "open"};
  return g;
}

// The differ's mutation, applied, brings the model to GitHub's record: a
// second comparison finds nothing.
TEST(GitHubDiffTest, RoundTrip) {
  GitHub gh(nullptr);
  GitHubRepo* r = gh.getOrCreateRepo({"zu", "zu"});
  GitHubAPIIssue g = APIIssue(5);
  // Diff has three outcomes: an error status for a record it refuses, a null pointer when nothing
  // differs, and otherwise the mutation to apply. Passing nullptr as the old issue means the model
  // has none yet.
  auto m = Diff(*r, nullptr, g);
  ASSERT_TRUE(m.ok()) << m.status();
  ASSERT_NE(*m, nullptr);
  EXPECT_EQ((*m)->number(), 5);
  EXPECT_TRUE((*m)->has_created());
  EXPECT_EQ((*m)->add_label_size(), 2);
  gh.processGithubIssueMutation(**m);
  const GitHubIssue* i = r->Issue(5);
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->Title, g.Title);
  EXPECT_EQ(i->Milestone->Title, "Zu1.22");
  m = Diff(*r, i, g);
  ASSERT_TRUE(m.ok());
  // The streamed text is evaluated only when the expectation fails, and then the mutation is not
  // null, so the dereference is not reached on success.
  EXPECT_EQ(*m, nullptr) << (*m)->ShortDebugString();

  // A title edited, a label added, an assignee gone, the issue closed.
  g.Title = "crash in the linker on arm64";
  // The API lists all labels, 1, 2 and 3, but the mutation must carry only the new label 3, as
  // checked below.
  g.Labels.push_back({3, "arch-arm64"});
  g.Assignees.clear();
  g.State = "closed";
  g.ClosedAt = absl::FromUnixSeconds(kT0 + 120);
  g.ClosedBy = GitHubAPIUser{8, "ann"};
  m = Diff(*r, i, g, /*verbose=*/true);
  ASSERT_TRUE(m.ok());
  ASSERT_NE(*m, nullptr);
  EXPECT_EQ((*m)->title(), g.Title);
  ASSERT_EQ((*m)->add_label_size(), 1);
  EXPECT_EQ((*m)->add_label(0).id(), 3);
  EXPECT_EQ((*m)->remove_label_size(), 0);
  // An empty assignee list is a real change here: ann, id 8, is reported as deleted. The untouched
  // body and the creation time are left out.
  EXPECT_EQ((*m)->deleted_assignees_size(), 1);
  EXPECT_TRUE((*m)->closed().val());
  EXPECT_FALSE((*m)->has_body_change());
  EXPECT_FALSE((*m)->has_created());
  gh.processGithubIssueMutation(**m);
  EXPECT_TRUE(i->Closed);
  EXPECT_TRUE(i->Assignees.empty());
  m = Diff(*r, i, g);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, nullptr) << (*m)->ShortDebugString();

  // A title that became empty is not a change.
  g.Title = "";
  // The model keeps the arm64 title, so an empty title from the API is taken as not given rather
  // than as an edit.
  m = Diff(*r, i, g);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, nullptr);
}

TEST(GitHubDiffTest, NewIssueMilestonesAndBadInput) {
  GitHub gh(nullptr);
  GitHubRepo* r = gh.getOrCreateRepo({"zu", "zu"});
  GitHubAPIIssue bare;
  bare.HasNumber = true;
  bare.Number = 8;
  // A new issue without a creation time would stop every reader that
  // applies it: GitHub's record is refused instead.
  EXPECT_TRUE(absl::IsInvalidArgument(Diff(*r, nullptr, bare).status()));
  GitHubAPIIssue fresh = bare;
  fresh.CreatedAt = absl::FromUnixSeconds(1767225600);
  auto m = Diff(*r, nullptr, fresh);
  ASSERT_TRUE(m.ok());
  ASSERT_NE(*m, nullptr);  // a new issue always changes: body, closed state, assignees
  EXPECT_TRUE((*m)->has_body_change());
  EXPECT_TRUE((*m)->has_closed());
  EXPECT_TRUE((*m)->no_milestone());

  // A default issue has an unknown milestone. Against an API record without one, Diff must state
  // no_milestone for it, but has nothing to say for an issue already known to have none.
  GitHubIssue unknown, none;
  none.Milestone = noMilestone();
  m = Diff(*r, &unknown, bare);
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE((*m)->no_milestone());
  m = Diff(*r, &none, bare);
  ASSERT_TRUE(m.ok());
  // The same bare record that is refused for a new issue is accepted here, since the creation time
  // matters only when the issue is first made.
  EXPECT_EQ(*m, nullptr);

  GitHubAPIIssue far = APIIssue(9);
  // A protobuf Timestamp ends with the year 9999, so the first second of 10000 can't be stored and
  // the record is refused.
  far.UpdatedAt = absl::FromCivil(absl::CivilSecond(10000, 1, 1, 0, 0, 0), absl::UTCTimeZone());
  EXPECT_TRUE(absl::IsInvalidArgument(Diff(*r, nullptr, far).status()));
  GitHubAPIIssue zero = APIIssue(10);
  // Applying a label with id 0 kills the process, as tested above, so Diff must reject such a
  // record before it becomes a mutation. The zero milestone id below is refused as well.
  zero.Labels.push_back({0, "bogus"});
  EXPECT_TRUE(absl::IsInvalidArgument(Diff(*r, nullptr, zero).status()));
  GitHubAPIIssue zeroMilestone = APIIssue(11);
  zeroMilestone.Milestone = GitHubAPIMilestone{0, 3, "bogus", "open"};
  EXPECT_TRUE(absl::IsInvalidArgument(Diff(*r, nullptr, zeroMilestone).status()));
}

TEST(GitHubDiffTest, LabelsMilestonesEventsAndMissing) {
  GitHubMilestone five{.ID = 4, .Title = "old", .Number = 5, .Closed = false};
  // Number and state are the same on both sides, so only the id, which names the record, and the
  // new title are written.
  auto ms = GenMutationDiff(&five, GitHubAPIMilestone{4, 5, "new", "open"});
  ASSERT_NE(ms, nullptr);
  EXPECT_EQ(ms->ShortDebugString(), "id: 4 title: \"new\"");
  EXPECT_EQ(GenMutationDiff(&five, GitHubAPIMilestone{4, 5, "old", "open"}), nullptr);
  // With no old milestone the known fields are sent, including the closed state, but an empty
  // title is left out.
  ms = GenMutationDiff(nullptr, GitHubAPIMilestone{4, 5, "", "closed"});
  EXPECT_EQ(ms->ShortDebugString(), "id: 4 closed { val: true } number: 5");
  GitHubLabel bug{.ID = 1, .Name = "bug"};
  EXPECT_EQ(GenMutationDiff(&bug, GitHubAPILabel{1, "bug"}), nullptr);
  EXPECT_NE(GenMutationDiff(&bug, GitHubAPILabel{1, "Bug"}), nullptr);
  EXPECT_NE(GenMutationDiff(nullptr, GitHubAPILabel{1, "bug"}), nullptr);

  GitHub gh(nullptr);
  GitHubRepo* r = gh.getOrCreateRepo({"zu", "zu"});
  corpexpb::GithubIssueEvent em;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"(id: 3 event_type: "referenced" actor_id: 9 created { seconds: 1764547200 nanos: 5 }
         commit { owner: "zu" repo: "net" commit_id: "abc" } team_reviewer { id: 4 slug: "core" }
         dismissed_review { review_id: 2 state: "dismissed" dismissal_message: "stale" })",
      &em));
  corpexpb::GithubIssueEvent back;
  // Turning the message into an event and back must lose nothing. The input covers the delicate
  // parts: nanoseconds, a commit from another repository than the event's, a team and a dismissed
  // review.
  Proto(*r->newGithubEvent(em), &back);
  EXPECT_EQ(back.ShortDebugString(), em.ShortDebugString());

  for (int n : {1, 2, 5}) r->issueOrCreate(n);
  // Gaps are counted from 1 up to the highest known number: with 1, 2 and 5 present, 3 and 4 are
  // missing. A repository without issues has no highest number and so no gaps.
  EXPECT_EQ(r->missingIssues(), (std::vector<int32_t>{3, 4}));
  EXPECT_TRUE(gh.getOrCreateRepo({"zu", "empty"})->missingIssues().empty());
}

// Every corpus applies the GitHub parts of the mutations it replays.
TEST(GitHubCorpusTest, MutationsBuildTheCorpusModel) {
  Corpus c;
  // The GitHub part does not exist until the first mutation that carries GitHub data is applied.
  EXPECT_EQ(c.GitHub(), nullptr);
  corpexpb::Mutation labels, issue;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"(github { owner: "zu" repo: "zu" labels { id: 1 name: "bug" } })", &labels));
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"(github_issue { owner: "zu" repo: "zu" number: 3 created { seconds: 1764547200 } add_label { id: 1 } })",
      &issue));
  c.addMutation(labels);
  c.addMutation(issue);
  ASSERT_NE(c.GitHub(), nullptr);
  c.RLock();
  const GitHubRepo* r = c.GitHub()->Repo("zu", "zu");
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->Issue(3)->HasLabel("bug"));
  // The read lock must be released here, because missingIssues on the next line acquires it on its
  // own.
  c.RUnlock();
  EXPECT_EQ(r->missingIssues(), (std::vector<int32_t>{1, 2}));  // takes the read lock itself
}

TEST(GitHubCorpusTest, TrackGitHub) {
  rt::testutil::TempDir t;
  DiskMutationLogger logger(t.path());
  // Declared after the logger whose address it receives, the corpus is destroyed before it.
  Corpus c;
  EXPECT_DEATH(c.TrackGitHub("zu", "zu", "tok"), "can't TrackGitHub in non-leader mode");
  c.EnableLeaderMode(&logger, t.path());
  c.TrackGitHub("zu", "zu", "tok1");
  c.TrackGitHub("zu", "zu", "tok2");  // twice: polled twice
  std::vector<Corpus::watchedGithubRepo> w = c.watchedGithubRepos();
  ASSERT_EQ(w.size(), 2u);
  // Both entries point to one repository record and differ only in their tokens.
  EXPECT_EQ(w[0].repo, w[1].repo);
  EXPECT_EQ(w[0].repo->ID().String(), "zu/zu");
  EXPECT_EQ(w[1].token, "tok2");
  EXPECT_DEATH(c.TrackGitHub("", "zu", "tok"), "invalid github owner/repo \"\"/\"zu\"");
  EXPECT_EQ(c.gitHubLimiter(), nullptr);
  c.SetGitHubLimiter(std::make_shared<rt::TokenBucket>(absl::Milliseconds(100), 10));
  EXPECT_EQ(c.gitHubLimiter()->Tokens(), 10);
}

// Issue references in commit messages: lower-cased, first appearance
// only, bare ones only in the main toolchain repository's project.
TEST(GitHubCorpusTest, ParseGithubRefs) {
  const std::string mainProj = ZuGitHost() + "/zu", other = "review.example/tools";
  struct Case {
    std::string proj, msg, want;  // references joined by " "
    bool part;                    // whether the GitHub part is made
  };
  // The rows fix these limits: a bare #12 counts only in the main project, repeats are dropped,
  // and numbers must fit a signed 32-bit integer, so 2147483647 is taken and 2147483648 is not.
  // 4294967296 is 2^32, which would wrap to 0 if cut to 32 bits. Digits running into a letter, as
  // in #7y, are not taken either.
  const Case cases[] = {
      {other, "Fixes #12", "", true},
      {mainProj, "Fixes #12", "zuorg/zu#12", true},
      {other, "Fixes Ex/Demo#7, ex/demo#7 and #8.", "ex/demo#7", true},
      {mainProj, "Updates #8, then ex/Demo#7 and #8 again\nFor zu-lang/zu_tools#30.",
       "zuorg/zu#8 ex/demo#7 zu-lang/zu_tools#30", true},
      {mainProj, "no reference at all", "", false},
      {mainProj, "a#b: no digits", "", false},
      {mainProj, "x#7y and #4294967296 and ex/demo#2147483648", "", true},
      {mainProj, "ex/demo#2147483647", "ex/demo#2147483647", true},
      {other, "Subject\n\nBody ex/demo#1\n\nChange-Id: I0", "ex/demo#1", true},
  };
  for (const Case& c : cases) {
    Corpus corpus;
    // The write lock is held across the call because parseGithubRefs may create the GitHub part
    // and repository records.
    corpus.lockRef().Lock();
    std::vector<GitHubIssueRef> refs = corpus.parseGithubRefs(c.proj, c.msg);
    std::vector<std::string> got;
    for (const GitHubIssueRef& r : refs) got.push_back(r.String());
    EXPECT_EQ(absl::StrJoin(got, " "), c.want) << c.proj << ": " << c.msg;
    // The part is made once the pattern matched, even when nothing was
    // taken.
    EXPECT_EQ(corpus.GitHub() != nullptr, c.part) << c.msg;
    // Each corpus ends with its loop pass, so its lock has to be released before that.
    corpus.lockRef().Unlock();
  }
  // Equal references share the repository record of the model.
  Corpus corpus;
  corpus.lockRef().Lock();
  std::vector<GitHubIssueRef> a = corpus.parseGithubRefs(other, "EX/demo#1"), b = corpus.parseGithubRefs(other, "ex/DEMO#1");
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_TRUE(a[0] == b[0]);
  // Names are lower-cased before the lookup, so both spellings lead to the record stored under
  // ex/demo.
  EXPECT_EQ(a[0].Repo, corpus.GitHub()->Repo("ex", "demo"));
  corpus.lockRef().Unlock();
}

}  // namespace
}  // namespace corpex
