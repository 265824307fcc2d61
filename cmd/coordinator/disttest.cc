// The test step of a split build: the list of tests from the built tree,
// their plans (package tests grouped in order on the main machine, longest
// first on helpers), runs with retries, and the output written in list
// order under each test's heading. Benchmark items of a trybot build come
// last in the list; they are listed, not run: each passes with no output.
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "buildenv/buildenv.h"
#include "cmd/coordinator/build.h"
#include "cmd/coordinator/startup.h"
#include "cmd/coordinator/subrepo.h"
#include "dashboard/builders.h"
#include "internal/buildzu/benchmarks.h"
#include "internal/runtally/runtally.h"
#include "internal/singleflight/singleflight.h"
#include "internal/coordinator/pool/pool.h"
#include "repos/repos.h"
#include "runtime/context.h"
#include "runtime/format.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/status.h"
#include "runtime/task.h"
#include "settings/settings.h"
#include "taskling/client.h"

namespace coordinator {

namespace {

// The same constant goes out in the --banner= flag and is searched for in the output, so a change
// here keeps both sides in step.
constexpr char kBanner[] = "XXXBANNERXXX:";
// Stands in when the runner's testDuration function gives zero or less for a test.
constexpr absl::Duration kUnknownTestDuration = absl::Seconds(3);
constexpr absl::Duration kGroupLimit = absl::Seconds(10);
// Counts runs that broke off because of the machine. A test that ran and failed, or ran over its
// limit, is not tried again.
constexpr int kMaxTries = 3;

settings::Duration kTestStatsMaxAge("coordinator.test_stats_max_age", absl::Hours(1),
                                    "how long test durations read from the warehouse are used before reading them "
                                    "again");
absl::Duration testStatsFresh() { return kTestStatsMaxAge.Get(); }
constexpr absl::Duration kTestStatsLoadLimit = absl::Minutes(1);


const buildenv::Environment& env(const buildStatus& bs) {
  auto* e = bs.runner && bs.runner->shared ? bs.runner->shared->buildEnv : nullptr;
  return e ? *e : *buildenv::Production();
}

// An item goes from free to taken in take(), back to free in retry(), and to done in finish().
// Done is never cleared, and only a done item's result fields are read.
struct testItem {
  std::string name;
  absl::Duration duration;
  // A benchmark item ("bench:..."): enumerated for the build, never run.
  std::shared_ptr<const buildzu::BenchmarkItem> bench{};
  // Guarded by the set's lock.
  bool taken = false;
  bool done = false;
  int numFail = 0;
  std::string output{};
  // Not OK when the test failed, ran over its limit or used up its tries; runTests turns each of
  // these into a failed build.
  absl::Status remoteErr{};
  absl::Duration execDuration{};
  int groupSize = 0;
  std::string shardIPPort{};
};

// Shared by the main task, the helper tasks and the loop in runTests that writes the output. The
// items and both plans are fixed once the constructor returns, so name(), isBench() and size()
// read them without the lock; the result fields and flags change only under mu_.
class testSet {
 public:
  // One item per test name, in order, then one per benchmark.
  testSet(const std::vector<std::string>& names, const std::vector<buildzu::BenchmarkItem>& benches,
          const std::function<absl::Duration(const std::string&)>& dur) {
    for (const auto& n : names) items_.push_back({.name = n, .duration = dur(n)});
    for (const auto& b : benches) {
      std::string n = "bench:" + b.Name();
      items_.push_back({.name = n, .duration = dur(n), .bench = std::make_shared<const buildzu::BenchmarkItem>(b)});
    }
    std::vector<std::string> all;
    for (const auto& it : items_) all.push_back(it.name);
    // The names are turned into indexes, so both plans point at the same items and a test taken
    // through one plan is taken for the other too.
    for (const auto& g : partitionZuTests(
             [&](const std::string& n) {
               for (const auto& it : items_)
                 if (it.name == n) return it.duration;
               return kUnknownTestDuration;
             },
             all)) {
      std::vector<int> grp;
      for (const auto& n : g) grp.push_back(index(n));
      inOrder_.push_back(grp);
    }
    // partitionZuTests drops names without the "zu_test:" prefix, so these items, benchmarks among
    // them, follow as groups of one. That is why a benchmark never shares a group.
    for (size_t i = 0; i < items_.size(); ++i) {
      if (!absl::StartsWith(items_[i].name, "zu_test:")) inOrder_.push_back({static_cast<int>(i)});
    }
    std::vector<int> order(items_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The stable sort keeps list order among equal durations: 2 s, 9 s, 2 s at indexes 0, 1, 2
    // gives the order 1, 0, 2.
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return items_[a].duration > items_[b].duration; });
    for (int i : order) biggest_.push_back({i});
  }

