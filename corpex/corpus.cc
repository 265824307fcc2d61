#include "corpex/corpus.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "absl/hash/hash.h"
#include "absl/strings/str_cat.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "corpex/shards.h"
#include "runtime/cpu_relax.h"
#include "runtime/format.h"
#include "runtime/log.h"
#include "runtime/ordered_pool.h"
#include "runtime/process.h"
#include "runtime/status.h"

namespace corpex {

namespace {

constexpr char kErrSplit[] = "corpex: leader server's history split, process out of sync";

class noopLocker : public Locker {
 public:
  void Lock() override {}
  void Unlock() override {}
};

}  // namespace

absl::Status ErrSplit() { return absl::AbortedError(kErrSplit); }

bool IsErrSplit(const absl::Status& s) { return absl::IsAborted(s) && s.message() == kErrSplit; }

// Interned texts live in large chunks, indexed by sets of views of them
// that keep each text's hash: growing a set never reads the texts again.
struct Corpus::InternTable {
  struct Entry {
    absl::string_view text;
    size_t hash;
  };
  struct Key {  // what lookups pass: a text and its hash
    absl::string_view text;
    size_t hash;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(const Entry& e) const { return e.hash; }
    size_t operator()(const Key& k) const { return k.hash; }
  };
  struct Eq {
    using is_transparent = void;
    // The kept hashes first: a different text is told apart without
    // reading it.
    bool operator()(const Entry& a, const Entry& b) const { return a.hash == b.hash && a.text == b.text; }
    bool operator()(const Entry& a, const Key& b) const { return a.hash == b.hash && a.text == b.text; }
    bool operator()(const Key& a, const Entry& b) const { return a.hash == b.hash && a.text == b.text; }
  };
  struct alignas(64) Shard {
    std::mutex mu;  // guards index
    absl::flat_hash_set<Entry, Hash, Eq, LargeArrayAllocator<Entry>> index;
  };
  Shard shards[kShards];
  // The copies of all shards, in one run of regions (per shard, each
  // region's unused end would add up); its lock is taken inside a shard's,
  // for the allocation only.
  std::mutex textsMu;  // guards texts
  Chunks texts;

  std::string_view Add(const HashedText& s) {
    if (s.text.empty()) return std::string_view();
    Shard& sh = shards[ShardOf(s.hash)];
    ShardLock lock(sh.mu);
    return AddLocked(sh, s);
  }

  // Interns each of texts in place (its view becomes the stored copy's),
  // taking each shard's lock once, and loading the entries of the texts a
  // little further on while one is added. New copies go into copies, which
  // the calling task alone uses meanwhile and which lasts as long as the
  // table.
  void AddAll(std::vector<HashedText*>& texts, Chunks& copies) {
    ByShard(texts, [](const HashedText* t) { return t->hash; }, [&](size_t shard, HashedText** from, HashedText** to) {
      Shard& sh = shards[shard];
      ShardLock lock(sh.mu);
      for (HashedText** t = from; t != to; t++) {
        if (to - t > 4) sh.index.prefetch(Key{absl::string_view(t[4]->text.data(), t[4]->text.size()), t[4]->hash});
        // The same text as the one before (whose view is the copy's now)?
        if (t != from && (*t)->hash == t[-1]->hash && (*t)->text == t[-1]->text) {
          (*t)->text = t[-1]->text;
          continue;
        }
        (*t)->text = AddLocked(sh, **t, &copies);
      }
    });
  }

