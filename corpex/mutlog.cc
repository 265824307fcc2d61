#include "corpex/mutlog.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "corpex/reclog/reclog.h"
#include "google/protobuf/arena.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/unknown_field_set.h"
#include "runtime/log.h"
#include "runtime/ordered_pool.h"
#include "runtime/process.h"
#include "runtime/status.h"
#include "runtime/task.h"

namespace corpex {

namespace {

constexpr std::string_view kWireError = "proto: cannot parse invalid wire-format data";

// True when m or a message within it holds, among its unknown fields, a
// field number that its type knows: a known field sent with the wrong wire
// type, which the parser sets aside instead of refusing.
bool HasMistypedField(const google::protobuf::Message& m) {
  const google::protobuf::Reflection* r = m.GetReflection();
  const google::protobuf::Descriptor* d = m.GetDescriptor();
  const google::protobuf::UnknownFieldSet& u = r->GetUnknownFields(m);
  for (int i = 0; i < u.field_count(); i++) {
    if (d->FindFieldByNumber(u.field(i).number()) != nullptr) return true;
  }
  for (int i = 0; i < d->field_count(); i++) {
    const google::protobuf::FieldDescriptor* f = d->field(i);
    if (f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_repeated()) {
      for (int j = 0, n = r->FieldSize(m, f); j < n; j++) {
        if (HasMistypedField(r->GetRepeatedMessage(m, f, j))) return true;
      }
    } else if (r->HasField(m, f) && HasMistypedField(r->GetMessage(m, f))) {
      return true;
    }
  }
  return false;
}

// Each type's reflection is looked up once: finding it is the costly part.
template <typename M>
bool NoUnknown(const M& m) {
  static const google::protobuf::Reflection* const r = M::GetReflection();
  return r->GetUnknownFields(m).empty();
}

// HasMistypedField for the common case without walking descriptors: a git
// mutation none of whose messages holds unknown fields.
bool Mistyped(const corpexpb::Mutation& m) {
  if (m.has_github_issue() || m.has_github() || m.has_gerrit() || !NoUnknown(m)) {
    return HasMistypedField(m);
  }
  const corpexpb::GitMutation& g = m.git();
  const corpexpb::GitCommit& c = g.commit();
  bool clean = NoUnknown(g) && NoUnknown(g.repo()) && NoUnknown(c) && NoUnknown(c.diff_tree());
  for (const corpexpb::GitDiffTreeFile& f : c.diff_tree().file()) clean = clean && NoUnknown(f);
  return !clean && HasMistypedField(m);
}

// Decoded mutations come from arenas shared by a run of them. The
// receiver's task lets go of a run; the arena then goes back to this task,
// which frees it here on its next decoding: what one task allocates, the
// same task frees, so neither pays for the other's allocator.
class MessageBatch {
 public:
  MessageBatch() : back_(std::make_shared<Returned>()) {}
  MessageBatch(const MessageBatch&) = delete;
  MessageBatch& operator=(const MessageBatch&) = delete;
  ~MessageBatch() {
    arena_.reset();
    {
      absl::MutexLock lock(&back_->mu);
      back_->open = false;  // arenas let go of from now on are freed where they are
    }
    FreeReturned();
  }

  std::shared_ptr<corpexpb::Mutation> New() {
    if (arena_ == nullptr || n_ == kPerArena) {
      arena_.reset();
      FreeReturned();
      google::protobuf::ArenaOptions opts;
      opts.start_block_size = 16 << 10;
      opts.max_block_size = 256 << 10;
      arena_ = std::shared_ptr<google::protobuf::Arena>(
          new google::protobuf::Arena(opts), [back = back_](google::protobuf::Arena* a) {
            {
              absl::MutexLock lock(&back->mu);
              if (back->open) {
                back->arenas.push_back(a);
                return;
              }
            }
            delete a;
          });
      n_ = 0;
    }
    n_++;
    corpexpb::Mutation* m = google::protobuf::Arena::CreateMessage<corpexpb::Mutation>(arena_.get());
    return std::shared_ptr<corpexpb::Mutation>(arena_, m);  // owned with the arena
  }

