// The embedded document database's parts, shared by its files: the stored
// form of records (local_records.cc), the SQLite connections, the
// decoded-record cache, and the client, whose reads and transactions are in
// local.cc, its committer in local_commit.cc and its queries in
// local_query.cc. For those files only.
#ifndef ZU_PLATFORM_DOCDB_LOCAL_IMPL_H_
#define ZU_PLATFORM_DOCDB_LOCAL_IMPL_H_

#include <sqlite3.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "platform/docdb/docdb.h"
#include "runtime/json/json.h"
#include "runtime/status.h"
#include "runtime/task.h"

namespace platform::docdb::local_internal {

constexpr int kBusyTimeoutMs = 30000;
constexpr int kPageSize = 1000;

// The storage path of a key: the encoded key text. Descendants of a key
// have its path as a prefix.
inline std::string PathOf(const Key& k) { return k.Encode(); }

// The stored properties of an entity (local_records.cc): EncodeProps gives
// their text, DecodeProps reads one back (a corrupt text is DataLoss).
std::string EncodeProps(const Entity& e);
absl::Status DecodeProps(const std::string& text, Entity* e);
// A key fit to store: complete unless allow_incomplete, kinds and names set.
absl::Status Validate(const Key& k, bool allow_incomplete);

// One SQLite connection and the statements prepared on it, used by one task
// at a time (the connections are opened without SQLite's own mutex).
class Conn {
 public:
  explicit Conn(sqlite3* db) : db_(db) {}
  ~Conn() {
    for (auto& [sql, s] : cache_) sqlite3_finalize(s.stmt);
    sqlite3_close_v2(db_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  sqlite3* db() const { return db_; }

  // The statement of sql, prepared once per connection and kept while the
  // cache has room; *slot is where it is kept, or null when the caller
  // finalises it. A cached statement handed out is not handed out again
  // until Put returns it.
  int Take(std::string_view sql, sqlite3_stmt** out, bool** slot) {
    *slot = nullptr;
    auto it = cache_.find(sql);
    if (it != cache_.end() && !it->second.busy) {
      it->second.busy = true;
      *out = it->second.stmt;
      *slot = &it->second.busy;
      return SQLITE_OK;
    }
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, out,
                                nullptr);
    if (rc != SQLITE_OK) return rc;
    if (cache_.size() < kMaxStatements && it == cache_.end()) {
      auto& c = cache_.emplace(std::string(sql), Cached{*out, true}).first->second;
      *slot = &c.busy;
    }
    return SQLITE_OK;
  }
  static void Put(sqlite3_stmt* s, bool* slot) {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    *slot = false;
  }

 private:
  static constexpr size_t kMaxStatements = 64;
  struct Cached {
    sqlite3_stmt* stmt;
    bool busy;
  };
  sqlite3* db_;
  std::map<std::string, Cached, std::less<>> cache_;
};

// A statement of a connection, given back (reset) when it goes out of scope.
class Stmt {
 public:
  Stmt(Conn& c, std::string_view sql) : c_(c) {
    rc_ = c.Take(sql, &s_, &slot_);
    if (rc_ != SQLITE_OK) err_ = sqlite3_errmsg(c.db());
  }
  ~Stmt() {
    if (s_ == nullptr) return;
    if (slot_ == nullptr) {
      sqlite3_finalize(s_);
    } else {
      Conn::Put(s_, slot_);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  absl::Status status() const {
    if (rc_ == SQLITE_OK) return absl::OkStatus();
    return absl::InternalError(absl::StrCat("ledgerwell: sqlite: ", err_));
  }
  sqlite3_stmt* get() { return s_; }
  void Text(int i, const std::string& v) { sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
  void Int(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
  void Real(int i, double v) { sqlite3_bind_double(s_, i, v); }
  // Binds an indexed value in its SQL form.
  void Scalar(int i, const Value& v) {
    switch (v.kind) {
      case Value::Kind::kBool: Int(i, v.b ? 1 : 0); break;
      case Value::Kind::kInt: Int(i, v.i); break;
      case Value::Kind::kFloat: Real(i, v.f); break;
      case Value::Kind::kString: Text(i, v.s); break;
      case Value::Kind::kTime: Int(i, absl::ToUnixMicros(v.t)); break;
      case Value::Kind::kBytes: sqlite3_bind_blob(s_, i, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT); break;
      default: sqlite3_bind_null(s_, i); break;
    }
  }
  std::string ColText(int i) { return std::string(ColView(i)); }
  // The column's text, valid until the next step or the end of the statement.
  std::string_view ColView(int i) {
    const unsigned char* p = sqlite3_column_text(s_, i);
    return p == nullptr ? std::string_view()
                        : std::string_view(reinterpret_cast<const char*>(p), sqlite3_column_bytes(s_, i));
  }
  int64_t ColInt(int i) { return sqlite3_column_int64(s_, i); }

 private:
  Conn& c_;
  sqlite3_stmt* s_ = nullptr;
  bool* slot_ = nullptr;  // the cache's busy mark; null: finalised here
  int rc_;
  std::string err_;
};

absl::Status ConnError(Conn& c, const std::string& what);
// Runs one statement of SQL, prepared once per connection (a transaction's
// BEGIN and COMMIT come once or more per request).
absl::Status ConnExec(Conn& c, const char* sql);
absl::StatusOr<std::unique_ptr<Conn>> OpenConn(const std::string& path, int flags);

// Decoded properties by the stored text they came from: a record read again
// unchanged is not decoded again. Safe for use by many tasks at once.
class DecodedCache {
 public:
  // The properties of the entity at path stored as text, decoded once.
  absl::Status Load(const std::string& path, std::string_view text, Entity* e) {
    std::shared_ptr<const std::vector<Property>> hit;
    {
      absl::MutexLock l(&mu_);
      if (auto it = m_.find(path); it != m_.end() && it->second.text == text) hit = it->second.props;
    }
    if (hit != nullptr) {
      e->properties = *hit;
      return absl::OkStatus();
    }
    Entity d;
    d.key = e->key;
    RT_RETURN_IF_ERROR(DecodeProps(std::string(text), &d));
    e->properties = d.properties;
    Keep(path, text, std::make_shared<const std::vector<Property>>(std::move(d.properties)));
    return absl::OkStatus();
  }

  // Notes that text, about to be stored for the entity at path, holds props
  // (a record written is read back without being decoded).
  void Store(const std::string& path, std::string_view text, const std::vector<Property>& props) {
    Keep(path, text, std::make_shared<const std::vector<Property>>(props));
  }

 private:
  void Keep(const std::string& path, std::string_view text, std::shared_ptr<const std::vector<Property>> props) {
    absl::MutexLock l(&mu_);
    auto [it, fresh] = m_.try_emplace(path);
    if (!fresh) bytes_ -= it->second.text.size();
    if (bytes_ + text.size() > kMaxBytes || m_.size() > kMaxEntries) {
      m_.clear();
      bytes_ = 0;
      it = m_.try_emplace(path).first;
    }
    it->second.text.assign(text);
    it->second.props = std::move(props);
    bytes_ += text.size();
  }

  static constexpr size_t kMaxBytes = 64 << 20;
  static constexpr size_t kMaxEntries = 100000;
  struct Decoded {
    std::string text;
    std::shared_ptr<const std::vector<Property>> props;
  };
  absl::Mutex mu_;
  absl::flat_hash_map<std::string, Decoded> m_ ABSL_GUARDED_BY(mu_);
  size_t bytes_ ABSL_GUARDED_BY(mu_) = 0;
};

class LocalClient;

struct PendingWrite {
  bool del = false;
  Entity e;  // for a delete, only the key
};

class LocalTransaction : public Transaction {
 public:
  // Reads go to in, the writer's connection: inside the open batch, or in
  // the snapshot that the first transaction of a batch reads.
  LocalTransaction(LocalClient* c, int64_t start, Conn* in) : c_(c), start_(start), in_(in) {}
  absl::StatusOr<Entity> Get(const Key& k) override;
  std::vector<absl::StatusOr<Entity>> GetMulti(const std::vector<Key>& keys) override;
  absl::Status Put(Entity e) override {
    RT_RETURN_IF_ERROR(Validate(e.key, true));
    writes_.push_back(PendingWrite{false, std::move(e)});
    return absl::OkStatus();
  }
  absl::Status Delete(const Key& k) override {
    RT_RETURN_IF_ERROR(Validate(k, false));
    Entity e;
    e.key = k;
    writes_.push_back(PendingWrite{true, std::move(e)});
    return absl::OkStatus();
  }

  LocalClient* c_;
  int64_t start_;
  Conn* in_;
  std::map<std::string, int64_t> reads_;  // path -> version read (0: missing)
  std::vector<PendingWrite> writes_;
};

// Reads go through a pool of read connections, each used by one task at a
// time, so that readers run side by side (the file is in WAL mode: a reader
// sees the last commit and never waits for a writer). Writes go through one
// writer connection under writer_mu_; transactions of this client run one
// at a time under it and so never conflict with each other (a conflict
// with another client or process is retried).
//
// Group commit: one task of the client's own (the committer, see Commits)
// applies the requests in line one after another into a batch, then
// commits them all at once, while the tasks that made them wait; one task
// does it all so that the writer's caches stay on one core (a batch begun
// on another core took three times as long). A batch holds the file's
// write lock (an SQLite transaction open on the writer) and the last write
// of each entity its members made, in memory; they are written to SQLite
// when it commits, so an entity that every member rewrites (a commit's
// results) is written once a batch, and a member that fails leaves nothing
// to undo. Every member is answered only once that commit has ended, with
// its result. A transaction that runs inside a batch reads the batch's
// writes, then the writer connection, and cannot conflict; the first of a
// batch reads a snapshot on the writer without the write lock, and is
// checked for conflicts when someone else wrote meanwhile (see Apply).
class LocalClient : public Client {
 public:
  LocalClient(std::string path, std::unique_ptr<Conn> writer, std::string project)
      : path_(std::move(path)), writer_(std::move(writer)), project_(std::move(project)) {
    // The log is copied back into the file by a task of the client's own
    // (see Checkpoints) rather than by the commit that fills it; without
    // that task the commits do it, as SQLite does by default.
    if (checkpointing_.Spawn([this] { Checkpoints(); }).ok()) {
      sqlite3_wal_hook(writer_->db(), &LocalClient::OnCommit, this);
    }
    if (!committing_.Spawn([this] { Commits(); }).ok()) {
      absl::MutexLock l(&queue_mu_);
      committer_done_ = true;
    }
  }
  ~LocalClient() override {
    Close().IgnoreError();
    StopCheckpoints();
  }

  // A read connection, given back to the pool when the holder goes away.
  class Reader {
   public:
    Reader(LocalClient* c, std::unique_ptr<Conn> conn) : c_(c), conn_(std::move(conn)) {}
    ~Reader() {
      if (conn_ != nullptr) c_->Release(std::move(conn_));
    }
    Reader(Reader&&) = default;
    Conn& operator*() { return *conn_; }

   private:
    LocalClient* c_;
    std::unique_ptr<Conn> conn_;
  };

  absl::StatusOr<Reader> AcquireReader();

  void Release(std::unique_ptr<Conn> c) {
    absl::MutexLock l(&pool_mu_);
    if (closed_ || idle_.size() >= kMaxIdleReaders) return;  // c closes as it goes
    idle_.push_back(std::move(c));
  }

  absl::StatusOr<Entity> Get(const rt::Context& ctx, const Key& k) override;

  absl::StatusOr<std::vector<absl::StatusOr<Entity>>> GetMulti(const rt::Context& ctx,
                                                               const std::vector<Key>& keys) override;

  absl::StatusOr<Key> Put(const rt::Context& ctx, const Entity& e) override {
    RT_ASSIGN_OR_RETURN(auto keys, PutMulti(ctx, {e}));
    return keys[0];
  }

  absl::StatusOr<std::vector<Key>> PutMulti(const rt::Context& ctx, const std::vector<Entity>& es) override;

  absl::Status Delete(const rt::Context& ctx, const Key& k) override;

  absl::Status Run(const rt::Context& ctx, const Query& q,
                   const std::function<absl::Status(const Entity&)>& fn) override;

  absl::Status RunInTransaction(const rt::Context& ctx, const std::function<absl::Status(Transaction&)>& fn,
                                int attempts) override;

  int64_t WriteCount() const override { return write_count_.load(std::memory_order_acquire); }

  // The commit sequence, which every commit of every client moves.
  absl::StatusOr<int64_t> ChangeCount(const rt::Context& ctx) override {
    RT_RETURN_IF_ERROR(ctx.Err());
    RT_ASSIGN_OR_RETURN(Reader r, AcquireReader());
    return Counter(*r, "seq");
  }

  absl::Status Close() override;

  // The open batch's last write of the entity at path, or null; for a
  // transaction that runs inside the batch, on the committer.
  const PendingWrite* StagedInBatch(const std::string& path) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    writer_mu_.AssertHeld();
    auto it = staged_.find(path);
    return it == staged_.end() ? nullptr : &it->second;
  }

  // Read for a transaction inside the open batch, on the writer c: what
  // the file holds does not change while the batch is open, so each entity
  // is read from it once a batch.
  absl::StatusOr<Entity> ReadInBatch(Conn& c, const Key& k, const std::string& path, int64_t* version)
      ABSL_NO_THREAD_SAFETY_ANALYSIS;

  // Reads one entity and its version on c; NotFound when missing.
  absl::StatusOr<Entity> Read(Conn& c, const Key& k, int64_t* version);

 private:
  static constexpr size_t kMaxIdleReaders = 16;

  static absl::Status Closed() { return absl::FailedPreconditionError("ledgerwell: client is closed"); }

  absl::Status Open() ABSL_EXCLUSIVE_LOCKS_REQUIRED(writer_mu_) {
    if (writer_ == nullptr) return Closed();
    return absl::OkStatus();
  }

  // Checkpoints: SQLite appends commits to the write-ahead log, and copies
  // the log back into the file (a checkpoint, which waits for the disk)
  // once it holds kCheckpointPages pages. That copy is made here, on a
  // connection of its own, while commits go on. The log starts again from
  // its beginning only after a copy that caught up with every commit, which
  // while commits go on happens only when a commit copies the rest itself:
  // at kInlineCheckpointPages (the log is then at most 128 MiB). That copy
  // stops the writer while it waits for the disk twice, so it comes seldom.
  // A checkpoint never blocks readers; the file's format and the commits'
  // durability are SQLite's usual ones.
  static constexpr int kCheckpointPages = 1000;
  static constexpr int kInlineCheckpointPages = 32 * kCheckpointPages;

  // SQLite's commit hook on the writer: pages is the log's size.
  static int OnCommit(void* self, sqlite3* db, const char* name, int pages);

  void Checkpoints();

  void StopCheckpoints();

  // One task's writes or transaction, waiting to be applied.
  struct Request {
    // A transaction (fn set) or blind writes.
    const rt::Context* ctx = nullptr;
    const std::function<absl::Status(Transaction&)>* fn = nullptr;
    int attempts = 1;
    std::vector<PendingWrite>* writes = nullptr;
    // What came of it.
    absl::Status status;
    std::vector<Key> keys;
    // Under queue_mu_: the request's answer is final.
    bool finished = false;
    bool Finished() const { return finished; }
  };
  static constexpr size_t kMaxBatch = 64;

  // Puts req in line and returns once the committer has answered it.
  // Error: a write from inside one of this client's own transactions, or a
  // client whose committer has ended.
  absl::Status Submit(Request& req) ABSL_LOCKS_EXCLUDED(queue_mu_);

  // The committer's task: applies the requests in line, a batch at a time
  // (each in turn in one SQLite transaction, then commits them together,
  // then answers them), until the client closes and the line is empty.
  void Commits() ABSL_LOCKS_EXCLUDED(queue_mu_);

  // Applies one request in the open batch (opening one when none is): true
  // when its writes are in the batch, which decides its answer; false when
  // its answer is final already (an error, or nothing to write).
  bool Apply(Request& r) ABSL_EXCLUSIVE_LOCKS_REQUIRED(writer_mu_);

  // Returns the sequence committed now (the transaction's start) and opens
  // a read transaction on the writer, whose snapshot its first read takes;
  // what it reads is remembered as the batch's reads.
  absl::StatusOr<int64_t> BeginSnapshot() ABSL_EXCLUSIVE_LOCKS_REQUIRED(writer_mu_);

  // Stages the first transaction of a batch just opened by
  // UpgradeSnapshot; when anything was committed since its start, its reads
  // and writes are checked first, and a conflict closes the batch again.
  absl::StatusOr<std::vector<Key>> StageFirst(std::vector<PendingWrite>& writes,
                                              const std::map<std::string, int64_t>& reads, int64_t start)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(writer_mu_);

  // Ends the read transaction of BeginSnapshot without a batch.
  void EndSnapshot() ABSL_EXCLUSIVE_LOCKS_REQUIRED(writer_mu_);

  // Makes the read transaction of BeginSnapshot the open batch, taking the
  // file's write lock: true when the snapshot is still the file's latest
  // state and no other writer holds the lock. SQLite refuses the lock to a
  // snapshot that another connection's commit left behind, at once.
  bool UpgradeSnapshot() ABSL_EXCLUSIVE_LOCKS_REQUIRED(writer_mu_);

  absl::StatusOr<std::vector<Key>> BlindWrite(std::vector<PendingWrite>& w);

  // Adds writes to the open batch, or to a new one that it opens (taking
  // their entities); on an error the batch and writes are as they were,
  // and a batch that was not open before is not left open. Outside a
  // batch, reads (with start) are checked as Stage says; inside one nothing
  // can have changed.
  absl::StatusOr<std::vector<Key>> ApplyLocked(std::vector<PendingWrite>& writes,
                                               const std::map<std::string, int64_t>* reads, int64_t start)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(writer_mu_);

  absl::StatusOr<int64_t> Counter(Conn& c, const std::string& name);

  absl::Status SetCounterLocked(const std::string& name, int64_t v) ABSL_EXCLUSIVE_LOCKS_REQUIRED(writer_mu_);

  absl::StatusOr<int64_t> VersionLocked(const std::string& path) ABSL_EXCLUSIVE_LOCKS_REQUIRED(writer_mu_);

  // Adds writes to the open batch (the writer's SQLite transaction is
  // open), completing incomplete keys, and takes their entities; the batch
  // and writes are unchanged on an error.
  // With reads, first checks that every version read is unchanged and that
  // blind writes touch nothing written after start; a difference is a
  // concurrent transaction.
  absl::StatusOr<std::vector<Key>> Stage(std::vector<PendingWrite>& writes,
                                         const std::map<std::string, int64_t>* reads, int64_t start)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(writer_mu_);

  // Writes the open batch to the writer's SQLite transaction: one new
  // version of the sequence for all of it, then each entity's last write.
  absl::Status FlushLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(writer_mu_);

  // The statement that adds n index rows of one entity (?1 project, ?2
  // path, then name and value of each), for n up to kIndexRowsPerInsert.
  static constexpr size_t kIndexRowsPerInsert = 8;
  static const std::string& IndexInsert(size_t n);

  absl::Status QueryPage(Conn& c, const Query& q, int64_t offset, int64_t limit, std::vector<Entity>* out);

  const std::string path_;
  // Held by the committer (see Commits) while it applies requests: this
  // client's writes and transactions run one at a time.
  absl::Mutex writer_mu_;
  std::unique_ptr<Conn> writer_ ABSL_GUARDED_BY(writer_mu_);  // null once closed
  bool batch_open_ ABSL_GUARDED_BY(writer_mu_) = false;       // an SQLite transaction is open on writer_
  // The open batch's last write of each entity, by path, and the last id
  // it took (-1: none yet; the counter is read at the first).
  std::map<std::string, PendingWrite> staged_ ABSL_GUARDED_BY(writer_mu_);
  // What the open batch's transactions (and the snapshot of its first)
  // read from the file, by path.
  struct BatchRead {
    int64_t version;
    std::optional<Entity> e;  // none: missing
  };
  std::map<std::string, BatchRead> batch_reads_ ABSL_GUARDED_BY(writer_mu_);
  int64_t next_id_ ABSL_GUARDED_BY(writer_mu_) = -1;
  absl::Mutex queue_mu_;
  std::deque<Request*> queue_ ABSL_GUARDED_BY(queue_mu_);  // in line, oldest first
  bool committer_stop_ ABSL_GUARDED_BY(queue_mu_) = false;  // the committer ends once the line is empty
  bool committer_done_ ABSL_GUARDED_BY(queue_mu_) = false;  // it has ended: nothing more is taken
  std::atomic<int64_t> write_count_{0};  // batches committed (see WriteCount)
  static thread_local const LocalClient* combining_here_;  // the client whose committer this task is
  absl::Mutex pool_mu_;
  std::vector<std::unique_ptr<Conn>> idle_ ABSL_GUARDED_BY(pool_mu_);
  bool closed_ ABSL_GUARDED_BY(pool_mu_) = false;
  DecodedCache decoded_;
  const std::string project_;
  absl::Mutex ckpt_mu_;
  bool ckpt_wanted_ ABSL_GUARDED_BY(ckpt_mu_) = false;  // the log has grown past kCheckpointPages
  bool ckpt_stop_ ABSL_GUARDED_BY(ckpt_mu_) = false;
  // The tasks of Checkpoints and Commits; last, so that they end first.
  rt::TaskGroup checkpointing_;
  rt::TaskGroup committing_;
};

}  // namespace platform::docdb::local_internal

#endif  // ZU_PLATFORM_DOCDB_LOCAL_IMPL_H_
