// The embedded document database: one SQLite file in WAL mode.
//
// Tables: entities (one row per entity: project, encoded key, namespace,
// kind, version, properties as JSON), idx (one row per indexed scalar
// value, for filters and ordering) and counters (the commit sequence and
// the numeric-id allocator). Every commit bumps the sequence and stamps the
// entities it writes with it; a transaction remembers the versions it read
// and fails at commit when any of them moved.
#include <sqlite3.h>

#include <atomic>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "absl/container/flat_hash_map.h"

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "platform/datadir.h"
#include "platform/sqlite.h"
#include "platform/docdb/docdb.h"
#include "runtime/format.h"
#include "runtime/json/json.h"
#include "runtime/net/conn.h"
#include "runtime/status.h"
#include "runtime/task.h"

namespace platform::docdb {
namespace {

constexpr int kBusyTimeoutMs = 30000;
constexpr int kPageSize = 1000;

// The storage path of a key: the encoded key text. Descendants of a key
// have its path as a prefix.
std::string PathOf(const Key& k) { return k.Encode(); }

// The stored properties: a JSON list of {"n": name, "v": value, "x": true
// when not indexed}, each value {"t": kind, "v": its value} ({"s": text,
// "t": "f"} for a float that is not finite), members in ascending name
// order, not HTML-escaped.
void WriteValue(rt::json::Writer& w, const Value& v) {
  w.BeginObject();
  auto kind = [&](const char* t) {
    w.Key("t");
    w.String(t);
    w.Key("v");
  };
  switch (v.kind) {
    case Value::Kind::kNull:
      w.Key("t");
      w.String("null");
      break;
    case Value::Kind::kBool:
      kind("b");
      w.Bool(v.b);
      break;
    case Value::Kind::kInt:
      kind("i");
      w.Int(v.i);
      break;
    case Value::Kind::kFloat:
      if (!std::isfinite(v.f)) {
        w.Key("s");
        w.String(absl::StrCat(v.f));
        w.Key("t");
        w.String("f");
        break;
      }
      kind("f");
      w.Double(v.f);
      break;
    case Value::Kind::kString:
      kind("s");
      w.String(v.s);
      break;
    case Value::Kind::kBytes:
      kind("y");
      w.String(absl::Base64Escape(v.s));
      break;
    case Value::Kind::kTime:
      kind("t");
      w.Int(absl::ToUnixMicros(v.t));
      break;
    case Value::Kind::kList:
      kind("l");
      w.BeginArray();
      for (const auto& e : v.list) WriteValue(w, e);
      w.EndArray();
      break;
  }
  w.EndObject();
}

// The stored form of a value, as WriteValue writes it.
struct StoredValue {
  std::string t = "null";
  rt::json::Value v;
  std::string s;
};
RT_JSON_RECORD(StoredValue, Field("s", &R::s), Field("t", &R::t), Field("v", &R::v));

absl::StatusOr<Value> ReadValue(const rt::json::Value& j) {
  StoredValue sv;
  RT_RETURN_IF_ERROR(rt::json::Decode(j, &sv));
  auto want = [&](bool ok) {
    return ok ? absl::OkStatus()
              : absl::InvalidArgumentError(absl::StrCat("value of kind ", rt::Quote(sv.t), " holds ", sv.v.type_name()));
  };
  const rt::json::Value& v = sv.v;
  if (sv.t == "b") {
    RT_RETURN_IF_ERROR(want(v.is_boolean()));
    return Value::Bool(v.get<bool>());
  }
  if (sv.t == "i" || sv.t == "t") {
    int64_t n = 0;
    RT_RETURN_IF_ERROR(want(v.is_number_integer()));
    RT_RETURN_IF_ERROR(rt::json::Decode(v, &n));
    return sv.t == "i" ? Value::Int(n) : Value::Time(absl::FromUnixMicros(n));
  }
  if (sv.t == "f") {
    if (!sv.s.empty()) return Value::Float(sv.s == "nan" ? NAN : (sv.s == "-inf" ? -INFINITY : INFINITY));
    RT_RETURN_IF_ERROR(want(v.is_number()));
    return Value::Float(v.get<double>());
  }
  if (sv.t == "s" || sv.t == "y") {
    RT_RETURN_IF_ERROR(want(v.is_string()));
    if (sv.t == "s") return Value::String(v.str());
    std::string out;
    absl::Base64Unescape(v.str(), &out);
    return Value::Bytes(out);
  }
  if (sv.t == "l") {
    RT_RETURN_IF_ERROR(want(v.is_array()));
    std::vector<Value> l;
    for (const auto& e : v) {
      RT_ASSIGN_OR_RETURN(Value x, ReadValue(e));
      l.push_back(std::move(x));
    }
    return Value::List(std::move(l));
  }
  return Value::Null();
}

std::string EncodeProps(const Entity& e) {
  std::string out;
  rt::json::Writer w(&out, /*html_safe=*/false);
  w.BeginArray();
  for (const auto& p : e.properties) {
    w.BeginObject();
    w.Key("n");
    w.String(p.name);
    w.Key("v");
    WriteValue(w, p.value);
    if (p.no_index) {
      w.Key("x");
      w.Bool(true);
    }
    w.EndObject();
  }
  w.EndArray();
  return out;
}

// A stored property, its value still in its stored form.
struct StoredProperty {
  std::string n;
  rt::json::Value v;
  bool x = false;
};
RT_JSON_RECORD(StoredProperty, Field("n", &R::n), Field("v", &R::v), Field("x", &R::x));

absl::Status DecodeProps(const std::string& text, Entity* e) {
  auto corrupt = [&](const absl::Status& s) {
    return absl::DataLossError(absl::StrCat("ledgerwell: corrupt entity ", e->key.String(), ": ", s.message()));
  };
  std::vector<StoredProperty> props;
  if (absl::Status s = rt::json::Unmarshal(text, &props); !s.ok()) return corrupt(s);
  for (auto& p : props) {
    absl::StatusOr<Value> v = ReadValue(p.v);
    if (!v.ok()) return corrupt(v.status());
    e->properties.push_back(Property{std::move(p.n), std::move(*v), p.x});
  }
  return absl::OkStatus();
}

absl::Status Validate(const Key& k, bool allow_incomplete) {
  if (k.kind.empty()) return absl::InvalidArgumentError("ledgerwell: invalid key: empty kind");
  if (!allow_incomplete && k.Incomplete()) return absl::InvalidArgumentError("ledgerwell: invalid key: incomplete");
  for (const Key* p = k.parent.get(); p != nullptr; p = p->parent.get()) {
    if (p->kind.empty() || p->Incomplete()) return absl::InvalidArgumentError("ledgerwell: invalid key: bad parent");
    if (p->ns != k.ns) return absl::InvalidArgumentError("ledgerwell: invalid key: parent in another namespace");
  }
  return absl::OkStatus();
}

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

absl::Status ConnError(Conn& c, const std::string& what) {
  int code = sqlite3_errcode(c.db());
  std::string msg = absl::StrCat("ledgerwell: ", what, ": ", sqlite3_errmsg(c.db()));
  if (code == SQLITE_BUSY || code == SQLITE_LOCKED) return absl::UnavailableError(msg);
  return absl::InternalError(msg);
}

// Runs one statement of SQL, prepared once per connection (a transaction's
// BEGIN and COMMIT come once or more per request).
absl::Status ConnExec(Conn& c, const char* sql) {
  Stmt s(c, sql);
  int rc = s.status().ok() ? sqlite3_step(s.get()) : SQLITE_ERROR;
  while (rc == SQLITE_ROW) rc = sqlite3_step(s.get());
  if (rc != SQLITE_DONE) {
    int code = sqlite3_errcode(c.db());
    std::string m = sqlite3_errmsg(c.db());
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED) return absl::UnavailableError("ledgerwell: " + m);
    return absl::InternalError("ledgerwell: " + m);
  }
  return absl::OkStatus();
}

absl::StatusOr<std::unique_ptr<Conn>> OpenConn(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, platform::GatheringWalVfs());
  if (rc != SQLITE_OK) {
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close_v2(db);
    return absl::UnavailableError(absl::StrCat("ledgerwell: opening ", path, ": ", msg));
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return std::make_unique<Conn>(db);
}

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

