/*
 * Takes a build from a builder name and revision to a recorded result. startBuild runs runBuild in
 * a task of its own; runBuild checks required ancestors, settles whether a stored snapshot is
 * used, may cross-compile one, then gets a machine, fills it and runs make and tests. Outcomes
 * travel as two statuses: a remote error means a command ran and failed, which is the revision's
 * result, while the other means the machine or the connection failed. State that other tasks read
 * sits in buildStatus under its mu, the snapshot decision included.
 */
#include "cmd/coordinator/build.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "buildenv/buildenv.h"
#include "cmd/coordinator/startup.h"
#include "cmd/coordinator/records.h"
#include "cmd/coordinator/sched.h"
#include "cmd/coordinator/buildtable.h"
#include "cmd/coordinator/subrepo.h"
#include "dashboard/builders.h"
#include "internal/buildzu/buildzu.h"
#include "internal/coordinator/pool/pool.h"
#include "internal/sourcecache/sourcecache.h"
#include "platform/objstore/objstore.h"
#include "repos/repos.h"
#include "runtime/format.h"
#include "runtime/hex.h"
#include "runtime/log.h"
#include "runtime/status.h"
#include "platform/monitoring/monitoring.h"
#include "runtime/random.h"
#include "runtime/task.h"
#include "taskling/client.h"

