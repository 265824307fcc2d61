// The git poller against real repositories made with the git program.
#include "corpex/gitpoll.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "corpex/corpus.h"
#include "corpex/mutlog.h"
#include "gtest/gtest.h"
#include "runtime/clock.h"
#include "runtime/io.h"
#include "runtime/testing_tempdir.h"
#include "runtime/log.h"
#include "runtime/testing_log.h"
#include "runtime/process.h"
#include "runtime/task.h"

namespace corpex {
namespace {

using rt::testutil::TempDir;

// git with a private home and fixed identities and dates, so nothing of the
// machine's configuration leaks in.
class Git {
 public:
  explicit Git(std::string home) : home_(std::move(home)) {}
  std::string Run(const std::string& dir, std::vector<std::string> args, int* exit_code = nullptr) {
    args.insert(args.begin(), "git");
    rt::Command cmd(args);
    cmd.dir = dir;
    std::vector<std::string> env = rt::Environ();
    for (const char* kv : {"GIT_AUTHOR_NAME=A U Thor", "GIT_AUTHOR_EMAIL=thor@example.com",
                           "GIT_COMMITTER_NAME=C O Mitter", "GIT_COMMITTER_EMAIL=c@example.com",
                           "GIT_CONFIG_NOSYSTEM=1"}) {
      env.push_back(kv);
    }
    env.push_back("HOME=" + home_);
    env.push_back(absl::StrCat("GIT_AUTHOR_DATE=", 1500000000 + tick_, " +0200"));
    env.push_back(absl::StrCat("GIT_COMMITTER_DATE=", 1500000000 + tick_, " -0130"));
    tick_ += 60;
    cmd.env = env;
    std::string out;
    absl::Status s = cmd.CombinedOutput(&out);
    if (exit_code) {
      *exit_code = s.ok() ? 0 : 1;
    } else {
      EXPECT_TRUE(s.ok()) << absl::StrJoin(args, " ") << ": " << s << "\n" << out;
    }
    return std::string(absl::StripTrailingAsciiWhitespace(out));
  }

