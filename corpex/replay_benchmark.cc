// Replay of a disk log of git-commit mutations (a generated history),
// against a loop that only decodes the same payloads (each measured three
// times, in turns, and the medians compared), and the memory each commit
// holds once replayed.
//
//   corpex_replay_benchmark [-n 1000000] [-dir /tmp]
#include <stdlib.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "corpex/corpus.h"
#include "corpex/mutlog.h"
#include "corpex/reclog/reclog.h"
#include "runtime/flag.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/status.h"

namespace {

uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A made-up object name for commit i (salt keeps trees apart from commits).
std::string HashHex(uint64_t i, uint64_t salt = 0) {
  std::string out;
  for (int w = 0; w < 3; w++) absl::StrAppend(&out, absl::Hex(Mix(i * 4 + w + salt * 0x1000000000ULL), absl::kZeroPad16));
  return out.substr(0, 40);
}

// Commit i of the history: mostly a line, a merge every 40 commits and an
// octopus every 1000, 500 authors, 1 to 5 changed files from 20000 paths.
corpexpb::Mutation MakeCommit(uint64_t i) {
  corpexpb::Mutation m;
  corpexpb::GitMutation* g = m.mutable_git();
  g->mutable_repo()->set_zu_repo("zu");
  corpexpb::GitCommit* c = g->mutable_commit();
  c->set_sha1(HashHex(i));
  uint64_t r = Mix(i);
  std::string raw = absl::StrCat("tree ", HashHex(i, 1), "\n");
  if (i > 0) absl::StrAppend(&raw, "parent ", HashHex(i - 1), "\n");
  if (i > 40 && i % 40 == 0) absl::StrAppend(&raw, "parent ", HashHex(i - 1 - r % 39), "\n");
  if (i > 1000 && i % 1000 == 0) {
    absl::StrAppend(&raw, "parent ", HashHex(i - 100), "\n", "parent ", HashHex(i - 200), "\n");
  }
  uint64_t who = r % 500;
  int64_t t = 1300000000 + static_cast<int64_t>(i) * 300;
  absl::StrAppend(&raw, "author Author Number", who, " <author", who, "@example.com> ", t, " +0100\n");
  absl::StrAppend(&raw, "committer Committer Number", who % 20, " <committer", who % 20, "@example.com> ", t + 60,
                  " -0700\n\n");
  absl::StrAppend(&raw, "pkg", r % 300, ": change number ", i, " of the generated history\n\n",
                  "This commit changes a few files of package pkg", r % 300,
                  " so that the replay has a body of realistic length to intern.\n\n",
                  "Change-Id: I", HashHex(i, 2), "\nReviewed-on: https://review.zu.example/c/zu/+/", i, "\n");
  c->set_raw(raw);
  int files = 1 + static_cast<int>((r >> 20) % 5);
  for (int f = 0; f < files; f++) {
    corpexpb::GitDiffTreeFile* e = c->mutable_diff_tree()->add_file();
    uint64_t p = Mix(r + f) % 20000;
    e->set_file(absl::StrCat("src/pkg", p % 300, "/file", p, ".zu"));
    e->set_added(static_cast<int64_t>((r >> (f * 4)) % 50));
    e->set_deleted(static_cast<int64_t>((r >> (f * 4 + 2)) % 20));
  }
  return m;
}

// CPU time of this process (all its threads).
absl::Duration CPU() {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return absl::DurationFromTimespec(ts);
}

// CPU time of the calling thread (Initialize applies on it).
absl::Duration ThreadCPU() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return absl::DurationFromTimespec(ts);
}

// Resident memory of this process, in bytes.
int64_t RSS() {
  absl::StatusOr<std::string> s = rt::ReadFile("/proc/self/statm");
  if (!s.ok()) return 0;
  long pages = 0, rss = 0;
  sscanf(s->c_str(), "%ld %ld", &pages, &rss);
  return static_cast<int64_t>(rss) * sysconf(_SC_PAGESIZE);
}

}  // namespace