namespace coordinator {

namespace {
constexpr char kSkipText[] = "build was skipped due to missing deps";
constexpr char kGoneText[] = "tasklings went away";

// The cloud handles of the build's coordinator; an empty state for a build
// without one.
const pool::SharedState& shared(const buildStatus& bs) {
  static const pool::SharedState* none = new pool::SharedState();  // never written
  return bs.runner && bs.runner->shared ? *bs.runner->shared : *none;
}

const buildenv::Environment& env(const buildStatus& bs) {
  auto* e = shared(bs).buildEnv;
  return e ? *e : *buildenv::Production();
}

std::string identity(const buildStatus& bs) {
  return absl::StrFormat("{%s %s %s %s}", bs.Name, bs.Rev, bs.SubName, bs.SubRev);
}
std::string identityFields(const buildzu::BuilderRev& br) {
  return absl::StrFormat("{Name:%s Rev:%s SubName:%s SubRev:%s}", br.Name, br.Rev, br.SubName, br.SubRev);
}

void writef(buildStatus& bs, const std::string& s) { bs.Write(s).IgnoreError(); }
}  // namespace

// The is... functions below compare code and full message, so this error has to reach startBuild
// unwrapped; a prefix would turn a skipped build into a failed one.
absl::Status errSkipBuildDueToDeps() { return absl::FailedPreconditionError(kSkipText); }
bool isSkipBuildDueToDeps(const absl::Status& s) {
  return s.code() == absl::StatusCode::kFailedPrecondition && s.message() == kSkipText;
}
absl::Status errTasklingsGone() { return absl::UnavailableError(kGoneText); }
bool isTasklingsGone(const absl::Status& s) {
  return s.code() == absl::StatusCode::kUnavailable && s.message() == kGoneText;
}

// One byte gives two digits, so n/2+1 bytes are enough for odd n as well: n = 9 takes 5 bytes,
// makes 10 digits and keeps 9.
std::string randHex(int n) { return rt::HexEncode(rt::RandomBytes(n / 2 + 1)).substr(0, n); }

absl::StatusOr<std::shared_ptr<buildStatus>> newBuild(BuildRunner& runner, const buildzu::BuilderRev& rev,
                                                      const commitDetail* detail, rt::Clock* clock) {
  auto it = dashboard::Builders().find(rev.Name);
  if (it == dashboard::Builders().end()) {
    return absl::NotFoundError(absl::StrFormat("unknown builder type %s", rt::Quote(rev.Name)));
  }
  if (rev.Rev.empty()) {
    return absl::InvalidArgumentError(
        absl::StrFormat("required field Rev is empty; got %s", identityFields(rev)));
  }
  // A default absl::Time is the Unix epoch, and a build without details or without a commit time
  // keeps that value.
  absl::Time ct;
  std::string branch;
  if (detail) {
    branch = detail->Branch;
    if (!detail->CommitTime.empty()) {
      std::string perr;
      if (!absl::ParseTime(absl::RFC3339_full, detail->CommitTime, &ct, &perr)) {
        return absl::InvalidArgumentError(absl::StrFormat("invalid commit time %s, for %s: %s",
                                                          rt::Quote(detail->CommitTime), identityFields(rev), perr));
      }
    }
  }
  // A clock passed in takes the place of the runner's. The fields set below need no lock, since no
  // other task has the build yet.
  auto bs = std::make_shared<buildStatus>(rev, it->second, clock ? clock : runner.clock, runner.sched, &runner);
  bs->buildID = "B" + randHex(9);
  bs->commitTime = ct;
  bs->branch = branch;
  return bs;
}

// Serves both the record put when work starts and the one put at the end. The two carry the same
// ID; the first leaves the end time, log URL, duration and result unset.
types::BuildRecord buildRecord(const buildStatus& bs) {
  types::BuildRecord r;
  r.ID = bs.buildID;
  if (bs.runner) r.ProcessID = bs.runner->processID;
  r.StartTime = bs.startTime;
  r.IsTry = bs.isTry();
  r.IsSlowBot = bs.isSlowBot;
  r.ZuRev = bs.Rev;
  r.Rev = bs.SubRevOrZuRev();
  r.Repo = bs.RepoOrZu();
  r.Builder = bs.Name;
  // A container served by the VM pool runs on a VM's container host.
  if (bs.runner && bs.conf->IsContainer() && tasklingPool(bs) == bs.runner->pools.qce) r.ContainerHost = "podnix";
  r.OS = bs.conf->ZUOS();
  r.Arch = bs.conf->ZUARCH();
  absl::MutexLock l(&bs.mu);
  // InfinitePast in done marks a build that is still running. Time and outcome are read under one
  // lock, so a record cannot pair the end of a build with a result from before it.
  if (bs.done != absl::InfinitePast()) {
    r.EndTime = bs.done;
    r.LogURL = bs.logURL;
    r.Seconds = absl::ToDoubleSeconds(bs.done - bs.startTime);
    r.Result = bs.succeeded ? "ok" : "fail";
  }
  return r;
}

namespace {
void putBuild(const buildStatus& bs) {
  RecordWriter(shared(bs).dsClient.get(), &bs.clock).putBuildRecord(buildRecord(bs));
}
}  // namespace

// Registers the build and runs it in a task. The lambda holds a shared pointer, so the build lives
// until the task ends, but the status table is held by reference and must outlive it. finished may
// be empty; otherwise it is called once, after markDone.
void startBuild(std::shared_ptr<buildStatus> bs, std::function<void()> finished) {
  StatusTable& table = *bs->runner->status;
  table.setStatus(*bs, bs);
  auto s = rt::Spawn([bs, finished, &table] {
    absl::Status err = runBuild(*bs);
    // A skipped build is set done as a success and gets no record here. runBuild returned before
    // its first putBuild, so none is stored at all.
    if (isSkipBuildDueToDeps(err)) {
      bs->setDone(true);
      table.markSkipped(*bs);
    } else {
      if (!err.ok()) {
        // The error goes into the build's own log before setDone, while the build still counts as
        // running.
        writef(*bs, absl::StrFormat("\n\nError: %s\n", rt::ErrorText(err)));
        rt::log::Printf("%s failed: %s", identity(*bs), rt::ErrorText(err));
      }
      bs->setDone(err.ok());
      putBuild(*bs);
    }
    table.markDone(*bs);
    if (finished) finished();
  });
  // The task did not start, so its ending is done here, and finished runs on the caller's thread.
  if (!s.ok()) {
    rt::log::Printf("%s failed: build task: %s", identity(*bs), rt::ErrorText(s));
    bs->setDone(false);
    table.markDone(*bs);
    if (finished) finished();
  }
}

// Asks whether the build's revision contains commit. Failed requests are given up in the third
// round; an "unknown" answer has no such limit and is asked again until ctx ends, so the caller
// should pass a ctx with a deadline, as runBuild does.
absl::StatusOr<bool> checkDep(buildStatus& bs, const rt::Context& ctx, const std::string& commit) {
  auto sp = bs.CreateSpan("ask_corpex_has_ancestor");
  const BuildServices& svc = bs.runner->services;
  absl::Status err;
  bool has = false;
  for (int round = 1;; ++round) {
    if (!svc.hasAncestor) {
      err = absl::FailedPreconditionError("no corpus client");
      break;
    }
    bool unknown = false;
    // Reset in each round, so that an answer from an earlier attempt cannot be returned.
    has = false;
    err = svc.hasAncestor(ctx, bs.Rev, commit, &has, &unknown);
    if (!err.ok()) {
      if (round >= 3) break;
      // A pause cut short by ctx replaces the request's error with the reason for stopping.
      if (auto s = rt::SleepFor(ctx, svc.depRetryPause, bs.clock); !s.ok()) {
        err = s;
        break;
      }
      continue;
    }
    if (unknown) {
      if (auto s = rt::SleepFor(ctx, svc.depRetryPause, bs.clock); !s.ok()) {
        err = s;
        break;
      }
      continue;
    }
    break;
  }
  sp->Done(err).IgnoreError();
  if (!err.ok()) return err;
  return has;
}

void reportErr(buildStatus& bs, const absl::Status& err) {
  auto rep = shared(bs).errorsClient;
  if (!rep) return;
  // Built on the background context, so the report can still go out when the build's own context
  // has been cancelled.
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::Seconds(5));
  platform::monitoring::ErrorEvent e;
  e.message = absl::StrFormat("buildID: %s, name: %s, hostType: %s, error: %s", bs.buildID, bs.Name,
                              bs.conf->HostType, rt::ErrorText(err));
  e.service = "coordinator";
  rep->Report(ctx, e).IgnoreError();
  cancel();
}

