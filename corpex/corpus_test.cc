#include "corpex/corpus.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "corpex/tables.h"
#include "gtest/gtest.h"
#include "re2/re2.h"
#include "runtime/log.h"
#include "runtime/testing_log.h"
#include "runtime/task.h"

namespace corpex {
namespace {

std::string Hex(char c) { return std::string(40, c); }

corpexpb::Mutation Commit(char h, const std::vector<char>& parents = {}) {
  corpexpb::Mutation m;
  corpexpb::GitCommit* c = m.mutable_git()->mutable_commit();
  m.mutable_git()->mutable_repo()->set_zu_repo("zu");
  c->set_sha1(Hex(h));
  std::string raw = "tree " + Hex('e') + "\n";
  for (char p : parents) raw += "parent " + Hex(p) + "\n";
  raw += "author A <a> 1 +0000\ncommitter A <a> 1 +0000\n\nmessage\n";
  c->set_raw(raw);
  return m;
}

MutationStreamEvent Ev(const corpexpb::Mutation& m) {
  return MutationStreamEvent{std::make_shared<corpexpb::Mutation>(m), absl::OkStatus(), false};
}
MutationStreamEvent EndEv() { return MutationStreamEvent{nullptr, absl::OkStatus(), true}; }
MutationStreamEvent ErrEv(absl::Status s) { return MutationStreamEvent{nullptr, std::move(s), false}; }

// A source whose passes the test writes: each GetMutations hands out the
// next prepared queue.
class TestSource : public MutationSource {
 public:
  // Adds a pass with these events already queued.
  MutationQueue& AddPass(std::vector<MutationStreamEvent> evs, size_t cap = kMutationQueueCap) {
    passes_.push_back(std::make_shared<MutationQueue>(cap));
    for (MutationStreamEvent& e : evs) EXPECT_TRUE(passes_.back()->TrySend(std::move(e)));
    return *passes_.back();
  }
  std::shared_ptr<MutationQueue> GetMutations(const rt::Context&) override {
    if (next_ >= passes_.size()) return nullptr;
    return passes_[next_++];
  }
  std::string TypeName() const override { return "*corpex.TestSource"; }

