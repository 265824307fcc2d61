/*
 * Turns the review server's list of wanted changes into sets of builds and reports the results
 * back as review messages. A loop polls about once a second; under the status table's lock each
 * pass creates sets for new changes and removes those no longer listed, whose builds are then
 * cancelled. A build gets one task that starts it and one that waits for it, restarts it if
 * abandoned, or hands it to the completion step. The last completion posts the vote. Where two
 * locks nest, the status table's comes before a set's own; calls to post are made with neither
 * held.
 */
#include "cmd/coordinator/trybot.h"

#include <re2/re2.h>

#include <algorithm>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "corpex/corpexd/apipb/api.pb.h"
#include "cmd/coordinator/build.h"
#include "cmd/coordinator/buildtable.h"
#include "dashboard/builders.h"
#include "dashboard/trysets.h"
#include "gerrit/client.h"
#include "repos/repos.h"
#include "runtime/backoff.h"
#include "runtime/chan.h"
#include "runtime/digest.h"
#include "runtime/format.h"
#include "runtime/json/json.h"
#include "runtime/log.h"
#include "runtime/status.h"
#include "runtime/timer.h"
#include "settings/settings.h"
#include "types/majorminor.h"

namespace coordinator {

namespace {

settings::Setting kTryStatusBase("coordinator.trybot_status_url", "https://farmer.zu.example",
                                 "public address of the coordinator, in the trybot start notice");
settings::Setting kTryDashBase("coordinator.trybot_dash_url", "https://build.zu.example",
                               "public address of the results dashboard, in trybot failure reports");
settings::Setting kReviewWebURL("coordinator.review_web_url", "https://zu-review.zu.example",
                                "web address of the review server, linked from \"/try\"");

constexpr char kNotFound[] =
    "TryBot result not found (already done, invalid, or not yet discovered from Gerrit). Check Gerrit for results.";
// In bytes. A longer message is not cut down but ignored whole, so it yields no terms.
constexpr size_t kMaxTryMessage = 1024;


std::string brText(const buildzu::BuilderRev& br) {
  return absl::StrFormat("{%s %s %s %s}", rt::Quote(br.Name), rt::Quote(br.Rev), rt::Quote(br.SubName),
                         rt::Quote(br.SubRev));
}

types::MajorMinor mm(const apipb::MajorMinor& v) { return types::MajorMinor{v.major(), v.minor()}; }

// Closes both the first-failure notice and a failing final report. It ends without a line break,
// which the report's paragraph step relies on handling.
std::string consultText() {
  return absl::StrCat("Consult ", kTryDashBase.Get(), "/",
                      " to see whether they are new failures. Keep in mind that TryBots currently test *exactly* "
                      "your git commit, without rebasing. If your commit's git parent is old, the failure "
                      "might've already been fixed.");
}

// The JSON view of "/try.json".
struct litebuild {
  std::string Name;
  absl::Time StartTime;
  bool Done = false;
  // True only together with Done, so a build still running reads as false in both fields.
  bool Succeeded = false;
};
RT_JSON_RECORD(litebuild, Field("name", &R::Name), Field("startTime", &R::StartTime), Field("done", &R::Done),
               Field("succeeded", &R::Succeeded));
struct tryPayload {
  std::string ChangeID, Commit;
  std::vector<litebuild> Builds;
};
RT_JSON_RECORD(tryPayload, Field("changeId", &R::ChangeID), Field("commit", &R::Commit),
               Field("builds", &R::Builds, rt::json::kNullEmpty));
struct tryReply {
  bool Success = false;
  std::string Error;
  // Absent when no set matches the commit; Error then carries the reason.
  std::optional<tryPayload> Payload;
};
RT_JSON_RECORD(tryReply, Field("success", &R::Success), Field("error", &R::Error, rt::json::kOmitEmpty),
               Field("payload", &R::Payload, rt::json::kOmitEmpty));

}  // namespace

// Names the change without its commit, for example "zu~master~I123", as the review calls want it;
// String adds the commit and is used in the log lines.
std::string tryKey::ChangeTriple() const { return absl::StrFormat("%s~%s~%s", Project, Branch, ChangeID); }
std::string tryKey::String() const { return absl::StrFormat("{%s %s %s %s}", Project, Branch, ChangeID, Commit); }

// Gives a snapshot, so the pages can walk the list of builds without holding mu. The done and
// succeeded fields of a listed build are still read under that build's own mu.
trySetState trySet::state() const {
  absl::MutexLock l(&mu);
  return st.clone();
}

// ---- Terms of the review messages ----

std::vector<std::string> latestTryTerms(const apipb::GerritTryWorkItem& work) {
  // The last message written for the current version wins, even if it is empty, in which case
  // there are no terms. Only when no message carries that version does the last nonempty one of
  // another version count.
  const std::string* msg = nullptr;
  for (int i = work.try_message_size() - 1; i >= 0; --i) {
    if (work.try_message(i).version() == work.version()) {
      msg = &work.try_message(i).message();
      break;
    }
  }
  if (msg == nullptr) {
    for (int i = work.try_message_size() - 1; i >= 0; --i) {
      if (!work.try_message(i).message().empty()) {
        msg = &work.try_message(i).message();
        break;
      }
    }
  }
  std::vector<std::string> terms;
  if (msg == nullptr || msg->empty() || msg->size() > kMaxTryMessage) return terms;
  // A term is a run of letters, numbers, "_", "/" and "-"; anything else separates. "TRY=x/tools,
  // linux-arm64" gives "TRY", "x/tools" and "linux-arm64". The pattern is built once and
  // deliberately left undestroyed by being a plain pointer.
  static const re2::RE2* term = new re2::RE2(R"(([\pL\pN_/-]+))");
  re2::StringPiece in(*msg);
  std::string t;
  while (re2::RE2::FindAndConsume(&in, *term, &t)) terms.push_back(t);
  return terms;
}

std::vector<std::shared_ptr<const dashboard::BuildConfig>> slowBotsFromComments(const apipb::GerritTryWorkItem& work) {
  std::vector<std::string> terms = latestTryTerms(work);
  // A term may be a builder's name, an alias or both, and may be repeated; the set leaves one
  // entry per builder, in name order. Names enter it only after being found in the table, so the
  // at() below succeeds. Other words of the message are passed over.
  std::set<std::string> names;
  const auto& aliases = dashboard::SlowBotAliases();
  for (const auto& t : terms) {
    if (dashboard::Builders().contains(t)) names.insert(t);
    auto it = aliases.find(t);
    if (it != aliases.end() && dashboard::Builders().contains(it->second)) names.insert(it->second);
  }
  std::vector<std::shared_ptr<const dashboard::BuildConfig>> out;
  for (const auto& n : names) out.push_back(dashboard::Builders().at(n));
  return out;
}

std::set<std::string> xReposFromComments(const apipb::GerritTryWorkItem& work) {
  std::set<std::string> out;
  for (const auto& t : latestTryTerms(work)) {
    // "x/tools" gives "tools"; a bare "x/" has length 2 and names no repository.
    if (t.size() > 2 && absl::StartsWith(t, "x/")) out.insert(t.substr(2));
  }
  return out;
}

std::vector<std::shared_ptr<const dashboard::BuildConfig>> joinBuilders(
    const std::vector<std::vector<std::shared_ptr<const dashboard::BuildConfig>>>& lists) {
  // emplace keeps the first entry of a name, so a builder that the project runs anyway and a
  // comment also asks for is built once. The result is in name order.
  std::map<std::string, std::shared_ptr<const dashboard::BuildConfig>> byName;
  for (const auto& l : lists) {
    for (const auto& b : l) byName.emplace(b->Name, b);
  }
  std::vector<std::shared_ptr<const dashboard::BuildConfig>> out;
  for (auto& [_, b] : byName) out.push_back(b);
  return out;
}

// ---- TryBots ----

TryBots::TryBots(Options o) : o_(std::move(o)), clock_(o_.clock ? *o_.clock : rt::RealClock()) {
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

TryBots::~TryBots() { Stop(); }

// The order matters: tasks sleep on ctx_ or on contexts made from it, so waiting before cancelling
// could block for as long as their builds run. The destructor comes through here too, so tasks
// that captured this have ended before the members go away.
void TryBots::Stop() {
  cancel_();
  tasks_.Wait();
}

void TryBots::spawn(std::function<void()> fn) {
  if (auto s = tasks_.Spawn(std::move(fn)); !s.ok()) rt::log::Printf("trybots: cannot start a task: %s", rt::ErrorText(s));
}

void TryBots::startBuild(std::shared_ptr<buildStatus> bs) {
  if (o_.start) {
    o_.start(std::move(bs));
  } else {
    // The qualifier is needed: a plain startBuild would find this method and call itself without
    // end.
    coordinator::startBuild(std::move(bs));
  }
}

void TryBots::findTryWorkLoop(const rt::Context& ctx) {
  // If the dependencies fail, the loop ends without a single poll. Otherwise the first poll comes
  // at once and later ones follow the ticker; a failed poll is logged and the next tick tries
  // again.
  if (o_.tryDeps) {
    if (absl::Status s = o_.tryDeps(); !s.ok()) return;
  }
  rt::Ticker t(absl::Seconds(1), clock_);
  while (true) {
    if (absl::Status s = findTryWork(); !s.ok()) rt::log::Printf("failed to find trybot work: %s", rt::ErrorText(s));
    if (!t.Wait(ctx)) return;
  }
}

absl::Status TryBots::findTryWork() {
  if (!o_.findTryWork) return absl::FailedPreconditionError("no corpus client");
  std::unique_ptr<apipb::ZuFindTryWorkResponse> res;
  {
    // The request is made before the status lock is taken, so a slow answer does not hold up the
    // table. On failure the pass returns with the sets untouched: a poll that got no answer
    // cancels nothing.
    auto [ctx, cancel] = rt::WithTimeout(ctx_, absl::Seconds(15));
    auto r = o_.findTryWork(ctx, o_.staging && o_.staging());
    cancel();
    if (!r.ok()) return r.status();
    res = std::move(*r);
  }
  const absl::Time now = clock_.Now();
  std::vector<std::shared_ptr<trySet>> drop;
  {
    absl::MutexLock l(&o_.status->mu);
    // Passes are told apart by number: two may share a clock reading.
    const uint64_t pass = ++passes_;
    // Rebuilt on each pass in the order of the answer, which is the order the views show; tries_
    // keeps the sets themselves from pass to pass.
    tryList_.clear();
    std::set<tryKey> listed;
    for (const auto& work : res->waiting()) {
      if (work.change_id().empty() || work.commit().empty()) {
        rt::log::Printf("Warning: skipping incomplete %s", work.ShortDebugString());
        continue;
      }
      const repos::Repo* repo = repos::FindByGerritProject(work.project());
      if (repo == nullptr || !repo->CoordinatorCanBuild) continue;
      // The commit is part of the key, so a new commit on the same change is a new entry: it gets
      // its own set, while the set of the old commit drops out once it is no longer listed.
      tryKey key{work.project(), work.branch(), work.change_id(), work.commit()};
      listed.insert(key);
      auto it = tries_.find(key);
      if (it != tries_.end()) {
        tryList_.push_back(key);
        it->second->wantedAsOf = now;
        it->second->wantedPass = pass;
        continue;
      }
      // A change found to have nothing to build is remembered, so it is not worked out and logged
      // again on every pass.
      if (noBuilds_.contains(key)) continue;
      auto ts = newTrySetLocked(work);
      if (ts == nullptr) {
        noBuilds_.insert(key);
        continue;
      }
      tryList_.push_back(key);
      ts->wantedAsOf = now;
      ts->wantedPass = pass;
      tries_[key] = ts;
    }
    for (auto it = tries_.begin(); it != tries_.end();) {
      // A set without this pass's number was not in the answer. It is collected here and cancelled
      // after the lock is released.
      if (it->second->wantedPass != pass) {
        drop.push_back(it->second);
        it = tries_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = noBuilds_.begin(); it != noBuilds_.end();) {
      // The memory lasts only while the change stays listed; if it goes away and comes back, it is
      // looked at afresh.
      it = listed.contains(*it) ? std::next(it) : noBuilds_.erase(it);
    }
  }
  for (auto& ts : drop) {
    // The task shares ownership of the set, which has already left tries_ and could otherwise be
    // gone before its builds are told to end.
    spawn([this, ts] { cancelBuilds(ts); });
  }
  return absl::OkStatus();
}

// The caller holds the status table's lock and enters the returned set into tries_ before letting
// go. Tasks spawned in here that ask wanted() block on that lock, so they cannot find the set
// missing merely because it is new. Null means there is nothing to build.
std::shared_ptr<trySet> TryBots::newTrySetLocked(const apipb::GerritTryWorkItem& in) {
  apipb::GerritTryWorkItem work = in;
  auto slowBots = slowBotsFromComments(work);
  auto builders = joinBuilders(
      {dashboard::TryBuildersForProject(work.project(), work.branch(), work.branch()), slowBots});
  tryKey key{work.project(), work.branch(), work.change_id(), work.commit()};
  if (builders.empty()) {
    // Nothing would ever report on such a set: the change gets none.
    rt::log::Printf("No trybot builders for %s", key.String());
    return nullptr;
  }
  rt::log::Printf("Starting new trybot set for %s", key.String());
  auto ts = std::make_shared<trySet>();
  static_cast<tryKey&>(*ts) = key;
  ts->slowBots = slowBots;
  ts->owner = this;
  {
    absl::MutexLock l(&ts->mu);
    ts->st.builds.reserve(builders.size());
  }

  // Commits, branches and versions are parallel lists read by one index. Commits are cut to the
  // shorter of the other two: with 3 commits, 2 branches and 3 versions, the third commit is
  // dropped.
  auto* zc = work.mutable_zu_commit();
  if (work.zu_branch_size() < zc->size()) {
    rt::log::Printf("WARNING: len(ZuBranch) of %d != len(ZuCommit) of %d", work.zu_branch_size(), zc->size());
    zc->DeleteSubrange(work.zu_branch_size(), zc->size() - work.zu_branch_size());
  }
  if (work.zu_version_size() < zc->size()) {
    rt::log::Printf("WARNING: len(ZuVersion) of %d != len(ZuCommit) of %d", work.zu_version_size(), zc->size());
    zc->DeleteSubrange(work.zu_version_size(), zc->size() - work.zu_version_size());
  }
  if (work.zu_version_size() == 0) {
    rt::log::Printf("WARNING: len(ZuVersion) is zero, want at least one");
    // An empty entry keeps the read of zu_version(0) below within range.
    work.add_zu_version();
  }
  const types::MajorMinor release = mm(work.zu_version(0));

  // The first commit is the default; a branch named like the change's own overrides it. With
  // branches master and release at commits c0 and c1, a change on release is built with c1 and one
  // on an unlisted branch with c0. With no commits it stays empty.
  std::string zuRev;
  if (work.zu_commit_size() > 0) zuRev = work.zu_commit(0);
  for (int i = 0; i < work.zu_branch_size() && i < work.zu_commit_size(); ++i) {
    if (work.zu_branch(i) == work.branch()) zuRev = work.zu_commit(i);
  }

  for (const auto& bc : builders) {
    if (release.Less(bc->MinimumZuVersion)) continue;
    buildzu::BuilderRev br;
    br.Name = bc->Name;
    // For the main repository the change itself is the revision to build. For another one the
    // change goes into SubRev and Rev is the main repository's commit chosen above.
    if (work.project() == "zu") {
      br.Rev = work.commit();
    } else {
      br.Rev = zuRev;
      br.SubName = work.project();
      br.SubRev = work.commit();
    }
    auto bs = newBuild(*o_.runner, br, nullptr, &clock_);
    if (!bs.ok()) {
      rt::log::Printf("can't create build for %s: %s", brText(br), rt::ErrorText(bs.status()));
      continue;
    }
    // Marks every build a comment asked for by name or alias, including one the project would have
    // run anyway.
    for (const auto& s : slowBots) (*bs)->isSlowBot |= s->Name == bc->Name;
    addBuilderToSetLocked(ts, *bs);
  }

  // A change to another repository's master is also built on linux-amd64 with the listed
  // main-repository commits after the first: given c0, c1 and c2, the loop tries c1 and c2. The
  // builder must accept the branch and its minimum version must be met.
  if (work.project() != "zu" && work.branch() == "master") {
    auto it = dashboard::Builders().find("linux-amd64");
    for (int i = 1; it != dashboard::Builders().end() && i < work.zu_commit_size(); ++i) {
      const auto& bc = it->second;
      if (i >= work.zu_branch_size() || i >= work.zu_version_size()) break;
      if (!bc->BuildsRepoTryBot(work.project(), "master", work.zu_branch(i))) continue;
      if (mm(work.zu_version(i)).Less(bc->MinimumZuVersion)) continue;
      buildzu::BuilderRev br{.Name = "linux-amd64", .Rev = work.zu_commit(i), .SubName = work.project(),
                             .SubRev = work.commit()};
      auto bs = newBuild(*o_.runner, br, nullptr, &clock_);
      if (!bs.ok()) {
        rt::log::Printf("can't create build for %s: %s", brText(br), rt::ErrorText(bs.status()));
        continue;
      }
      (*bs)->zuBranch = work.zu_branch(i);
      addBuilderToSetLocked(ts, *bs);
    }
  }

  if (work.project() == "zu" && work.branch() == "master") {
    std::set<std::string> xrepos = xReposFromComments(work);
    for (const auto& name : xrepos) {
      if (auto bs = addXrepoLocked(ts, name)) ts->xrepos.push_back(bs);
    }
    // "tools" is built for each such change even if nobody asked. It is kept in xrepos, and so
    // named in the final report, only when a comment requested it.
    if (!xrepos.contains("tools")) addXrepoLocked(ts, "tools");
  }

  {
    absl::MutexLock l(&ts->mu);
    if (ts->st.builds.empty()) {
      rt::log::Printf("No trybot builds could be made for %s", key.String());
      return nullptr;
    }
  }
  // Comes after the check for an empty set, so a change without builds gets no start notice.
  spawn([this, ts] { notifyStarting(ts); });
  return ts;
}

std::shared_ptr<buildStatus> TryBots::addXrepoLocked(const std::shared_ptr<trySet>& ts, const std::string& repo) {
  auto it = dashboard::Builders().find("linux-amd64");
  // Also the filter for names taken from comments: a repository the builder does not accept adds
  // no build.
  if (it == dashboard::Builders().end() || !it->second->BuildsRepoTryBot(repo, "master", "master")) return nullptr;
  absl::StatusOr<std::string> head = absl::FailedPreconditionError("no corpus client");
  if (o_.runner->services.repoHead) head = o_.runner->services.repoHead(repo);
  // An empty head counts as a failure, since it would otherwise become a build with an empty
  // SubRev.
  if (head.ok() && head->empty()) head = absl::NotFoundError("no master ref");
  if (!head.ok()) {
    rt::log::Printf("can't determine repo head for %s: %s", rt::Quote(repo), rt::ErrorText(head.status()));
    return nullptr;
  }
  buildzu::BuilderRev br{.Name = "linux-amd64", .Rev = ts->Commit, .SubName = repo, .SubRev = *head};
  auto bs = newBuild(*o_.runner, br, nullptr, &clock_);
  if (!bs.ok()) {
    rt::log::Printf("can't create x/%s trybot build for zu/master commit %s: %s", repo, ts->Commit,
                    rt::ErrorText(bs.status()));
    return nullptr;
  }
  addBuilderToSetLocked(ts, *bs);
  return *bs;
}

// Both tasks are spawned before this returns, so fields the build needs, such as zuBranch and
// isSlowBot, must be set before the call. The waiting task keeps idx, the build's slot in the set,
// and br, from which it can make the same build again.
void TryBots::addBuilderToSetLocked(const std::shared_ptr<trySet>& ts, std::shared_ptr<buildStatus> bs) {
  bs->trySet_ = ts;
  bs->tryProject = ts->Project;
  size_t idx;
  {
    absl::MutexLock l(&ts->mu);
    idx = ts->st.builds.size();
    ts->st.builds.push_back(bs);
    ts->st.remain++;
  }
  buildzu::BuilderRev br = *bs;
  // The status table's lock is held here: the build enters the table in
  // its task, which waits for this pass.
  spawn([this, bs] { startBuild(bs); });
  spawn([this, ts, idx, bs, br] { awaitTryBuild(ts, idx, bs, br); });
}

// Compares the pointer and not just the key: a change dropped and listed again has a new set under
// the same key, and tasks of the old set must still be told no.
bool TryBots::wanted(const trySet& ts) {
  absl::MutexLock l(&o_.status->mu);
  auto it = tries_.find(ts);
  return it != tries_.end() && it->second.get() == &ts;
}

void TryBots::cancelBuilds(const std::shared_ptr<trySet>& ts) {
  std::vector<std::shared_ptr<buildStatus>> builds;
  {
    absl::MutexLock l(&ts->mu);
    if (ts->canceled) return;
    // Set under the same lock as the copy of the list. A restart checks the flag and stores its
    // replacement under that lock too, so a replacement is either in this copy and cancelled, or
    // is not started.
    ts->canceled = true;
    builds = ts->st.builds;
  }
  for (auto& bs : builds) {
    spawn([bs] { bs->cancelBuild(); });
  }
}

// True only once the review server has accepted the message. A positive attempts limits the tries;
// 0 goes on until success, Stop or the set no longer being wanted. A vote of 0 sends no label.
// With afterStart the message waits for the start notice to be dealt with.
bool TryBots::post(const std::shared_ptr<trySet>& ts, const std::string& message, int vote, int attempts,
                   bool afterStart) {
  gerrit::ReviewInput in{.Message = message};
  if (vote != 0) in.Labels["TryBot-Result"] = vote;
  if (afterStart && !ts->started.Fired()) {
    bool stop = false;
    rt::Select().On(ts->started, [] {}).Done(ctx_, [&] { stop = true; }).Wait();
    if (stop) return false;
  }
  rt::Backoff retry(o_.postRetry, absl::Minutes(5), clock_);
  for (int n = 1;; ++n) {
    std::shared_ptr<gerrit::Client> c = o_.gerrit ? o_.gerrit() : nullptr;
    absl::Status s = absl::FailedPreconditionError("no review client");
    // A missing client counts as a failed try and goes through the same retries.
    if (c) {
      auto [ctx, cancel] = rt::WithTimeout(ctx_, absl::Minutes(1));
      s = c->SetReview(ctx, ts->ChangeTriple(), ts->Commit, in);
      cancel();
    }
    if (s.ok()) return true;
    rt::log::Printf("Failed to call Gerrit: %s", rt::ErrorText(s));
    if (attempts > 0 && n >= attempts) return false;
    if (!retry.Wait(ctx_).ok()) return false;
    // Asked only after a failure and its pause, so the first try is made even for a set that has
    // just been dropped.
    if (attempts == 0 && !wanted(*ts)) return false;
  }
}

void TryBots::notifyStarting(const std::shared_ptr<trySet>& ts) {
  // Fires on every way out, including the early return and a failed post. Without it, messages
  // that wait for the start notice would hang until Stop.
  struct Fire {
    const rt::Event& e;
    ~Fire() { e.Fire(); }
  } fire{ts->started};
  const std::string msg = absl::StrCat(ts->word(), " beginning. Status page: ", kTryStatusBase.Get(),
                                       "/try?commit=", ts->Commit.substr(0, 8));
  std::shared_ptr<gerrit::Client> c = o_.gerrit ? o_.gerrit() : nullptr;
  if (c) {
    auto [ctx, cancel] = rt::WithTimeout(ctx_, absl::Minutes(1));
    auto ci = c->GetChangeDetail(ctx, ts->ChangeTriple(), std::vector<gerrit::QueryChangesOpt>{});
    cancel();
    // Not being able to read the messages does not hold back the notice: both this case and an
    // empty list go on to post it.
    if (!ci.ok()) {
      rt::log::Printf("Error getting Gerrit comments on %s: %s", ts->ChangeTriple(), rt::ErrorText(ci.status()));
    } else if ((*ci)->Messages.empty()) {
      rt::log::Printf("No Gerrit comments retrieved on %s", ts->ChangeTriple());
    } else {
      for (const auto& m : (*ci)->Messages) {
        // The text includes the commit's first eight characters, so a match means this commit has
        // been announced already.
        if (absl::StrContains(m.Message, msg)) return;
      }
    }
  }
  // afterStart must be false here: the event it would wait for is fired only when this method
  // returns.
  post(ts, msg, 0, 3, false);
}

void TryBots::awaitTryBuild(std::shared_ptr<trySet> ts, size_t idx, std::shared_ptr<buildStatus> bs,
                            buildzu::BuilderRev br) {
  while (true) {
    bool ended = false;
    while (!ended) {
      bool stop = false;
      // Wakes when the build's context ends, at Stop, or every wantedCheck to see whether the set
      // is still wanted. A build that has ended is carried on with below even if the set was
      // dropped meanwhile.
      rt::Select()
          .Done(bs->ctx, [&] { ended = true; })
          .Done(ctx_, [&] { stop = true; })
          .After(o_.wantedCheck, [] {}, clock_)
          .Wait();
      if (stop) return;
      if (!ended && !wanted(*ts)) return;
    }
    // A build skipped for a missing dependency counts as finished, not abandoned, so it is not
    // restarted.
    if (bs->hasEvent("done") || bs->hasEvent("skipped_build_missing_dep")) {
      noteBuildComplete(ts, bs);
      return;
    }
    // Abandoned: its context ended before it finished.
    if (!rt::SleepFor(ctx_, o_.restartPause, clock_).ok()) return;
    if (!wanted(*ts)) return;
    auto nb = newBuild(*o_.runner, br, nullptr, &clock_);
    if (!nb.ok()) {
      rt::log::Printf("can't create build for %s: %s", brText(br), rt::ErrorText(nb.status()));
      return;
    }
    (*nb)->trySet_ = ts;
    (*nb)->tryProject = ts->Project;
    (*nb)->zuBranch = bs->zuBranch;
    (*nb)->isSlowBot = bs->isSlowBot;
    bool canceled;
    {
      absl::MutexLock l(&ts->mu);
      canceled = ts->canceled;
      // The replacement takes the old build's slot and remain is left alone: it is the same piece
      // of unfinished work, so the totals in the report stay right.
      if (!canceled && idx < ts->st.builds.size()) ts->st.builds[idx] = *nb;
    }
    if (canceled) return;
    bs = *nb;
    spawn([this, bs] { startBuild(bs); });
  }
}

// Works in three steps: count the result, store the log and note its address, then report if this
// call is the last to note. The set's lock is released between them because storing and posting
// can be slow.
void TryBots::noteBuildComplete(const std::shared_ptr<trySet>& ts, const std::shared_ptr<buildStatus>& bs) {
  bool succeeded;
  std::string logText;
  {
    absl::MutexLock l(&bs->mu);
    succeeded = bs->succeeded;
  }
  logText = bs->logs();
  const std::string name = NameAndBranch(*bs);
  int numFail, remain;
  bool canceled, firstFailure;
  {
    absl::MutexLock l(&ts->mu);
    if (bs->hasBenchResults) ts->st.benchResults.push_back(name);
    ts->st.remain--;
    ts->finished++;
    if (!succeeded) ts->st.failed.push_back(name);
    numFail = static_cast<int>(ts->st.failed.size());
    remain = ts->st.remain;
    canceled = ts->canceled;
    // True for one build at most, and only while others are running. With three builds, a first
    // failure that leaves two gets its own notice; if the last build is the sole failure, the
    // final report says it all. The due flag is raised under the same lock, so whoever reports
    // last can see it.
    firstFailure = !succeeded && numFail == 1 && remain > 0;
    if (firstFailure) ts->firstFailureDue = true;
  }
  if (canceled) {
    // The notice will not be sent, but the event still fires so that nothing waits for it.
    if (firstFailure) ts->firstFailureDone.Fire();
    return;
  }

  const std::string digest = rt::DigestHex(rt::DigestKind::kSHA1, logText).substr(0, 8);
  // The log's digest is in the name, so a rerun with different output gets a different object, of
  // the form "<8 of Rev>/<builder>_<8 of digest>.log".
  const std::string objName = absl::StrFormat("%s/%s_%s.log", bs->Rev.substr(0, 8), bs->Name, digest);
  auto [w, url] = newBuildLogBlob(*o_.runner, objName);
  absl::Status ws = w->Write(logText);
  absl::Status cs = w->Close();
  // Close runs even after a failed write; the write's error is the one kept.
  if (ws.ok()) ws = cs;
  if (!ws.ok()) {
    // The notices still go out, pointing at the build's own log page.
    rt::log::Printf("Failed to write to QCS: %s", rt::ErrorText(ws));
    url = statusURL(*bs);
  }
  {
    absl::MutexLock l(&bs->mu);
    bs->logURL = url;
  }

  // The build that finished last may get here before one that finished
  // earlier has stored its log: the report is made by the last to note.
  bool last;
  {
    absl::MutexLock l(&ts->mu);
    if (!succeeded) absl::StrAppendFormat(&ts->errMsg, "Failed on %s: %s\n", name, url);
    ts->noted++;
    // Say A and B are the only builds and B ends while A is still storing its log: remain is 0 and
    // finished 2, but B makes noted only 1. A then makes it 2 and reports. Failure lines are added
    // before noted is raised, so the last caller sees them all.
    last = ts->st.remain == 0 && ts->noted == ts->finished;
    numFail = static_cast<int>(ts->st.failed.size());
  }
  if (!succeeded) {
    if (firstFailure) {
      // Fires after the post below, whether or not it succeeded, which releases a final report
      // waiting behind it.
      struct Fire {
        const rt::Event& e;
        ~Fire() { e.Fire(); }
      } fire{ts->firstFailureDone};
      std::string msg = absl::StrFormat(
          "Build is still in progress...\nThis change failed on %s:\nSee %s\n\nOther builds still in progress; "
          "subsequent failure notices suppressed until final report. ",
          name, url);
      msg += consultText();
      post(ts, msg, 0, 3);
    }
  }
  (void)remain;
  if (!last) return;

  std::string report;
  int vote;
  const std::string word = ts->word();
  size_t total;
  std::string errMsg;
  bool waitFirst;
  {
    absl::MutexLock l(&ts->mu);
    waitFirst = ts->firstFailureDue;
  }
  // The build that sent the first notice can itself be the last to note; its event has fired by
  // now, so it does not wait for itself.
  if (waitFirst && !ts->firstFailureDone.Fired()) {
    // The report comes after the notice of the first failure.
    bool stop = false;
    rt::Select().On(ts->firstFailureDone, [] {}).Done(ctx_, [&] { stop = true; }).Wait();
    if (stop) return;
  }
  {
    absl::MutexLock l(&ts->mu);
    total = ts->st.builds.size();
    errMsg = ts->errMsg;
  }
  if (numFail > 0) {
    report = absl::StrFormat("%d of %d %s failed:\n%s\n", numFail, total, word, errMsg) + consultText();
    vote = -1;
  } else {
    report = absl::StrFormat("%s are happy.\n", word);
    vote = 1;
  }
  // Each list is a paragraph of its own: a blank line before it.
  auto paragraph = [&report] {
    while (!absl::EndsWith(report, "\n\n")) report += "\n";
  };
  // The passing text ends in one line break and gets one more here, the failing text ends in none
  // and gets two.
  if (!ts->slowBots.empty()) {
    paragraph();
    report += "SlowBot builds that ran:\n";
    for (const auto& b : ts->slowBots) absl::StrAppendFormat(&report, "* %s\n", b->Name);
  }
  if (!ts->xrepos.empty()) {
    paragraph();
    report += "Also tested the following repos:\n";
    for (const auto& b : ts->xrepos) absl::StrAppendFormat(&report, "* %s\n", NameAndBranch(*b));
  }
  // With 0 attempts the vote is retried for as long as the set is wanted, unlike the notices,
  // which give up after three tries.
  if (post(ts, report, vote, 0)) {
    absl::MutexLock l(&ts->mu);
    ts->finalPosted = true;
  }
}

// ---- Lookups and pages ----

std::shared_ptr<trySet> TryBots::trySetOfCommitPrefix(const std::string& prefix) {
  // An empty prefix would match every commit. If several commits share a prefix, the first one met
  // is returned.
  if (prefix.empty()) return nullptr;
  absl::MutexLock l(&o_.status->mu);
  for (const auto& [k, ts] : tries_) {
    if (absl::StartsWith(k.Commit, prefix)) return ts;
  }
  return nullptr;
}

std::vector<std::shared_ptr<trySet>> TryBots::sets() {
  absl::MutexLock l(&o_.status->mu);
  std::vector<std::shared_ptr<trySet>> out;
  for (const auto& [_, ts] : tries_) out.push_back(ts);
  return out;
}

// The caller holds the status table's lock; state() takes each set's own lock inside it.
std::vector<trySetView> TryBots::trySetViewsLocked() {
  std::vector<trySetView> out;
  for (const auto& k : tryList_) {
    auto it = tries_.find(k);
    if (it == tries_.end()) continue;
    trySetState st = it->second->state();
    trySetView v{.project = k.Project, .branch = k.Branch, .changeID = k.ChangeID, .commit = k.Commit};
    v.remain = st.remain;
    v.failed = st.failed;
    for (const auto& b : st.builds) v.builds.push_back({.name = b->Name, .running = b->isRunning()});
    out.push_back(std::move(v));
  }
  return out;
}

// The handler keeps this, so the object must outlive the server's use of it. Both forms find the
// set by a prefix of the commit, which is why the eight characters in the start notice are enough.
rt::http::Handler TryBots::handler(bool json) {
  return [this, json](rt::http::ResponseWriter& w, rt::http::Request& r) {
    std::shared_ptr<trySet> ts = trySetOfCommitPrefix(r.url.Query().Get("commit"));
    trySetState st;
    if (ts) st = ts->state();
    if (json) {
      w.header().Set("Access-Control-Allow-Origin", "*");
      // Answered with 200 and the header above alone, whether or not the commit is known.
      if (r.method == "OPTIONS") {
        w.WriteHeader(200);
        return;
      }
      tryReply rep;
      int code = 200;
      if (!ts) {
        rep.Error = kNotFound;
        code = 404;
      } else {
        rep.Success = true;
        tryPayload p{.ChangeID = ts->ChangeID, .Commit = ts->Commit};
        for (const auto& b : st.builds) {
          litebuild lb{.Name = b->Name, .StartTime = b->startTime};
          absl::MutexLock l(&b->mu);
          // The infinite past marks a build that has not finished.
          lb.Done = b->done != absl::InfinitePast();
          lb.Succeeded = lb.Done && b->succeeded;
          p.Builds.push_back(lb);
        }
        rep.Payload = std::move(p);
      }
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(code);
      w.Write(rt::json::Marshal(rep) + "\n").IgnoreError();
      return;
    }
    if (!ts) {
      rt::http::Error(w, kNotFound, 404);
      return;
    }
    using rt::tmpl::Value;
    rt::tmpl::List builds;
    const absl::Time now = clock_.Now();
    for (const auto& b : st.builds) {
      bool done, ok;
      std::string logURL;
      {
        absl::MutexLock l(&b->mu);
        done = b->done != absl::InfinitePast();
        ok = b->succeeded;
        logURL = b->logURL;
      }
      // Adding half a second before cutting to whole seconds rounds to the nearest: 1.6 s becomes
      // 2.1 and shows as 2 s, 1.4 s becomes 1.9 and shows as 1 s.
      builds.push_back(Value::Record({
          {"Name", NameAndBranch(*b)},
          {"Done", done},
          {"OK", ok},
          {"LogURL", logURL},
          {"Running", rt::FormatDuration(absl::Trunc(now - b->startTime + absl::Milliseconds(500), absl::Seconds(1)))},
          {"Status", rt::tmpl::SafeHTML{b->HTMLStatus()}},
      }));
    }
    auto out = RenderPage("try.html", Value::Record({{"ReviewURL", kReviewWebURL.Get()},
                                                     {"ChangeID", ts->ChangeID},
                                                     {"Commit", ts->Commit},
                                                     {"Remain", st.remain},
                                                     {"Builds", Value(std::move(builds))}}));
    // The page is rendered in full before anything is written, so a template error can still be
    // answered with a 500.
    if (!out.ok()) {
      rt::http::Error(w, std::string(out.status().message()), 500);
      return;
    }
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.Write(*out).IgnoreError();
  };
}

}  // namespace coordinator