  // Add with sh's lock held.
  // (copies: where a new copy goes, or nullptr for texts).
  std::string_view AddLocked(Shard& sh, const HashedText& s, Chunks* copies = nullptr) {
    if (s.text.empty()) return std::string_view();
    Key key{absl::string_view(s.text.data(), s.text.size()), s.hash};
    // One probe: the copy is made only for a new text.
    const Entry& e = *sh.index.lazy_emplace(key, [&](const auto& construct) {
      char* dst;
      if (copies != nullptr) {
        dst = static_cast<char*>(copies->Allocate(key.text.size()));
      } else {
        ShardLock texts_lock(textsMu);
        dst = static_cast<char*>(texts.Allocate(key.text.size()));
      }
      std::memcpy(dst, key.text.data(), key.text.size());
      construct(Entry{absl::string_view(dst, key.text.size()), key.hash});
    });
    return std::string_view(e.text.data(), e.text.size());
  }
};

// One record per identity text, found by the text's TextHash.
struct Corpus::PersonTable {
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(absl::string_view s) const { return TextHash(std::string_view(s.data(), s.size())); }
    size_t operator()(const HashedText& t) const { return t.hash; }
  };
  struct KeyEq {
    using is_transparent = void;
    bool operator()(absl::string_view a, absl::string_view b) const { return a == b; }
    bool operator()(absl::string_view a, const HashedText& b) const {
      return a == absl::string_view(b.text.data(), b.text.size());
    }
    bool operator()(const HashedText& a, absl::string_view b) const { return (*this)(b, a); }
  };
  struct alignas(64) Shard {
    std::mutex mu;  // guards people
    absl::flat_hash_map<absl::string_view, std::unique_ptr<GitPerson>, KeyHash, KeyEq> people;
  };
  Shard shards[kShards];

  const GitPerson* Get(const HashedText& id) {
    Shard& sh = shards[ShardOf(id.hash)];
    ShardLock lock(sh.mu);
    return GetLocked(sh, id);
  }

  // Sets each person's record, taking each shard's lock once.
  void GetAll(std::vector<PreparedPerson*>& people) {
    ByShard(people, [](const PreparedPerson* p) { return p->id.hash; },
            [&](size_t shard, PreparedPerson** from, PreparedPerson** to) {
              Shard& sh = shards[shard];
              ShardLock lock(sh.mu);
              for (PreparedPerson** p = from; p != to; p++) {
                const HashedText& id = (*p)->id;
                bool again = p != from && id.hash == p[-1]->id.hash && id.text == p[-1]->id.text;
                (*p)->record = again ? p[-1]->record : GetLocked(sh, id);
              }
            });
  }

  const GitPerson* GetLocked(Shard& sh, const HashedText& id) {
    auto it = sh.people.find(id);
    if (it == sh.people.end()) {
      auto p = std::make_unique<GitPerson>(GitPerson{std::string(id.text)});
      absl::string_view key = p->Str;
      it = sh.people.emplace(key, std::move(p)).first;
    }
    return it->second.get();
  }
};

Corpus::Corpus()
    : clock_(&rt::RealClock()), strIntern(std::make_unique<InternTable>()),
      gitPeople(std::make_unique<PersonTable>()) {}

Corpus::~Corpus() = default;

std::string_view Corpus::str(std::string_view s) { return str(HashedText{s, TextHash(s)}); }

std::string_view Corpus::str(const HashedText& s) { return strIntern->Add(s); }

const GitPerson* Corpus::gitPerson(const HashedText& id) { return gitPeople->Get(id); }

void Corpus::internPrepared(absl::Span<PreparedCommit> commits, Chunks& mem, bool records_too) {
  std::vector<HashedText*> texts;
  std::vector<PreparedPerson*> people;
  std::vector<CommitTable::Lookup> records;
  for (PreparedCommit& p : commits) {
    if (!p.ok) continue;
    texts.push_back(&p.text);
    for (PreparedFile& f : p.files) texts.push_back(&f.file);
    people.push_back(&p.author);
    people.push_back(&p.committer);
    if (!records_too) continue;
    records.push_back({&p.key, &p.record});
    p.parent_records.resize(p.parents.size());
    for (size_t i = 0; i < p.parents.size(); i++) records.push_back({&p.parents[i], &p.parent_records[i]});
  }
  strIntern->AddAll(texts, mem);
  gitPeople->GetAll(people);
  {
    ShardLock lock(zoneMu);
    for (PreparedPerson* p : people) p->zone_record = gitLocationLocked(p->zone);
  }
  // The records, made now where missing (as placeholders): every prepared
  // commit is applied in this pass, which stores it in its record and
  // links its parents.
  gitCommit.FindOrAddAll(records, mem);
  for (PreparedCommit& p : commits) p.interned = p.ok;
}

namespace {

// Starts loading n bytes from p into the cache.
void PrefetchRange(const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  for (size_t off = 0; off < n; off += 64) __builtin_prefetch(c + off);
}

}  // namespace

void Corpus::EnableLeaderMode(MutationLogger* logger, std::string dir) {
  mutationLogger = logger;
  dataDir = std::move(dir);
}