namespace {
absl::StatusOr<std::shared_ptr<taskling::Client>> getMachine(buildStatus& bs, const rt::Context& ctx,
                                                             const std::string& hostType, const char* span,
                                                             bool store) {
  auto item = std::make_shared<SchedItem>();
  // Copies only the BuilderRev part of the build, its names and revisions, into the item.
  static_cast<buildzu::BuilderRev&>(*item) = bs;
  item->HostType = hostType;
  item->IsTry = bs.isTry();
  item->CommitTime = bs.commitTime;
  item->Branch = bs.branch;
  // Only the build's main machine leaves its item in bs; the cross-compile request passes false
  // and so does not take that place.
  if (store) {
    absl::MutexLock l(&bs.mu);
    bs.schedItem = item;
  }
  auto sp = bs.CreateSpan(span);
  if (bs.scheduler == nullptr) return absl::FailedPreconditionError("no scheduler");
  auto c = bs.scheduler->GetTaskling(ctx, item.get());
  sp->Done(c.status()).IgnoreError();
  return c;
}
}  // namespace

absl::StatusOr<std::shared_ptr<taskling::Client>> getTaskling(buildStatus& bs) {
  auto c = getMachine(bs, bs.ctx, bs.conf->HostType, "get_taskling", true);
  if (!c.ok()) {
    absl::Status err = rt::Prefix("failed to get a taskling", c.status());
    // Reporting may take up to five seconds, so it runs in its own task. self keeps the build
    // alive for that task after this function has returned.
    auto self = bs.shared_from_this();
    rt::Spawn([self, err] { reportErr(*self, err); }).IgnoreError();
    return err;
  }
  bs.hasTaskling.store(1);
  {
    // Other tasks may read bs.bc while the build runs, so it is set under the lock.
    absl::MutexLock l(&bs.mu);
    bs.bc = *c;
  }
  bs.LogEventTime("using_taskling", (*c)->IPPort());
  return c;
}

// Builds the name to show. linux-amd64 on branch release-branch.zu1.20 becomes "linux-amd64 (Zu
// 1.20.x)"; on a branch dev it is "linux-amd64 (zu branch dev)". A trybot build of net for another
// project's change gets "(x/net) " in front.
std::string NameAndBranch(const buildStatus& bs) {
  std::string r = bs.Name;
  if (!bs.zuBranch.empty()) {
    constexpr absl::string_view kRel = "release-branch.zu";
    if (absl::StartsWith(bs.zuBranch, kRel)) {
      r = absl::StrFormat("%s (Zu %s.x)", bs.Name, bs.zuBranch.substr(kRel.size()));
    } else {
      r = absl::StrFormat("%s (zu branch %s)", bs.Name, bs.zuBranch);
    }
  }
  // A trybot build of another repository than the change's.
  if (bs.IsSubrepo() && bs.isTry() && bs.tryProject != bs.SubName) r = absl::StrCat("(x/", bs.SubName, ") ", r);
  return r;
}

// Turns lost machines on plan9- builders into a final error. An OK return means "not promoted",
// not that err was harmless, so the caller keeps looking at err.
absl::Status repeatedCommunicationError(const buildStatus& bs, const absl::Status& err) {
  if (err.ok()) return absl::OkStatus();
  if (absl::StartsWith(bs.Name, "plan9-") && isTasklingsGone(err)) {
    return absl::UnknownError(absl::StrFormat("network error promoted to terminal error: %s", rt::ErrorText(err)));
  }
  return absl::OkStatus();
}