  size_t size() const { return items_.size(); }
  const std::string& name(int i) const { return items_[i].name; }
  bool isBench(int i) const { return items_[i].bench != nullptr; }

  // The first group in plan order with an item nobody holds; its free items.
  std::vector<int> take(bool inOrder) {
    absl::MutexLock l(&mu_);
    // A group can come back smaller than planned, since helpers take single items out of the
    // middle of it. With {4, 5, 6} planned and 5 held by a helper, the main machine gets {4, 6}.
    for (const auto& g : inOrder ? inOrder_ : biggest_) {
      std::vector<int> got;
      for (int i : g) {
        if (!items_[i].taken) {
          items_[i].taken = true;
          got.push_back(i);
        }
      }
      if (!got.empty()) return got;
    }
    // Empty means nothing is free at this moment, not that all is done: a held item can still come
    // back through retry().
    return {};
  }
  bool allDone() {
    absl::MutexLock l(&mu_);
    for (const auto& it : items_)
      if (!it.done) return false;
    return true;
  }
  // Gives the item back for another machine; false after kMaxTries.
  int fail(int i) {
    absl::MutexLock l(&mu_);
    // Returns the new count of failed tries. The item stays taken, so the caller must follow with
    // retry() or finish(), or nobody would run it again.
    return ++items_[i].numFail;
  }
  void retry(int i) {
    absl::MutexLock l(&mu_);
    items_[i].taken = false;
  }
  void finish(int i, std::string out, absl::Status remote, absl::Duration d, int groupSize, std::string ipPort) {
    // The result fields and done change under one lock, so whoever sees done also sees the
    // complete result.
    absl::MutexLock l(&mu_);
    auto& it = items_[i];
    it.output = std::move(out);
    it.remoteErr = std::move(remote);
    it.execDuration = d;
    it.groupSize = groupSize;
    it.shardIPPort = std::move(ipPort);
    it.done = true;
  }
  // Waits until item i is done (true), or the machines are gone or limit
  // passed (false).
  bool wait(int i, absl::Duration limit) {
    absl::MutexLock l(&mu_);
    auto cond = [this, i]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return items_[i].done || gone_; };
    // The lock is released while waiting, and the change of done or gone_ under mu_ is what ends
    // the wait early.
    mu_.AwaitWithTimeout(absl::Condition(&cond), limit);
    // Returns done rather than the reason for waking, so an item that finished before the machines
    // went away still counts.
    return items_[i].done;
  }
  bool gone() {
    absl::MutexLock l(&mu_);
    return gone_;
  }
  void setGone() {
    absl::MutexLock l(&mu_);
    gone_ = true;
  }
  testItem result(int i) {
    // Returns a copy, which the caller may read and change without the lock.
    absl::MutexLock l(&mu_);
    return items_[i];
  }

 private:
  int index(const std::string& n) const {
    for (size_t i = 0; i < items_.size(); ++i)
      if (items_[i].name == n) return i;
    return -1;
  }
  absl::Mutex mu_;
  std::vector<testItem> items_;
  std::vector<std::vector<int>> inOrder_, biggest_;
  bool gone_ ABSL_GUARDED_BY(mu_) = false;
};

std::vector<std::string> distTestArgs(const buildStatus&) {
  std::vector<std::string> a{"tool", "dist", "test", "--no-rebuild"};
  return a;
}