 private:
  std::string home_;
  int tick_ = 0;
};

// An upstream repository whose history has a side branch merged back, an
// octopus merge of three branches, a root brought in by a merge, files with
// spaces and binary files; and a clone of it, whose origin/master the poller
// reads.
struct Repos {
  explicit Repos(const TempDir& t) : git(t.path()), up(t / "up"), clone(t / "clone") {
    std::filesystem::create_directories(up);
    git.Run(up, {"init", "-q", "-b", "master"});
    auto commit = [&](const std::string& file, const std::string& body, const std::string& msg) {
      ASSERT_TRUE(rt::WriteFile(up + "/" + file, body).ok());
      git.Run(up, {"add", "-A"});
      git.Run(up, {"commit", "-q", "-m", msg});
    };
    commit("README", "hello\n", "Initial commit");
    std::filesystem::create_directories(up + "/dir");
    commit("dir/a b.txt", "one\ntwo\n", "Add a file with a space\n\nChange-Id: I0000000000000000000000000000000000000001");
    commit("logo.bin", std::string("\x00\x01\x02\x00", 4), "Add a binary file");
    git.Run(up, {"checkout", "-q", "-b", "side", "HEAD~1"});
    commit("side.txt", "side\n", "Side work\n\nReviewed-on: x\nChange-Id: I00000000000000000000000000000000000000aa");
    git.Run(up, {"checkout", "-q", "master"});
    commit("README", "hello\nworld\n", "Main work");
    git.Run(up, {"merge", "-q", "--no-ff", "-m", "Merge side", "side"});
    for (const char* b : {"b1", "b2", "b3"}) {
      git.Run(up, {"checkout", "-q", "-b", b, "master"});
      commit(std::string(b) + ".txt", "x\n", std::string("Branch ") + b);
    }
    git.Run(up, {"checkout", "-q", "master"});
    git.Run(up, {"merge", "-q", "--no-ff", "-m", "Octopus", "b1", "b2", "b3"});
    git.Run(up, {"checkout", "-q", "--orphan", "other"});
    git.Run(up, {"rm", "-q", "-rf", "."});
    commit("other.txt", "other\n", "Another root");
    git.Run(up, {"checkout", "-q", "master"});
    git.Run(up, {"merge", "-q", "--allow-unrelated-histories", "-m", "Merge another root", "other"});
    commit("dir/a b.txt", "one\n2\nthree\n", "Edit the file\n\nChange-Id: I0000000000000000000000000000000000000002");
    git.Run(t.path(), {"clone", "-q", up, clone});
  }
  std::vector<std::string> History() {
    return absl::StrSplit(git.Run(clone, {"rev-list", "origin/master"}), '\n');
  }
  Git git;
  std::string up, clone;
};

using rt::testutil::LogCapture;

TEST(DiffTree, NumstatLines) {
  std::string hex(40, 'a');
  corpexpb::GitDiffTree dt;
  ASSERT_TRUE(parseDiffTree(hex + "\n1\t2\tdir/a b.txt\n-\t-\tlogo.bin\n  3 \t 0\t spaced  name \nshort line\n",
                            hex, &dt)
                  .ok());
  ASSERT_EQ(dt.file_size(), 3);
  EXPECT_EQ(dt.file(0).file(), "dir/a b.txt");
  EXPECT_EQ(dt.file(0).added(), 1);
  EXPECT_EQ(dt.file(0).deleted(), 2);
  EXPECT_FALSE(dt.file(0).binary());
  EXPECT_EQ(dt.file(1).file(), "logo.bin");
  EXPECT_TRUE(dt.file(1).binary());
  EXPECT_EQ(dt.file(1).added(), 0);
  EXPECT_EQ(dt.file(2).file(), "spaced  name");

  // A first line that is not the hash is a line like the others.
  corpexpb::GitDiffTree dt2;
  ASSERT_TRUE(parseDiffTree("4\t5\tfirst.txt\n", hex, &dt2).ok());
  ASSERT_EQ(dt2.file_size(), 1);
  EXPECT_EQ(dt2.file(0).file(), "first.txt");

  corpexpb::GitDiffTree dt3;
  EXPECT_EQ(parseDiffTree("1\t1\t" + std::string(70000, 'x') + "\n", hex, &dt3).message(),
            "bufio.Scanner: token too long");
}

TEST(GitRead, CommitsAsGitPrintsThem) {
  TempDir t;
  Repos r(t);
  Corpus c;
  std::string head = r.git.Run(r.clone, {"rev-parse", "origin/master"});
  GitHash h = c.gitHashFromHexStr(head);
  absl::StatusOr<std::unique_ptr<corpexpb::GitCommit>> got = parseCommitFromGit(r.clone, h);
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ((*got)->sha1(), head);
  EXPECT_EQ((*got)->raw(), r.git.Run(r.clone, {"cat-file", "commit", head}) + "\n");
  ASSERT_EQ((*got)->diff_tree().file_size(), 1);
  EXPECT_EQ((*got)->diff_tree().file(0).file(), "dir/a b.txt");
  EXPECT_EQ((*got)->diff_tree().file(0).added(), 2);
  EXPECT_EQ((*got)->diff_tree().file(0).deleted(), 1);

  GitHash missing = c.gitHashFromHexStr(std::string(40, '1'));
  got = parseCommitFromGit(r.clone, missing);
  EXPECT_EQ(got.status().message(), "git cat-file -p " + std::string(40, '1') + ": exit status 128");
}

// The leader indexes the clone's whole history into the disk log; a reader
// in another process replays the log and answers like git.
TEST(GitPoll, LeaderIndexesHistoryAndAReaderAnswersLikeGit) {
  TempDir t;
  Repos r(t);
  std::string logdir = t / "log";
  std::filesystem::create_directories(logdir);
  DiskMutationLogger logger(logdir);
  Corpus leader;
  leader.EnableLeaderMode(&logger, t / "scratch");
  leader.TrackZuGitRepo("zu", r.clone);
  ASSERT_TRUE(leader.Initialize(rt::Background(), &logger).ok());
  ASSERT_TRUE(leader.Sync(rt::Background()).ok());
  std::vector<std::string> history = r.History();
  ASSERT_EQ(history.size(), 13u);
  EXPECT_EQ(leader.NumGitCommits(), history.size());
  ASSERT_TRUE(leader.Check().ok()) << leader.Check();

  // Merges keep every parent in order, and list no files.
  std::string octopus = r.git.Run(r.clone, {"rev-parse", "origin/master~2"});
  const GitCommit* oc = leader.GitCommit(octopus);
  ASSERT_NE(oc, nullptr);
  EXPECT_EQ(oc->Summary(), "Octopus");
  ASSERT_EQ(oc->Parents.size(), 4u);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(oc->Parents[i]->Hash.String(), r.git.Run(r.clone, {"rev-parse", absl::StrCat(octopus, "^", i + 1)}));
  }
  EXPECT_TRUE(oc->Files.empty());
  const GitCommit* binary = leader.GitCommit(r.git.Run(r.clone, {"rev-parse", ":/Add a binary"}));
  ASSERT_EQ(binary->Files.size(), 1u);
  EXPECT_TRUE(binary->Files[0].Binary);
  EXPECT_EQ(binary->CommitTime.Zone->Name, "-0130");

