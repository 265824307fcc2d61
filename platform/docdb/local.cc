// The embedded document database: one SQLite file in WAL mode.
//
// Tables: entities (one row per entity: project, encoded key, namespace,
// kind, version, properties as JSON), idx (one row per indexed scalar
// value, for filters and ordering) and counters (the commit sequence and
// the numeric-id allocator). Every commit bumps the sequence and stamps the
// entities it writes with it; a transaction remembers the versions it read
// and fails at commit when any of them moved.
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "platform/datadir.h"
#include "platform/sqlite.h"
#include "platform/docdb/docdb.h"
#include "platform/docdb/local_impl.h"
#include "runtime/format.h"
#include "runtime/json/json.h"
#include "runtime/net/conn.h"
#include "runtime/status.h"
#include "runtime/task.h"
namespace platform::docdb {
namespace local_internal {

absl::StatusOr<LocalClient::Reader> LocalClient::AcquireReader() {
  {
    absl::MutexLock l(&pool_mu_);
    if (closed_) return Closed();
    if (!idle_.empty()) {
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      return Reader(this, std::move(c));
    }
  }
  RT_ASSIGN_OR_RETURN(std::unique_ptr<Conn> c, OpenConn(path_, SQLITE_OPEN_READWRITE));
  return Reader(this, std::move(c));
}

absl::StatusOr<Entity> LocalClient::Get(const rt::Context& ctx, const Key& k) {
  RT_RETURN_IF_ERROR(ctx.Err());
  RT_RETURN_IF_ERROR(Validate(k, false));
  RT_ASSIGN_OR_RETURN(Reader r, AcquireReader());
  int64_t version;
  return Read(*r, k, &version);
}

absl::StatusOr<std::vector<absl::StatusOr<Entity>>> LocalClient::GetMulti(const rt::Context& ctx,
                                                                          const std::vector<Key>& keys) {
  RT_RETURN_IF_ERROR(ctx.Err());
  RT_ASSIGN_OR_RETURN(Reader r, AcquireReader());
  // One read transaction: every entity as of one commit.
  RT_RETURN_IF_ERROR(ConnExec(*r, "BEGIN"));
  std::vector<absl::StatusOr<Entity>> out;
  for (const auto& k : keys) {
    absl::Status v = Validate(k, false);
    if (!v.ok()) {
      out.push_back(v);
      continue;
    }
    int64_t version;
    out.push_back(Read(*r, k, &version));
  }
  ConnExec(*r, "COMMIT").IgnoreError();
  return out;
}

absl::StatusOr<std::vector<Key>> LocalClient::PutMulti(const rt::Context& ctx, const std::vector<Entity>& es) {
  RT_RETURN_IF_ERROR(ctx.Err());
  for (const auto& e : es) RT_RETURN_IF_ERROR(Validate(e.key, true));
  std::vector<PendingWrite> w;
  for (const auto& e : es) w.push_back(PendingWrite{false, e});
  return BlindWrite(w);
}

absl::Status LocalClient::Delete(const rt::Context& ctx, const Key& k) {
  RT_RETURN_IF_ERROR(ctx.Err());
  RT_RETURN_IF_ERROR(Validate(k, false));
  Entity e;
  e.key = k;
  std::vector<PendingWrite> w{PendingWrite{true, e}};
  return BlindWrite(w).status();
}

absl::Status LocalClient::RunInTransaction(const rt::Context& ctx, const std::function<absl::Status(Transaction&)>& fn,
                                           int attempts) {
  RT_RETURN_IF_ERROR(ctx.Err());
  Request req;
  req.ctx = &ctx;
  req.fn = &fn;
  req.attempts = std::max(attempts, 1);
  RT_RETURN_IF_ERROR(Submit(req));
  return req.status;
}

absl::Status LocalClient::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    absl::MutexLock l(&pool_mu_);
    closed_ = true;
    idle.swap(idle_);
  }
  if (combining_here_ == this) return absl::OkStatus();  // from a transaction: the writer closes with the client
  {
    absl::MutexLock l(&queue_mu_);
    committer_stop_ = true;
  }
  committing_.Wait();
  {
    absl::MutexLock l(&writer_mu_);
    writer_.reset();
  }
  StopCheckpoints();
  return absl::OkStatus();
}