// Used for listing and for running alike, so the list is made under the same mode as the runs.
void appendFlags(const buildStatus& bs, std::vector<std::string>* a) {
  if (absl::EndsWith(bs.Name, "-race")) a->push_back("--race");
  if (bs.conf->CompileOnly) a->push_back("--compile-only");
}

// Runs the items (one group) on the machine c with its roots.
void runTestsOnTaskling(buildStatus& bs, testSet& set, taskling::Client& c, const std::vector<int>& items,
                        const std::string& zuroot, const std::string& zupath) {
  std::vector<std::string> names;
  for (int i : items) names.push_back(set.name(i));
  // A group runs as one command with one result. The groups from partitionZuTests hold "zu_test:"
  // names only and the helpers' groups hold one item, so this catches a mistake in the plans.
  if (names.size() > 1) {
    for (const auto& n : names)
      if (!absl::StartsWith(n, "zu_test:")) rt::log::Fatal("only zu_test:* tests may be merged");
  }
  std::vector<std::string> args = distTestArgs(bs);
  args.push_back(kBanner);
  args.back() = std::string("--banner=") + kBanner;
  appendFlags(bs, &args);
  if (!bs.isTry() && absl::StartsWith(bs.branch, "release-branch.zu")) args.push_back("-k");
  for (const auto& n : names) args.push_back(n);
  // One limit covers the whole group, worked out from all its names.
  absl::Duration limit = bs.conf->DistTestsExecTimeout(names);
  auto [tctx, tcancel] = rt::WithTimeout(bs.ctx, limit, bs.clock);
  // The span opens once the time limit runs.
  auto sp = names.size() == 1
                ? bs.CreateSpan("run_test:" + names[0], c.Name())
                : bs.CreateSpan("run_tests_multi",
                                absl::StrFormat("%s: [%s]", c.Name(), absl::StrJoin(names, " ")));
  absl::Time start = bs.clock.Now();
  // Looking at the first item is enough, because a benchmark is always alone in its group.
  if (set.isBench(items[0])) {
    // Benchmarks are listed with the tests but not run here: the group
    // passes with no output.
    tcancel();
    sp->Done(absl::OkStatus()).IgnoreError();
    for (int i : items) set.finish(i, "", absl::OkStatus(), bs.clock.Now() - start, items.size(), c.IPPort());
    return;
  }
  rt::StringWriter out;
  taskling::ExecOpts o;
  o.Output = &out;
  o.Dir = ".";
  o.ExtraEnv = bs.conf->Env();
  o.ExtraEnv.push_back("ZUROOT=" + zuroot);
  o.ExtraEnv.push_back("ZUPATH=" + zupath);
  for (auto& e : bs.conf->ModulesEnv("zu")) o.ExtraEnv.push_back(e);
  // The built tree's bin directory comes before the machine's own PATH, so its tools are found
  // first.
  o.Path = std::vector<std::string>{"$WORKDIR/zu/bin", "$PATH"};
  o.Args = args;
  // A test over its limit is the test's fault: the machine goes on with the
  // rest, whether the limit passed before the output began or while it
  // streamed.
  o.KeepClientOnTimeout = true;
  // Two results: remote is how the command itself ended, err is a failure to run it at all. Only
  // err can count against the machine.
  auto [remote, err] = c.Exec(tctx, "zu/bin/zu", o);
  // The machine's own time limit and ours are the same fault of the test.
  bool timedOut = taskling::IsErrTimeout(err) || (!err.ok() && tctx.Err().ok() == false && bs.ctx.Err().ok());
  // Must stay after the timedOut check: cancelling ends tctx too, and a plain machine error would
  // then look like a passed time limit.
  tcancel();
  absl::Duration took = bs.clock.Now() - start;
  sp->Done(err).IgnoreError();
  if (!err.ok()) {
    // Every item of the group gets the error and is finished, with no retry. If the build's own
    // context has ended, timedOut is not set through tctx, so a cancelled build is not blamed on
    // its tests that way.
    if (timedOut) {
      // A test that runs over its limit has failed; the machine is fine and
      // goes on with the rest.
      for (int i : items) {
        set.finish(i, "", absl::DeadlineExceededError(absl::StrFormat(
                              "Test %s ran over %s limit (%s); saw output:\n%s", rt::Quote(set.name(i)),
                              absl::FormatDuration(limit), absl::FormatDuration(took), out.str())),
                   took, items.size(), c.IPPort());
      }
      return;
    }
    // Marked before the items are given back: the task loops check IsBroken() before each take, so
    // this machine does not pick up the same items again.
    c.MarkBroken();
    for (int i : items) {
      int n = set.fail(i);
      rt::log::Printf("%s: Execution error running %s on %s: %s (numFails = %d)", bs.buildID, set.name(i),
                      c.String(), rt::ErrorText(err), n);
      // With kMaxTries at 3, the first and second failure (n = 1, 2) free the item for another
      // machine; the third finishes it with an error, so that the writing loop does not wait for
      // it forever.
      if (n < kMaxTries) {
        set.retry(i);
      } else {
        set.finish(i, "",
                   absl::UnavailableError(absl::StrFormat("Failed to schedule %s test after %d tries.\n",
                                                          rt::Quote(set.name(i)), kMaxTries)),
                   absl::ZeroDuration(), items.size(), c.IPPort());
      }
    }
    return;
  }
  std::string text = out.str();
  // A success line for each group would clutter the log; runTests writes one of its own at the
  // end. The match takes in the newline on both sides, so "ok\n\nALL TESTS PASSED\n" leaves
  // "ok\n".
  for (const char* p : {"\nALL TESTS PASSED (some were excluded)\n", "\nALL TESTS PASSED\n"}) {
    if (auto pos = text.find(p); pos != std::string::npos) text.erase(pos, std::string_view(p).size());
  }
  // The output of a group can't be split by item here, so the first item carries the text, the
  // result and the time. The others finish empty with zero duration, which keeps the text from
  // being written twice and the time from being summed twice. A failed group thus fails through
  // its first item.
  bool first = true;
  for (int i : items) {
    if (first) {
      set.finish(i, text, remote, took, items.size(), c.IPPort());
      first = false;
    } else {
      set.finish(i, "", absl::OkStatus(), absl::ZeroDuration(), items.size(), c.IPPort());
    }
  }
}

}  // namespace

