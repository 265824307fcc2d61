// The git poller's speed: indexing a straight history made with git
// fast-import from scratch, in batches (as the poller does) beside
// `git log --numstat` over the same history, and beside reading commit by
// commit (two git processes each) over its newest commits.
//
//   corpex_gitpoll_benchmark [-commits N] [-one_by_one N]
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "corpex/corpus.h"
#include "corpex/mutlog.h"
#include "runtime/flag.h"
#include "runtime/init.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "runtime/testing_tempdir.h"

namespace {

// Discards what it is given, counting the bytes.
class CountingWriter : public rt::Writer {
 public:
  absl::Status Write(std::string_view data) override {
    n += data.size();
    return absl::OkStatus();
  }
  size_t n = 0;
};

absl::Status Run(const std::string& dir, std::vector<std::string> argv, rt::Reader* in = nullptr,
                 rt::Writer* out = nullptr) {
  rt::Command cmd(std::move(argv));
  cmd.dir = dir;
  cmd.stdin_reader = in;
  cmd.stdout_writer = out;
  auto st = cmd.Run();
  if (!st.ok()) return st.status();
  if (!st->Success()) return absl::InternalError(absl::StrCat(cmd.argv[0], " ", cmd.argv[1], ": ", st->String()));
  return absl::OkStatus();
}

// A fast-import stream of n commits on master, each changing two files.
std::string Stream(int n) {
  // No commit has a "from" line: fast-import takes the branch's current tip as parent, so the
  // first commit is a root and the rest form one straight line.
  std::string s;
  for (int i = 0; i < n; i++) {
    std::string msg = absl::StrCat("pkg", i % 97, ": change ", i, "\n\nChange-Id: I", absl::Hex(i, absl::kZeroPad8),
                                   "00000000000000000000000000000000\n");
    // Each "data" count must be the exact byte length of what follows, or fast-import would
    // misread the rest of the stream.
    absl::StrAppend(&s, "commit refs/heads/master\nauthor A U Thor <thor@example.com> ", 1500000000 + i * 60,
                    " +0200\ncommitter C O Mitter <c@example.com> ", 1500000000 + i * 60, " +0000\ndata ", msg.size(),
                    "\n", msg);
    std::string body = absl::StrCat("line ", i, "\n");
    // Commit 100 writes src/pkg3/file9.zu (100 % 97 and 100 % 13). The pair repeats every 97 * 13
    // = 1261 commits, so longer histories rewrite old files instead of growing the tree. The body
    // holds i, so VERSION changes in every commit.
    absl::StrAppend(&s, "M 100644 inline src/pkg", i % 97, "/file", i % 13, ".zu\ndata ", body.size(), "\n", body,
                    "\nM 100644 inline VERSION\ndata ", body.size(), "\n", body, "\n");
  }
  return s;
}

// Linux reports ru_maxrss in KiB. It is a high-water mark that never falls, and RUSAGE_SELF leaves
// out the git child processes.
long MaxRSSMiB() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  int commits = 50000, one_by_one = 2000;
  rt::FlagSet flags("corpex_gitpoll_benchmark");
  flags.Int(&commits, "commits", 50000, "commits of the history");
  flags.Int(&one_by_one, "one_by_one", 2000, "newest commits also indexed commit by commit (0: none)");
  flags.Parse(argc, argv);
  rt::log::SetOutput([](std::string_view) {});

  rt::testutil::TempDir tmp("gitpoll-benchmark-");
  std::filesystem::path dir(tmp.path());
  std::string up = (dir / "up").string(), clone = (dir / "clone").string();
  std::filesystem::create_directories(up);
  absl::Time t0 = absl::Now();
  if (!Run(up, {"git", "init", "-q", "-b", "master"}).ok()) return 1;
  {
    rt::StringReader in(Stream(commits));
    if (absl::Status s = Run(up, {"git", "fast-import", "--quiet"}, &in); !s.ok()) {
      std::fprintf(stderr, "fast-import: %s\n", std::string(s.message()).c_str());
      return 1;
    }
  }
  // The clone supplies origin/master, the ref that both the git log run and the rev-parse below
  // name.
  if (!Run(dir.string(), {"git", "clone", "-q", up, clone}).ok()) return 1;
  std::printf("history of %d commits made in %.1f s\n", commits, absl::ToDoubleSeconds(absl::Now() - t0));

