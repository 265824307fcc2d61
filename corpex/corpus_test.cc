#include "corpex/corpus.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "corpex/reclog/reclog.h"
#include "corpex/tables.h"
#include "corpex/testing_commits.h"
#include "corpex/testing_source.h"
#include "gtest/gtest.h"
#include "re2/re2.h"
#include "runtime/log.h"
#include "runtime/clock.h"
#include "runtime/testing_log.h"
#include "runtime/testing_tempdir.h"
#include "runtime/task.h"

namespace corpex {
namespace {

using testutil::Commit;
using testutil::Hex;

using testutil::EndEv;
using testutil::ErrEv;
using testutil::Ev;
using testutil::TestSource;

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
    if (i > 0) { EXPECT_EQ(r->Parents[0], replayed.GitCommit(ms[i - 1].git().commit().sha1())); }
    EXPECT_TRUE(r->SameDiffStat(*d));
    ASSERT_EQ(r->Files.size(), 3u);
    EXPECT_LT(r->Files[0].File, r->Files[1].File);
    EXPECT_LT(r->Files[1].File, r->Files[2].File);
    // One stored copy per distinct text.
    if (i % 3 == 0) { EXPECT_EQ(r->Msg.data(), first_long->Msg.data()); }
    if (i % 15 == 1) { EXPECT_EQ(r->Msg.data(), first_short->Msg.data()); }
    if (i == 11) {
      EXPECT_EQ(r->Files[0].File.data(), first_file->Files[0].File.data());  // both "dir0/file.zu"
    }
  }
  replayed.RUnlock();
}

// A history with every kind of commit that applying treats apart, for
// comparing a replay with applying the same mutations one at a time.
class MixedHistory {
 public:
  explicit MixedHistory(int n) {
    for (int i = 0; i < n; i++) Add(i);
  }
  const std::vector<corpexpb::Mutation>& mutations() const { return ms_; }
  // Every hash a record may be kept under: the commits and their parents.
  const std::vector<std::string>& hashes() const { return hashes_; }

  // The model as text: each record's fields, the parents as hashes.
  static std::string Dump(const Corpus& c, const std::vector<std::string>& hashes) {
    // (Which inconsistency Check names first depends on the table's order.)
    std::string out = absl::StrCat("commits=", c.NumGitCommits(), " check ok=", c.Check().ok(), "\n");
    auto when = [](const GitTime& t) {
      return absl::StrCat(absl::ToUnixSeconds(t.Time), t.Zone ? absl::StrCat(" ", t.Zone->Name, " ", t.Zone->Offset) : "");
    };
    for (const std::string& h : hashes) {
      const GitCommit* g = c.GitCommit(h);
      if (g == nullptr) continue;
      absl::StrAppend(&out, h, " tree=", g->Tree.String(), " placeholder=", g->IsPlaceholder());
      for (const GitCommit* p : g->Parents) absl::StrAppend(&out, " parent=", p->Hash.String());
      if (g->Author) absl::StrAppend(&out, " author=", g->Author->Str, " ", when(g->AuthorTime));
      if (g->Committer && !g->IsPlaceholder()) absl::StrAppend(&out, " committer=", g->Committer->Str, " ", when(g->CommitTime));
      if (g->Reviewer) absl::StrAppend(&out, " reviewer=", g->Reviewer->Str);
      absl::StrAppend(&out, " msg=", std::string(g->Msg));
      for (const GitDiffTreeFile& f : g->Files) absl::StrAppend(&out, " file=", std::string(f.File), ",", f.Added, ",", f.Deleted, ",", f.Binary);
      absl::StrAppend(&out, "\n");
    }
    for (int i = 0; i < 20; i++) absl::StrAppend(&out, "hg", i, "=", c.GitOfHg(absl::StrCat("hg", i)).String(), "\n");
    return out;
  }

  // The lines that applying logs about commits, in order, without their
  // time stamps ("2006/01/02 15:04:05 ").
  static std::vector<std::string> CommitLines(const LogCapture& log) {
    std::vector<std::string> out;
    for (const std::string& l : log.Lines()) {
      if (l.find("ommit") != std::string::npos && l.find("data from log") == std::string::npos) out.push_back(l.substr(20));
    }
    return out;
  }

 private:
  static std::string H(int i) { return absl::StrCat(absl::Hex(i + 1, absl::kZeroPad8), std::string(32, 'c')); }