// Returns {remote, err}: the first is set when the list command itself failed, the second when it
// could not be run. Names are added only when both are OK, in the order printed, and that order
// later rules the order of the output.
std::pair<absl::Status, absl::Status> distTestList(buildStatus& bs, taskling::Client& main,
                                                   std::vector<std::string>* names) {
  auto wd = main.WorkDir(bs.ctx);
  if (!wd.ok()) return {absl::OkStatus(), rt::Prefix("distTestList, WorkDir", wd.status())};
  std::string root = bs.conf->FilePathJoin({*wd, "zu"});
  std::vector<std::string> args = distTestArgs(bs);
  args.push_back("--list");
  appendFlags(bs, &args);
  rt::StringWriter out;
  taskling::ExecOpts o;
  o.Output = &out;
  o.ExtraEnv = bs.conf->Env();
  o.ExtraEnv.push_back("ZUROOT=" + root);
  o.Path = std::vector<std::string>{"$WORKDIR/zu/bin", "$PATH"};
  o.Args = args;
  o.OnStartExec = [&bs] { bs.LogEventTime("discovering_tests"); };
  auto [remote, err] = main.Exec(bs.ctx, "zu/bin/zu", o);
  // Checked before remote, since the command's own result says nothing when the run broke off.
  if (!err.ok()) return {absl::OkStatus(), absl::UnavailableError(absl::StrFormat("Exec error: %s, %s", rt::ErrorText(err), out.str()))};
  if (!remote.ok()) return {absl::UnknownError(absl::StrFormat("Remote error: %s, %s", rt::ErrorText(remote), out.str())), absl::OkStatus()};
  bool normalTry = bs.isTry();
  for (auto f : absl::StrSplit(out.str(), absl::ByAnyChar(" \t\r\n"), absl::SkipEmpty())) {
    std::string n(f);
    if (bs.conf->ShouldRunDistTest(n, normalTry)) names->push_back(n);
  }
  return {};
}

