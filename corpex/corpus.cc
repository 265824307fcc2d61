#include "corpex/corpus.h"

#include <cstring>
#include <optional>
#include <utility>

#include "absl/hash/hash.h"
#include "absl/strings/str_cat.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "runtime/format.h"
#include "runtime/log.h"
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

// Interned texts live in large chunks, indexed by a set of views of them
// that keeps each text's hash: growing the set never reads the texts again.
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
  absl::flat_hash_set<Entry, Hash, Eq, LargeArrayAllocator<Entry>> index;
  Chunks texts;
  // Texts about to be added (Prefetch), with their hashes, oldest at head.
  // A text is known by its address and length: it must not change between
  // Prefetch and Add, and Forget drops the lot before the texts may go.
  static constexpr size_t kAhead = 32;
  struct Ahead {
    const char* data = nullptr;
    size_t size = 0;
    size_t hash = 0;
  };
  Ahead ahead[kAhead];
  size_t head = 0, tail = 0;  // positions modulo kAhead; tail - head entries

  static size_t HashText(std::string_view s) { return absl::HashOf(absl::string_view(s.data(), s.size())); }

  // Hashes s and starts loading the part of the index that Add(s) reads.
  void Prefetch(std::string_view s) {
    if (s.empty()) return;
    size_t h = HashText(s);
    if (tail - head == kAhead) head++;
    ahead[tail++ % kAhead] = Ahead{s.data(), s.size(), h};
    index.prefetch(Key{absl::string_view(s.data(), s.size()), h});
  }
  void Forget() { head = tail = 0; }

  size_t HashOf(std::string_view s) {
    // Adds come in the order of their prefetches: the head is the likely one.
    for (size_t i = head; i != tail; i++) {
      const Ahead& a = ahead[i % kAhead];
      if (a.data == s.data() && a.size == s.size()) {
        head = i + 1;
        return a.hash;
      }
    }
    return HashText(s);
  }

  std::string_view Add(std::string_view s) {
    if (s.empty()) return std::string_view();
    Key key{absl::string_view(s.data(), s.size()), HashOf(s)};
    // One probe: the copy is made only for a new text.
    const Entry& e = *index.lazy_emplace(key, [&](const auto& construct) { construct(Entry{Copy(key.text), key.hash}); });
    return std::string_view(e.text.data(), e.text.size());
  }

  absl::string_view Copy(absl::string_view s) {
    char* dst = static_cast<char*>(texts.Allocate(s.size()));
    std::memcpy(dst, s.data(), s.size());
    return absl::string_view(dst, s.size());
  }
};

Corpus::Corpus()
    : clock_(&rt::RealClock()), strIntern(std::make_unique<InternTable>()),
      longIntern(std::make_unique<InternTable>()) {}

Corpus::~Corpus() = default;

// Short texts (paths, names, hashes) are the ones that repeat most; kept
// apart from the long ones (messages), they stay close together in memory,
// so finding one again touches few cache lines. A text's length picks its
// table, so equal texts always meet in the same one.
std::string_view Corpus::str(std::string_view s) {
  return s.size() <= kShortText ? strIntern->Add(s) : longIntern->Add(s);
}

namespace {

// Starts loading n bytes from p into the cache.
void PrefetchRange(const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  for (size_t off = 0; off < n; off += 64) __builtin_prefetch(c + off);
}

}  // namespace

void Corpus::prefetchMessage(const corpexpb::Mutation& m) {
  // A decoded message's objects follow it in its arena, in the order they
  // were made: the first lines after it hold those of a commit.
  PrefetchRange(&m, 768);
}

void Corpus::prefetchTexts(const corpexpb::Mutation& m) {
  if (!m.has_git() || !m.git().has_commit()) return;
  const corpexpb::GitCommit& c = m.git().commit();
  PrefetchRange(c.sha1().data(), c.sha1().size());
  PrefetchRange(c.raw().data(), c.raw().size());
  for (const corpexpb::GitDiffTreeFile& f : c.diff_tree().file()) PrefetchRange(f.file().data(), f.file().size());
}