  absl::StatusOr<Reader> AcquireReader() {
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

  void Release(std::unique_ptr<Conn> c) {
    absl::MutexLock l(&pool_mu_);
    if (closed_ || idle_.size() >= kMaxIdleReaders) return;  // c closes as it goes
    idle_.push_back(std::move(c));
  }

  absl::StatusOr<Entity> Get(const rt::Context& ctx, const Key& k) override {
    RT_RETURN_IF_ERROR(ctx.Err());
    RT_RETURN_IF_ERROR(Validate(k, false));
    RT_ASSIGN_OR_RETURN(Reader r, AcquireReader());
    int64_t version;
    return Read(*r, k, &version);
  }

  absl::StatusOr<std::vector<absl::StatusOr<Entity>>> GetMulti(const rt::Context& ctx,
                                                               const std::vector<Key>& keys) override {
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

  absl::StatusOr<Key> Put(const rt::Context& ctx, const Entity& e) override {
    RT_ASSIGN_OR_RETURN(auto keys, PutMulti(ctx, {e}));
    return keys[0];
  }

  absl::StatusOr<std::vector<Key>> PutMulti(const rt::Context& ctx, const std::vector<Entity>& es) override {
    RT_RETURN_IF_ERROR(ctx.Err());
    for (const auto& e : es) RT_RETURN_IF_ERROR(Validate(e.key, true));
    std::vector<PendingWrite> w;
    for (const auto& e : es) w.push_back(PendingWrite{false, e});
    return BlindWrite(w);
  }

  absl::Status Delete(const rt::Context& ctx, const Key& k) override {
    RT_RETURN_IF_ERROR(ctx.Err());
    RT_RETURN_IF_ERROR(Validate(k, false));
    Entity e;
    e.key = k;
    std::vector<PendingWrite> w{PendingWrite{true, e}};
    return BlindWrite(w).status();
  }

  absl::Status Run(const rt::Context& ctx, const Query& q,
                   const std::function<absl::Status(const Entity&)>& fn) override {
    if (q.kind.empty()) return absl::InvalidArgumentError("ledgerwell: query without kind");
    for (const auto& f : q.filters) {
      if (f.op != "=" && f.op != "<" && f.op != "<=" && f.op != ">" && f.op != ">=") {
        return absl::InvalidArgumentError(absl::StrCat("ledgerwell: invalid operator ", f.op));
      }
      if (f.value.kind == Value::Kind::kList || f.value.kind == Value::Kind::kNull) {
        return absl::InvalidArgumentError("ledgerwell: filter value must be a scalar");
      }
    }
    int64_t offset = q.offset;
    int64_t left = q.limit;
    while (left != 0) {
      RT_RETURN_IF_ERROR(ctx.Err());
      int64_t n = left < 0 ? kPageSize : std::min<int64_t>(left, kPageSize);
      std::vector<Entity> page;
      {
        RT_ASSIGN_OR_RETURN(Reader r, AcquireReader());
        RT_RETURN_IF_ERROR(QueryPage(*r, q, offset, n, &page));
      }
      for (const auto& e : page) {
        RT_RETURN_IF_ERROR(ctx.Err());
        RT_RETURN_IF_ERROR(fn(e));
      }
      if (static_cast<int64_t>(page.size()) < n) break;
      offset += n;
      if (left > 0) left -= n;
    }
    return absl::OkStatus();
  }

  absl::Status RunInTransaction(const rt::Context& ctx, const std::function<absl::Status(Transaction&)>& fn,
                                int attempts) override {
    RT_RETURN_IF_ERROR(ctx.Err());
    Request req;
    req.ctx = &ctx;
    req.fn = &fn;
    req.attempts = std::max(attempts, 1);
    RT_RETURN_IF_ERROR(Submit(req));
    return req.status;
  }

  int64_t WriteCount() const override { return write_count_.load(std::memory_order_acquire); }

  // The commit sequence, which every commit of every client moves.
  absl::StatusOr<int64_t> ChangeCount(const rt::Context& ctx) override {
    RT_RETURN_IF_ERROR(ctx.Err());
    RT_ASSIGN_OR_RETURN(Reader r, AcquireReader());
    return Counter(*r, "seq");
  }

  absl::Status Close() override {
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
      ABSL_NO_THREAD_SAFETY_ANALYSIS {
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
  absl::StatusOr<Entity> Read(Conn& c, const Key& k, int64_t* version) {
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
  static int OnCommit(void* self, sqlite3* db, const char* name, int pages) {
    auto* c = static_cast<LocalClient*>(self);
    if (pages >= kInlineCheckpointPages) {
      sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } else if (pages >= kCheckpointPages) {
      absl::MutexLock l(&c->ckpt_mu_);
      c->ckpt_wanted_ = true;
    }
    return SQLITE_OK;
  }

  void Checkpoints() {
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

  void StopCheckpoints() {
    {
      absl::MutexLock l(&ckpt_mu_);
      ckpt_stop_ = true;
    }
    checkpointing_.Wait();
  }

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
  absl::Status Submit(Request& req) ABSL_LOCKS_EXCLUDED(queue_mu_) {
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
  void Commits() ABSL_LOCKS_EXCLUDED(queue_mu_) {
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
  bool Apply(Request& r) ABSL_EXCLUSIVE_LOCKS_REQUIRED(writer_mu_) {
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
  absl::StatusOr<int64_t> BeginSnapshot() ABSL_EXCLUSIVE_LOCKS_REQUIRED(writer_mu_) {
    RT_ASSIGN_OR_RETURN(int64_t seq, Counter(*writer_, "seq"));
    RT_RETURN_IF_ERROR(ConnExec(*writer_, "BEGIN"));
    return seq;
  }

  // Stages the first transaction of a batch just opened by
  // UpgradeSnapshot; when anything was committed since its start, its reads
  // and writes are checked first, and a conflict closes the batch again.
  absl::StatusOr<std::vector<Key>> StageFirst(std::vector<PendingWrite>& writes,
                                              const std::map<std::string, int64_t>& reads, int64_t start)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(writer_mu_) {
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
  void EndSnapshot() ABSL_EXCLUSIVE_LOCKS_REQUIRED(writer_mu_) {
    ConnExec(*writer_, "ROLLBACK").IgnoreError();
    batch_reads_.clear();
  }

  // Makes the read transaction of BeginSnapshot the open batch, taking the
  // file's write lock: true when the snapshot is still the file's latest
  // state and no other writer holds the lock. SQLite refuses the lock to a
  // snapshot that another connection's commit left behind, at once.
  bool UpgradeSnapshot() ABSL_EXCLUSIVE_LOCKS_REQUIRED(writer_mu_) {
    if (!ConnExec(*writer_, "UPDATE counters SET value=value WHERE name='seq'").ok()) return false;
    batch_open_ = true;
    next_id_ = -1;
    return true;
  }

  absl::StatusOr<std::vector<Key>> BlindWrite(std::vector<PendingWrite>& w) {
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
  absl::StatusOr<std::vector<Key>> ApplyLocked(std::vector<PendingWrite>& writes,
                                               const std::map<std::string, int64_t>* reads, int64_t start)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(writer_mu_) {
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

  absl::StatusOr<int64_t> Counter(Conn& c, const std::string& name) {
    Stmt s(c, "SELECT value FROM counters WHERE name=?1");
    RT_RETURN_IF_ERROR(s.status());
    s.Text(1, name);
    int rc = sqlite3_step(s.get());
    if (rc == SQLITE_DONE) return 0;
    if (rc != SQLITE_ROW) return ConnError(c, "counter");
    return s.ColInt(0);
  }

  absl::Status SetCounterLocked(const std::string& name, int64_t v) ABSL_EXCLUSIVE_LOCKS_REQUIRED(writer_mu_) {
    Stmt s(*writer_, "INSERT INTO counters(name, value) VALUES(?1, ?2) ON CONFLICT(name) DO UPDATE SET value=?2");
    RT_RETURN_IF_ERROR(s.status());
    s.Text(1, name);
    s.Int(2, v);
    if (sqlite3_step(s.get()) != SQLITE_DONE) return ConnError(*writer_, "counter");
    return absl::OkStatus();
  }

  absl::StatusOr<int64_t> VersionLocked(const std::string& path) ABSL_EXCLUSIVE_LOCKS_REQUIRED(writer_mu_) {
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
  absl::StatusOr<std::vector<Key>> Stage(std::vector<PendingWrite>& writes,
                                         const std::map<std::string, int64_t>* reads, int64_t start)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(writer_mu_) {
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
  absl::Status FlushLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(writer_mu_) {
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

  // The statement that adds n index rows of one entity (?1 project, ?2
  // path, then name and value of each), for n up to kIndexRowsPerInsert.
  static constexpr size_t kIndexRowsPerInsert = 8;
  static const std::string& IndexInsert(size_t n) {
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

  absl::Status QueryPage(Conn& c, const Query& q, int64_t offset, int64_t limit, std::vector<Entity>* out) {
    // Only operators from the fixed list above are written into the text;
    // every value is a bound parameter.
    std::string sql = "SELECT e.path, e.props FROM entities e WHERE e.project=?1 AND e.ns=?2 AND e.kind=?3";
    int n = 4;
    std::vector<std::function<void(Stmt&)>> binds;
    std::string prefix;
    if (q.ancestor) {
      prefix = PathOf(q.ancestor->InNamespace(q.ns));
      absl::StrAppend(&sql, " AND substr(e.path, 1, ?", n, ")=?", n + 1);
      int a = n, b = n + 1;
      binds.push_back([a, b, prefix](Stmt& s) {
        s.Int(a, static_cast<int64_t>(prefix.size()));
        s.Text(b, prefix);
      });
      n += 2;
    }
    for (const auto& f : q.filters) {
      absl::StrAppend(&sql, " AND EXISTS(SELECT 1 FROM idx i WHERE i.project=e.project AND i.path=e.path AND i.name=?",
                      n, " AND i.v ", f.op, " ?", n + 1, ")");
      int a = n, b = n + 1;
      Query::Cond cond = f;
      binds.push_back([a, b, cond](Stmt& s) {
        s.Text(a, cond.property);
        s.Scalar(b, cond.value);
      });
      n += 2;
    }
    std::string order;
    for (const auto& o : q.orders) {
      bool desc = !o.empty() && o[0] == '-';
      std::string prop = desc ? o.substr(1) : o;
      absl::StrAppend(&sql, " AND EXISTS(SELECT 1 FROM idx i WHERE i.project=e.project AND i.path=e.path AND i.name=?",
                      n, ")");
      absl::StrAppend(&order, order.empty() ? " ORDER BY " : ", ", "(SELECT ", desc ? "MAX" : "MIN",
                      "(i.v) FROM idx i WHERE i.project=e.project AND i.path=e.path AND i.name=?", n, ")",
                      desc ? " DESC" : " ASC");
      int a = n;
      binds.push_back([a, prop](Stmt& s) { s.Text(a, prop); });
      n++;
    }
    absl::StrAppend(&sql, order, order.empty() ? " ORDER BY " : ", ", "e.path LIMIT ?", n, " OFFSET ?", n + 1);
    Stmt s(c, sql);
    RT_RETURN_IF_ERROR(s.status());
    s.Text(1, project_);
    s.Text(2, q.ns);
    s.Text(3, q.kind);
    for (auto& b : binds) b(s);
    s.Int(n, limit);
    s.Int(n + 1, offset);
    for (;;) {
      int rc = sqlite3_step(s.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return ConnError(c, "query");
      Entity e;
      std::string path = s.ColText(0);
      RT_ASSIGN_OR_RETURN(e.key, Key::Decode(path));
      if (!q.keys_only) RT_RETURN_IF_ERROR(decoded_.Load(path, s.ColView(1), &e));
      out->push_back(std::move(e));
    }
    return absl::OkStatus();
  }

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

}  // namespace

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