// Sorts the "zu_test:" names with those under cmd/ last, then fills groups greedily in that order,
// so neighbours by name run together. Names without the prefix are left out, and the caller has to
// plan them itself.
std::vector<std::vector<std::string>> partitionZuTests(const std::function<absl::Duration(const std::string&)>& dur,
                                                       const std::vector<std::string>& names) {
  std::vector<std::string> cmds, others;
  for (const auto& n : names) {
    if (!absl::StartsWith(n, "zu_test:")) continue;
    (absl::StartsWith(n, "zu_test:cmd/") ? cmds : others).push_back(n);
  }
  std::sort(cmds.begin(), cmds.end());
  std::sort(others.begin(), others.end());
  others.insert(others.end(), cmds.begin(), cmds.end());
  std::vector<std::vector<std::string>> groups;
  std::vector<std::string> cur;
  absl::Duration total;
  for (const auto& n : others) {
    absl::Duration d = dur(n);
    // Durations of 4 s, 5 s and 3 s give {4, 5} and {3}, as 9 + 3 passes 10. A sum of exactly 10 s
    // still fits. The check for an empty group lets a single 15 s test form its own group instead
    // of pushing an empty one first.
    if (total + d > kGroupLimit && !cur.empty()) {
      groups.push_back(std::move(cur));
      // A moved-from vector has no specified content, so it is cleared before it is filled again.
      cur.clear();
      total = absl::ZeroDuration();
    }
    cur.push_back(n);
    total += d;
  }
  if (!cur.empty()) groups.push_back(std::move(cur));
  return groups;
}

// Splits one piece into heading and text: "XXXBANNERXXX:A\nok\n" gives {"A", "ok\n"}. Without the
// marker the heading is empty and the text unchanged.
std::pair<std::string, std::string> parseOutputAndBanner(const std::string& b) {
  if (!absl::StartsWith(b, kBanner)) return {"", b};
  std::string rest = b.substr(std::string_view(kBanner).size());
  auto nl = rest.find('\n');
  // A marker line that was never ended is kept as text, without the marker, so cut-off output is
  // not lost.
  if (nl == std::string::npos) return {"", rest};
  return {rest.substr(0, nl), rest.substr(nl + 1)};
}

// Cuts the output at each marker and hands each piece to parseOutputAndBanner.
// "x\nXXXBANNERXXX:A\nok\n" gives {"", "x\n"} and {"A", "ok\n"}.
std::vector<std::pair<std::string, std::string>> parseOutputAndBanners(const std::string& b) {
  const std::string_view marker = kBanner;
  std::vector<size_t> starts;
  for (size_t at = b.find(marker); at != std::string::npos; at = b.find(marker, at + 1)) {
    // Only a marker at the start of a line opens a new part; one printed in the middle of a line
    // stays in the text.
    if (at == 0 || b[at - 1] == '\n') starts.push_back(at);
  }
  std::vector<std::pair<std::string, std::string>> out;
  // Text ahead of the first marker becomes a part with no heading. Empty input also yields one
  // part, with both strings empty.
  if (starts.empty() || starts[0] != 0) out.push_back({"", b.substr(0, starts.empty() ? b.size() : starts[0])});
  for (size_t i = 0; i < starts.size(); i++) {
    const size_t end = i + 1 < starts.size() ? starts[i + 1] : b.size();
    out.push_back(parseOutputAndBanner(b.substr(starts[i], end - starts[i])));
  }
  return out;
}

// Readers load the shared pointer without a lock and keep their table alive while a reload swaps
// in another.
struct TestStatsCache::Impl {
  // Replaced whole on each reload.
  std::atomic<std::shared_ptr<const runtally::TestStats>> testStats;
  singleflight::Group<std::shared_ptr<const runtally::TestStats>> testStatsLoader;
};
TestStatsCache::TestStatsCache() : impl(std::make_unique<Impl>()) {}
// Defined here because Impl must be a complete type where it is destroyed.
TestStatsCache::~TestStatsCache() = default;

