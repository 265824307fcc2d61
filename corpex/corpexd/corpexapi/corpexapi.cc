/*
 * Answers queries about commits, refs, releases and waiting trybot work from the corpus, and wraps
 * the answers as a grpc++ service. The service methods are thin: they call the plain functions and
 * turn the outcome into a grpc::Status. The functions that take a request lock the corpus
 * themselves, while the helpers they share rely on a caller that already holds the read lock.
 * Release data comes from one pass over the refs, used alike by the release list, the dashboard
 * and the trybot answer. Trybot work takes a longer path, through a cache that decides from vote
 * counts in the corpus whether the review server has to be asked again.
 */
#include "corpex/corpexd/corpexapi/corpexapi.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <map>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "gerrit/client.h"
#include "gerrit/records.h"
#include "re2/re2.h"
#include "repos/repos.h"
#include "runtime/format.h"
#include "runtime/log.h"
#include "runtime/status.h"
#include "corpex/corpexd/apipb/api.grpc.pb.h"
#include "corpex/version/version.h"
#include "corpex/corpus.h"
#include "corpex/gerrit.h"
#include "corpex/git.h"
#include "settings/settings.h"

namespace corpexapi {

namespace {

// The corpus read lock for the length of a call.
class ReadLock {
 public:
  explicit ReadLock(corpex::Corpus& c) : c_(c) { c_.RLock(); }
  ~ReadLock() { c_.RUnlock(); }
  // A copy would release the same lock a second time when it is destroyed.
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  corpex::Corpus& c_;
};

settings::Setting kTrybotGerrit("corpexd.trybot_gerrit_url", "https://zu-review.source.zu.example",
                                "review server asked for the changes that wait for a trybot run");

// The project's repository host, under which the corpus keys its review projects.
std::string RepoHost() { return corpex::ZuGitHost(); }

}  // namespace

// Both hashes must be 40 characters long, which is checked before the lock is taken. The two
// unknown cases differ: an unknown commit sets unknown_commit, while an unknown ancestor gives an
// answer with both fields left false.
absl::StatusOr<apipb::HasAncestorResponse> HasAncestor(corpex::Corpus& c, const apipb::HasAncestorRequest& req) {
  if (req.commit().size() != 40) return absl::UnknownError("invalid Commit");
  if (req.ancestor().size() != 40) return absl::UnknownError("invalid Ancestor");
  ReadLock l(c);
  apipb::HasAncestorResponse res;
  const corpex::GitCommit* commit = c.GitCommit(req.commit());
  if (commit == nullptr) {
    res.set_unknown_commit(true);
    return res;
  }
  const corpex::GitCommit* ancestor = c.GitCommit(req.ancestor());
  if (ancestor == nullptr) return res;
  res.set_has_ancestor(commit->HasAncestor(*ancestor));
  return res;
}

absl::StatusOr<apipb::GetRefResponse> GetRef(corpex::Corpus& c, const apipb::GetRefRequest& req) {
  ReadLock l(c);
  corpex::Gerrit* g = c.Gerrit();
  corpex::GerritProject* p =
      g ? g->Project(corpex::normalizeGerritServer(req.gerrit_server()), req.gerrit_project()) : nullptr;
  if (p == nullptr) return absl::UnknownError("unknown gerrit project");
  apipb::GetRefResponse res;
  // A ref the project doesn't have is no error: the value stays empty. Only an unknown project
  // fails the call.
  corpex::GitHash h = p->Ref(req.ref());
  if (!h.empty()) res.set_value(h.String());
  return res;
}

absl::StatusOr<std::vector<apipb::ZuRelease>> SupportedZuReleases(const RefLister& refs) {
  struct Tag {
    int32_t patch = 0;
    std::string name, commit;
  };
  struct Branch {
    std::string name, commit;
  };
  using Line = std::pair<int32_t, int32_t>;
  std::map<Line, Tag> tags;
  std::map<Line, Branch> branches;
  absl::Status st = refs([&](const std::string& ref, const corpex::GitHash& h) -> absl::Status {
    if (absl::StartsWith(ref, "refs/tags/zu")) {
      // sizeof counts the closing zero byte, hence the -1: 10 characters go, and "zu" stays at the
      // front of the name for the parser.
      std::string name = ref.substr(sizeof("refs/tags/") - 1);
      version::TagNumbers v = version::ParseTag(name);
      if (!v.ok) return absl::OkStatus();
      Line line{static_cast<int32_t>(v.major), static_cast<int32_t>(v.minor)};
      auto it = tags.find(line);
      // Patches compare as numbers, so within a line patch 10 replaces patch 9. Refs arrive in
      // name order, where "10" sorts before "9", so taking the last one seen would pick the wrong
      // tag.
      if (it == tags.end() || it->second.patch < static_cast<int32_t>(v.patch)) {
        tags[line] = Tag{static_cast<int32_t>(v.patch), name, h.String()};
      }
    } else if (absl::StartsWith(ref, "refs/heads/release-branch.zu")) {
      std::string name = ref.substr(sizeof("refs/heads/") - 1);
      version::BranchNumbers v = version::ParseReleaseBranch(name);
      if (!v.ok) return absl::OkStatus();
      branches[{static_cast<int32_t>(v.major), static_cast<int32_t>(v.minor)}] = Branch{name, h.String()};
    }
    return absl::OkStatus();
  });
  if (!st.ok()) return st;
  std::vector<apipb::ZuRelease> out;
  for (const auto& [line, tag] : tags) {
    auto b = branches.find(line);
    if (b == branches.end()) continue;
    apipb::ZuRelease r;
    r.set_major(line.first);
    r.set_minor(line.second);
    r.set_patch(tag.patch);
    r.set_tag_name(tag.name);
    r.set_tag_commit(tag.commit);
    r.set_branch_name(b->second.name);
    r.set_branch_commit(b->second.commit);
    out.push_back(std::move(r));
  }
  // The map yields the oldest line first; the cut to two below needs the newest in front.
  std::sort(out.begin(), out.end(), [](const apipb::ZuRelease& a, const apipb::ZuRelease& b) {
    if (a.major() != b.major()) return a.major() > b.major();
    if (a.minor() != b.minor()) return a.minor() > b.minor();
    return a.patch() > b.patch();
  });
  if (out.size() < 2) return absl::UnknownError("there was a problem finding supported Zu releases");
  out.resize(2);
  return out;
}

absl::StatusOr<apipb::ListZuReleasesResponse> ListZuReleases(corpex::Corpus& c,
                                                             const apipb::ListZuReleasesRequest&) {
  ReadLock l(c);
  corpex::Gerrit* g = c.Gerrit();
  corpex::GerritProject* p = g ? g->Project(RepoHost(), "zu") : nullptr;
  // A missing project acts as one without refs, so the caller gets the "problem finding supported
  // Zu releases" error and no null pointer is followed.
  RefLister refs = [p](const std::function<absl::Status(const std::string&, const corpex::GitHash&)>& fn) {
    return p ? p->ForeachNonChangeRef(fn) : absl::OkStatus();
  };
  auto rel = SupportedZuReleases(refs);
  if (!rel.ok()) return rel.status();
  apipb::ListZuReleasesResponse res;
  for (auto& r : *rel) *res.add_releases() = std::move(r);
  return res;
}


namespace {

// A walk along first parents.
struct GitLogIter {
  corpex::Corpus* corpus;
  std::string nexth;  // hex; empty when the walk is over
  const corpex::GitCommit* nextc = nullptr;