absl::Status runBuild(buildStatus& bs) {
  const auto& conf = *bs.conf;
  if (!conf.ZuDeps.empty()) {
    // One deadline of 30 seconds covers the whole list of ancestors, not each of them.
    auto [dctx, dcancel] = rt::WithTimeout(bs.ctx, absl::Seconds(30), bs.clock);
    for (const auto& dep : conf.ZuDeps) {
      auto has = checkDep(bs, dctx, dep);
      if (!has.ok()) {
        writef(bs, absl::StrFormat("Error checking whether commit %s includes ancestor %s: %s\n", bs.Rev, dep,
                                   rt::ErrorText(has.status())));
        dcancel();
        return has.status();
      }
      if (!*has) {
        bs.LogEventTime("skipped_build_missing_dep");
        writef(bs, absl::StrFormat("skipping build; commit %s lacks ancestor %s\n", bs.Rev, dep));
        dcancel();
        return errSkipBuildDueToDeps();
      }
    }
    dcancel();
  }
  // Placed after the ancestor checks so that a skipped build does not leave behind a record
  // without an end.
  putBuild(bs);

  {
    auto sp = bs.CreateSpan("checking_for_snapshot");
    // The delete must precede the first useSnapshot call. That call fixes the answer for the whole
    // build, and asking first would leave it at "yes" for an object that is then removed.
    if (shared(bs).inStaging && shared(bs).storageClient) {
      auto err = shared(bs).storageClient->Delete(rt::Background(), env(bs).SnapBucket, bs.SnapshotObjectName());
      bs.LogEventTime("deleted_snapshot", err.ok() ? "<nil>" : rt::ErrorText(err));
    }
    // Called for its memo: the store is asked within this span, and later calls reuse the answer.
    useSnapshot(bs);
    sp->Done(absl::OkStatus()).IgnoreError();
  }

  const BuildServices& services = bs.runner->services;
  if (conf.CrossCompileConfig && shared(bs).kubeErr.ok() &&
      (conf.CrossCompileConfig->AlwaysCrossCompile || shared(bs).inStaging || bs.isTry()) && !useSnapshot(bs)) {
    if (auto err = crossCompileMakeAndSnapshot(bs); !err.ok()) {
      // A make that ran and failed is this revision's result: without one
      // the revision stays without a result and is built again on every
      // pass.
      if (bs.hasEvent("done") && !bs.isTry() && services.recordResult) {
        std::string log = bs.logs();
        // A log with fewer than ten newlines says little by itself, so the error text is added to
        // what gets posted.
        if (std::count(log.begin(), log.end(), '\n') < 10) absl::StrAppend(&log, "\n", rt::ErrorText(err));
        if (auto s = services.recordResult(bs, false, log, absl::ZeroDuration()); !s.ok()) {
          rt::log::Printf("%s: failed to report the cross-compile failure to the dashboard: %s", identity(bs),
                          rt::ErrorText(s));
        }
      }
      return err;
    }
    // The memo still says no from the check before the cross-compile. Without this, the main
    // machine would be sent the sources and make would run a second time.
    forceSnapshotUsage(bs);
  }

  auto mc = getTaskling(bs);
  if (!mc.ok()) return mc.status();
  std::shared_ptr<taskling::Client> main = *mc;
  // Closes the machine on the early returns below. The normal path closes it by hand and clears c,
  // so the destructor does not do it again.
  struct Closer {
    std::shared_ptr<taskling::Client> c;
    ~Closer() {
      if (c) c->Close().IgnoreError();
    }
  } closer{main};

  if (useSnapshot(bs)) {
    auto sp = bs.CreateSpan("write_snapshot_tar");
    auto err = main->PutTarFromURL(bs.ctx, bs.SnapshotURL(env(bs)), "zu");
    if (!err.ok()) {
      err = rt::Prefix("failed to put snapshot to taskling", err);
      sp->Done(err).IgnoreError();
      return err;
    }
    sp->Done(absl::OkStatus()).IgnoreError();
  } else {
    // The source goes over in a second task while this one sends the bootstrap toolchain. The
    // lambda writes to locals, so Wait has to come before e1 is read and before the function can
    // return. If both fail, the source error is returned.
    absl::Status e1, e2;
    rt::TaskGroup g;
    if (auto s = g.Spawn([&] { e1 = writeZuSourceTo(bs, *main); }); !s.ok()) e1 = s;
    e2 = writeBootstrapToolchain(bs, *main);
    g.Wait();
    if (!e1.ok()) return e1;
    if (!e2.ok()) return e2;
  }

  // Taken after the machine is ready, so the duration posted with the result leaves out waiting
  // and installing.
  absl::Time execStart = bs.clock.Now();
  std::string head = absl::StrFormat("%s at %s", bs.Name, bs.Rev);
  if (bs.IsSubrepo()) absl::StrAppendFormat(&head, " building %s at %s", bs.SubName, bs.SubRev);
  writef(bs, head + "\n\n");

  // At most one of the two is set by either run function: remoteErr when a command ran and failed,
  // err when the work could not be carried through.
  absl::Status remoteErr, err;
  {
    auto sp = bs.CreateSpan("make_and_test");
    std::tie(remoteErr, err) = conf.SplitMakeRun() ? runAllSharded(bs, *main) : runAllLegacy(bs, *main);
    sp->Done(err).IgnoreError();
  }
  // Lets the machine go before the result is posted, since nothing below needs it.
  main->Close().IgnoreError();
  closer.c.reset();

  std::string doneMsg;
  if (!remoteErr.ok()) {
    doneMsg = "with test failures";
  } else if (!err.ok()) {
    doneMsg = "comm error: " + rt::ErrorText(err);
  } else {
    doneMsg = "all tests passed";
  }
  // A promoted error moves from err to remoteErr, so it passes the return below and is posted as
  // the revision's failure.
  if (auto p = repeatedCommunicationError(bs, err); !p.ok()) {
    remoteErr = p;
    err = absl::OkStatus();
    doneMsg = "communication error to taskling (promoted to terminal error): " + rt::ErrorText(p);
    writef(bs, absl::StrFormat("\n%s\n", doneMsg));
  }
  // A communication error ends here, with no "done" event and no post to the dashboard.
  if (!err.ok()) return err;
  bs.LogEventTime("done", doneMsg);

  if (!bs.isTry() && services.recordResult) {
    std::string log = bs.logs();
    if (!remoteErr.ok() && std::count(log.begin(), log.end(), '\n') < 10) {
      absl::StrAppend(&log, "\n", rt::ErrorText(remoteErr));
    }
    // If the post fails after a failed build, both errors are joined in the one returned, so the
    // build's own failure is not lost.
    if (auto s = services.recordResult(bs, remoteErr.ok(), log, bs.clock.Now() - execStart); !s.ok()) {
      if (!remoteErr.ok()) {
        return absl::UnknownError(absl::StrFormat("Remote error was %s but failed to report it to the dashboard: %s",
                                                  rt::Quote(rt::ErrorText(remoteErr)), rt::ErrorText(s)));
      }
      // The build itself passed: its Build record says so, and the failed
      // post is the communication error that has it found again as work.
      rt::log::Printf("%s: Build succeeded but failed to report it to the dashboard: %s", identity(bs), rt::ErrorText(s));
      return absl::OkStatus();
    }
  }
  return remoteErr;
}