namespace {

// Age is measured from the table's AsOf, not from when it was loaded. With the default of one
// hour, a table as of 09:00 serves until just before 10:00. A null pointer is never fresh.
bool fresh(const std::shared_ptr<const runtally::TestStats>& ts, rt::Clock& clock) {
  return ts && ts->AsOf > clock.Now() - testStatsFresh();
}

}  // namespace

// Serves the cached table while it is fresh; otherwise callers share one reload through
// testStatsLoader. A failed reload returns null, not the stale table, and stores nothing, so a
// later call tries again.
std::shared_ptr<const runtally::TestStats> getTestStats(BuildRunner& runner, spanlog::Logger& sl, rt::Clock& clock) {
  auto& testStats = runner.testStats.impl->testStats;
  auto& testStatsLoader = runner.testStats.impl->testStatsLoader;
  auto sp = sl.CreateSpan("get_test_stats");
  if (auto ts = testStats.load(); fresh(ts, clock)) {
    sp->Done(absl::OkStatus()).IgnoreError();
    return ts;
  }
  auto r = testStatsLoader.Do("stats", [&]() -> absl::StatusOr<std::shared_ptr<const runtally::TestStats>> {
    // A caller that found the cache stale just before the last reload
    // stored its result takes that result instead of querying again.
    if (auto ts = testStats.load(); fresh(ts, clock)) return ts;
    rt::log::Printf("getTestStats: reloading from Tallyvast...");
    auto qs = sl.CreateSpan("query_test_stats");
    // Built on the background context, not on a build's: the result is shared among waiting
    // callers, and the end of one build must not break off the query for the others. The time
    // limit keeps a hung query from holding them all.
    auto [ctx, cancel] = rt::WithTimeout(rt::Background(), kTestStatsLoadLimit, clock);
    auto& query = runner.services.queryTestStats;
    buildenv::Environment* e =
        runner.shared && runner.shared->buildEnv ? runner.shared->buildEnv : buildenv::Production();
    absl::StatusOr<runtally::TestStats> got = query ? query(ctx) : runtally::QueryTestStats(ctx, e);
    cancel();
    qs->Done(got.status()).IgnoreError();
    if (!got.ok()) {
      rt::log::Printf("getTestStats: error: %s", rt::ErrorText(got.status()));
      return got.status();
    }
    auto ts = std::make_shared<const runtally::TestStats>(*std::move(got));
    // Stored before the load returns, so a caller arriving after it finds the fresh table.
    testStats.store(ts);
    return ts;
  });
  sp->Done(r.val.status()).IgnoreError();
  return r.val.ok() ? *r.val : nullptr;
}