  // Looks the commit up on first need and keeps it in nextc, so repeated calls cost one lookup and
  // don't move the walk. A hash the corpus doesn't know ends the walk just as a root commit does.
  bool HasNext() {
    if (nextc == nullptr) {
      if (nexth.empty()) return false;
      nextc = corpus->GitCommit(nexth);
    }
    return nextc != nullptr;
  }
  const corpex::GitCommit* Take() {
    if (!HasNext()) return nullptr;
    const corpex::GitCommit* c = nextc;
    nextc = nullptr;
    // Only the first parent is followed, so commits that came in through the other parents of a
    // merge are not listed.
    nexth = c->Parents.empty() ? "" : c->Parents[0]->Hash.String();
    return c;
  }
};

int64_t CommitSec(const corpex::GitCommit& c) { return absl::ToUnixSeconds(c.CommitTime.Time); }

apipb::DashCommit DashCommitOf(const corpex::GitCommit& c) {
  apipb::DashCommit d;
  d.set_commit(c.Hash.String());
  if (c.Author) {
    d.set_author_name(c.Author->Name());
    d.set_author_email(c.Author->Email());
  }
  d.set_commit_time_sec(CommitSec(c));
  d.set_title(c.Summary());
  return d;
}

// Maps the request's repo value to a project name. An import path counts only if its table row
// names a review project; a path without one gets the same error as an unknown path.
absl::StatusOr<std::string> DashRepoToGerritProj(const std::string& repo) {
  if (repo.empty() || repo == "zu") return std::string("zu");
  const auto& idx = repos::ByImportPath();
  if (auto it = idx.find(repo); it != idx.end() && !it->second->ZuGerritProject.empty()) {
    return it->second->ZuGerritProject;
  }
  return absl::NotFoundError(absl::StrFormat(
      "invalid repo value %s; must be empty, \"zu\", or an import path under %s/", rt::Quote(repo),
      repos::ImportHost()));
}

struct Listed {
  std::vector<apipb::DashCommit> commits;
  bool truncated = false;
  int64_t oldest_skipped = 0;  // Unix seconds; 0 when nothing was skipped
};

// Reads up to page_size commits from each branch, merging and cutting after every branch. Page
// size 2, first branch with commits at 50, 40 and 30, second at 45 and 35: the first gives 50 and
// 40, so 40 becomes the limit; the second adds 45 and stops at 35; the merged 50, 45, 40 is cut to
// 50, 45 and marked truncated. The single-branch case returns from inside the loop.
Listed ListDashCommits(corpex::Corpus& c, corpex::GerritProject& p, const std::vector<std::string>& branches,
                       int page_size, int skip) {
  Listed res;
  std::optional<int64_t> oldest_kept;
  for (const std::string& br : branches) {
    corpex::GitHash head = p.Ref("refs/heads/" + br);
    if (head.empty()) continue;
    GitLogIter it{&c, head.String()};
    int added = 0, skipped = 0;
    std::vector<apipb::DashCommit> mine;
    while (added < page_size && it.HasNext()) {
      const corpex::GitCommit* gc = it.Take();
      // The limit is set only after a branch of a multi-branch listing, so dropping the commit
      // just taken can't disturb the HasNext test of the single-branch case. Commits of the same
      // second as the limit are still taken.
      if (oldest_kept && CommitSec(*gc) < *oldest_kept) break;
      if (skipped < skip) {
        skipped++;
        // The walk goes from the head backwards, so the last value written belongs to the commit
        // just above the page. AddZuCommits uses it as the upper time bound of the page's first
        // row.
        res.oldest_skipped = CommitSec(*gc);
        continue;
      }
      apipb::DashCommit d = DashCommitOf(*gc);
      d.set_branch(br);
      mine.push_back(std::move(d));
      added++;
    }
    for (auto& d : mine) res.commits.push_back(std::move(d));
    if (branches.size() == 1) {
      // The walk stopped after a full page or at its end; a further commit means there is another
      // page.
      res.truncated = it.HasNext();
      return res;
    }
    // Stable, so commits of the same second keep the order of the branches they came from.
    std::stable_sort(res.commits.begin(), res.commits.end(),
                     [](const apipb::DashCommit& a, const apipb::DashCommit& b) {
                       return a.commit_time_sec() > b.commit_time_sec();
                     });
    if (static_cast<int>(res.commits.size()) > page_size) {
      res.commits.resize(page_size);
      res.truncated = true;
    }
    if (!res.commits.empty()) oldest_kept = res.commits.back().commit_time_sec();
  }
  // Reached with several branches, or with one branch that this repository doesn't have.
  res.oldest_skipped = 0;
  return res;
}

// Pairs each row of another repository with main-repository commits by commit time; the rows must
// come newest first. Take rows at 200 and 100 and main commits at 210, 150 and 90. The row at 100
// gets 90 as the commit at its time; then 90 is popped, because 150 is still before the next row's
// 200, and 150 becomes its latest. The row at 200 starts from 150.
void AddZuCommits(corpex::Corpus& c, corpex::GerritProject* zu, int64_t oldest_skipped,
                  std::vector<apipb::DashCommit>& commits) {
  if (commits.empty() || zu == nullptr) return;
  int64_t oldest = commits.back().commit_time_sec();
  std::vector<const corpex::GitCommit*> zus;  // newest first
  corpex::GitHash master = zu->Ref("refs/heads/master");
  if (!master.empty()) {
    GitLogIter it{&c, master.String()};
    while (it.HasNext()) {
      const corpex::GitCommit* gc = it.Take();
      // Stored before the time test, so the list also holds the first commit older than the oldest
      // row. That commit is the one the oldest row was made against.
      zus.push_back(gc);
      if (CommitSec(*gc) < oldest) break;
    }
  }
  // Goes from the oldest row to the newest while zus shrinks from its old end, so each list is
  // passed once. Testing before the decrement lets the unsigned index reach 0 without wrapping.
  for (size_t i = commits.size(); i-- > 0;) {
    int64_t bound = i == 0 ? oldest_skipped : commits[i - 1].commit_time_sec();
    if (!zus.empty()) commits[i].set_zu_commit_at_time(zus.back()->Hash.String());
    while (zus.size() >= 2 && CommitSec(*zus[zus.size() - 2]) < bound) zus.pop_back();
    if (!zus.empty()) commits[i].set_zu_commit_latest(zus.back()->Hash.String());
  }
}

}  // namespace

// Builds the page under one read lock, so commits, heads and releases come from the same state of
// the corpus. Branch names are checked against the main repository even when another one is asked
// for; a branch that the other repository lacks gives an empty commit list, not an error. Fewer
// than two supported releases fail the whole call.
absl::StatusOr<apipb::DashboardResponse> GetDashboard(corpex::Corpus& c, const apipb::DashboardRequest& req) {
  ReadLock l(c);
  apipb::DashboardResponse res;
  corpex::Gerrit* g = c.Gerrit();
  corpex::GerritProject* zu = g ? g->Project(RepoHost(), "zu") : nullptr;
  if (zu == nullptr) return absl::UnknownError("zu gerrit project not found");
  RT_ASSIGN_OR_RETURN(std::string proj, DashRepoToGerritProj(req.repo()));
  corpex::GerritProject* p = g->Project(RepoHost(), proj);
  if (p == nullptr) return absl::NotFoundError(absl::StrFormat("repo project %s not found", rt::Quote(proj)));
  std::map<std::string, corpex::GitHash> branch_table;
  RT_RETURN_IF_ERROR(zu->ForeachNonChangeRef([&](const std::string& ref, const corpex::GitHash& h) {
    if (absl::StartsWith(ref, "refs/heads/")) {
      std::string name = ref.substr(sizeof("refs/heads/") - 1);
      branch_table[name] = h;
      res.add_branches(name);
    }
    return absl::OkStatus();
  }));
  std::string branch = req.branch().empty() ? "master" : req.branch();
  bool mixed = branch == "mixed";
  if (!mixed && !branch_table.count(branch)) {
    return absl::NotFoundError(absl::StrFormat("unknown branch %s", rt::Quote(branch)));
  }
  if (req.max_commits() < 0) return absl::InvalidArgumentError("negative max commits");
  if (req.page() < 0) return absl::InvalidArgumentError("invalid page");
  if (mixed && req.page() != 0) return absl::InvalidArgumentError("branch=mixed does not support pagination");
  // Zero asks for the default, 30 rows or 500 for "mixed", and larger requests are capped at 1000.
  int page_size = std::min(req.max_commits(), 1000);
  if (page_size == 0) page_size = mixed ? 500 : 30;
  // Multiplied in 64 bits because the page number comes from the request and may be huge; the
  // limit below then makes the cast to int exact. With 30 rows, page 333 skips 9990 and passes,
  // while page 334 would skip 10020 and is refused.
  int64_t skip = static_cast<int64_t>(page_size) * req.page();
  if (skip >= 10000) return absl::InvalidArgumentError("too far back");
  std::vector<std::string> branches = mixed ? std::vector<std::string>(res.branches().begin(), res.branches().end())
                                            : std::vector<std::string>{branch};
  Listed listed = ListDashCommits(c, *p, branches, page_size, static_cast<int>(skip));
  // Rows of the main repository need no pairing with its own commits. This must come before the
  // next loop, which moves the rows out.
  if (p != zu) AddZuCommits(c, zu, listed.oldest_skipped, listed.commits);
  for (auto& d : listed.commits) *res.add_commits() = std::move(d);
  res.set_commits_truncated(listed.truncated);

  std::vector<apipb::DashRepoHead> heads;
  RT_RETURN_IF_ERROR(g->ForeachProjectUnsorted([&](corpex::GerritProject* gp) {
    // The slash keeps out a host whose name merely begins with this one.
    if (!absl::StartsWith(gp->ServerSlashProject(), RepoHost() + "/")) return absl::OkStatus();
    corpex::GitHash h = gp->Ref("refs/heads/master");
    if (h.empty()) return absl::OkStatus();
    const corpex::GitCommit* gc = gp->GitCommit(h.String());
    if (gc == nullptr) return absl::OkStatus();
    apipb::DashRepoHead head;
    head.set_gerrit_project(gp->Project());
    *head.mutable_commit() = DashCommitOf(*gc);
    heads.push_back(std::move(head));
    return absl::OkStatus();
  }));
  // The visit above has no fixed order; sorting by project gives the same answer for the same
  // corpus.
  std::sort(heads.begin(), heads.end(), [](const apipb::DashRepoHead& a, const apipb::DashRepoHead& b) {
    return a.gerrit_project() < b.gerrit_project();
  });
  for (auto& h : heads) *res.add_repo_heads() = std::move(h);

  // The first release entry stands for master and carries no version or tag; the two supported
  // releases follow it.
  apipb::ZuRelease* master = res.add_releases();
  master->set_branch_name("master");
  if (auto it = branch_table.find("master"); it != branch_table.end()) master->set_branch_commit(it->second.String());
  RefLister refs = [zu](const std::function<absl::Status(const std::string&, const corpex::GitHash&)>& fn) {
    return zu->ForeachNonChangeRef(fn);
  };
  RT_ASSIGN_OR_RETURN(auto rel, SupportedZuReleases(refs));
  for (auto& r : rel) *res.add_releases() = std::move(r);
  return res;
}

namespace {

std::string FirstLine(std::string_view s) {
  size_t i = s.find('\n');
  return std::string(i == std::string_view::npos ? s : s.substr(0, i));
}

}  // namespace

// "Patch Set 3: Run-TryBot+1", a blank line and "TRY=linux" give version 3 and message "linux".
// The blank line before the first request is required, a bare "TRY=" counts with an empty message,
// and of several TRY lines in one message the first is used.
std::vector<apipb::TryVoteMessage> TryMessages(const gerrit::ChangeInfo& ci) {
  static const LazyRE2 kPatchSet = {R"(^Patch Set (\d{1,4}):)"};
  static const LazyRE2 kTryComment = {R"((?m)^TRY=(.*)$)"};
  std::vector<apipb::TryVoteMessage> out;
  for (const auto& m : ci.Messages) {
    if (m.Message.find("\n\nTRY=") == std::string::npos || !absl::StartsWith(m.Message, "Patch Set ") ||
        FirstLine(m.Message).find("Run-TryBot+1") == std::string::npos) {
      continue;
    }
    // A request nobody can be held to (no author record) is not acted on.
    if (!m.Author) continue;
    int32_t ps = 0;
    // At most four digits are matched, so the number fits an int32. No match leaves ps at 0, and
    // the test below drops the message.
    if (std::string d; RE2::PartialMatch(m.Message, *kPatchSet, &d)) (void)absl::SimpleAtoi(d, &ps);
    std::string text;
    if (!RE2::PartialMatch(m.Message, *kTryComment, &text) || ps <= 0) continue;
    apipb::TryVoteMessage v;
    v.set_message(text);
    v.set_author_id(m.Author->NumericID);
    v.set_version(ps);
    out.push_back(std::move(v));
  }
  return out;
}

// Starts from the corpus and lets the review server's record overrule the commit. Without that
// record, version and try messages stay unset.
apipb::GerritTryWorkItem TryWorkItem(const corpex::GerritCL& cl, const gerrit::ChangeInfo* ci) {
  apipb::GerritTryWorkItem w;
  w.set_project(cl.Project->Project());
  std::string branch = cl.Branch();
  if (absl::StartsWith(branch, "refs/heads/")) branch = branch.substr(sizeof("refs/heads/") - 1);
  w.set_branch(branch);
  w.set_change_id(std::string(cl.ChangeID()));
  if (cl.Commit) w.set_commit(cl.Commit->Hash.String());
  if (ci == nullptr) return w;
  if (!ci->CurrentRevision.empty()) {
    w.set_commit(ci->CurrentRevision);
    auto it = ci->Revisions.find(ci->CurrentRevision);
    // 0 means that the record names a current revision but doesn't list it.
    w.set_version(it == ci->Revisions.end() ? 0 : static_cast<int32_t>(it->second.PatchSetNumber));
  }
  for (auto& v : TryMessages(*ci)) *w.add_try_message() = std::move(v);
  return w;
}

// The server's query decides which changes wait; the corpus supplies the change and the refs to
// test against. A failed query or missing releases fail the call, while a change the corpus
// doesn't hold completely is logged and left out.
absl::StatusOr<apipb::ZuFindTryWorkResponse> FindTryWorkUncached(const rt::Context& ctx, const gerrit::Client& gc,
                                                                 corpex::Corpus& c) {
  gerrit::QueryChangesOpt opt;
  opt.Fields = {"CURRENT_REVISION", "CURRENT_COMMIT", "MESSAGES"};
  auto changes = gc.QueryChanges(ctx, "label:Run-TryBot=1 label:TryBot-Result=0 status:open", opt);
  if (!changes.ok()) return changes.status();
  corpex::Gerrit* g = c.Gerrit();
  corpex::GerritProject* zu = g ? g->Project(RepoHost(), "zu") : nullptr;
  RefLister refs = [zu](const std::function<absl::Status(const std::string&, const corpex::GitHash&)>& fn) {
    return zu ? zu->ForeachNonChangeRef(fn) : absl::OkStatus();
  };
  RT_ASSIGN_OR_RETURN(auto rel, SupportedZuReleases(refs));
  // References into rel, which has to stay unchanged while they are used.
  const apipb::ZuRelease &r0 = rel[0], &r1 = rel[1];
  apipb::ZuFindTryWorkResponse res;
  for (const auto& ci : *changes) {
    corpex::GerritProject* p = g ? g->Project(RepoHost(), ci->Project) : nullptr;
    corpex::GerritCL* cl = p ? p->CL(static_cast<int32_t>(ci->ChangeNumber)) : nullptr;
    if (cl == nullptr || !cl->complete()) {
      rt::log::Printf("nil Gerrit CL %d", ci->ChangeNumber);
      continue;
    }
    apipb::GerritTryWorkItem w = TryWorkItem(*cl, ci.get());
    auto add_version = [&w](int32_t maj, int32_t min) {
      apipb::MajorMinor* v = w.add_zu_version();
      v->set_major(maj);
      v->set_minor(min);
    };
    if (w.project() == "zu") {
      version::BranchNumbers b = version::ParseReleaseBranch(w.branch());
      if (b.ok) {
        add_version(static_cast<int32_t>(b.major), static_cast<int32_t>(b.minor));
      } else {
        // A branch name that carries no version, such as master, is given that of the newest
        // release.
        add_version(r0.major(), r0.minor());
      }
    } else {
      // For other projects the commit, branch and version lists run in parallel: index 0 is
      // master, 1 the newest release and 2 the one before. Master has no version of its own and
      // takes the newest release's, which is why r0 is added twice. Changes here must keep the
      // three lists aligned.
      corpex::GitHash master = zu ? zu->Ref("refs/heads/master") : corpex::GitHash();
      w.add_zu_commit(master.String());
      w.add_zu_commit(r0.branch_commit());
      w.add_zu_commit(r1.branch_commit());
      w.add_zu_branch("master");
      w.add_zu_branch(r0.branch_name());
      w.add_zu_branch(r1.branch_name());
      add_version(r0.major(), r0.minor());
      add_version(r0.major(), r0.minor());
      add_version(r1.major(), r1.minor());
    }
    *res.add_waiting() = std::move(w);
  }
  // Ordering by commit hash keeps the answer independent of the order in which the server lists
  // the changes.
  std::stable_sort(res.mutable_waiting()->begin(), res.mutable_waiting()->end(),
                   [](const apipb::GerritTryWorkItem& a, const apipb::GerritTryWorkItem& b) {
                     return a.commit() < b.commit();
                   });
  return res;
}

// The total of label changes serves as a cheap sign that votes moved. If it goes from 40 to 41
// five seconds after a query, the old answer is returned; from 15 seconds on, the server is asked.
// Callers share a const value, so an answer already handed out survives its replacement. mu_ is
// taken before the corpus lock.
absl::StatusOr<std::shared_ptr<const apipb::ZuFindTryWorkResponse>> TryCache::Get(const rt::Context& ctx,
                                                                                  corpex::Corpus& c) {
  absl::MutexLock ml(&mu_);
  ReadLock l(c);
  int64_t sum = 0;
  if (corpex::Gerrit* g = c.Gerrit()) {
    g->ForeachProjectUnsorted([&](corpex::GerritProject* p) {
       if (p->Server() == RepoHost()) sum += p->NumLabelChanges();
       return absl::OkStatus();
     }).IgnoreError();
  }
  absl::Time now = clock_->Now();
  if (val_ && (sum == for_num_changes_ || last_poll_ > now - absl::Seconds(15))) return val_;
  // Set before the query, so a failed refresh of an existing answer also waits 15 seconds.
  // for_num_changes_ changes only on success, which keeps the mismatch and so the need for a
  // retry.
  last_poll_ = now;
  auto [qctx, cancel] = rt::WithTimeout(ctx, absl::Seconds(10), *clock_);
  auto res = FindTryWorkUncached(qctx, *gerrit_, c);
  cancel();
  if (!res.ok()) {
    rt::log::Printf("corpexd: zuFindTryWork: %s", rt::ErrorText(res.status()));
    return res.status();
  }
  val_ = std::make_shared<const apipb::ZuFindTryWorkResponse>(std::move(*res));
  for_num_changes_ = sum;
  rt::log::Printf("corpexd: GetTryWork: for label changes of %d, cached %d trywork items.", sum,
                  val_->waiting_size());
  return val_;
}

namespace {

template <typename Res>
grpc::Status Answer(const absl::StatusOr<Res>& got, Res* out) {
  if (!got.ok()) {
    // The canonical absl codes have the same numbers as the gRPC ones, so the cast keeps their
    // meaning.
    return grpc::Status(static_cast<grpc::StatusCode>(got.status().code()), std::string(got.status().message()));
  }
  *out = *got;
  return grpc::Status::OK;
}

class Service final : public apipb::CorpexService::Service {
 public:
  Service(corpex::Corpus* c, ServiceOptions o)
      : c_(c),
        tries_(o.trybot_gerrit ? o.trybot_gerrit : gerrit::NewClient(kTrybotGerrit.Get(), gerrit::NoAuth()),
               o.clock) {}
  grpc::Status ZuFindTryWork(grpc::ServerContext* ctx, const apipb::ZuFindTryWorkRequest*,
                             apipb::ZuFindTryWorkResponse* res) override {
    // Carries the caller's deadline into the query; the cache adds its own 10-second limit.
    auto [cctx, cancel] = rt::WithDeadline(rt::Context(), absl::FromChrono(ctx->deadline()));
    auto got = tries_.Get(cctx, *c_);
    cancel();
    // The cache returns a shared pointer and not a message, so the error is wrapped again to fit
    // Answer; on success the shared value is copied, never moved from.
    if (!got.ok()) return Answer(absl::StatusOr<apipb::ZuFindTryWorkResponse>(got.status()), res);
    *res = **got;
    return grpc::Status::OK;
  }
  grpc::Status GetDashboard(grpc::ServerContext*, const apipb::DashboardRequest* req,
                            apipb::DashboardResponse* res) override {
    // The qualified name is needed: inside the class, the plain one would find this method and
    // hide the free function.
    return Answer(corpexapi::GetDashboard(*c_, *req), res);
  }
  grpc::Status HasAncestor(grpc::ServerContext*, const apipb::HasAncestorRequest* req,
                           apipb::HasAncestorResponse* res) override {
    return Answer(corpexapi::HasAncestor(*c_, *req), res);
  }
  grpc::Status GetRef(grpc::ServerContext*, const apipb::GetRefRequest* req, apipb::GetRefResponse* res) override {
    return Answer(corpexapi::GetRef(*c_, *req), res);
  }
  grpc::Status ListZuReleases(grpc::ServerContext*, const apipb::ListZuReleasesRequest* req,
                              apipb::ListZuReleasesResponse* res) override {
    return Answer(corpexapi::ListZuReleases(*c_, *req), res);
  }

 private:
  corpex::Corpus* c_;
  TryCache tries_;
};

}  // namespace

std::unique_ptr<grpc::Service> NewService(corpex::Corpus* c, ServiceOptions opts) {
  return std::make_unique<Service>(c, std::move(opts));
}

}  // namespace corpexapi