// Read for a transaction inside the open batch, on the writer c: what
// the file holds does not change while the batch is open, so each entity
// is read from it once a batch.
absl::StatusOr<Entity> LocalClient::ReadInBatch(Conn& c, const Key& k, const std::string& path,
                                                int64_t* version) ABSL_NO_THREAD_SAFETY_ANALYSIS {
  writer_mu_.AssertHeld();
  if (auto it = batch_reads_.find(path); it != batch_reads_.end()) {
    *version = it->second.version;
    if (!it->second.e.has_value()) return NoSuchEntityError();
    Entity e = *it->second.e;
    e.key = k;
    return e;
  }
  absl::StatusOr<Entity> e = Read(c, k, version);
  if (e.ok()) {
    batch_reads_[path] = BatchRead{*version, *e};
  } else if (IsNoSuchEntity(e.status())) {
    batch_reads_[path] = BatchRead{0, std::nullopt};
  }
  return e;
}

// Reads one entity and its version on c; NotFound when missing.
absl::StatusOr<Entity> LocalClient::Read(Conn& c, const Key& k, int64_t* version) {
  Stmt s(c, "SELECT version, props FROM entities WHERE project=?1 AND path=?2");
  RT_RETURN_IF_ERROR(s.status());
  std::string path = PathOf(k);
  s.Text(1, project_);
  s.Text(2, path);
  int rc = sqlite3_step(s.get());
  if (rc == SQLITE_DONE) {
    *version = 0;
    return NoSuchEntityError();
  }
  if (rc != SQLITE_ROW) return ConnError(c, "get");
  *version = s.ColInt(0);
  Entity e;
  e.key = k;
  RT_RETURN_IF_ERROR(decoded_.Load(path, s.ColView(1), &e));
  return e;
}

thread_local const LocalClient* LocalClient::combining_here_ = nullptr;

absl::StatusOr<Entity> LocalTransaction::Get(const Key& k) {
  RT_RETURN_IF_ERROR(Validate(k, false));
  std::string path = PathOf(k);
  int64_t version = 0;
  // The batch's own writes first (none in a snapshot).
  if (const PendingWrite* w = c_->StagedInBatch(path); w != nullptr) {
    if (w->del) return NoSuchEntityError();
    return w->e;
  }
  absl::StatusOr<Entity> e = c_->ReadInBatch(*in_, k, path, &version);
  if (!e.ok() && !IsNoSuchEntity(e.status())) return e.status();
  // The first version read is the one the commit checks; a change after it
  // makes the commit fail, so reads never fail for concurrency here.
  reads_.emplace(std::move(path), version);
  return e;
}

std::vector<absl::StatusOr<Entity>> LocalTransaction::GetMulti(const std::vector<Key>& keys) {
  std::vector<absl::StatusOr<Entity>> out;
  for (const auto& k : keys) out.push_back(Get(k));
  return out;
}

}  // namespace local_internal

using local_internal::Conn;
using local_internal::LocalClient;
using local_internal::OpenConn;

absl::StatusOr<std::unique_ptr<Client>> OpenLocal(const std::string& path, const std::string& project) {
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) RT_RETURN_IF_ERROR(MakeDirs(path.substr(0, slash)));
  RT_ASSIGN_OR_RETURN(std::unique_ptr<Conn> writer, OpenConn(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
  // The writer keeps its rollback copies (a statement journal per upsert)
  // in memory: in a temporary file, each page a statement first touches was
  // written out once more.
  const char* schema =
      "PRAGMA journal_mode=WAL;"
      "PRAGMA synchronous=NORMAL;"
      "PRAGMA temp_store=MEMORY;"
      "CREATE TABLE IF NOT EXISTS entities(project TEXT NOT NULL, path TEXT NOT NULL, ns TEXT NOT NULL,"
      " kind TEXT NOT NULL, version INTEGER NOT NULL, props TEXT NOT NULL, PRIMARY KEY(project, path));"
      "CREATE INDEX IF NOT EXISTS entities_kind ON entities(project, ns, kind);"
      "CREATE TABLE IF NOT EXISTS idx(project TEXT NOT NULL, path TEXT NOT NULL, name TEXT NOT NULL, v);"
      "CREATE INDEX IF NOT EXISTS idx_path ON idx(project, path, name, v);"
      "CREATE TABLE IF NOT EXISTS counters(name TEXT PRIMARY KEY, value INTEGER NOT NULL);";
  std::string last;
  if (platform::ExecWithRetry(writer->db(), schema, &last) != SQLITE_OK) {
    return absl::UnavailableError(absl::StrCat("ledgerwell: preparing ", path, ": ", last));
  }
  return std::unique_ptr<Client>(new LocalClient(path, std::move(writer), project));
}

}  // namespace platform::docdb
