// Reading commits from a local git directory, and the poller that indexes
// the history behind its "refs/remotes/origin/master".
#include "corpex/gitpoll.h"

#include <optional>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "corpex/corpus.h"
#include "internal/foreach/foreach.h"
#include "runtime/format.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "runtime/status.h"

namespace corpex {

namespace {

constexpr size_t kMaxDiffTreeLine = 64 << 10;
constexpr absl::Duration kGitPollWait = absl::Seconds(5);
constexpr std::string_view kTipRef = "refs/remotes/origin/master";

std::string_view Trim(std::string_view s) {
  absl::string_view t = absl::StripAsciiWhitespace(absl::string_view(s.data(), s.size()));
  return std::string_view(t.data(), t.size());
}

// Runs git in dir; its standard output, or the command's error.
absl::Status Git(const std::string& dir, std::vector<std::string> args, std::string* out) {
  args.insert(args.begin(), "git");
  rt::Command cmd(std::move(args));
  cmd.dir = dir;
  return cmd.Output(out);
}

// The boundary of a shallow clone: the commits listed in its "shallow"
// file, whose parents the clone does not hold. Empty for a full clone.
absl::Status ShallowBoundary(const rt::Context& ctx, const Corpus& c, const std::string& dir,
                             absl::flat_hash_set<GitHash>* out) {
  rt::Command cmd({"git", "rev-parse", "--is-shallow-repository", "--git-path", "shallow"});
  cmd.dir = dir;
  cmd.ctx = ctx;
  std::string text;
  RT_RETURN_IF_ERROR(rt::Prefix("git rev-parse --is-shallow-repository", cmd.Output(&text)));
  std::vector<std::string> lines = absl::StrSplit(text, '\n', absl::SkipWhitespace());
  if (lines.size() != 2) {
    return rt::Errorf("git rev-parse --is-shallow-repository: unexpected output %s", rt::Quote(text));
  }
  if (lines[0] != "true") return absl::OkStatus();
  std::string path = std::string(Trim(lines[1]));
  if (!path.empty() && path[0] != '/') path = dir + "/" + path;
  absl::StatusOr<std::string> list = rt::ReadFile(path);
  if (!list.ok()) return rt::Prefix("reading the shallow boundary", list.status());
  for (absl::string_view ln : absl::StrSplit(*list, '\n', absl::SkipWhitespace())) {
    std::string_view hex = Trim(std::string_view(ln.data(), ln.size()));
    std::optional<GitHash> h = c.parseGitHash(hex);
    if (!h.has_value()) return rt::Errorf("bad line %s in %s", rt::Quote(hex), path);
    out->insert(*h);
  }
  return absl::OkStatus();
}

int64_t ParseCount(std::string_view f) {
  int64_t v = 0;
  if (!absl::SimpleAtoi(absl::string_view(f.data(), f.size()), &v)) return 0;
  return v;
}

}  // namespace

absl::Status parseDiffTree(std::string_view out, std::string_view hex, corpexpb::GitDiffTree* dt) {
  bool first = true;
  return foreach::LineStr(out, [&](std::string_view raw) -> absl::Status {
    if (raw.size() > kMaxDiffTreeLine) return absl::ResourceExhaustedError("bufio.Scanner: token too long");
    std::string_view ln = Trim(raw);
    bool was_first = first;
    first = false;
    if (was_first && ln == hex) return absl::OkStatus();
    std::vector<absl::string_view> f =
        absl::StrSplit(absl::string_view(ln.data(), ln.size()), absl::ByAnyChar(" \t\n\v\f\r"), absl::SkipEmpty());
    if (f.size() < 3) return absl::OkStatus();
    std::string_view added(f[0].data(), f[0].size()), deleted(f[1].data(), f[1].size());
    corpexpb::GitDiffTreeFile* e = dt->add_file();
    e->set_binary(added == "-" || deleted == "-");
    e->set_added(ParseCount(added));
    e->set_deleted(ParseCount(deleted));
    std::string_view name = Trim(ln.substr(added.size()));
    name = Trim(name.substr(deleted.size()));
    e->set_file(std::string(name));
    return absl::OkStatus();
  });
}

absl::StatusOr<std::unique_ptr<corpexpb::GitCommit>> parseCommitFromGit(const std::string& dir,
                                                                         const GitHash& hash) {
  std::string hex = hash.String();
  std::string raw;
  if (absl::Status s = Git(dir, {"cat-file", "commit", hex}, &raw); !s.ok()) {
    return rt::Errorf("git cat-file -p %s: %s", hex, s.message());
  }
  // Paths are asked for quoted whatever the configuration says: a name that
  // is not UTF-8 would make the logged mutation unreadable to every reader.
  std::string numstat;
  if (absl::Status s = Git(dir, {"-c", "core.quotePath=true", "diff-tree", "--numstat", hex}, &numstat); !s.ok()) {
    return rt::Errorf("git diff-tree --numstat %s: %s", hex, s.message());
  }
  auto c = std::make_unique<corpexpb::GitCommit>();
  RT_RETURN_IF_ERROR(parseDiffTree(numstat, hex, c->mutable_diff_tree()));
  if (hash.empty()) return rt::Errorf("unsupported git hash %s", rt::Quote(hex));
  c->set_sha1(hex);
  c->set_raw(std::move(raw));
  return c;
}

void Corpus::enqueueCommitLocked(const GitHash& h) {
  const corpex::GitCommit* c = gitCommit.Find(h);
  if (c != nullptr && !c->IsPlaceholder()) return;
  gitCommitTodo.insert(h);
}

void Corpus::enqueueParentsLocked(const corpex::GitCommit& c) {
  for (const corpex::GitCommit* p : c.Parents) {
    if (p->IsPlaceholder()) gitCommitTodo.insert(p->Hash);
  }
}

GitHash Corpus::gitCommitToIndex() {
  absl::ReaderMutexLock lock(&mu);
  for (const GitHash& h : gitCommitTodo) {
    const corpex::GitCommit* c = gitCommit.Find(h);
    if (c == nullptr || c->IsPlaceholder()) return h;
    rt::log::Printf("Warning: git commit %s in todo map, but already known; ignoring", h.String());
  }
  return GitHash();
}

absl::Status Corpus::indexCommit(const polledGitCommits& pgc, const GitHash& h) {
  if (pgc.repo == nullptr) rt::log::Fatal("bogus config; nil repo");
  RT_ASSIGN_OR_RETURN(std::unique_ptr<corpexpb::GitCommit> c, parseCommitFromGit(pgc.dir, h));
  corpexpb::Mutation m;
  corpexpb::GitMutation* g = m.mutable_git();
  *g->mutable_repo() = *pgc.repo;
  g->set_allocated_commit(c.release());
  addMutation(m);
  // The history behind the commit: parents known only by hash go on the
  // to-do set, so one pass indexes everything reachable from the tip. The
  // review-server model's commits never come this way, so their parents
  // stay off it.
  // A shallow clone's boundary ends the walk: its parents are not in the
  // directory, so they stay placeholders rather than being retried.
  absl::MutexLock lock(&mu);
  const corpex::GitCommit* rec = gitCommit.Find(h);
  if (rec != nullptr && !rec->IsPlaceholder()) {
    if (!pgc.shallow.contains(h)) {
      enqueueParentsLocked(*rec);
    } else if (!rec->Parents.empty()) {
      rt::log::Printf("git commit %s of %s is on the shallow boundary; its parents are not indexed", h.String(),
                      pgc.dir);
    }
  } else {
    // The commit did not apply (an unparseable object): not retried for
    // ever on the to-do set.
    gitCommitTodo.erase(h);
    rt::log::Printf("git commit %s of %s could not be applied", h.String(), pgc.dir);
  }
  return absl::OkStatus();
}

absl::Status Corpus::syncGitCommits(const rt::Context& ctx, const polledGitCommits& dir, bool loop) {
  polledGitCommits pgc = dir;
  pgc.shallow.clear();
  if (absl::Status s = ShallowBoundary(ctx, *this, pgc.dir, &pgc.shallow); !s.ok()) {
    if (ctx.Done()) return ctx.Err();
    return rt::Prefix(pgc.dir, s);
  }
  std::string out;
  {
    rt::Command cmd({"git", "show-ref", std::string(kTipRef)});
    cmd.dir = pgc.dir;
    cmd.ctx = ctx;
    rt::StringWriter w;
    cmd.stdout_writer = &w;
    absl::StatusOr<rt::ProcessState> st = cmd.Run();
    if (ctx.Done()) return ctx.Err();
    if (!st.ok()) rt::log::Fatalf("git show-ref %s in %s: %s", kTipRef, pgc.dir, st.status().message());
    // show-ref exits 1, saying nothing, when the ref does not exist.
    if (!st->Success() && !(st->exited && st->exit_code == 1)) {
      rt::log::Fatalf("git show-ref %s in %s: %s", kTipRef, pgc.dir, st->String());
    }
    out = std::move(w.str());
  }
  std::string_view tip = Trim(out);
  if (tip.empty()) return rt::Errorf("no remote found for %s", kTipRef);
  tip = tip.substr(0, tip.find_first_of(" \t\n"));
  {
    absl::MutexLock lock(&mu);
    enqueueCommitLocked(gitHashFromHexStr(tip));
  }
  bool logged_idle = false;
  while (true) {
    GitHash h = gitCommitToIndex();
    if (!h.empty()) {
      if (absl::Status s = indexCommit(pgc, h); !s.ok()) {
        rt::log::Printf("Error indexing %s: %s", h.String(), s.message());
        RT_RETURN_IF_ERROR(rt::SleepFor(ctx, kGitPollWait, clock()));
      }
      continue;
    }
    if (!loop) return absl::OkStatus();
    if (!logged_idle) {
      logged_idle = true;
      rt::log::Printf("All git commits index for %s; idle.", pgc.repo->ShortDebugString());
    }
    RT_RETURN_IF_ERROR(rt::SleepFor(ctx, kGitPollWait, clock()));
  }
}

}  // namespace corpex