  void Add(int i) {
    corpexpb::Mutation m;
    corpexpb::GitCommit* c;
    if (i % 97 == 50) {
      // A review-server project's commits.
      corpexpb::GerritMutation* gm = m.mutable_gerrit();
      gm->set_project("review.example.com/zu");
      for (int k = 0; k < 2; k++) FillCommit(gm->add_commits(), i * 1000 + k, i);
      ms_.push_back(std::move(m));
      return;
    }
    c = m.mutable_git()->mutable_commit();
    m.mutable_git()->mutable_repo()->set_zu_repo("zu");
    if (i % 89 == 7 && i > 0) {
      *c = ms_[i - 1].has_git() ? ms_[i - 1].git().commit() : ms_[i - 2].git().commit();  // applied again
    } else {
      FillCommit(c, i, i);
    }
    ms_.push_back(std::move(m));
  }

  void FillCommit(corpexpb::GitCommit* c, int id, int i) {
    const std::string sha = H(id);
    hashes_.push_back(sha);
    c->set_sha1(sha);
    std::string raw = "tree " + std::string(40, 'e') + "\n";
    // Mostly the previous commit; every 13th names a parent that comes
    // later (a placeholder until then), every 31st merges two.
    if (i > 0) absl::StrAppend(&raw, "parent ", H(i % 13 == 0 ? i + 5 : i - 1), "\n");
    if (i % 31 == 0 && i > 2) absl::StrAppend(&raw, "parent ", H(i - 3), "\n");
    if (i > 0) hashes_.push_back(H(i % 13 == 0 ? i + 5 : i - 1));
    absl::StrAppend(&raw, "author Au", i % 7, " <a", i % 7, "@x> ", 1500000000 + i, i % 2 ? " +0130" : " -0800", "\n");
    absl::StrAppend(&raw, "committer Co", i % 3, " <c@x> ", 1500000100 + i, " +0000\n");
    if (i % 41 == 3) absl::StrAppend(&raw, "gpgsig -----BEGIN-----\n abc\n -----END-----\nencoding UTF-8\n");
    if (i % 43 == 4) absl::StrAppend(&raw, "zuorg-hg hg", i % 20, "\n");
    if (i % 47 == 5) absl::StrAppend(&raw, "mergetag object ", H(0), "\n type commit\n");
    std::string msg = i % 5 == 0 ? std::string(120, 'L') + "\n" : absl::StrCat("change ", i % 11, "\n");
    if (i % 37 == 6) absl::StrAppend(&msg, "\nReviewer: R", i % 4, " <r@x>\n");
    raw += "\n" + msg;
    if (i % 53 == 8) raw = "tree " + std::string(40, 'e') + "\nauthor nobody\n\nm\n";  // a bad person line
    if (i % 59 == 9) raw = "no blank line";
    if (i % 61 == 10) c->set_sha1("short");
    c->set_raw(raw);
    // Files out of order, names repeated with other counts (the sort must
    // leave equal names in the order applying leaves them, also in lists
    // long enough for the sort not to be a stable one).
    std::vector<int> names = {3, 1, 2, 1};
    if (i % 17 == 11) {
      for (int k = 0; k < 40; k++) names.push_back((k * 7) % 5);
    }
    for (size_t k = 0; k < names.size(); k++) {
      int f = names[k];
      corpexpb::GitDiffTreeFile* e = c->mutable_diff_tree()->add_file();
      e->set_file(absl::StrCat("dir", (i + f) % 9, "/f", f, ".zu"));
      e->set_added(i + static_cast<int>(k));
      e->set_deleted(f);
      e->set_binary(f == 2);
    }
  }

  std::vector<corpexpb::Mutation> ms_;
  std::vector<std::string> hashes_;
};

// Replaying a log, decoded and prepared on several tasks ahead of the one
// that applies, gives the model and the log lines of applying the same
// mutations one by one, every time.
TEST(Load, ParallelReplayEqualsApplyingOneByOne) {
  MixedHistory hist(3000);
  rt::testutil::TempDir dir;
  rt::FakeClock clock(absl::FromUnixSeconds(1600000000));
  DiskMutationLogger writer(dir.path(), clock);
  for (size_t i = 0; i < hist.mutations().size(); i++) {
    ASSERT_TRUE(writer.Log(hist.mutations()[i]).ok());
    if (i == 1000) clock.Advance(absl::Hours(24));  // a second file
  }

  std::string want;
  std::vector<std::string> want_lines;
  {
    Corpus direct;
    LogCapture log;
    for (const corpexpb::Mutation& m : hist.mutations()) direct.addMutation(m);
    want = MixedHistory::Dump(direct, hist.hashes());
    want_lines = MixedHistory::CommitLines(log);
  }
  ASSERT_GT(want_lines.size(), 100u);
  for (int run = 0; run < 3; run++) {
    SCOPED_TRACE(run);
    Corpus replayed;
    DiskMutationLogger log_source(dir.path());
    LogCapture log;
    ASSERT_TRUE(replayed.Initialize(rt::Background(), &log_source).ok());
    replayed.RLock();
    EXPECT_EQ(MixedHistory::Dump(replayed, hist.hashes()), want);
    replayed.RUnlock();
    EXPECT_EQ(MixedHistory::CommitLines(log), want_lines);
  }
}

