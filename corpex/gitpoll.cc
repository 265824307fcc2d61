// Reading commits from a local git directory, and the poller that indexes
// the history behind its "refs/remotes/origin/master".
#include "corpex/gitpoll.h"

#include <optional>
#include <utility>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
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
#include "runtime/task.h"

namespace corpex {

namespace {

constexpr size_t kMaxDiffTreeLine = 64 << 10;
constexpr absl::Duration kGitPollWait = absl::Seconds(5);
constexpr std::string_view kTipRef = "refs/remotes/origin/master";
constexpr int kSyncEvery = 1024;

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

namespace {

// Runs git in dir with input on its standard input; its standard output.
absl::Status GitWithInput(const rt::Context& ctx, const std::string& dir, std::vector<std::string> args,
                          std::string input, std::string* out) {
  args.insert(args.begin(), "git");
  rt::Command cmd(std::move(args));
  cmd.dir = dir;
  cmd.ctx = ctx;
  rt::StringReader in(std::move(input));
  cmd.stdin_reader = &in;
  return cmd.Output(out);
}

// The sections of "diff-tree --always --stdin" output, by commit: each
// begins with the line that is the commit's hash alone.
absl::Status SplitDiffTrees(std::string_view out, const absl::flat_hash_set<std::string>& hexes,
                            absl::flat_hash_map<std::string, std::string_view>* sections) {
  size_t start = std::string_view::npos;
  std::string cur;
  size_t pos = 0;
  auto close = [&](size_t end) {
    if (start != std::string_view::npos) (*sections)[cur] = out.substr(start, end - start);
  };
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    size_t end = nl == std::string_view::npos ? out.size() : nl + 1;
    std::string_view line = out.substr(pos, (nl == std::string_view::npos ? out.size() : nl) - pos);
    if (line.size() == 40 && hexes.contains(absl::string_view(line.data(), line.size()))) {
      close(pos);
      cur = std::string(line);
      start = pos;
    } else if (start == std::string_view::npos) {
      return rt::Errorf("git diff-tree --stdin: unexpected line %s", rt::Quote(line));
    }
    pos = end;
  }
  close(out.size());
  return absl::OkStatus();
}

}  // namespace

gitBatchReader::gitBatchReader(std::string dir) : dir_(std::move(dir)) {}
gitBatchReader::~gitBatchReader() = default;

absl::Status gitBatchReader::ReadBatch(const rt::Context& ctx, const GitHash& from,
                                       const std::function<bool(const GitHash&)>& known,
                                       const std::function<std::vector<GitHash>()>& more) {
  batches_++;
  std::string hex = from.String();
  std::string list;
  RT_RETURN_IF_ERROR(rt::Prefix("git rev-list",
                                GitWithInput(ctx, dir_, {"rev-list", absl::StrCat("--max-count=", next_batch_), hex},
                                             "", &list)));
  next_batch_ = std::min(next_batch_ * 2, kMaxBatch);
  std::vector<std::string> want;
  absl::flat_hash_set<GitHash> listed;
  for (absl::string_view ln : absl::StrSplit(list, '\n', absl::SkipWhitespace())) {
    std::optional<GitHash> h = ParseGitHash(std::string_view(ln.data(), ln.size()));
    if (!h.has_value()) return rt::Errorf("git rev-list: unexpected line %s", rt::Quote(std::string(ln)));
    if (*h != from && (known(*h) || ready_.contains(*h))) continue;
    listed.insert(*h);
    want.push_back(std::string(ln));
  }
  if (want.empty() || want[0] != hex) return rt::Errorf("git rev-list: %s not listed first", hex);
  // The other commits wanted come along, with what a second walk, from
  // all of them at once, finds behind them within the same count. (One walk
  // from all tips would spend the count on what the index holds when one of
  // them is deep in a history; a walk from each would be a process each.)
  if (more != nullptr) {
    std::vector<std::string> tips;
    for (const GitHash& h : more()) {
      if (tips.size() >= static_cast<size_t>(kMaxBatch)) break;
      if (h.empty() || known(h) || ready_.contains(h) || !listed.insert(h).second) continue;
      tips.push_back(h.String());
    }
    if (!tips.empty()) {
      std::string behind;
      RT_RETURN_IF_ERROR(rt::Prefix(
          "git rev-list --stdin",
          GitWithInput(ctx, dir_, {"rev-list", absl::StrCat("--max-count=", std::max<size_t>(next_batch_, tips.size())), "--stdin"},
                       absl::StrJoin(tips, "\n") + "\n", &behind)));
      want.insert(want.end(), tips.begin(), tips.end());
      for (absl::string_view ln : absl::StrSplit(behind, '\n', absl::SkipWhitespace())) {
        std::optional<GitHash> h = ParseGitHash(std::string_view(ln.data(), ln.size()));
        if (!h.has_value()) return rt::Errorf("git rev-list --stdin: unexpected line %s", rt::Quote(std::string(ln)));
        if (listed.contains(*h) || known(*h) || ready_.contains(*h)) continue;
        listed.insert(*h);
        want.push_back(std::string(ln));
      }
    }
  }

  // The messages by one cat-file, the file lists by diff-tree processes
  // over parts of the batch, all at once.
  constexpr size_t kPart = 512;
  const size_t parts = (want.size() + kPart - 1) / kPart;
  std::vector<std::string> trees(parts);
  std::vector<absl::Status> errs(parts + 1);
  std::string raw;
  {
    rt::TaskGroup g;
    auto catFile = [&] {
      errs[parts] = GitWithInput(ctx, dir_, {"cat-file", "--batch"}, absl::StrJoin(want, "\n") + "\n", &raw);
    };
    for (size_t i = 0; i < parts; i++) {
      auto diffTree = [&, i] {
        std::vector<std::string> part(want.begin() + i * kPart, want.begin() + std::min(want.size(), (i + 1) * kPart));
        errs[i] = GitWithInput(ctx, dir_, {"-c", "core.quotePath=true", "diff-tree", "--numstat", "--always", "--stdin"},
                               absl::StrJoin(part, "\n") + "\n", &trees[i]);
      };
      if (!g.Spawn(diffTree).ok()) diffTree();
    }
    catFile();
  }
  for (size_t i = 0; i < parts; i++) RT_RETURN_IF_ERROR(rt::Prefix("git diff-tree --stdin", errs[i]));
  RT_RETURN_IF_ERROR(rt::Prefix("git cat-file --batch", errs[parts]));

  absl::flat_hash_set<std::string> hexes(want.begin(), want.end());
  absl::flat_hash_map<std::string, std::string_view> sections;
  for (const auto& t : trees) RT_RETURN_IF_ERROR(SplitDiffTrees(t, hexes, &sections));

  // "<hash> commit <size>\n<message>\n" for each, in order.
  std::string_view rest = raw;
  for (const std::string& h : want) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return rt::Errorf("git cat-file --batch: cut short at %s", h);
    std::vector<absl::string_view> head = absl::StrSplit(absl::string_view(rest.data(), nl), ' ');
    size_t size = 0;
    if (head.size() != 3 || head[0] != h || head[1] != "commit" || !absl::SimpleAtoi(head[2], &size) ||
        rest.size() < nl + 1 + size + 1) {
      return rt::Errorf("git cat-file --batch: unexpected answer %s for %s",
                        rt::Quote(std::string(rest.substr(0, nl))), h);
    }
    auto c = std::make_unique<corpexpb::GitCommit>();
    auto it = sections.find(h);
    if (it == sections.end()) return rt::Errorf("git diff-tree --stdin: nothing for %s", h);
    RT_RETURN_IF_ERROR(parseDiffTree(it->second, h, c->mutable_diff_tree()));
    c->set_sha1(h);
    c->set_raw(std::string(rest.substr(nl + 1, size)));
    rest = rest.substr(nl + 1 + size + 1);
    std::optional<GitHash> gh = ParseGitHash(h);
    ready_[*gh] = std::move(c);
  }
  return absl::OkStatus();
}

