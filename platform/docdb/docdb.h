// The document database: entities of a kind, under named or numeric keys,
// in namespaces, with optional parent keys; single and batch reads, writes,
// deletes, queries with filters, ordering and limits, and optimistic
// transactions.
//
// Client is the interface the programs use; the embedded backend (one
// SQLite file shared safely by any number of processes) is the default,
// chosen by the setting "docdb.backend". A transaction that collides with
// another writer fails with ConcurrentTransactionError() (code Aborted, text
// "ledgerwell: concurrent transaction"); a missing entity is NotFound
// ("ledgerwell: no such entity").
//
// Clients are safe for use by many tasks at once; the embedded backend's
// reads run side by side and decode a stored record again only when it has
// changed.
#ifndef ZU_PLATFORM_DOCDB_DOCDB_H_
#define ZU_PLATFORM_DOCDB_DOCDB_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "runtime/context.h"

namespace platform::docdb {

// A key: kind plus a name or a numeric id (an incomplete key has neither;
// Put gives it an id), a namespace and an optional parent. Keys are values.
struct Key {
  std::string kind;
  std::string name;  // set for a named key
  int64_t id = 0;    // set for a numeric key
  std::string ns;    // namespace; "" is the default namespace
  std::shared_ptr<const Key> parent;

  static Key Named(std::string kind, std::string name, const Key* parent = nullptr);
  static Key Numeric(std::string kind, int64_t id, const Key* parent = nullptr);
  static Key Incomplete(std::string kind, const Key* parent = nullptr);
  // Same key in namespace ns (parents included).
  Key InNamespace(const std::string& ns) const;

  bool Incomplete() const { return name.empty() && id == 0; }
  // Encoded text form, stable and URL-safe; Decode reverses it.
  std::string Encode() const;
  static absl::StatusOr<Key> Decode(const std::string& s);
  // Readable form: /Kind,name/Kind,id
  std::string String() const;
  bool operator==(const Key& o) const { return Encode() == o.Encode(); }
};

// A property value.
struct Value {
  enum class Kind { kNull, kBool, kInt, kFloat, kString, kBytes, kTime, kList };
  Kind kind = Kind::kNull;
  bool b = false;
  int64_t i = 0;
  double f = 0;
  std::string s;  // text or bytes
  absl::Time t;   // microsecond precision once stored
  std::vector<Value> list;

  static Value Null() { return Value(); }
  static Value Bool(bool v);
  static Value Int(int64_t v);
  static Value Float(double v);
  static Value String(std::string v);
  static Value Bytes(std::string v);
  static Value Time(absl::Time v);
  static Value List(std::vector<Value> v);
  static Value StringList(const std::vector<std::string>& v);
  bool operator==(const Value& o) const;
};

struct Property {
  std::string name;
  Value value;
  bool no_index = false;  // not usable in query filters or ordering
};

struct Entity {
  Key key;
  std::vector<Property> properties;

  // The property named name, or nullptr.
  const Value* Get(const std::string& name) const;
  // Sets (replaces) a property.
  void Set(const std::string& name, Value v, bool no_index = false);
};

// A query on one kind in one namespace. Filters join with AND; each is
// property, operator ("=", "<", "<=", ">", ">=") and value ("EndTime >"
// style is split by Filter()). Orders are property names, "-" in front for
// descending; entities lacking an order or filter property are not
// returned. Only indexed properties take part.
struct Query {
  std::string kind;
  std::string ns;
  std::shared_ptr<const Key> ancestor;  // the ancestor itself and its descendants
  struct Cond {
    std::string property, op;
    Value value;
  };
  std::vector<Cond> filters;
  std::vector<std::string> orders;
  int64_t limit = -1;  // -1: no limit
  int64_t offset = 0;
  bool keys_only = false;