void Corpus::debugLine(const std::string& line) const { rt::log::Print(line); }

absl::Status Corpus::Check() const {
  // The table is keyed by each record's own Hash, so a record cannot sit
  // under another key.
  for (const corpex::GitCommit* c : gitCommit) {
    if (c->IsPlaceholder()) {
      return rt::Errorf("corpus git commit %s has placeholder committer", c->Hash.String());
    }
    for (const corpex::GitCommit* p : c->Parents) {
      if (gitCommit.Find(p->Hash) != p) {
        return rt::Errorf("git commit %s exists but its parent %s does not", rt::Quote(c->Hash.String()),
                          rt::Quote(p->Hash.String()));
      }
    }
  }
  if (gerrit != nullptr) RT_RETURN_IF_ERROR(gerrit->check());
  return absl::OkStatus();
}

// --- Loading and updating. ---

absl::Status Corpus::Initialize(const rt::Context& ctx, MutationSource* source) {
  if (mutationSource != nullptr) rt::log::Fatal("duplicate call to Initialize");
  mutationSource = source;
  rt::log::Printf("Loading data from log %s ...", source->TypeName());
  return update(ctx, nullptr);
}

absl::Status Corpus::Update(const rt::Context& ctx) {
  if (mutationSource == nullptr) rt::log::Fatal("Update called without call to Initialize");
  if (sawErrSplit) rt::log::Fatal("Update called after previous call returned ErrSplit");
  rt::log::Printf("Updating data from log %s ...", mutationSource->TypeName());
  absl::Status err = update(ctx, nullptr);
  if (IsErrSplit(err)) sawErrSplit = true;
  return err;
}

absl::Status Corpus::UpdateWithLocker(const rt::Context& ctx, Locker& lk) {
  if (mutationSource == nullptr) rt::log::Fatal("UpdateWithLocker called without call to Initialize");
  if (sawErrSplit) rt::log::Fatal("UpdateWithLocker called after previous call returned ErrSplit");
  rt::log::Printf("Updating data from log %s ...", mutationSource->TypeName());
  absl::Status err = update(ctx, &lk);
  if (IsErrSplit(err)) sawErrSplit = true;
  return err;
}

// A run of events taken from the source at once, with the commits of its
// mutations prepared by the replay's workers.
struct Corpus::ReplayRun {
  std::vector<MutationStreamEvent> events;
  // Every event's commits, in the order processMutationLocked applies
  // them; event i's are commits[first[i]] up to commits[first[i + 1]].
  std::vector<PreparedCommit> commits;
  std::vector<size_t> first;
  std::vector<PreparedFile> files;  // the commits' changed files

  // Whether the pass's last event is among these.
  bool EndsPass() const {
    for (const MutationStreamEvent& ev : events) {
      if (ev.End || !ev.Err.ok()) return true;
    }
    return false;
  }

  // Calls fn(i, commit) with each commit of the events' mutations, in the
  // order of applying (i: the event's index).
  template <typename Fn>
  void ForeachCommit(const Fn& fn) const {
    for (size_t i = 0; i < events.size(); i++) {
      const corpexpb::Mutation* m = events[i].Mutation.get();
      if (m == nullptr) continue;
      if (m->has_git() && m->git().has_commit()) fn(i, m->git().commit());
      if (m->has_gerrit()) {
        for (const corpexpb::GitCommit& c : m->gerrit().commits()) fn(i, c);
      }
    }
  }

  void Prepare() {
    auto nfiles = [](const corpexpb::GitCommit& c) {
      return c.has_diff_tree() ? static_cast<size_t>(c.diff_tree().file_size()) : 0;
    };
    size_t k = 0, f = 0;
    ForeachCommit([&](size_t, const corpexpb::GitCommit& c) {
      k++;
      f += nfiles(c);
    });
    // Sized once: the commits' views of files stay valid.
    commits.resize(k);
    files.resize(f);
    first.reserve(events.size() + 1);
    k = f = 0;
    ForeachCommit([&](size_t i, const corpexpb::GitCommit& c) {
      while (first.size() <= i) first.push_back(k);
      PrepareCommit(c, &commits[k++], files.data() + f);
      f += nfiles(c);
    });
    while (first.size() <= events.size()) first.push_back(k);
  }
};