namespace {
// The process's standard error as a log writer; closing it does nothing.
class stderrLog : public rt::WriteCloser {
 public:
  absl::Status Write(std::string_view data) override {
    if (std::fwrite(data.data(), 1, data.size(), stderr) != data.size()) {
      return absl::UnavailableError("write to standard error failed");
    }
    return absl::OkStatus();
  }
  absl::Status Close() override { return absl::OkStatus(); }
};

// An object that could not be opened: every call gives that error.
class failedLog : public rt::WriteCloser {
 public:
  explicit failedLog(absl::Status err) : err_(std::move(err)) {}
  absl::Status Write(std::string_view) override { return err_; }
  absl::Status Close() override { return err_; }

 private:
  absl::Status err_;
};
}  // namespace

std::pair<std::unique_ptr<rt::WriteCloser>, std::string> newBuildLogBlob(const BuildRunner& runner,
                                                                        const std::string& objName) {
  // The resolved mode: a coordinator started without -mode may have found
  // itself in dev mode after the pools were told the mode they were given.
  const pool::SharedState* sh = runner.shared;
  if (runner.mode == "dev" || (sh && sh->qceMode == "dev")) {
    return {std::make_unique<stderrLog>(), "devmode://build-log/" + objName};
  }
  auto store = sh ? sh->storageClient : nullptr;
  // A null sh leaves store null too, so the process ends here and sh can be dereferenced below.
  if (!store) rt::log::Fatal("nil storageClient in newFailureBlob");
  const std::string& bucket = (sh->buildEnv ? *sh->buildEnv : *buildenv::Production()).LogBucket;
  platform::objstore::WriterOptions wo;
  wo.content_type = "text/plain; charset=utf-8";
  wo.public_read = true;
  auto w = store->NewWriter(rt::Background(), bucket, objName, wo);
  std::string url = buildenv::PublicObjectURL(bucket, objName);
  // The open error is kept in the writer and appears at the first Write or Close, so the caller
  // gets a writer and a URL in either case.
  if (!w.ok()) return {std::make_unique<failedLog>(w.status()), url};
  return {std::move(*w), url};
}