  Query() = default;
  explicit Query(std::string k) : kind(std::move(k)) {}
  Query& Namespace(std::string n) { ns = std::move(n); return *this; }
  Query& Ancestor(const Key& k) { ancestor = std::make_shared<Key>(k); return *this; }
  // expr is "Prop op" ("EndTime >") or just "Prop" (equality).
  Query& Filter(const std::string& expr, Value v);
  Query& Order(std::string o) { orders.push_back(std::move(o)); return *this; }
  Query& Limit(int64_t n) { limit = n; return *this; }
  Query& Offset(int64_t n) { offset = n; return *this; }
  Query& KeysOnly() { keys_only = true; return *this; }
};

class Transaction {
 public:
  virtual ~Transaction() = default;
  // Reads as of the transaction; NotFound for a missing entity.
  virtual absl::StatusOr<Entity> Get(const Key& k) = 0;
  // One result per key, in order (NotFound for a missing one).
  virtual std::vector<absl::StatusOr<Entity>> GetMulti(const std::vector<Key>& keys) = 0;
  // Buffered until commit. An incomplete key is completed at commit.
  virtual absl::Status Put(Entity e) = 0;
  virtual absl::Status Delete(const Key& k) = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  // NotFound when the entity does not exist.
  virtual absl::StatusOr<Entity> Get(const rt::Context& ctx, const Key& k) = 0;
  // A batch read: the outer error is a failure of the whole call; otherwise
  // one result per key, in order, NotFound for each missing one.
  virtual absl::StatusOr<std::vector<absl::StatusOr<Entity>>> GetMulti(const rt::Context& ctx,
                                                                       const std::vector<Key>& keys) = 0;
  // Creates or replaces; returns the complete key.
  virtual absl::StatusOr<Key> Put(const rt::Context& ctx, const Entity& e) = 0;
  virtual absl::StatusOr<std::vector<Key>> PutMulti(const rt::Context& ctx, const std::vector<Entity>& es) = 0;
  // Deleting a missing entity is no error.
  virtual absl::Status Delete(const rt::Context& ctx, const Key& k) = 0;
  // Runs q and calls fn for each result in order (keys-only results carry no
  // properties); fn's error stops the iteration and is returned.
  virtual absl::Status Run(const rt::Context& ctx, const Query& q,
                           const std::function<absl::Status(const Entity&)>& fn) = 0;
  // Runs fn in a transaction and commits it. Transactions of one client run
  // one after another, so they never conflict with each other; a conflict
  // with another client or process retries fn up to attempts times in all,
  // then returns ConcurrentTransactionError(). fn's own error rolls back and
  // is returned. fn may run on another task than the caller's (the local
  // backend's own task runs every transaction and commits the writes of
  // tasks that wait together); a write or transaction on the same
  // client from inside fn fails with FailedPrecondition. Returns once the
  // commit has ended.
  virtual absl::Status RunInTransaction(const rt::Context& ctx,
                                        const std::function<absl::Status(Transaction&)>& fn,
                                        int attempts = 3) = 0;
  virtual absl::Status Close() = 0;
  // A number that moves whenever anything in the client's store is written,
  // by any client or process: two equal numbers mean that nothing was
  // written between their reads. Unimplemented where the backend keeps
  // none.
  virtual absl::StatusOr<int64_t> ChangeCount(const rt::Context& ctx) {
    (void)ctx;
    return absl::UnimplementedError("ledgerwell: no change count");
  }
  // A number that moves with every commit of this client's writes, read
  // without asking the store (other clients' writes do not move it); -1
  // where the backend keeps none.
  virtual int64_t WriteCount() const { return -1; }

  // Convenience: Run collecting every result.
  absl::StatusOr<std::vector<Entity>> GetAll(const rt::Context& ctx, const Query& q);
};

// "ledgerwell: concurrent transaction", code Aborted.
absl::Status ConcurrentTransactionError();
bool IsConcurrentTransaction(const absl::Status& s);
// "ledgerwell: no such entity", code NotFound.
absl::Status NoSuchEntityError();
bool IsNoSuchEntity(const absl::Status& s);

// A stored property that does not fit the record it is loaded into (no
// such field, or another type): code FailedPrecondition, text
// "ledgerwell: cannot load field \"<property>\" into a \"<record>\": <reason>",
// with the property name retrievable by FieldMismatchProperty.
absl::Status FieldMismatchError(const std::string& record, const std::string& property, const std::string& reason);
// The property of a FieldMismatchError; "" for any other error.
std::string FieldMismatchProperty(const absl::Status& s);

// Opens the embedded backend on the SQLite file at path (created with its
// directory when missing) for the given cloud project; several projects
// share one file without seeing each other's entities.
absl::StatusOr<std::unique_ptr<Client>> OpenLocal(const std::string& path, const std::string& project);

// The client for project chosen by the settings: "docdb.backend" ("local",
// the default) and "docdb.path" (empty: the file docdb.sqlite in the
// platform data directory). An empty project is taken from the environment
// variable LEDGERWELL_PROJECT_ID; kDetectProjectID asks the instance
// metadata for the machine's project. Either failing is InvalidArgument.
inline constexpr char kDetectProjectID[] = "*detect-project-id*";
absl::StatusOr<std::unique_ptr<Client>> NewClient(const rt::Context& ctx, const std::string& project);

}  // namespace platform::docdb

#endif  // ZU_PLATFORM_DOCDB_DOCDB_H_