absl::Status Corpus::update(const rt::Context& ctx, Locker* caller) {
  std::shared_ptr<MutationQueue> q = mutationSource->GetMutations(ctx);
  absl::MutexLock lock(&mu);
  noopLocker noop;
  Locker& lk = caller ? *caller : noop;
  const std::string type = mutationSource->TypeName();
  // This task applies the events in order; a few workers prepare the
  // commits of the runs it has taken from the source meanwhile, so that
  // applying one only links records. Whatever is taken from the source is
  // applied (unless an earlier event ends the pass); once ctx has ended,
  // nothing more is taken.
  //
  // The workers also find or make the commit records that applying fills
  // and links, unless other tasks read the corpus between mutations (under
  // the caller's lock): they would see records made ahead, as placeholders,
  // of commits not yet applied.
  const size_t workers = ReplayPrepareTasks();
  const bool records_too = caller == nullptr;
  // Each worker, and this task, allocates from chunks of its own.
  while (replayMemory.size() < workers + 1) replayMemory.push_back(std::make_unique<Chunks>());
  rt::OrderedPool<ReplayRun> pool(workers, [this, records_too](ReplayRun& run, size_t w) {
    run.Prepare();
    internPrepared(absl::MakeSpan(run.commits), *replayMemory[w], records_too);
  });
  const size_t ahead = 4 * workers + 4;  // runs prepared or being prepared
  // While a worker prepares the oldest run, this task keeps taking from the
  // source, so that the other workers have the runs after it; it waits by
  // spinning, so only where each task of the replay has a core of its own.
  // Elsewhere it waits for the run (or prepares it itself).
  const bool spare_cores = ReplayTasks() + workers + 2 <= rt::UsableCPUs();
  bool last_taken = false;               // the pass's last event is in the pool
  while (true) {
    // Take what the source has queued, many events at once, so that a busy
    // source is not woken once per event.
    while (q != nullptr && !last_taken && pool.Pending() < ahead && !ctx.Done()) {
      ReplayRun run;
      run.events.reserve(kMutationQueueCap);
      if (q->TryRecvMany(&run.events, kMutationQueueCap) == 0) break;
      last_taken = run.EndsPass();
      pool.Submit(std::move(run));
    }
    if (pool.Pending() == 0) {
      // Nothing to apply: wait for the source or the end of ctx.
      std::optional<MutationStreamEvent> ev;
      bool expired = ctx.Done();
      if (!expired) {
        rt::Select sel;
        if (q != nullptr) sel.Recv(*q, [&](std::optional<MutationStreamEvent> v) { ev = std::move(v); });
        sel.Done(ctx, [&] { expired = true; }).Wait();
      }
      if (expired) {
        absl::Status err = ctx.Err();
        rt::log::Printf("Context expired while loading data from log %s: %s", type, err.message());
        return err;
      }
      if (!ev.has_value()) return rt::Errorf("mutation stream of %s closed before its end", type);
      ReplayRun run;
      run.events.push_back(std::move(*ev));
      last_taken = run.EndsPass();
      pool.Submit(std::move(run));
    }
    std::optional<ReplayRun> run;
    if (spare_cores) {
      run = pool.TryNext();
    } else {
      run = pool.Next();
    }
    if (!run.has_value()) {
      // A worker is preparing the oldest run: look at the source again
      // in a moment, so that the workers have the runs after it.
      for (int i = 0; i < 32; i++) rt::CpuRelax();
      continue;
    }
    if (std::optional<absl::Status> end = applyRun(*run, lk, type)) return *end;
  }
}