  // A second pass finds the tip known: nothing more is logged.
  auto size = [&] {
    uintmax_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(logdir)) n += e.file_size();
    return n;
  };
  uintmax_t before = size();
  ASSERT_TRUE(leader.Sync(rt::Background()).ok());
  EXPECT_EQ(size(), before);

  // The reader process.
  rt::Command child({"/proc/self/exe", "--gtest_filter=GitPoll.ReplayChild"});
  std::vector<std::string> env = rt::Environ();
  env.push_back("CORPEX_REPLAY_LOG=" + logdir);
  env.push_back("CORPEX_REPLAY_HASHES=" + absl::StrJoin(history, ","));
  child.env = env;
  std::string out;
  ASSERT_TRUE(child.Output(&out).ok()) << out;
  std::map<std::string, std::string> answers;
  for (absl::string_view line : absl::StrSplit(out, '\n')) {
    std::vector<std::string> f = absl::StrSplit(line, absl::MaxSplits('=', 1));
    if (f.size() == 2 && absl::StartsWith(f[0], "answer ")) answers[f[0].substr(7)] = f[1];
  }
  ASSERT_EQ(answers.count("check"), 1u) << out;
  EXPECT_EQ(answers["check"], "ok");
  int checked = 0;
  for (const std::string& a : history) {
    for (const std::string& b : history) {
      if (a == b) continue;
      int code;
      r.git.Run(r.clone, {"merge-base", "--is-ancestor", b, a}, &code);
      EXPECT_EQ(answers["anc " + a + " " + b], code == 0 ? "1" : "0") << a << " " << b;
      checked++;
    }
    std::string want = r.git.Run(r.clone, {"log", "-1", "--format=%(trailers:key=Change-Id,valueonly)", a});
    EXPECT_EQ(answers["footer " + a], want) << a;
  }
  EXPECT_EQ(checked, 13 * 12);
}

// Appends n commits to branch of the repository at dir with git
// fast-import, each changing a file of its own and one shared file; a
// missing branch begins with a root.
void AppendCommits(const std::string& dir, const std::string& branch, int n, bool fresh = false) {
  std::string stream;
  for (int i = 0; i < n; i++) {
    std::string msg = absl::StrCat("Change ", i, "\n\nChange-Id: I", std::string(39, 'a' + i % 6), i % 10, "\n");
    absl::StrAppend(&stream, "commit refs/heads/", branch, "\ncommitter C O Mitter <c@example.com> ", 1600000000 + i,
                    " +0000\ndata ", msg.size(), "\n", msg);
    if (i == 0 && !fresh) absl::StrAppend(&stream, "from refs/heads/", branch, "^0\n");
    std::string body = absl::StrCat("line ", i, "\n");
    absl::StrAppend(&stream, "M 100644 inline gen/f", i % 37, ".txt\ndata ", body.size(), "\n", body, "\n");
    absl::StrAppend(&stream, "M 100644 inline shared.txt\ndata ", body.size(), "\n", body, "\n");
  }
  ASSERT_TRUE(rt::WriteFile(dir + "/../stream", stream).ok());
  rt::Command cmd({"sh", "-c", "git fast-import --quiet < ../stream"});
  cmd.dir = dir;
  std::string out;
  ASSERT_TRUE(cmd.CombinedOutput(&out).ok()) << out;
}