// An unknown project, or one with no import path, ends the process, so callers must pass projects
// that are listed.
std::string importPathOfRepo(const std::string& project) {
  const repos::Repo* r = repos::FindByGerritProject(project);
  if (r == nullptr) {
    rt::log::Fatalf("importPathOfRepo(%s) on unknown repo %s", rt::Quote(project), rt::Quote(project));
  }
  if (r->ImportPath.empty()) rt::log::Fatalf("importPathOfRepo(%s) doesn't have an ImportPath", rt::Quote(project));
  return r->ImportPath;
}

// ---- Snapshots and make ----

bool useSnapshot(buildStatus& bs) {
  // Tested ahead of the memo, so forceSnapshotUsage cannot turn snapshots on for such a
  // configuration.
  if (bs.conf->SkipSnapshot) return false;
  {
    absl::MutexLock l(&bs.mu);
    // An unset memo means the question has not been asked yet, which is different from a stored
    // no.
    if (bs.useSnapshotMemo) return *bs.useSnapshotMemo;
  }
  // The existence check runs without the lock: the status pages read the
  // build meanwhile. Two racing checks agree; the first answer is kept.
  bool v = bs.conf->SplitMakeRun() && bs.SnapshotExists(bs.ctx, env(bs));
  absl::MutexLock l(&bs.mu);
  // A value stored while the lock was free, such as the true from forceSnapshotUsage, wins over v.
  if (!bs.useSnapshotMemo) bs.useSnapshotMemo = v;
  return *bs.useSnapshotMemo;
}

void forceSnapshotUsage(buildStatus& bs) {
  absl::MutexLock l(&bs.mu);
  bs.useSnapshotMemo = true;
}

// Runs make unless a snapshot supplied the tree, stores a snapshot, then tests. The pair is the
// remote error first, then the communication error.
std::pair<absl::Status, absl::Status> runAllSharded(buildStatus& bs, taskling::Client& main) {
  bs.getHelpersReadySoon();
  if (!useSnapshot(bs)) {
    buildzu::ZuBuilder zb{.Logger = &bs, .Rev = bs, .Conf = bs.conf, .Zuroot = "zu"};
    auto [remote, err] = zb.RunMake(bs.ctx, main, &bs);
    if (!err.ok()) return {absl::OkStatus(), err};
    if (!remote.ok()) return {rt::Prefix("build failed", remote), absl::OkStatus()};
  }
  // Such a configuration ends as a success right after make, with no snapshot stored and no tests
  // run.
  if (bs.conf->StopAfterMake) return {};
  // Done before the tests, so files they leave in the tree do not end up in the snapshot. With a
  // snapshot already in use it does nothing.
  if (auto err = doSnapshot(bs, main); !err.ok()) return {absl::OkStatus(), err};
  std::pair<absl::Status, absl::Status> res;
  if (bs.IsSubrepo()) {
    res = runSubrepoTests(bs, main);
  } else {
    // The helpers may still be unset at this point, and runTests takes them as an argument, so
    // they are set up on demand.
    if (!bs.helpers) bs.onceInitHelpersFunc();
    res = runTests(bs, main, bs.helpers);
  }
  auto [remote, err] = res;
  if (!err.ok()) {
    // Returned without a prefix because isTasklingsGone compares the whole message; with
    // "runTests" in front, runBuild would no longer recognize it.
    if (isTasklingsGone(err)) return {absl::OkStatus(), err};
    return {absl::OkStatus(), rt::Prefix("runTests", err)};
  }
  if (!remote.ok()) return {rt::Prefix("tests failed", remote), absl::OkStatus()};
  return {};
}