// The same through UpdateWithLocker, whose caller reads the corpus between
// mutations: what it sees before each one is what applying the ones before
// it one by one gives (no record of a commit still to come).
TEST(Load, ParallelUpdateWithLockerShowsOnlyWhatWasApplied) {
  MixedHistory hist(3000);
  std::string want;
  std::vector<size_t> want_counts;  // records before each mutation
  {
    Corpus direct;
    LogCapture log;
    for (const corpexpb::Mutation& m : hist.mutations()) {
      want_counts.push_back(direct.NumGitCommits());
      direct.addMutation(m);
    }
    want = MixedHistory::Dump(direct, hist.hashes());
  }
  TestSource src;
  src.AddPass({EndEv()});
  MutationQueue& pass = src.AddPass({});
  Corpus c;
  ASSERT_TRUE(c.Initialize(rt::Background(), &src).ok());
  class Reader : public Locker {
   public:
    explicit Reader(const Corpus& c) : c_(c) {}
    void Lock() override { counts.push_back(c_.NumGitCommits()); }
    void Unlock() override {}
    std::vector<size_t> counts;

   private:
    const Corpus& c_;
  } reader(c);
  rt::TaskGroup g;
  ASSERT_TRUE(g.Spawn([&] {
                 for (const corpexpb::Mutation& m : hist.mutations()) ASSERT_TRUE(pass.Send(Ev(m)).ok());
                 ASSERT_TRUE(pass.Send(EndEv()).ok());
               }).ok());
  LogCapture log;
  ASSERT_TRUE(c.UpdateWithLocker(rt::Background(), reader).ok());
  g.Wait();
  ASSERT_EQ(reader.counts.size(), want_counts.size() + 1);  // and the finishing step
  reader.counts.pop_back();
  EXPECT_EQ(reader.counts, want_counts);
  c.RLock();
  EXPECT_EQ(MixedHistory::Dump(c, hist.hashes()), want);
  c.RUnlock();
}

// A record that does not decode, deep in a long log: the load stops there
// with its error, everything before it applied and nothing after it.
TEST(Load, BadRecordInTheMiddleStopsTheLoad) {
  rt::testutil::TempDir dir;
  std::string path = dir / "corpex-2020-01-01.mutlog";
  constexpr int kBad = 1234;
  for (int i = 0; i < 3000; i++) {
    corpexpb::Mutation m;
    m.mutable_git()->mutable_commit()->set_sha1(absl::StrCat(absl::Hex(i + 1, absl::kZeroPad8), std::string(32, 'd')));
    m.mutable_git()->mutable_commit()->set_raw("author A <a> 1 +0000\ncommitter A <a> 1 +0000\n\nm\n");
    ASSERT_TRUE(reclog::AppendRecordToFile(path, i == kBad ? std::string("\x08\x01", 2) : m.SerializeAsString()).ok());
  }
  ASSERT_TRUE(reclog::AppendRecordToFile(dir / "corpex-2020-01-02.mutlog", Commit('9').SerializeAsString()).ok());
  Corpus c;
  DiskMutationLogger source(dir.path());
  LogCapture log;
  absl::Status err = c.Initialize(rt::Background(), &source);
  EXPECT_EQ(err.message(), "error in " + path + ": proto: cannot parse invalid wire-format data");
  EXPECT_TRUE(log.Has("Corpus GetMutations: error in " + path));
  c.RLock();
  EXPECT_EQ(c.NumGitCommits(), static_cast<size_t>(kBad));
  EXPECT_NE(c.GitCommit(absl::StrCat(absl::Hex(kBad, absl::kZeroPad8), std::string(32, 'd'))), nullptr);
  EXPECT_EQ(c.GitCommit(absl::StrCat(absl::Hex(kBad + 2, absl::kZeroPad8), std::string(32, 'd'))), nullptr);
  EXPECT_EQ(c.GitCommit(Hex('9')), nullptr);
  c.RUnlock();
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