// The mutation log of a history indexed in batches is byte for byte the
// log of the same history indexed commit by commit. (The history is
// straight: the order in which the parents of a merge are indexed follows
// a hash set's, which differs from one corpus to another either way.)
TEST(GitPoll, BatchedIndexLogsWhatCommitByCommitIndexingLogs) {
  TempDir t;
  Git git(t.path());
  std::string up = t / "up", clone = t / "clone";
  std::filesystem::create_directories(up);
  git.Run(up, {"init", "-q", "-b", "master"});
  AppendCommits(up, "master", 300, /*fresh=*/true);
  git.Run(t.path(), {"clone", "-q", up, clone});
  std::string tip = git.Run(clone, {"rev-parse", "origin/master"});

  auto logBytes = [](const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      files[e.path().filename().string()] = *rt::ReadFile(e.path().string());
    }
    return files;
  };
  rt::FakeClock clock;  // both logs name the same day
  std::string batched = t / "batched", single = t / "single";
  std::filesystem::create_directories(batched);
  std::filesystem::create_directories(single);
  {
    DiskMutationLogger logger(batched, clock);
    Corpus c;
    c.EnableLeaderMode(&logger, t / "scratch1");
    c.TrackZuGitRepo("zu", clone);
    ASSERT_TRUE(c.Initialize(rt::Background(), &logger).ok());
    ASSERT_TRUE(c.Sync(rt::Background()).ok());
    EXPECT_EQ(c.NumGitCommits(), 300u);
  }
  {
    DiskMutationLogger logger(single, clock);
    Corpus c;
    c.EnableLeaderMode(&logger, t / "scratch2");
    ASSERT_TRUE(c.Initialize(rt::Background(), &logger).ok());
    auto repo = std::make_shared<corpexpb::GitRepo>();
    repo->set_zu_repo("zu");
    polledGitCommits pgc{repo, clone};
    {
      absl::MutexLock l(&c.lockRef());
      c.enqueueCommitLocked(c.gitHashFromHexStr(tip));
    }
    for (GitHash h = c.gitCommitToIndex(); !h.empty(); h = c.gitCommitToIndex()) {
      ASSERT_TRUE(c.indexCommit(pgc, h).ok());
    }
    EXPECT_EQ(c.NumGitCommits(), 300u);
  }
  auto a = logBytes(batched), b = logBytes(single);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_TRUE(a == b) << "the two logs differ";
}

// The batch reader against a history read commit by commit: the same
// records, few batches, and a commit that is not there gives the error of
// reading it alone.
TEST(GitPoll, BatchReaderReadsWhatParseCommitFromGitReads) {
  TempDir t;
  Repos r(t);
  AppendCommits(r.up, "master", 200);
  gitBatchReader reader(r.up);
  std::vector<std::string> history = absl::StrSplit(r.git.Run(r.up, {"rev-list", "master"}), '\n');
  ASSERT_EQ(history.size(), 213u);
  absl::flat_hash_set<GitHash> done;
  for (const std::string& hex : history) {
    GitHash h = *ParseGitHash(hex);
    auto got = reader.Read(rt::Background(), h, [&](const GitHash& x) { return done.contains(x); });
    ASSERT_TRUE(got.ok()) << got.status();
    auto want = parseCommitFromGit(r.up, h);
    ASSERT_TRUE(want.ok());
    EXPECT_EQ((*got)->SerializeAsString(), (*want)->SerializeAsString()) << hex;
    done.insert(h);
  }
  EXPECT_LE(reader.batches(), 3) << "batches of 64, 128 and 256 commits";
  GitHash missing = *ParseGitHash(std::string(40, 'e'));
  auto m = reader.Read(rt::Background(), missing, [](const GitHash&) { return false; });
  EXPECT_EQ(m.status().message(), parseCommitFromGit(r.up, missing).status().message());
}