void Corpus::prefetchMutation(const corpexpb::Mutation& m) {
  if (!m.has_git() || !m.git().has_commit()) return;
  const corpexpb::GitCommit& c = m.git().commit();
  if (std::optional<GitHash> h = parseGitHash(c.sha1()); h.has_value()) gitCommit.Prefetch(*h);
  std::string_view raw = c.raw();
  if (size_t dnl = raw.find("\n\n"); dnl != std::string_view::npos) {
    std::string_view msg = raw.substr(dnl + 2);
    (msg.size() <= kShortText ? strIntern : longIntern)->Prefetch(msg);
  }
  for (const corpexpb::GitDiffTreeFile& f : c.diff_tree().file()) {
    std::string_view file = f.file();
    (file.size() <= kShortText ? strIntern : longIntern)->Prefetch(file);
  }
}

void Corpus::forgetPrefetched() {
  strIntern->Forget();
  longIntern->Forget();
}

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

absl::Status Corpus::update(const rt::Context& ctx, Locker* caller) {
  std::shared_ptr<MutationQueue> q = mutationSource->GetMutations(ctx);
  absl::MutexLock lock(&mu);
  noopLocker noop;
  Locker& lk = caller ? *caller : noop;
  const std::string type = mutationSource->TypeName();
  // Events already queued are taken many at a time, so a busy source is
  // not woken once per event.
  std::vector<MutationStreamEvent> ready;
  size_t next = 0;
  // Applying a mutation mostly waits for memory: its message, decoded by
  // another task and so in another core's cache, and the tables, far larger
  // than the caches. Each step therefore starts the loads of mutations
  // further on, in three stages (the message's objects, its texts, the
  // table entries), so that they arrive while others are applied.
  constexpr size_t kObjectsAhead = 6, kTextsAhead = 3, kTablesAhead = 1;
  auto prefetch = [&](size_t i) {
    auto at = [&](size_t j) -> const corpexpb::Mutation* {
      return j < ready.size() ? ready[j].Mutation.get() : nullptr;
    };
    if (const corpexpb::Mutation* m = at(i + kObjectsAhead)) prefetchMessage(*m);
    if (const corpexpb::Mutation* m = at(i + kTextsAhead)) prefetchTexts(*m);
    if (const corpexpb::Mutation* m = at(i + kTablesAhead)) prefetchMutation(*m);
  };
  struct Forget {
    Corpus* c;
    ~Forget() { c->forgetPrefetched(); }
  } forget{this};
  while (true) {
    std::optional<MutationStreamEvent> ev;
    bool expired = ctx.Done();
    if (!expired && next == ready.size() && q != nullptr) {
      forgetPrefetched();
      ready.clear();
      next = 0;
      q->TryRecvMany(&ready, kMutationQueueCap);
      for (size_t i = 0; i < ready.size() && i < kObjectsAhead; i++) {
        if (ready[i].Mutation == nullptr) continue;
        prefetchMessage(*ready[i].Mutation);
        if (i < kTextsAhead) prefetchTexts(*ready[i].Mutation);
        if (i < kTablesAhead) prefetchMutation(*ready[i].Mutation);
      }
    }
    if (!expired && next < ready.size()) {
      prefetch(next);
      ev = std::move(ready[next++]);
    } else if (!expired) {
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
    if (!ev->Err.ok()) {
      rt::log::Printf("Corpus GetMutations: %s", ev->Err.message());
      return ev->Err;
    }
    if (ev->End) {
      didInit = true;
      lk.Lock();
      finishProcessing();
      lk.Unlock();
      rt::log::Printf("Reloaded data from log %s.", type);
      return absl::OkStatus();
    }
    if (ev->Mutation == nullptr) continue;
    lk.Lock();
    processMutationLocked(*ev->Mutation);
    lk.Unlock();
  }
}

void Corpus::processMutationLocked(const corpexpb::Mutation& m) {
  // The GitHub part of a mutation belongs to a model this corpus does not
  // hold yet; it is passed over.
  if (m.has_git() && m.git().has_commit()) processGitCommit(m.git().commit()).IgnoreError();
  if (m.has_gerrit()) processGerritMutation(m.gerrit());
}

void Corpus::addMutation(const corpexpb::Mutation& m) {
  if (verbose) rt::log::Printf("mutation: %s", m.ShortDebugString());
  {
    absl::MutexLock lock(&mu);
    processMutationLocked(m);
    finishProcessing();
  }
  if (mutationLogger == nullptr) return;
  if (absl::Status s = mutationLogger->Log(m); !s.ok()) {
    rt::log::Fatalf("could not log mutation %s: %s\n", m.ShortDebugString(), s.message());
  }
}

}  // namespace corpex