 private:
  struct Returned {
    absl::Mutex mu;
    bool open ABSL_GUARDED_BY(mu) = true;
    std::vector<google::protobuf::Arena*> arenas ABSL_GUARDED_BY(mu);
  };
  void FreeReturned() {
    std::vector<google::protobuf::Arena*> dead;
    {
      absl::MutexLock lock(&back_->mu);
      dead.swap(back_->arenas);
    }
    for (google::protobuf::Arena* a : dead) delete a;
  }
  static constexpr int kPerArena = 64;
  std::shared_ptr<Returned> back_;
  std::shared_ptr<google::protobuf::Arena> arena_;
  int n_ = 0;
};

constexpr size_t kBurst = 32;

// A run of consecutive records of one file, copied out of the reader's
// buffer, and what decoding them gave.
struct RecordRun {
  const std::string* path = nullptr;  // the file's
  std::string data{};                 // the payloads, one after another
  std::vector<size_t> ends{};         // where each payload ends in data
  std::vector<MutationStreamEvent> events{};  // decoded, in order
  absl::Status err{};                 // the record after the last event did not decode

  size_t size() const { return ends.size(); }
  void Add(std::string_view payload) {
    data.append(payload);
    ends.push_back(data.size());
  }
  void Decode(MessageBatch& arena) {
    events.reserve(ends.size());
    size_t from = 0;
    for (size_t end : ends) {
      std::shared_ptr<corpexpb::Mutation> m = arena.New();
      err = DecodeMutation(std::string_view(data).substr(from, end - from), m.get());
      if (!err.ok()) break;
      events.push_back(MutationStreamEvent{std::move(m), absl::OkStatus(), false});
      from = end;
    }
    std::string().swap(data);
  }
};

struct FileEntry {
  std::string path;
  std::filesystem::directory_entry entry;
};

}  // namespace

size_t ReplayTasks() { return std::clamp<size_t>(rt::UsableCPUs() / 3, 1, 4); }

size_t ReplayPrepareTasks() { return std::clamp<size_t>(rt::UsableCPUs() / 2, 1, 6); }

absl::Status DecodeMutation(std::string_view payload, corpexpb::Mutation* m) {
  if (!m->ParseFromArray(payload.data(), static_cast<int>(payload.size())) || Mistyped(*m)) {
    return absl::DataLossError(absl::string_view(kWireError.data(), kWireError.size()));
  }
  return absl::OkStatus();
}

std::string DiskLogFileName(absl::Time t) {
  return absl::StrCat("corpex-", absl::FormatTime("%Y-%m-%d", t, absl::UTCTimeZone()), ".mutlog");
}

struct DiskMutationLogger::State {
  State(std::string d, rt::Clock& c) : directory(std::move(d)), clock(c) {}
  const std::string directory;
  rt::Clock& clock;
  absl::Mutex mu;
  bool done ABSL_GUARDED_BY(mu) = false;    // GetMutations was called
  bool opened ABSL_GUARDED_BY(mu) = false;  // a torn tail was looked for
  // The file of the appends not yet synced; null when there are none.
  std::unique_ptr<reclog::Appender> unsynced ABSL_GUARDED_BY(mu);

  // The first append of a logger: cuts the torn tail of the newest file.
  absl::Status OpenLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (opened) return absl::OkStatus();
    std::vector<FileEntry> files;
    RT_RETURN_IF_ERROR(rt::Prefix("opening log", ListLocked(&files)));
    if (!files.empty()) {
      absl::StatusOr<int64_t> cut = reclog::CutTornTail(files.back().path);
      if (!cut.ok()) return rt::Prefix("opening log", cut.status());
      if (*cut > 0) {
        rt::log::Printf("cut %d bytes of a torn record off the end of %s", *cut, files.back().path);
      }
    }
    opened = true;
    return absl::OkStatus();
  }