 private:
  std::vector<std::shared_ptr<MutationQueue>> passes_;
  size_t next_ = 0;
};

class RecordingLogger : public MutationLogger {
 public:
  absl::Status Log(const corpexpb::Mutation& m) override {
    logged.push_back(m.git().commit().sha1());
    return err;
  }
  std::vector<std::string> logged;
  absl::Status err;
};

class CountingLocker : public Locker {
 public:
  void Lock() override {
    locks++;
    held = true;
  }
  void Unlock() override { held = false; }
  int locks = 0;
  bool held = false;
};

using rt::testutil::LogCapture;

TEST(Load, InitializeAndUpdateApplyEachPass) {
  TestSource src;
  src.AddPass({EndEv()});
  src.AddPass({Ev(Commit('2', {'1'})), Ev(Commit('1')), EndEv()});
  src.AddPass({Ev(Commit('3', {'2'})), ErrEv(absl::UnavailableError("server gone"))});
  Corpus c;
  LogCapture log;
  // An empty first pass leaves an empty, loaded corpus.
  ASSERT_TRUE(c.Initialize(rt::Background(), &src).ok());
  EXPECT_EQ(c.NumGitCommits(), 0u);
  EXPECT_TRUE(log.Has("Loading data from log *corpex.TestSource ..."));
  EXPECT_TRUE(log.Has("Reloaded data from log *corpex.TestSource."));

  ASSERT_TRUE(c.Update(rt::Background()).ok());
  EXPECT_TRUE(log.Has("Updating data from log *corpex.TestSource ..."));
  c.RLock();
  EXPECT_TRUE(c.GitCommit(Hex('2'))->HasAncestor(*c.GitCommit(Hex('1'))));
  EXPECT_TRUE(c.Check().ok());
  c.RUnlock();

  // A failing pass: its error, with what came before it applied.
  absl::Status err = c.Update(rt::Background());
  EXPECT_EQ(err, absl::UnavailableError("server gone"));
  EXPECT_TRUE(log.Has("Corpus GetMutations: server gone"));
  EXPECT_NE(c.GitCommit(Hex('3')), nullptr);
}

// A long pass, applied in batches with the tables' memory loaded ahead:
// equal texts still meet in one stored copy, each commit's files are its
// own, sorted, and the result is that of applying the mutations one by one.
TEST(Load, ReplayedPassSharesTextsLikeDirectApplication) {
  const std::string long_msg(100, 'm');
  std::vector<corpexpb::Mutation> ms;
  for (int i = 0; i < 300; i++) {
    corpexpb::Mutation m;
    corpexpb::GitCommit* c = m.mutable_git()->mutable_commit();
    c->set_sha1(absl::StrCat(absl::Hex(i + 1, absl::kZeroPad16), std::string(24, '0')));
    std::string raw = "tree " + Hex('e') + "\n";
    if (i > 0) absl::StrAppend(&raw, "parent ", ms.back().git().commit().sha1(), "\n");
    absl::StrAppend(&raw, "author A", i % 7, " <a> ", i, " +0100\ncommitter C <c> ", i, " -0200\n\n",
                    i % 3 == 0 ? long_msg : absl::StrCat("short ", i % 5), "\n");
    c->set_raw(raw);
    for (int f = 2; f >= 0; f--) {
      corpexpb::GitDiffTreeFile* e = c->mutable_diff_tree()->add_file();
      e->set_file(absl::StrCat("dir", (i + f) % 11, "/file.zu"));
      e->set_added(i + f);
    }
    ms.push_back(std::move(m));
  }
  std::vector<MutationStreamEvent> evs;
  for (const corpexpb::Mutation& m : ms) evs.push_back(Ev(m));
  evs.push_back(EndEv());
  TestSource src;
  src.AddPass(std::move(evs), ms.size() + 1);
  Corpus replayed, direct;
  ASSERT_TRUE(replayed.Initialize(rt::Background(), &src).ok());
  for (const corpexpb::Mutation& m : ms) direct.addMutation(m);

  ASSERT_EQ(replayed.NumGitCommits(), ms.size());
  replayed.RLock();
  EXPECT_TRUE(replayed.Check().ok()) << replayed.Check();
  const GitCommit* first_long = replayed.GitCommit(ms[0].git().commit().sha1());
  const GitCommit* first_short = replayed.GitCommit(ms[1].git().commit().sha1());
  const GitCommit* first_file = first_long;
  for (size_t i = 0; i < ms.size(); i++) {
    SCOPED_TRACE(i);
    const GitCommit* r = replayed.GitCommit(ms[i].git().commit().sha1());
    const GitCommit* d = direct.GitCommit(ms[i].git().commit().sha1());
    ASSERT_NE(r, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(r->Msg, d->Msg);
    EXPECT_EQ(r->Author->Str, d->Author->Str);
    EXPECT_EQ(r->AuthorTime.Time, d->AuthorTime.Time);
    ASSERT_EQ(r->Parents.size(), i > 0 ? 1u : 0u);
    if (i > 0) EXPECT_EQ(r->Parents[0], replayed.GitCommit(ms[i - 1].git().commit().sha1()));
    EXPECT_TRUE(r->SameDiffStat(*d));
    ASSERT_EQ(r->Files.size(), 3u);
    EXPECT_LT(r->Files[0].File, r->Files[1].File);
    EXPECT_LT(r->Files[1].File, r->Files[2].File);
    // One stored copy per distinct text.
    if (i % 3 == 0) EXPECT_EQ(r->Msg.data(), first_long->Msg.data());
    if (i % 15 == 1) EXPECT_EQ(r->Msg.data(), first_short->Msg.data());
    if (i == 11) EXPECT_EQ(r->Files[0].File.data(), first_file->Files[0].File.data());  // both "dir0/file.zu"
  }
  replayed.RUnlock();
}

TEST(Load, ContextEndsTheWait) {
  TestSource src;
  // An unbuffered pass: each send returns once the corpus has taken it.
  MutationQueue& live = src.AddPass({}, 0);
  Corpus c;
  LogCapture log;
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  rt::TaskGroup g;
  absl::Status err;
  ASSERT_TRUE(g.Spawn([&, ctx = ctx] { err = c.Initialize(ctx, &src); }).ok());
  ASSERT_TRUE(live.Send(Ev(Commit('1'))).ok());
  cancel();  // the source has not ended its pass
  g.Wait();
  EXPECT_TRUE(rt::IsCanceled(err)) << err;
  EXPECT_TRUE(log.Has("Context expired while loading data from log *corpex.TestSource: context canceled"));
  EXPECT_NE(c.GitCommit(Hex('1')), nullptr);

  // A source that has no pass to give: the wait ends with the context.
  auto [ctx2, cancel2] = rt::WithCancel(rt::Background());
  cancel2();
  EXPECT_TRUE(rt::IsCanceled(c.Update(ctx2)));
}

TEST(Load, UpdateWithLockerTakesTheCallersLock) {
  TestSource src;
  src.AddPass({EndEv()});
  src.AddPass({Ev(Commit('1')), Ev(Commit('2', {'1'})), EndEv()});
  Corpus c;
  ASSERT_TRUE(c.Initialize(rt::Background(), &src).ok());
  CountingLocker lk;
  ASSERT_TRUE(c.UpdateWithLocker(rt::Background(), lk).ok());
  EXPECT_EQ(lk.locks, 3);  // two mutations and the finishing step
  EXPECT_FALSE(lk.held);
}

TEST(Load, MisuseStopsTheProgram) {
  {
    Corpus c;
    EXPECT_DEATH(c.Update(rt::Background()).IgnoreError(), "Update called without call to Initialize");
    CountingLocker lk;
    EXPECT_DEATH(c.UpdateWithLocker(rt::Background(), lk).IgnoreError(),
                 "UpdateWithLocker called without call to Initialize");
  }
  {
    TestSource src;
    src.AddPass({EndEv()});
    Corpus c;
    ASSERT_TRUE(c.Initialize(rt::Background(), &src).ok());
    EXPECT_DEATH(c.Initialize(rt::Background(), &src).IgnoreError(), "duplicate call to Initialize");
  }
  // After ErrSplit, from either operation, both refuse.
  for (bool split_by_locker : {false, true}) {
    TestSource src;
    src.AddPass({EndEv()});
    src.AddPass({ErrEv(ErrSplit())});
    Corpus c;
    ASSERT_TRUE(c.Initialize(rt::Background(), &src).ok());
    CountingLocker lk;
    absl::Status err = split_by_locker ? c.UpdateWithLocker(rt::Background(), lk) : c.Update(rt::Background());
    EXPECT_TRUE(IsErrSplit(err));
    EXPECT_EQ(err.message(), "corpex: leader server's history split, process out of sync");
    EXPECT_DEATH(c.Update(rt::Background()).IgnoreError(), "Update called after previous call returned ErrSplit");
    EXPECT_DEATH(c.UpdateWithLocker(rt::Background(), lk).IgnoreError(),
                 "UpdateWithLocker called after previous call returned ErrSplit");
  }
}

TEST(Leader, AddMutationAppliesThenLogs) {
  Corpus reader;
  reader.addMutation(Commit('1'));  // no logger: applied only
  EXPECT_NE(reader.GitCommit(Hex('1')), nullptr);

  RecordingLogger logger;
  Corpus leader;
  leader.EnableLeaderMode(&logger, "/tmp");
  leader.SetVerbose(true);
  {
    LogCapture log;
    leader.addMutation(Commit('2'));
    EXPECT_NE(leader.GitCommit(Hex('2')), nullptr);
    EXPECT_EQ(logger.logged, std::vector<std::string>{Hex('2')});
    EXPECT_TRUE(log.Has("mutation: git { repo { zu_repo: \"zu\" } commit { sha1: \"" + Hex('2')));
  }

  logger.err = absl::UnknownError("disk full");
  EXPECT_DEATH(leader.addMutation(Commit('3')), "could not log mutation git .*: disk full");
}

TEST(Leader, TrackZuGitRepoNames) {
  Corpus reader;
  EXPECT_DEATH(reader.TrackZuGitRepo("zu", "/tmp"), "can't TrackZuGitRepo in non-leader mode");
  RecordingLogger logger;
  Corpus c;
  c.EnableLeaderMode(&logger, "/tmp");
  for (const char* ok : {"zu", "a", "9", "zu-tools_2", "x-"}) c.TrackZuGitRepo(ok, "/tmp");
  for (const char* bad : {"Zu", "zu/tools", "-zu", "_zu", ""}) {
    EXPECT_DEATH(c.TrackZuGitRepo(bad, "/tmp"), "bogus zuRepo value") << bad;
  }
}

TEST(Leader, SyncWithNothingToPoll) {
  RecordingLogger logger;
  Corpus c;
  c.EnableLeaderMode(&logger, "/tmp");
  EXPECT_TRUE(c.Sync(rt::Background()).ok());
  // The loop waits for its context instead of returning.
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  rt::Event returned;
  absl::Status err;
  rt::TaskGroup g;
  ASSERT_TRUE(g.Spawn([&, ctx = ctx] {
                 err = c.SyncLoop(ctx);
                 returned.Fire();
               }).ok());
  EXPECT_FALSE(returned.WaitFor(absl::Milliseconds(50)));
  cancel();
  g.Wait();
  EXPECT_TRUE(rt::IsCanceled(err)) << err;
}

TEST(Tables, PatternsMatchAsWritten) {
  std::string hash, num, rest;
  EXPECT_TRUE(RE2::FullMatch(Hex('a') + "\trefs/changes/34/1234/5", rxRemoteRef(), &hash, &num, &rest));
  EXPECT_EQ(num, "1234");
  EXPECT_EQ(rest, "5");
  EXPECT_TRUE(RE2::PartialMatch("refs/changes/34/1234/meta", rxChangeRef(), &num, &rest));
  EXPECT_EQ(rest, "meta");
  EXPECT_FALSE(RE2::PartialMatch("refs/heads/master", rxChangeRef()));
  std::string owner, repo;
  EXPECT_TRUE(RE2::PartialMatch("Fixes zulang/zu-tools#12.", rxReferences(), &owner, &repo, &num));
  EXPECT_EQ(owner + "/" + repo + "#" + num, "zulang/zu-tools#12");
  EXPECT_TRUE(RE2::PartialMatch("see #7", rxReferences(), &owner, &repo, &num));
  EXPECT_EQ(owner + num, "7");
  EXPECT_FALSE(RE2::PartialMatch("x#7y", rxReferences()));
  EXPECT_TRUE(RE2::FullMatch("zu-tools_2", gerritProjNameRx()));
  EXPECT_FALSE(RE2::FullMatch("-zu", gerritProjNameRx()));
  EXPECT_TRUE(RE2::PartialMatch(GitHubAPIBase() + "/repos/zulang/zu/commits/abc", rxGithubCommitURL(), &owner,
                                &repo));
  EXPECT_EQ(owner + "/" + repo, "zulang/zu");
  EXPECT_FALSE(RE2::PartialMatch("https://apixgithubxcom/repos/a/b/commits/x", rxGithubCommitURL()));
  std::string kind, query;
  EXPECT_TRUE(RE2::PartialMatch(GitHubAPIBase() + "/repos/zulang/zu/issues?page=2", rxGithubCacheURLs(), &kind,
                                &query));
  EXPECT_EQ(kind + "?" + query, "issues?page=2");
  EXPECT_TRUE(RE2::PartialMatch("https://apixgithubxcom/repos/a/b/labels?x", rxGithubCacheURLs()));
}

}  // namespace
}  // namespace corpex