std::optional<absl::Status> Corpus::applyRun(ReplayRun& run, Locker& lk, const std::string& type) {
  // Applying a commit mostly waits for memory: the messages and prepared
  // records, made on other cores, and the commit records it fills, spread
  // over far more memory than the caches hold. So each step starts loading
  // what the steps a little further on need: first the prepared records,
  // then, once those are in, the commit records they lead to.
  constexpr size_t kRecordsAhead = 8, kCommitRecordsAhead = 4;
  const size_t n = run.events.size();
  auto commits = [&](size_t i) {
    return absl::MakeConstSpan(run.commits.data() + run.first[i], run.first[i + 1] - run.first[i]);
  };
  auto load_records = [&](size_t i) {
    // A decoded message's objects follow it in its arena.
    if (run.events[i].Mutation != nullptr) PrefetchRange(run.events[i].Mutation.get(), 512);
    for (const PreparedCommit& p : commits(i)) {
      PrefetchRange(&p, sizeof(p));
      PrefetchRange(p.files.data(), p.files.size() * sizeof(PreparedFile));
    }
  };
  auto load_commit_records = [&](size_t i) {
    for (const PreparedCommit& p : commits(i)) {
      if (p.ok && p.record != nullptr) PrefetchRange(p.record, sizeof(*p.record));
    }
  };
  for (size_t i = 0; i < n && i < kRecordsAhead; i++) load_records(i);
  for (size_t i = 0; i < n && i < kCommitRecordsAhead; i++) load_commit_records(i);
  for (size_t i = 0; i < n; i++) {
    if (i + kRecordsAhead < n) load_records(i + kRecordsAhead);
    if (i + kCommitRecordsAhead < n) load_commit_records(i + kCommitRecordsAhead);
    MutationStreamEvent& ev = run.events[i];
    if (!ev.Err.ok()) {
      rt::log::Printf("Corpus GetMutations: %s", ev.Err.message());
      return ev.Err;
    }
    if (ev.End) {
      didInit = true;
      lk.Lock();
      finishProcessing();
      lk.Unlock();
      rt::log::Printf("Reloaded data from log %s.", type);
      return absl::OkStatus();
    }
    if (ev.Mutation == nullptr) continue;
    absl::Span<const PreparedCommit> prepared = commits(i);
    lk.Lock();
    prepNext = prepared.data();
    prepEnd = prepared.data() + prepared.size();
    processMutationLocked(*ev.Mutation);
    prepNext = prepEnd = nullptr;
    lk.Unlock();
  }
  return std::nullopt;
}

void Corpus::processMutationLocked(const corpexpb::Mutation& m) {
  if (m.has_github_issue() || m.has_github()) {
    if (github == nullptr) github = std::make_unique<corpex::GitHub>(this);
    if (m.has_github_issue()) github->processGithubIssueMutation(m.github_issue());
    if (m.has_github()) github->processGithubMutation(m.github());
  }
  if (m.has_git() && m.git().has_commit()) processGitCommit(m.git().commit()).IgnoreError();
  if (m.has_gerrit()) processGerritMutation(m.gerrit());
}

void Corpus::TrackGitHub(const std::string& owner, const std::string& repo, const std::string& token) {
  if (mutationLogger == nullptr) rt::log::Fatal("can't TrackGitHub in non-leader mode");
  absl::MutexLock lock(&mu);
  if (github == nullptr) github = std::make_unique<corpex::GitHub>(this);
  corpex::GitHubRepo* r = github->getOrCreateRepo({owner, repo});
  if (r == nullptr) rt::log::Fatalf("invalid github owner/repo %s/%s", rt::Quote(owner), rt::Quote(repo));
  watchedGithub.push_back({r, token});
}

std::vector<Corpus::watchedGithubRepo> Corpus::watchedGithubRepos() const {
  absl::MutexLock lock(&mu);
  return watchedGithub;
}

void Corpus::addMutation(const corpexpb::Mutation& m) { addMutation(m, /*sync=*/true); }

void Corpus::addMutationUnsynced(const corpexpb::Mutation& m) { addMutation(m, /*sync=*/false); }

void Corpus::syncMutationLog() {
  if (mutationLogger == nullptr) return;
  if (absl::Status s = mutationLogger->Sync(); !s.ok()) rt::log::Fatalf("could not sync the mutation log: %s", s.message());
}

void Corpus::addMutation(const corpexpb::Mutation& m, bool sync) {
  if (verbose) rt::log::Printf("mutation: %s", m.ShortDebugString());
  {
    absl::MutexLock lock(&mu);
    processMutationLocked(m);
    finishProcessing();
  }
  if (mutationLogger == nullptr) return;
  if (absl::Status s = sync ? mutationLogger->Log(m) : mutationLogger->LogUnsynced(m); !s.ok()) {
    rt::log::Fatalf("could not log mutation %s: %s\n", m.ShortDebugString(), s.message());
  }
}

}  // namespace corpex