std::pair<absl::Status, absl::Status> runAllLegacy(buildStatus& bs, taskling::Client& main) {
  auto sp = bs.CreateSpan("legacy_all_path", bs.conf->AllScript());
  taskling::ExecOpts o;
  o.Output = &bs;
  o.ExtraEnv = bs.conf->Env();
  o.Args = bs.conf->AllScriptArgs();
  o.Debug = true;
  auto [remote, err] = main.Exec(bs.ctx, "zu/" + bs.conf->AllScript(), o);
  if (!err.ok()) {
    sp->Done(err).IgnoreError();
    return {absl::OkStatus(), err};
  }
  // The span ends well even if the script failed: it tells whether the command could be carried
  // out, and the script's result goes back in the pair.
  sp->Done(absl::OkStatus()).IgnoreError();
  if (!remote.ok()) return {rt::Prefix("all script failed", remote), absl::OkStatus()};
  return {};
}

// Builds the target's toolchain on a separate compile host and stores it as the build's snapshot.
// The compile host is closed on return, and the main machine gets the tree from the store.
absl::Status crossCompileMakeAndSnapshot(buildStatus& bs) {
  auto [ctx, cancel] = rt::WithCancel(bs.ctx);
  // Declared ahead of closer, so on return the machine is closed first and its context cancelled
  // after that.
  struct Cancel {
    rt::CancelFunc f;
    ~Cancel() { f(); }
  } cancelOnReturn{cancel};
  const auto& cc = *bs.conf->CrossCompileConfig;
  auto mc = getMachine(bs, ctx, cc.CompileHostType, "get_taskling_cross", false);
  if (!mc.ok()) {
    absl::Status err = rt::Prefix("cross-compile and snapshot: failed to get a taskling", mc.status());
    auto self = bs.shared_from_this();
    rt::Spawn([self, err] { reportErr(*self, err); }).IgnoreError();
    return err;
  }
  std::shared_ptr<taskling::Client> c = *mc;
  struct Closer {
    std::shared_ptr<taskling::Client> c;
    ~Closer() { c->Close().IgnoreError(); }
  } closer{c};
  RT_RETURN_IF_ERROR(writeZuSourceTo(bs, *c));
  auto sp = bs.CreateSpan("make_cross_compile_kube");
  absl::Status ret = [&]() -> absl::Status {
    taskling::ExecOpts o;
    o.SystemLevel = true;
    // Moves the target's binaries to where a native build has them, for example bin/linux_arm/zu
    // to bin/zu, and removes the compile host's own packages and tools. The && chain stops at the
    // first failing step, so a half-made tree is not stored.
    o.Args = {"-c",
              "cd $WORKDIR/zu/src && ./make.bash && cd .. && mv bin/*_*/* bin && rmdir bin/*_* && rm -rf "
              "pkg/linux_amd64 pkg/tool/linux_amd64 pkg/bootstrap pkg/obj"};
    // The compile host must have a bootstrap toolchain at /zu1.4 already, as this path does not
    // call writeBootstrapToolchain.
    o.ExtraEnv = {"ZUROOT_BOOTSTRAP=/zu1.4",         "CZU_ENABLED=1",
                  "CC_FOR_TARGET=" + cc.CCForTarget, "ZUOS=" + bs.conf->ZUOS(),
                  "ZUARCH=" + bs.conf->ZUARCH(),     "ZUARM=" + cc.ZUARM};
    o.Output = &bs;
    o.Debug = true;
    auto [remote, err] = c->Exec(bs.ctx, "/bin/bash", o);
    if (!err.ok()) return err;
    if (!remote.ok()) {
      // runBuild looks for this event to tell a failed make from trouble with the machine.
      bs.LogEventTime("done", absl::StrFormat("make.bash failed: %s", rt::ErrorText(remote)));
      return rt::Prefix("remote error", remote);
    }
    return doSnapshot(bs, *c);
  }();
  sp->Done(ret).IgnoreError();
  return ret;
}

absl::Status doSnapshot(buildStatus& bs, taskling::Client& c) {
  // After a cross-compile the memo is true, so the call from runAllSharded returns here and the
  // snapshot is not uploaded twice.
  if (useSnapshot(bs) || bs.conf->SkipSnapshot) return absl::OkStatus();
  if (auto err = cleanForSnapshot(bs, c); !err.ok()) return rt::Prefix("cleanForSnapshot", err);
  if (auto err = writeSnapshot(bs, c); !err.ok()) return rt::Prefix("writeSnapshot", err);
  return absl::OkStatus();
}