// A batch walking back from several tips holds each of them and what lies
// behind them; a tip git does not have fails the batch, and the commit asked
// for is then read by itself, the same record.
TEST(GitPoll, BatchReaderWalksFromSeveralTips) {
  TempDir t;
  Repos r(t);
  std::vector<std::string> tips;
  for (const char* b : {"side", "b1", "b2", "other"}) tips.push_back(r.git.Run(r.up, {"rev-parse", b}));
  GitHash master = *ParseGitHash(r.git.Run(r.up, {"rev-parse", "master"}));
  auto none = [](const GitHash&) { return false; };
  auto same = [&](const std::string& dir, const GitHash& h,
                  const absl::StatusOr<std::unique_ptr<corpexpb::GitCommit>>& got) {
    ASSERT_TRUE(got.ok()) << got.status();
    auto want = parseCommitFromGit(dir, h);
    ASSERT_TRUE(want.ok());
    EXPECT_EQ((*got)->SerializeAsString(), (*want)->SerializeAsString()) << h.String();
  };
  {
    gitBatchReader reader(r.up);
    int asked = 0;
    auto more = [&] {
      asked++;
      std::vector<GitHash> v = {master};  // the commit asked for again: not twice in the batch
      for (const std::string& hex : tips) v.push_back(*ParseGitHash(hex));
      return v;
    };
    same(r.up, master, reader.Read(rt::Background(), master, none, more));
    for (const std::string& hex : tips) same(r.up, *ParseGitHash(hex), reader.Read(rt::Background(), *ParseGitHash(hex), none, more));
    // Behind the tips: the first commit of all.
    GitHash root = *ParseGitHash(r.git.Run(r.up, {"rev-list", "--max-parents=0", "master~3"}));
    same(r.up, root, reader.Read(rt::Background(), root, none, more));
    EXPECT_EQ(reader.batches(), 1);
    EXPECT_EQ(asked, 1);
  }
  {
    gitBatchReader reader(r.up);
    GitHash missing = *ParseGitHash(std::string(40, 'e'));
    auto more = [&] { return std::vector<GitHash>{missing, *ParseGitHash(tips[0])}; };
    same(r.up, master, reader.Read(rt::Background(), master, none, more));
    same(r.up, *ParseGitHash(tips[0]), reader.Read(rt::Background(), *ParseGitHash(tips[0]), none, more));
    EXPECT_EQ(reader.batches(), 1) << "the rest of the pass is read one by one";
  }
}

// Run by the test above in a process of its own.
TEST(GitPoll, ReplayChild) {
  std::string dir = rt::Getenv("CORPEX_REPLAY_LOG");
  if (dir.empty()) GTEST_SKIP() << "run by LeaderIndexesHistoryAndAReaderAnswersLikeGit";
  std::vector<std::string> hashes = absl::StrSplit(rt::Getenv("CORPEX_REPLAY_HASHES"), ',');
  DiskMutationLogger log(dir);
  Corpus c;
  ASSERT_TRUE(c.Initialize(rt::Background(), &log).ok());
  c.RLock();
  std::string out = absl::StrCat("answer check=", c.Check().ok() ? "ok" : c.Check().ToString(), "\n");
  for (const std::string& a : hashes) {
    const GitCommit* ca = c.GitCommit(a);
    ASSERT_NE(ca, nullptr) << a;
    for (const std::string& b : hashes) {
      if (a != b) absl::StrAppend(&out, "answer anc ", a, " ", b, "=", ca->HasAncestor(*c.GitCommit(b)), "\n");
    }
    absl::StrAppend(&out, "answer footer ", a, "=", std::string(lineValue(ca->Msg, "Change-Id: ")), "\n");
  }
  c.RUnlock();
  fputs(out.c_str(), stdout);
}

TEST(GitPoll, MissingRemoteBranchIsAnError) {
  TempDir t;
  Git git(t.path());
  git.Run(t.path(), {"init", "-q", "-b", "master", "lonely"});
  DiskMutationLogger logger(t / "log");
  Corpus c;
  c.EnableLeaderMode(&logger, t.path());
  c.TrackZuGitRepo("lonely", t / "lonely");
  LogCapture log;
  absl::Status err = c.Sync(rt::Background());
  EXPECT_EQ(err.message(), "no remote found for refs/remotes/origin/master");
  EXPECT_EQ(log.Count("git sync ending for " + t / "lonely" + ": no remote found"), 1);
}