  absl::Status SyncLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (unsynced == nullptr) return absl::OkStatus();
    absl::Status s = unsynced->Sync();
    unsynced.reset();
    return s;
  }

  // The log files in name order.
  absl::Status ListLocked(std::vector<FileEntry>* out) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::error_code ec;
    std::filesystem::directory_iterator it(directory, ec);
    if (ec) return rt::Errorf("open %s: %s", directory, ec.message());
    for (const std::filesystem::directory_entry& e : it) {
      std::string name = e.path().filename().string();
      if (!absl::StartsWith(name, "corpex-") || !absl::EndsWith(name, ".mutlog")) continue;
      std::error_code dec;
      if (e.is_directory(dec)) continue;
      out->push_back({absl::StrCat(directory, "/", name), e});
    }
    std::sort(out->begin(), out->end(), [](const FileEntry& a, const FileEntry& b) {
      return a.entry.path().filename() < b.entry.path().filename();
    });
    return absl::OkStatus();
  }

  // Streams every record (see GetMutations) onto q. The records are read
  // here, a run at a time, and decoded by a few workers at once; the runs
  // go onto the queue in the log's order, whole (a receiver that waits is
  // woken once per run rather than once per mutation). The first record
  // that does not decode ends the stream with its error, after the ones
  // before it.
  absl::Status StreamLocked(const rt::Context& ctx, MutationQueue& q) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::vector<FileEntry> files;
    RT_RETURN_IF_ERROR(ListLocked(&files));
    const size_t workers = ReplayTasks();
    // Each worker, and this task, decodes into arenas of its own (see
    // MessageBatch).
    std::unique_ptr<MessageBatch[]> arenas(new MessageBatch[workers + 1]);
    rt::OrderedPool<RecordRun> pool(workers, [&](RecordRun& run, size_t w) { run.Decode(arenas[w]); });
    absl::Status sent;  // the queue's error (the end of ctx)
    absl::Status bad;   // the first record that failed to decode, with its file
    // Sends the oldest run; after a failure nothing more goes out.
    auto take = [&] {
      RecordRun run = pool.Next();
      if (!sent.ok() || !bad.ok()) return;
      sent = q.SendMany(ctx, &run.events);
      if (sent.ok() && !run.err.ok()) bad = rt::Prefix(absl::StrCat("error in ", *run.path), run.err);
    };
    auto drain = [&] {
      while (pool.Pending() > 0) take();
    };
    const size_t ahead = 2 * workers + 2;  // runs decoded or being decoded
    const absl::Status stopped = absl::CancelledError("stream stopped");
    for (size_t i = 0; i < files.size(); i++) {
      RecordRun run{&files[i].path};
      absl::Status s = reclog::ForeachFileRecord(files[i].path, [&](int64_t, std::string_view, std::string_view payload) {
        run.Add(payload);
        if (run.size() < kBurst) return absl::OkStatus();
        pool.Submit(std::exchange(run, RecordRun{&files[i].path}));
        while (pool.Pending() > ahead) take();
        return sent.ok() && bad.ok() ? absl::OkStatus() : stopped;
      });
      if (run.size() > 0 && sent.ok() && bad.ok()) pool.Submit(std::move(run));
      if (s.ok() && i + 1 < files.size()) continue;  // the next file's runs follow these
      // What was decoded before an error is delivered before it; an earlier
      // record's error comes first.
      drain();
      RT_RETURN_IF_ERROR(sent);
      RT_RETURN_IF_ERROR(bad);
      if (!s.ok() && i + 1 == files.size() && reclog::IsTornTail(s)) {
        rt::log::Printf("%s ends inside a record; reading stops at its last whole record", files[i].path);
        return absl::OkStatus();
      }
      RT_RETURN_IF_ERROR(s);
    }
    return absl::OkStatus();
  }
};

