// The embedded document database's committer: the line of writes and
// transactions, their batches and group commits, and the checkpoints of the
// write-ahead log (see local_impl.h).
#include "absl/strings/str_cat.h"
#include "platform/docdb/local_impl.h"
#include "runtime/net/conn.h"
#include "runtime/status.h"

namespace platform::docdb::local_internal {

// SQLite's commit hook on the writer: pages is the log's size.
int LocalClient::OnCommit(void* self, sqlite3* db, const char* name, int pages) {
  auto* c = static_cast<LocalClient*>(self);
  if (pages >= kInlineCheckpointPages) {
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (pages >= kCheckpointPages) {
    absl::MutexLock l(&c->ckpt_mu_);
    c->ckpt_wanted_ = true;
  }
  return SQLITE_OK;
}

void LocalClient::Checkpoints() {
  std::unique_ptr<Conn> conn;
  for (;;) {
    {
      absl::MutexLock l(&ckpt_mu_);
      ckpt_mu_.Await(absl::Condition(
          +[](LocalClient* c) { return c->ckpt_wanted_ || c->ckpt_stop_; }, this));
      if (ckpt_stop_) return;
      ckpt_wanted_ = false;
    }
    if (conn == nullptr) {
      auto c = OpenConn(path_, SQLITE_OPEN_READWRITE);
      if (!c.ok()) continue;  // the next commit asks again
      conn = *std::move(c);
    }
    sqlite3_wal_checkpoint_v2(conn->db(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
}

void LocalClient::StopCheckpoints() {
  {
    absl::MutexLock l(&ckpt_mu_);
    ckpt_stop_ = true;
  }
  checkpointing_.Wait();
}

// Puts req in line and returns once the committer has answered it.
// Error: a write from inside one of this client's own transactions, or a
// client whose committer has ended.
absl::Status LocalClient::Submit(Request& req) {
  if (combining_here_ == this) {
    return absl::FailedPreconditionError("ledgerwell: write on a client inside one of its own transactions");
  }
  rt::net::WillWait();
  absl::MutexLock l(&queue_mu_);
  if (committer_done_) return Closed();
  queue_.push_back(&req);
  queue_mu_.Await(absl::Condition(&req, &Request::Finished));
  return absl::OkStatus();
}

// The committer's task: applies the requests in line, a batch at a time
// (each in turn in one SQLite transaction, then commits them together,
// then answers them), until the client closes and the line is empty.
void LocalClient::Commits() {
  combining_here_ = this;
  for (;;) {
    {
      absl::MutexLock l(&queue_mu_);
      queue_mu_.Await(absl::Condition(
          +[](LocalClient* c) ABSL_NO_THREAD_SAFETY_ANALYSIS { return !c->queue_.empty() || c->committer_stop_; },
          this));
      if (queue_.empty()) {
        committer_done_ = true;
        combining_here_ = nullptr;
        return;
      }
    }
    absl::MutexLock w(&writer_mu_);
    for (;;) {
      std::vector<Request*> members;
      while (members.size() < kMaxBatch) {
        Request* r;
        {
          absl::MutexLock l(&queue_mu_);
          if (queue_.empty()) break;
          r = queue_.front();
          queue_.pop_front();
        }
        if (Apply(*r)) {
          members.push_back(r);
        } else {
          absl::MutexLock l(&queue_mu_);
          r->finished = true;
        }
      }
      if (batch_open_) {
        batch_open_ = false;
        absl::Status c = FlushLocked();
        if (c.ok()) c = ConnExec(*writer_, "COMMIT");
        if (!c.ok()) ConnExec(*writer_, "ROLLBACK").IgnoreError();
        staged_.clear();
        batch_reads_.clear();
        // Before the writers hear of it: a read after their answer sees it.
        if (c.ok()) write_count_.fetch_add(1, std::memory_order_acq_rel);
        for (Request* r : members) {
          if (!c.ok()) {
            r->status = c;
            r->keys.clear();
          }
        }
      }
      absl::MutexLock l(&queue_mu_);
      for (Request* r : members) r->finished = true;
      if (queue_.empty()) break;
    }
  }
}

// Applies one request in the open batch (opening one when none is): true
// when its writes are in the batch, which decides its answer; false when
// its answer is final already (an error, or nothing to write).
bool LocalClient::Apply(Request& r) {
  if (absl::Status s = Open(); !s.ok()) {
    r.status = s;
    return false;
  }
  if (r.writes != nullptr) {
    auto k = ApplyLocked(*r.writes, nullptr, -1);
    if (!k.ok()) {
      r.status = k.status();
      return false;
    }
    r.keys = *std::move(k);
    return true;
  }
  r.status = ConcurrentTransactionError();
  for (int i = 0; i < r.attempts; i++) {
    if (absl::Status s = r.ctx->Err(); !s.ok()) {
      r.status = s;
      return false;
    }
    // Inside a batch nobody else can write: the transaction reads what
    // the batch holds. The first of a batch reads a snapshot of what is
    // committed, on the writer (whose cache its own commits keep), and
    // takes the file's write lock only once it has run; when someone
    // wrote since, its reads are checked for conflicts.
    const bool in_batch = batch_open_;
    int64_t start = -1;
    if (!in_batch) {
      auto seq = BeginSnapshot();
      if (!seq.ok()) {
        r.status = seq.status();
        return false;
      }
      start = *seq;
    }
    LocalTransaction tx(this, start, writer_.get());
    absl::Status s = (*r.fn)(tx);
    if (s.ok()) s = r.ctx->Err();
    if (!s.ok()) {
      if (!in_batch) EndSnapshot();
      r.status = s;
      return false;
    }
    absl::StatusOr<std::vector<Key>> k;
    if (in_batch) {
      k = ApplyLocked(tx.writes_, nullptr, -1);
    } else if (UpgradeSnapshot()) {
      // Nobody wrote since the snapshot began: it is the batch's start.
      // A commit between the transaction's start and its first read is
      // checked for as in any other case.
      k = StageFirst(tx.writes_, tx.reads_, start);
    } else {
      EndSnapshot();
      k = ApplyLocked(tx.writes_, &tx.reads_, start);
    }
    if (k.ok()) {
      r.status = absl::OkStatus();
      return true;
    }
    if (!IsConcurrentTransaction(k.status())) {
      r.status = k.status();
      return false;
    }
  }
  return false;
}

// Returns the sequence committed now (the transaction's start) and opens
// a read transaction on the writer, whose snapshot its first read takes;
// what it reads is remembered as the batch's reads.
absl::StatusOr<int64_t> LocalClient::BeginSnapshot() {
  RT_ASSIGN_OR_RETURN(int64_t seq, Counter(*writer_, "seq"));
  RT_RETURN_IF_ERROR(ConnExec(*writer_, "BEGIN"));
  return seq;
}

// Stages the first transaction of a batch just opened by
// UpgradeSnapshot; when anything was committed since its start, its reads
// and writes are checked first, and a conflict closes the batch again.
absl::StatusOr<std::vector<Key>> LocalClient::StageFirst(std::vector<PendingWrite>& writes, const std::map<std::string,
                                                         int64_t>& reads, int64_t start) {
  absl::StatusOr<int64_t> seq = Counter(*writer_, "seq");
  absl::StatusOr<std::vector<Key>> k =
      !seq.ok() ? seq.status() : Stage(writes, *seq == start ? nullptr : &reads, start);
  if (!k.ok()) {
    ConnExec(*writer_, "ROLLBACK").IgnoreError();
    batch_open_ = false;
    batch_reads_.clear();
  }
  return k;
}

// Ends the read transaction of BeginSnapshot without a batch.
void LocalClient::EndSnapshot() {
  ConnExec(*writer_, "ROLLBACK").IgnoreError();
  batch_reads_.clear();
}

// Makes the read transaction of BeginSnapshot the open batch, taking the
// file's write lock: true when the snapshot is still the file's latest
// state and no other writer holds the lock. SQLite refuses the lock to a
// snapshot that another connection's commit left behind, at once.
bool LocalClient::UpgradeSnapshot() {
  if (!ConnExec(*writer_, "UPDATE counters SET value=value WHERE name='seq'").ok()) return false;
  batch_open_ = true;
  next_id_ = -1;
  return true;
}

absl::StatusOr<std::vector<Key>> LocalClient::BlindWrite(std::vector<PendingWrite>& w) {
  Request req;
  req.writes = &w;
  RT_RETURN_IF_ERROR(Submit(req));
  if (!req.status.ok()) return req.status;
  return std::move(req.keys);
}

// Adds writes to the open batch, or to a new one that it opens (taking
// their entities); on an error the batch and writes are as they were,
// and a batch that was not open before is not left open. Outside a
// batch, reads (with start) are checked as Stage says; inside one nothing
// can have changed.
absl::StatusOr<std::vector<Key>> LocalClient::ApplyLocked(std::vector<PendingWrite>& writes, const std::map<std::string,
                                                          int64_t>* reads, int64_t start) {
  if (!batch_open_) {
    RT_RETURN_IF_ERROR(ConnExec(*writer_, "BEGIN IMMEDIATE"));
    next_id_ = -1;
    auto r = Stage(writes, reads, start);
    if (!r.ok()) {
      ConnExec(*writer_, "ROLLBACK").IgnoreError();
      return r.status();
    }
    batch_open_ = true;
    return r;
  }
  return Stage(writes, nullptr, -1);
}

absl::StatusOr<int64_t> LocalClient::Counter(Conn& c, const std::string& name) {
  Stmt s(c, "SELECT value FROM counters WHERE name=?1");
  RT_RETURN_IF_ERROR(s.status());
  s.Text(1, name);
  int rc = sqlite3_step(s.get());
  if (rc == SQLITE_DONE) return 0;
  if (rc != SQLITE_ROW) return ConnError(c, "counter");
  return s.ColInt(0);
}

absl::Status LocalClient::SetCounterLocked(const std::string& name, int64_t v) {
  Stmt s(*writer_, "INSERT INTO counters(name, value) VALUES(?1, ?2) ON CONFLICT(name) DO UPDATE SET value=?2");
  RT_RETURN_IF_ERROR(s.status());
  s.Text(1, name);
  s.Int(2, v);
  if (sqlite3_step(s.get()) != SQLITE_DONE) return ConnError(*writer_, "counter");
  return absl::OkStatus();
}

absl::StatusOr<int64_t> LocalClient::VersionLocked(const std::string& path) {
  Stmt s(*writer_, "SELECT version FROM entities WHERE project=?1 AND path=?2");
  RT_RETURN_IF_ERROR(s.status());
  s.Text(1, project_);
  s.Text(2, path);
  int rc = sqlite3_step(s.get());
  if (rc == SQLITE_DONE) return 0;
  if (rc != SQLITE_ROW) return ConnError(*writer_, "version");
  return s.ColInt(0);
}

// Adds writes to the open batch (the writer's SQLite transaction is
// open), completing incomplete keys, and takes their entities; the batch
// and writes are unchanged on an error.
// With reads, first checks that every version read is unchanged and that
// blind writes touch nothing written after start; a difference is a
// concurrent transaction.
absl::StatusOr<std::vector<Key>> LocalClient::Stage(std::vector<PendingWrite>& writes, const std::map<std::string,
                                                    int64_t>* reads, int64_t start) {
  if (reads != nullptr) {
    for (const auto& [path, v] : *reads) {
      RT_ASSIGN_OR_RETURN(int64_t cur, VersionLocked(path));
      if (cur != v) return ConcurrentTransactionError();
    }
    for (const auto& w : writes) {
      if (w.e.key.Incomplete()) continue;
      std::string path = PathOf(w.e.key);
      if (reads->count(path) != 0) continue;
      RT_ASSIGN_OR_RETURN(int64_t cur, VersionLocked(path));
      if (cur > start) return ConcurrentTransactionError();
    }
  }
  int64_t id = next_id_;
  for (const auto& w : writes) {
    if (w.e.key.Incomplete() && id < 0) {
      RT_ASSIGN_OR_RETURN(id, Counter(*writer_, "id"));
    }
  }
  std::vector<Key> keys;
  for (auto& w : writes) {
    Key k = w.e.key;
    if (k.Incomplete()) k.id = ++id;
    PendingWrite& slot = staged_[PathOf(k)];
    slot.del = w.del;
    slot.e = w.del ? Entity() : std::move(w.e);
    slot.e.key = k;
    keys.push_back(std::move(k));
  }
  next_id_ = id;
  return keys;
}

// Writes the open batch to the writer's SQLite transaction: one new
// version of the sequence for all of it, then each entity's last write.
absl::Status LocalClient::FlushLocked() {
  Conn& db = *writer_;
  RT_ASSIGN_OR_RETURN(int64_t seq, Counter(db, "seq"));
  seq++;
  RT_RETURN_IF_ERROR(SetCounterLocked("seq", seq));
  if (next_id_ >= 0) RT_RETURN_IF_ERROR(SetCounterLocked("id", next_id_));
  for (const auto& [path, w] : staged_) {
    const Key& k = w.e.key;
    auto dropIndex = [&]() -> absl::Status {
      Stmt d(db, "DELETE FROM idx WHERE project=?1 AND path=?2");
      RT_RETURN_IF_ERROR(d.status());
      d.Text(1, project_);
      d.Text(2, path);
      if (sqlite3_step(d.get()) != SQLITE_DONE) return ConnError(db, "delete index");
      return absl::OkStatus();
    };
    if (w.del) {
      RT_RETURN_IF_ERROR(dropIndex());
      Stmt d(db, "DELETE FROM entities WHERE project=?1 AND path=?2");
      RT_RETURN_IF_ERROR(d.status());
      d.Text(1, project_);
      d.Text(2, path);
      if (sqlite3_step(d.get()) != SQLITE_DONE) return ConnError(db, "delete");
      continue;
    }
    const Entity& e = w.e;
    Stmt s(db,
           "INSERT INTO entities(project, path, ns, kind, version, props) VALUES(?1, ?2, ?3, ?4, ?5, ?6) "
           "ON CONFLICT(project, path) DO UPDATE SET version=?5, props=?6");
    RT_RETURN_IF_ERROR(s.status());
    s.Text(1, project_);
    s.Text(2, path);
    s.Text(3, k.ns);
    s.Text(4, k.kind);
    s.Int(5, seq);
    std::string props = EncodeProps(e);
    s.Text(6, props);
    // A row the upsert inserted (it took a new rowid) has no index rows
    // yet: the rows of an entity go with it. A row it updated has its
    // old ones, which go first.
    const sqlite3_int64 before = sqlite3_last_insert_rowid(db.db());
    if (sqlite3_step(s.get()) != SQLITE_DONE) return ConnError(db, "put");
    if (sqlite3_last_insert_rowid(db.db()) == before) RT_RETURN_IF_ERROR(dropIndex());
    decoded_.Store(path, props, e.properties);
    std::vector<std::pair<const std::string*, const Value*>> rows;
    for (const auto& p : e.properties) {
      if (p.no_index) continue;
      if (p.value.kind != Value::Kind::kList) {
        rows.emplace_back(&p.name, &p.value);
        continue;
      }
      for (const auto& v : p.value.list) {
        if (v.kind != Value::Kind::kList) rows.emplace_back(&p.name, &v);
      }
    }
    // Several rows a statement, in order.
    for (size_t i = 0; i < rows.size(); i += kIndexRowsPerInsert) {
      const size_t n = std::min(kIndexRowsPerInsert, rows.size() - i);
      Stmt ix(db, IndexInsert(n));
      RT_RETURN_IF_ERROR(ix.status());
      ix.Text(1, project_);
      ix.Text(2, path);
      for (size_t j = 0; j < n; j++) {
        ix.Text(static_cast<int>(3 + 2 * j), *rows[i + j].first);
        ix.Scalar(static_cast<int>(4 + 2 * j), *rows[i + j].second);
      }
      if (sqlite3_step(ix.get()) != SQLITE_DONE) return ConnError(db, "put index");
    }
  }
  return absl::OkStatus();
}

const std::string& LocalClient::IndexInsert(size_t n) {
  static const auto* sql = [] {
    auto* out = new std::vector<std::string>(kIndexRowsPerInsert + 1);
    for (size_t k = 1; k <= kIndexRowsPerInsert; k++) {
      std::string& q = (*out)[k];
      q = "INSERT INTO idx(project, path, name, v) VALUES";
      for (size_t j = 0; j < k; j++) {
        absl::StrAppend(&q, j == 0 ? "" : ",", "(?1, ?2, ?", 3 + 2 * j, ", ?", 4 + 2 * j, ")");
      }
    }
    return out;
  }();
  return (*sql)[n];
}

}  // namespace platform::docdb::local_internal