// Loop mode: idle once everything is indexed, polling on the corpus's clock,
// and ending when its context does.
TEST(GitPoll, LoopIdlesAndEndsWithItsContext) {
  TempDir t;
  Repos r(t);
  std::filesystem::create_directories(t / "log");
  DiskMutationLogger logger(t / "log");
  rt::FakeClock clock;
  Corpus c;
  c.SetClock(clock);
  c.EnableLeaderMode(&logger, t.path());
  c.TrackZuGitRepo("zu", r.clone);
  ASSERT_TRUE(c.Initialize(rt::Background(), &logger).ok());
  LogCapture log;
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  absl::Status err;
  rt::TaskGroup g;
  ASSERT_TRUE(g.Spawn([&, ctx = ctx] { err = c.SyncLoop(ctx); }).ok());
  // Indexed and idle: the poller waits its 5 seconds on the clock.
  ASSERT_TRUE(clock.WaitForPending(1));
  EXPECT_EQ(c.NumGitCommits(), 13u);
  for (int i = 0; i < 3; i++) {
    clock.Advance(absl::Seconds(5));
    ASSERT_TRUE(clock.WaitForPending(1));
  }
  EXPECT_EQ(log.Count("All git commits index for zu_repo: \"zu\"; idle."), 1);
  cancel();
  g.Wait();
  EXPECT_TRUE(rt::IsCanceled(err)) << err;
  EXPECT_EQ(log.Count("git sync ending for " + r.clone + ": context canceled"), 1);
}

// A commit that cannot be read is retried every 5 s, for as long as the
// pass's context lasts: here the root that a merge brought in, whose object
// was removed from the clone.
TEST(GitPoll, UnreadableCommitIsRetriedUntilTheContextEnds) {
  TempDir t;
  Repos r(t);
  std::string merge = r.git.Run(r.clone, {"rev-parse", "origin/master~1"});
  std::string parent = r.git.Run(r.clone, {"rev-parse", "origin/master~1^2"});
  // A local clone shares the upstream's loose objects by hard links: the
  // clone's link goes, the upstream keeps its own.
  std::string object = r.clone + "/.git/objects/" + parent.substr(0, 2) + "/" + parent.substr(2);
  ASSERT_TRUE(std::filesystem::remove(object)) << object;
  std::filesystem::create_directories(t / "log");
  DiskMutationLogger logger(t / "log");
  rt::FakeClock clock;
  Corpus c;
  c.SetClock(clock);
  c.EnableLeaderMode(&logger, t.path());
  c.TrackZuGitRepo("zu", r.clone);
  LogCapture log;
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  absl::Status err;
  rt::TaskGroup g;
  ASSERT_TRUE(g.Spawn([&, ctx = ctx] { err = c.Sync(ctx); }).ok());
  for (int i = 1; i <= 2; i++) {
    ASSERT_TRUE(clock.WaitForPending(1));
    EXPECT_EQ(log.Count("Error indexing " + parent + ": git cat-file -p " + parent + ": exit status 128"), i);
    clock.Advance(absl::Seconds(5));
  }
  ASSERT_TRUE(clock.WaitForPending(1));
  cancel();
  g.Wait();
  EXPECT_TRUE(rt::IsCanceled(err)) << err;
  // The merge was indexed; the root stays a placeholder.
  const GitCommit* m = c.GitCommit(merge);
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(m->IsPlaceholder());
  EXPECT_TRUE(c.GitCommit(parent)->IsPlaceholder());
}