absl::Status cleanForSnapshot(buildStatus& bs, taskling::Client& c) {
  auto sp = bs.CreateSpan("clean_for_snapshot");
  // Has to precede writeSnapshot, which packs whatever is left under zu.
  auto err = c.RemoveAll(bs.ctx, {"zu/doc/zubber", "zu/pkg/bootstrap"});
  sp->Done(err).IgnoreError();
  return err;
}

absl::Status writeSnapshot(buildStatus& bs, taskling::Client& c) {
  auto sp = bs.CreateSpan("write_snapshot_to_qcs");
  absl::Status ret = [&]() -> absl::Status {
    // One limit of five minutes covers reading the archive from the machine and writing it to the
    // store.
    auto [ctx, cancel] = rt::WithTimeout(bs.ctx, absl::Minutes(5), bs.clock);
    struct Cancel {
      rt::CancelFunc f;
      ~Cancel() { f(); }
    } cancelOnReturn{cancel};
    auto store = shared(bs).storageClient;
    if (!store) return absl::FailedPreconditionError("no object store client");
    std::unique_ptr<rt::ReadCloser> tgz;
    {
      auto fsp = bs.CreateSpan("fetch_snapshot_reader_from_taskling");
      auto r = c.GetTar(ctx, "zu");
      fsp->Done(r.status()).IgnoreError();
      if (!r.ok()) return r.status();
      tgz = std::move(*r);
    }
    // Holds a plain pointer. tgz is declared earlier and therefore destroyed later, so the reader
    // still exists when it is closed.
    struct CloseReader {
      rt::ReadCloser* r;
      ~CloseReader() { r->Close().IgnoreError(); }
    } closeReader{tgz.get()};
    platform::objstore::WriterOptions wo;
    wo.content_type = "application/octet-stream";
    // The snapshot is later fetched by plain URL through PutTarFromURL, so it is stored readable
    // for everyone.
    wo.public_read = true;
    auto w = store->NewWriter(ctx, env(bs).SnapBucket, bs.SnapshotObjectName(), wo);
    if (!w.ok()) return w.status();
    if (auto n = rt::Copy(**w, *tgz); !n.ok()) {
      rt::log::Printf("%s: failed to write snapshot to QCS: %s", identity(bs), rt::ErrorText(n.status()));
      return n.status();  // the writer is dropped without Close: no object
    }
    // The object is complete only once Close succeeds, so its status is the result of the upload.
    return (*w)->Close();
  }();
  sp->Done(ret).IgnoreError();
  return ret;
}

// Sends two archives, the version file for the revision and then the source tree. Both are
// unpacked into zu, and a failure of either ends the function.
absl::Status writeZuSourceTo(buildStatus& bs, taskling::Client& c) {
  {
    auto sp = bs.CreateSpan("write_version_tar");
    auto tgz = buildzu::VersionTgz(bs.Rev);
    if (!tgz.ok()) {
      absl::Status err = rt::Prefix("writing VERSION tgz", tgz.status());
      sp->Done(err).IgnoreError();
      return err;
    }
    std::shared_ptr<rt::Reader> v = *std::move(tgz);
    if (auto err = c.PutTar(bs.ctx, v, "zu"); !err.ok()) {
      err = rt::Prefix("writing VERSION tgz", err);
      sp->Done(err).IgnoreError();
      return err;
    }
    sp->Done(absl::OkStatus()).IgnoreError();
  }
  // Fetched before the next span opens, so write_zu_src_tar times only the transfer to the
  // machine.
  auto tgz = sourcecache::GetSourceTgz(bs, "zu", bs.Rev);
  if (!tgz.ok()) return tgz.status();
  auto sp = bs.CreateSpan("write_zu_src_tar");
  std::shared_ptr<rt::Reader> r = std::move(*tgz);
  if (auto err = c.PutTar(bs.ctx, r, "zu"); !err.ok()) {
    err = rt::Prefix("writing tarball from Gerrit", err);
    sp->Done(err).IgnoreError();
    return err;
  }
  sp->Done(absl::OkStatus()).IgnoreError();
  return absl::OkStatus();
}

absl::Status writeBootstrapToolchain(buildStatus& bs, taskling::Client& c) {
  std::string url = bs.conf->ZuBootstrapURL(env(bs));
  // A configuration without a bootstrap URL needs nothing sent, which counts as success.
  if (url.empty()) return absl::OkStatus();
  auto sp = bs.CreateSpan("write_zu_bootstrap_tar");
  auto err = c.PutTarFromURL(bs.ctx, url, "zu1.4");
  sp->Done(err).IgnoreError();
  return err;
}

}  // namespace coordinator