// Lists the tests, plans them in a testSet, lets the main machine and the helpers work through it
// in tasks, and meanwhile writes results in list order from this thread. The first status of the
// pair means that tests failed, the second that the step could not be carried out; both OK means
// that all passed.
std::pair<absl::Status, absl::Status> runTests(buildStatus& bs, taskling::Client& main,
                                               std::shared_ptr<ClientQueue> helpers) {
  std::vector<std::string> names;
  {
    auto [remote, err] = distTestList(bs, main, &names);
    if (!remote.ok()) return {rt::Prefix("distTestList remote", remote), absl::OkStatus()};
    if (!err.ok()) return {absl::OkStatus(), rt::Prefix("distTestList exec", err)};
  }
  std::vector<buildzu::BenchmarkItem> benches;
  BuildRunner& runner = *bs.runner;
  if (runner.services.runBench && bs.isTry() && !bs.IsSubrepo() && bs.conf->RunBench) {
    auto sp = bs.CreateSpan("enumerate_benchmarks");
    auto head = getRepoHead(bs, repos::Project(repos::Role::kBenchmarks));
    // Unlike a failed enumeration below, a failure to find the benchmark repository's head ends
    // the step.
    if (!head.ok()) {
      sp->Done(head.status()).IgnoreError();
      return {absl::OkStatus(), head.status()};
    }
    buildzu::ZuBuilder zb{.Logger = &bs, .Rev = bs, .Conf = bs.conf, .Zuroot = "zu"};
    auto items = buildzu::EnumerateBenchmarks(zb, bs.ctx, main, head->empty() ? "master" : *head, {});
    sp->Done(items.status()).IgnoreError();
    // Without its list the build goes on without benchmarks.
    if (items.ok()) benches = *std::move(items);
  }
  // When set, this function replaces the warehouse's statistics, which are then not read at all.
  auto durOf = runner.services.testDuration;
  std::shared_ptr<const runtally::TestStats> stats;
  if (!durOf) stats = getTestStats(runner, bs, bs.clock);
  testSet set(names, benches, [&](const std::string& n) {
    if (!durOf) return runtally::Duration(stats.get(), bs.Name, n);
    if (auto d = durOf(bs.Name, n); d > absl::ZeroDuration()) return d;
    return kUnknownTestDuration;
  });
  bs.LogEventTime("starting_tests", absl::StrFormat("%d tests", set.size()));
  absl::Time start = bs.clock.Now();
  auto wd = main.WorkDir(bs.ctx);
  if (!wd.ok()) {
    return {absl::OkStatus(), absl::UnavailableError(absl::StrFormat("error discovering workdir for main taskling, %s: %s",
                                                                     main.Name(), rt::ErrorText(wd.status())))};
  }
  std::string mainRoot = bs.conf->FilePathJoin({*wd, "zu"});
  std::string mainPath = bs.conf->FilePathJoin({*wd, "zupath"});

  // The tasks stop when the step returns (cancelAll).
  auto [tctx, cancelAll] = rt::WithCancel(bs.ctx);
  absl::Mutex countMu;
  // Counts who may still run tests or bring in machines: at first the main task and the launcher,
  // then one more for each helper. Whoever brings it to zero calls setGone(), which wakes the
  // writing loop when no one is left to finish an item.
  int active = 2;
  auto dropOne = [&] {
    absl::MutexLock l(&countMu);
    if (--active == 0) set.setGone();
  };
  rt::TaskGroup tasks;
  auto mainTask = [&] {
    while (!main.IsBroken() && tctx.Err().ok() && !set.allDone()) {
      auto got = set.take(true);
      // The main machine idles instead of stopping, because an item held by a helper may come back
      // if that helper breaks.
      if (got.empty()) {
        if (!rt::SleepFor(tctx, runner.services.idlePause, bs.clock).ok()) break;
        continue;
      }
      runTestsOnTaskling(bs, set, main, got, mainRoot, mainPath);
    }
    if (main.IsBroken()) bs.LogEventTime("main_taskling_broken", main.Name());
    dropOne();
  };
  auto helperTask = [&](std::shared_ptr<taskling::Client> h) {
    bs.LogEventTime("got_empty_test_helper", h->String());
    // The inner lambda lets each early return still reach the Close() and dropOne() after it.
    [&] {
      if (auto s = h->PutTarFromURL(tctx, bs.SnapshotURL(env(bs)), "zu"); !s.ok()) {
        rt::log::Printf("%s: failed to extract snapshot for helper %s: %s", bs.buildID, h->Name(), rt::ErrorText(s));
        return;
      }
      auto hwd = h->WorkDir(tctx);
      if (!hwd.ok()) {
        rt::log::Printf("%s: error discovering workdir for helper %s: %s", bs.buildID, h->Name(),
                        rt::ErrorText(hwd.status()));
        return;
      }
      bs.LogEventTime("test_helper_set_up", h->Name());
      std::string root = bs.conf->FilePathJoin({*hwd, "zu"});
      std::string path = bs.conf->FilePathJoin({*hwd, "zupath"});
      while (!h->IsBroken() && tctx.Err().ok()) {
        auto got = set.take(false);
        // A helper does not wait for returned items; it is closed at once, and the main machine or
        // a later helper picks them up.
        if (got.empty()) {
          bs.LogEventTime("no_new_tests_remain", h->Name());
          return;
        }
        runTestsOnTaskling(bs, set, *h, got, root, path);
      }
      if (h->IsBroken()) bs.LogEventTime("test_helper_is_broken", h->Name());
    }();
    h->Close().IgnoreError();
    bs.LogEventTime("closed_helper", h->Name());
    dropOne();
  };
  // A task that never started can't drop its own count, so it is dropped here; otherwise the count
  // would never reach zero.
  if (auto s = tasks.Spawn(mainTask); !s.ok()) dropOne();
  auto launcher = [&] {
    while (helpers) {
      // Gives nothing once no further helper will come or tctx has ended, which lets cancelAll()
      // stop the launcher.
      auto h = helpers->Recv(tctx);
      if (!h) break;
      {
        absl::MutexLock l(&countMu);
        // Raised before the spawn, while the launcher still holds its own count, so the count
        // can't touch zero between the two.
        ++active;
      }
      auto c = *h;
      if (auto s = tasks.Spawn([&, c] { helperTask(c); }); !s.ok()) {
        // helperTask will not run for this machine, so both of its closing duties fall to the
        // launcher.
        c->Close().IgnoreError();
        dropOne();
      }
    }
    dropOne();
  };
  if (auto s = tasks.Spawn(launcher); !s.ok()) dropOne();

  std::pair<absl::Status, absl::Status> ret;
  absl::Duration serial;
  std::string lastBanner;
  bool finished = true;
  for (size_t i = 0; i < set.size() && finished; ++i) {
    // Each wait lasts at most 30 s, so a long test leaves a log event about every half minute.
    while (!set.wait(i, absl::Seconds(30))) {
      if (set.gone() || !bs.ctx.Err().ok()) {
        finished = false;
        // A build whose context has ended reports that cause; otherwise the machines are gone with
        // tests still open.
        ret = {absl::OkStatus(), bs.ctx.Err().ok() ? errTasklingsGone() : bs.ctx.Err()};
        break;
      }
      bs.LogEventTime("still_waiting_on_test", set.name(i));
    }
    if (!finished) break;
    testItem r = set.result(i);
    // Only the first item of a group carries its time, so the sum counts each run once.
    serial += r.execDuration;
    if (!r.output.empty()) {
      // A group's output holds a heading for each of its tests.
      std::vector<std::pair<std::string, std::string>> parts = parseOutputAndBanners(r.output);
      for (size_t k = 0; k < parts.size(); k++) {
        auto& [banner, rest] = parts[k];
        // Tests in a row under the same heading share it, also across groups.
        if (banner != lastBanner) {
          bs.Write(absl::StrFormat("\n##### %s\n", banner)).IgnoreError();
          lastBanner = banner;
        }
        // Puts the shard note on the last line of the item's output: "ok\n" from a group of three
        // ends as "ok (shard ...; par=3)\n".
        if (k + 1 == parts.size() && runner.shared && runner.shared->inStaging) {
          if (absl::EndsWith(rest, "\n")) rest.pop_back();
          absl::StrAppendFormat(&rest, " (shard %s; par=%d)\n", r.shardIPPort, r.groupSize);
        }
        bs.Write(rest).IgnoreError();
      }
    }
    // Checked after the output is written, so the failing test's text is in the log before the
    // step ends. The first failure in list order ends the loop.
    if (!r.remoteErr.ok()) {
      finished = false;
      ret = {absl::UnknownError(absl::StrFormat("dist test failed: %s: %s", r.name, rt::ErrorText(r.remoteErr))),
             absl::OkStatus()};
    }
  }
  // The tasks use set, countMu and other locals by reference, so they must be stopped and waited
  // for before any return from here on.
  cancelAll();
  tasks.Wait();
  if (!finished) return ret;
  absl::Duration elapsed = bs.clock.Now() - start;
  // With 300 s of test time done in 120 s, this logs 180 s saved. The figure is negative when the
  // overhead outweighs the gain.
  if (bs.conf->NumTestHelpers(bs.isTry()) > 0) {
    bs.LogEventTime("tests_complete", absl::StrFormat("took %s; aggregate %s; saved %s", absl::FormatDuration(elapsed),
                                                      absl::FormatDuration(serial),
                                                      absl::FormatDuration(serial - elapsed)));
  } else {
    bs.LogEventTime("tests_complete", absl::StrFormat("took %s", absl::FormatDuration(elapsed)));
  }
  bs.Write("\nAll tests passed.\n").IgnoreError();
  return {};
}

}  // namespace coordinator