// A shallow clone's boundary ends the walk: a one-shot sync returns once
// the commits the clone holds are indexed, and the parents of the boundary
// stay placeholders without being asked of git.
TEST(GitPoll, ShallowCloneSyncEndsAtTheBoundary) {
  TempDir t;
  Repos r(t);
  // Depth 1: the tip alone. Depth 3: the tip, the merge of another root
  // and, behind it, the last main-line commit and the other root.
  for (int depth : {1, 3}) {
    SCOPED_TRACE(depth);
    std::string shallow = t / absl::StrCat("shallow", depth);
    r.git.Run(t.path(), {"clone", "-q", "--depth", absl::StrCat(depth), "file://" + r.up, shallow});
    ASSERT_EQ(r.git.Run(shallow, {"rev-parse", "--is-shallow-repository"}), "true");
    std::string logdir = t / absl::StrCat("log", depth);
    std::filesystem::create_directories(logdir);
    DiskMutationLogger logger(logdir);
    Corpus c;
    c.EnableLeaderMode(&logger, t.path());
    c.TrackZuGitRepo("zu", shallow);
    LogCapture log;
    ASSERT_TRUE(c.Sync(rt::Background()).ok());
    EXPECT_EQ(log.Count("Error indexing"), 0);

    std::vector<std::string> held = absl::StrSplit(r.git.Run(shallow, {"rev-list", "origin/master"}), '\n');
    std::vector<std::string> boundary =
        absl::StrSplit(absl::StripTrailingAsciiWhitespace(*rt::ReadFile(shallow + "/.git/shallow")), '\n');
    size_t placeholders = 0;
    for (const std::string& h : held) {
      const GitCommit* gc = c.GitCommit(h);
      ASSERT_NE(gc, nullptr) << h;
      EXPECT_FALSE(gc->IsPlaceholder()) << h;
      bool on_boundary = std::find(boundary.begin(), boundary.end(), h) != boundary.end();
      for (const GitCommit* p : gc->Parents) {
        // Behind the boundary only placeholders; inside it, commits.
        EXPECT_EQ(p->IsPlaceholder(), on_boundary) << h << " " << p->Hash.String();
        if (p->IsPlaceholder()) placeholders++;
      }
    }
    EXPECT_EQ(c.NumGitCommits(), held.size() + placeholders);
    EXPECT_EQ(held.size(), depth == 1 ? 1u : 4u);
    EXPECT_GT(placeholders, 0u);
  }
}

// A file name that is not UTF-8, in a clone whose configuration asks git not
// to quote paths: the name is logged as git quotes it, and a reader replays
// the log.
TEST(GitPoll, FileNameThatIsNotUTF8IsLoggedQuoted) {
  TempDir t;
  Git git(t.path());
  std::string up = t / "up", clone = t / "clone";
  std::filesystem::create_directories(up);
  git.Run(up, {"init", "-q", "-b", "master"});
  git.Run(up, {"commit", "-q", "--allow-empty", "-m", "Root"});
  ASSERT_TRUE(rt::WriteFile(up + "/caf\xe9.txt", "latin-1\n").ok());
  git.Run(up, {"add", "-A"});
  git.Run(up, {"commit", "-q", "-m", "A file name in Latin-1"});
  git.Run(t.path(), {"clone", "-q", up, clone});
  git.Run(clone, {"config", "core.quotePath", "false"});
  std::string logdir = t / "log";
  std::filesystem::create_directories(logdir);
  DiskMutationLogger logger(logdir);
  Corpus leader;
  leader.EnableLeaderMode(&logger, t / "scratch");
  leader.TrackZuGitRepo("zu", clone);
  ASSERT_TRUE(leader.Sync(rt::Background()).ok());
  std::string tip = git.Run(clone, {"rev-parse", "origin/master"});

  Corpus reader;
  DiskMutationLogger source(logdir);
  ASSERT_TRUE(reader.Initialize(rt::Background(), &source).ok());
  const GitCommit* c = reader.GitCommit(tip);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->Files.size(), 1u);
  EXPECT_EQ(c->Files[0].File, "\"caf\\351.txt\"");
}

// A poller that returns is retried 30 s later, for as long as the loop runs.
TEST(GitPoll, LoopRetriesAReturnedPoller) {
  TempDir t;
  Git git(t.path());
  git.Run(t.path(), {"init", "-q", "-b", "master", "lonely"});
  DiskMutationLogger logger(t / "log");
  rt::FakeClock clock;
  Corpus c;
  c.SetClock(clock);
  c.EnableLeaderMode(&logger, t.path());
  c.TrackZuGitRepo("lonely", t / "lonely");
  LogCapture log;
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  absl::Status err;
  rt::TaskGroup g;
  ASSERT_TRUE(g.Spawn([&, ctx = ctx] { err = c.SyncLoop(ctx); }).ok());
  for (int i = 1; i <= 3; i++) {
    ASSERT_TRUE(clock.WaitForPending(1));
    EXPECT_EQ(log.Count("Temporary error from git repo " + t / "lonely" + ": no remote found"), i);
    clock.Advance(absl::Seconds(30));
  }
  ASSERT_TRUE(clock.WaitForPending(1));
  cancel();
  g.Wait();
  EXPECT_TRUE(rt::IsCanceled(err)) << err;
  EXPECT_GE(log.Count("IS TEMP ERROR? UNKNOWN no remote found for refs/remotes/origin/master"), 3);
}

}  // namespace
}  // namespace corpex