  t0 = absl::Now();
  CountingWriter log_out;
  if (!Run(clone, {"git", "log", "--numstat", "origin/master"}, nullptr, &log_out).ok()) return 1;
  double git_log = absl::ToDoubleSeconds(absl::Now() - t0);
  std::printf("git log --numstat: %.2f s (%zu bytes)\n", git_log, log_out.n);

  // This peak already includes building the whole fast-import stream in memory, so indexing raises
  // the later figure only where it goes beyond that.
  long rss_before = MaxRSSMiB();
  double batched = 0;
  {
    std::filesystem::create_directories(dir / "log");
    corpex::DiskMutationLogger logger((dir / "log").string());
    corpex::Corpus c;
    c.EnableLeaderMode(&logger, (dir / "scratch").string());
    c.TrackZuGitRepo("zu", clone);
    if (!c.Initialize(rt::Background(), &logger).ok()) return 1;
    // The clock starts after Initialize, so only Sync is timed.
    t0 = absl::Now();
    if (absl::Status s = c.Sync(rt::Background()); !s.ok()) {
      std::fprintf(stderr, "sync: %s\n", std::string(s.message()).c_str());
      return 1;
    }
    batched = absl::ToDoubleSeconds(absl::Now() - t0);
    std::printf("indexed in batches: %zu commits in %.2f s (%.0f commits/s), %.2fx git log --numstat; "
                "peak memory %ld MiB (%ld MiB before)\n",
                c.NumGitCommits(), batched, c.NumGitCommits() / batched, batched / git_log, MaxRSSMiB(), rss_before);
  }

  if (one_by_one > 0) {
    std::filesystem::create_directories(dir / "log1");
    corpex::DiskMutationLogger logger((dir / "log1").string());
    // This corpus tracks no repository: the loop below drives the indexing by hand.
    corpex::Corpus c;
    c.EnableLeaderMode(&logger, (dir / "scratch1").string());
    if (!c.Initialize(rt::Background(), &logger).ok()) return 1;
    auto repo = std::make_shared<corpexpb::GitRepo>();
    repo->set_zu_repo("zu");
    corpex::polledGitCommits pgc{repo, clone};
    std::string tip;
    {
      rt::StringWriter w;
      if (!Run(clone, {"git", "rev-parse", "origin/master"}, nullptr, &w).ok()) return 1;
      // rev-parse ends its output with a newline; the cut keeps just the 40 hex digits.
      tip = w.str().substr(0, 40);
    }
    {
      absl::MutexLock l(&c.lockRef());
      c.enqueueCommitLocked(c.gitHashFromHexStr(tip));
    }
    t0 = absl::Now();
    int n = 0;
    // The single queued tip starts the walk, which ends at an empty hash or after one_by_one
    // commits, so n can be smaller on a short history.
    for (corpex::GitHash h = c.gitCommitToIndex(); !h.empty() && n < one_by_one; h = c.gitCommitToIndex(), n++) {
      if (!c.indexCommit(pgc, h).ok()) return 1;
    }
    double secs = absl::ToDoubleSeconds(absl::Now() - t0);
    // The full time is a linear estimate: 2000 commits in 10 s is 200 commits/s, so 50000 would
    // take 250 s, or 50.0x a batched run of 5 s.
    double rate = n / secs;
    std::printf("indexed commit by commit: %d commits in %.2f s (%.0f commits/s): %d commits would take %.0f s, "
                "%.1fx the batches\n",
                n, secs, rate, commits, commits / rate, (commits / rate) / batched);
  }
  return 0;
}