int main(int argc, char** argv) {
  rt::FlagSet flags("corpex_replay_benchmark");
  int64_t n = 1000000;
  std::string base = "/tmp";
  flags.Int64(&n, "n", n, "mutations (commits) in the log");
  flags.String(&base, "dir", base, "where the log's temporary directory goes");
  flags.Parse(argc, argv);

  std::string tmpl = base + "/corpex-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl.data());
  std::string path = dir + "/corpex-2020-01-01.mutlog";

  // Write the log, in large writes.
  absl::Time t0 = absl::Now();
  int64_t bytes = 0;
  {
    auto f = rt::File::Create(path, 0600);
    if (!f.ok()) rt::log::Fatalf("%s", f.status().ToString());
    rt::StringWriter buf;
    std::string payload;
    for (int64_t i = 0; i < n; i++) {
      MakeCommit(static_cast<uint64_t>(i)).SerializeToString(&payload);
      rt::FatalIfError("write", reclog::WriteRecord(buf, bytes + static_cast<int64_t>(buf.str().size()), payload));
      if (buf.str().size() > (8 << 20)) {
        rt::FatalIfError("write", (*f)->Write(buf.str()));
        bytes += static_cast<int64_t>(buf.str().size());
        buf.str().clear();
      }
    }
    rt::FatalIfError("write", (*f)->Write(buf.str()));
    bytes += static_cast<int64_t>(buf.str().size());
    rt::FatalIfError("close", (*f)->Close());
  }
  printf("log: %lld mutations, %.1f MB, written in %s\n", static_cast<long long>(n), bytes / 1e6,
         absl::FormatDuration(absl::Now() - t0).c_str());

  // The records' places in the file, for the decoding-only loop (which
  // reads from memory).
  std::string data = *rt::ReadFile(path);
  std::vector<std::pair<size_t, size_t>> recs;
  {
    rt::StringReader r(data);
    rt::FatalIfError("read", reclog::ForeachRecord(r, 0, [&](int64_t off, std::string_view h, std::string_view p) {
      recs.emplace_back(static_cast<size_t>(off) + h.size(), p.size());
      return absl::OkStatus();
    }));
  }
  // Decoding only: every payload into a new message, on one task.
  auto parse_only = [&] {
    absl::Time s = absl::Now();
    absl::Duration cpu0 = CPU();
    int64_t files = 0;
    for (const auto& [off, len] : recs) {
      auto m = std::make_unique<corpexpb::Mutation>();
      if (!m->ParseFromArray(data.data() + off, static_cast<int>(len))) rt::log::Fatal("parse");
      files += m->git().commit().diff_tree().file_size();
    }
    absl::Duration d = absl::Now() - s;
    double rate = static_cast<double>(recs.size()) / absl::ToDoubleSeconds(d);
    printf("  parse only: %.0f mutations/s (%s, %s CPU, %lld files)\n", rate, absl::FormatDuration(d).c_str(),
           absl::FormatDuration(CPU() - cpu0).c_str(), static_cast<long long>(files));
    return rate;
  };
  // Replay: the disk log's stream into a new corpus.
  auto replay = [&](corpex::Corpus& c) {
    corpex::DiskMutationLogger log(dir);
    rt::log::SetOutput([](std::string_view) {});
    absl::Time s = absl::Now();
    absl::Duration cpu0 = CPU();
    absl::Duration apply0 = ThreadCPU();
    rt::FatalIfError("replay", c.Initialize(rt::Background(), &log));
    absl::Duration d = absl::Now() - s;
    absl::Duration cpu = CPU() - cpu0;
    absl::Duration apply = ThreadCPU() - apply0;
    rt::log::SetOutput(nullptr);
    double rate = static_cast<double>(n) / absl::ToDoubleSeconds(d);
    printf("  replay: %.0f mutations/s (%s, %s CPU of all tasks, %s of it on the applying task)\n", rate,
           absl::FormatDuration(d).c_str(), absl::FormatDuration(cpu).c_str(), absl::FormatDuration(apply).c_str());
    return rate;
  };

  // The machine's other load comes and goes, so each is measured three
  // times, in turns, and the medians compared. The first replay is also
  // the one whose memory is counted (before anything else has used the
  // allocator) and whose model is checked.
  constexpr int kRounds = 3;
  std::vector<double> replays, parses;
  bool ok = false, anc = false;
  for (int round = 0; round < kRounds; round++) {
    printf("round %d:\n", round + 1);
    int64_t before = RSS();
    {
      corpex::Corpus c;
      replays.push_back(replay(c));
      if (round == 0) {
        int64_t after = RSS();
        c.RLock();
        size_t commits = c.NumGitCommits();
        ok = c.Check().ok();
        const corpex::GitCommit* tip = c.GitCommit(HashHex(static_cast<uint64_t>(n - 1)));
        const corpex::GitCommit* root = c.GitCommit(HashHex(0));
        absl::Time a0 = absl::Now();
        anc = tip && root && tip->HasAncestor(*root);
        absl::Duration ad = absl::Now() - a0;
        c.RUnlock();
        printf("  memory: %.0f bytes per commit held (%zu commits, RSS +%.1f MB); check %s; "
               "HasAncestor(tip, root) = %d in %s\n",
               static_cast<double>(after - before) / static_cast<double>(commits), commits, (after - before) / 1e6,
               ok ? "ok" : "FAILED", anc, absl::FormatDuration(ad).c_str());
      }
    }
    parses.push_back(parse_only());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double r = median(replays), p = median(parses);
  printf("medians: replay %.0f mutations/s, parse only %.0f mutations/s\n", r, p);
  printf("replay / parse only: %.2fx (rounds:", r / p);
  for (int i = 0; i < kRounds; i++) printf(" %.2fx", replays[i] / parses[i]);
  printf(")\n");

  // The same decoding and the application, on one task, without the
  // log's stream between them.
  {
    corpex::Corpus one;
    absl::Time s = absl::Now();
    absl::Duration cpu0 = CPU();
    for (const auto& [off, len] : recs) {
      auto m = std::make_unique<corpexpb::Mutation>();
      rt::FatalIfError("decode", corpex::DecodeMutation(std::string_view(data.data() + off, len), m.get()));
      one.addMutation(*m);
    }
    absl::Duration d = absl::Now() - s;
    printf("decode and apply on one task: %.0f mutations/s (%s, %s CPU)\n", recs.size() / absl::ToDoubleSeconds(d),
           absl::FormatDuration(d).c_str(), absl::FormatDuration(CPU() - cpu0).c_str());
  }

  // The disk log's stream alone: decoding and the queue, nothing applied
  // (last, so that what it leaves in the allocator does not weigh on the
  // figures above).
  {
    corpex::DiskMutationLogger log(dir);
    absl::Time s = absl::Now();
    absl::Duration cpu0 = CPU();
    std::shared_ptr<corpex::MutationQueue> q = log.GetMutations(rt::Background());
    int64_t got = 0;
    std::vector<corpex::MutationStreamEvent> evs;
    while (true) {
      evs.clear();
      if (q->TryRecvMany(&evs, corpex::kMutationQueueCap) == 0) {
        std::optional<corpex::MutationStreamEvent> ev = q->Recv(rt::Background());
        if (!ev.has_value()) rt::log::Fatal("stream closed");
        evs.push_back(std::move(*ev));
      }
      bool end = false;
      for (const corpex::MutationStreamEvent& ev : evs) {
        rt::FatalIfError("stream", ev.Err);
        if (ev.End) end = true;
        else got++;
      }
      if (end) break;
    }
    absl::Duration d = absl::Now() - s;
    printf("stream only: %.0f mutations/s (%s, %s CPU)\n", static_cast<double>(got) / absl::ToDoubleSeconds(d),
           absl::FormatDuration(d).c_str(), absl::FormatDuration(CPU() - cpu0).c_str());
  }

  std::filesystem::remove_all(dir);
  return ok && anc ? 0 : 1;
}