absl::StatusOr<std::unique_ptr<corpexpb::GitCommit>> gitBatchReader::Read(
    const rt::Context& ctx, const GitHash& hash, const std::function<bool(const GitHash&)>& known,
    const std::function<std::vector<GitHash>()>& more) {
  if (auto it = ready_.find(hash); it != ready_.end()) {
    std::unique_ptr<corpexpb::GitCommit> c = std::move(it->second);
    ready_.erase(it);
    return c;
  }
  if (!one_by_one_ && !hash.empty()) {
    if (absl::Status s = ReadBatch(ctx, hash, known, more); !s.ok()) {
      if (ctx.Done()) return ctx.Err();
      one_by_one_ = true;
      ready_.clear();
      rt::log::Printf("reading commits of %s in batches: %s; reading them one by one", dir_, s.message());
    } else if (auto it = ready_.find(hash); it != ready_.end()) {
      std::unique_ptr<corpexpb::GitCommit> c = std::move(it->second);
      ready_.erase(it);
      return c;
    }
  }
  return parseCommitFromGit(dir_, hash);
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
  return indexCommit(rt::Background(), pgc, h, nullptr);
}

absl::Status Corpus::indexCommit(const rt::Context& ctx, const polledGitCommits& pgc, const GitHash& h,
                                 gitBatchReader* reader) {
  if (pgc.repo == nullptr) rt::log::Fatal("bogus config; nil repo");
  auto read = [&]() -> absl::StatusOr<std::unique_ptr<corpexpb::GitCommit>> {
    if (reader == nullptr) return parseCommitFromGit(pgc.dir, h);
    return reader->Read(ctx, h, [this](const GitHash& x) {
      absl::ReaderMutexLock lock(&mu);
      const corpex::GitCommit* rec = gitCommit.Find(x);
      return rec != nullptr && !rec->IsPlaceholder();
    });
  };
  RT_ASSIGN_OR_RETURN(std::unique_ptr<corpexpb::GitCommit> c, read());
  corpexpb::Mutation m;
  corpexpb::GitMutation* g = m.mutable_git();
  *g->mutable_repo() = *pgc.repo;
  g->set_allocated_commit(c.release());
  // The batched poller syncs the log itself (see syncGitCommits).
  if (reader != nullptr) {
    addMutationUnsynced(m);
  } else {
    addMutation(m);
  }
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
  gitBatchReader reader(pgc.dir);
  // The commits indexed are logged without a wait for the disk each; the
  // log is synced every kSyncEvery of them, when the pass has nothing more
  // to do, and before it stops or waits. A failed sync stops the program,
  // as a failed append does.
  int unsynced = 0;
  auto sync = [&] {
    if (unsynced == 0) return;
    unsynced = 0;
    syncMutationLog();
  };
  absl::Cleanup at_end = sync;
  while (true) {
    GitHash h = gitCommitToIndex();
    if (!h.empty()) {
      absl::Status s = indexCommit(ctx, pgc, h, &reader);
      if (s.ok() && ++unsynced < kSyncEvery) continue;
      sync();
      if (!s.ok()) {
        rt::log::Printf("Error indexing %s: %s", h.String(), s.message());
        RT_RETURN_IF_ERROR(rt::SleepFor(ctx, kGitPollWait, clock()));
      }
      continue;
    }
    sync();
    if (!loop) return absl::OkStatus();
    if (!logged_idle) {
      logged_idle = true;
      rt::log::Printf("All git commits index for %s; idle.", pgc.repo->ShortDebugString());
    }
    RT_RETURN_IF_ERROR(rt::SleepFor(ctx, kGitPollWait, clock()));
  }
}

}  // namespace corpex