DiskMutationLogger::DiskMutationLogger(std::string directory, rt::Clock& clock)
    : s_(std::make_shared<State>(std::move(directory), clock)) {}

DiskMutationLogger::~DiskMutationLogger() {
  absl::MutexLock lock(&s_->mu);
  if (absl::Status st = s_->SyncLocked(); !st.ok()) rt::log::Printf("syncing %s: %s", s_->directory, st.message());
}

const std::string& DiskMutationLogger::directory() const { return s_->directory; }

std::unique_ptr<DiskMutationLogger> NewDiskMutationLogger(const std::string& directory) {
  if (directory.empty()) rt::log::Fatal("empty directory");
  return std::make_unique<DiskMutationLogger>(directory);
}

absl::Status DiskMutationLogger::Log(const corpexpb::Mutation& m) {
  std::string payload;
  if (!m.SerializeToString(&payload)) return absl::InternalError("proto: cannot encode mutation");
  absl::MutexLock lock(&s_->mu);
  RT_RETURN_IF_ERROR(s_->OpenLocked());
  // Appends made before without a sync are synced with this one.
  RT_RETURN_IF_ERROR(s_->SyncLocked());
  std::string path = absl::StrCat(s_->directory, "/", DiskLogFileName(s_->clock.Now()));
  return reclog::AppendRecordToFile(path, payload);
}

absl::Status DiskMutationLogger::LogUnsynced(const corpexpb::Mutation& m) {
  std::string payload;
  if (!m.SerializeToString(&payload)) return absl::InternalError("proto: cannot encode mutation");
  absl::MutexLock lock(&s_->mu);
  RT_RETURN_IF_ERROR(s_->OpenLocked());
  std::string path = absl::StrCat(s_->directory, "/", DiskLogFileName(s_->clock.Now()));
  if (s_->unsynced != nullptr && s_->unsynced->path() != path) {
    RT_RETURN_IF_ERROR(s_->SyncLocked());  // a new day: the old file's appends first
  }
  if (s_->unsynced == nullptr) {
    RT_ASSIGN_OR_RETURN(s_->unsynced, reclog::Appender::Open(path));
  }
  return s_->unsynced->Append(payload);
}

absl::Status DiskMutationLogger::Sync() {
  absl::MutexLock lock(&s_->mu);
  return s_->SyncLocked();
}

absl::Status DiskMutationLogger::ForeachFile(
    const std::function<absl::Status(const std::string& path, const std::filesystem::directory_entry& e)>& fn) {
  absl::MutexLock lock(&s_->mu);
  std::vector<FileEntry> files;
  RT_RETURN_IF_ERROR(s_->ListLocked(&files));
  for (const FileEntry& f : files) RT_RETURN_IF_ERROR(fn(f.path, f.entry));
  return absl::OkStatus();
}

std::shared_ptr<MutationQueue> DiskMutationLogger::GetMutations(const rt::Context& ctx) {
  {
    absl::MutexLock lock(&s_->mu);
    if (s_->done) return nullptr;
    s_->done = true;
  }
  auto q = std::make_shared<MutationQueue>(kMutationQueueCap);
  absl::Status started = rt::Spawn([s = s_, q, ctx] {
    absl::MutexLock lock(&s->mu);
    absl::Status err = s->StreamLocked(ctx, *q);
    // The last event is queued before appends may go on.
    MutationStreamEvent last;
    if (err.ok()) last.End = true;
    else last.Err = err;
    q->Send(ctx, std::move(last)).IgnoreError();
  });
  if (!started.ok()) {
    // No task to stream: the pass fails at once.
    q->TrySend(MutationStreamEvent{nullptr, rt::Prefix("streaming the disk log", started), false});
  }
  return q;
}

}  // namespace corpex
