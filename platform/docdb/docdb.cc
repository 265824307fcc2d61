/*
 * Holds the parts of the document database that do not depend on a backend: keys and their text
 * form, property values, entities, query building, the shared errors, and the choice of client.
 * Encode and Decode are inverses that rely on Esc and Unesc to keep separators out of names, and
 * key equality is defined on the encoded text. Query only gathers conditions here; they are judged
 * when a backend runs it. NewClient settles the backend and the project, then hands over to
 * OpenLocal.
 */
#include "platform/docdb/docdb.h"

#include <cmath>
#include <cstdlib>

#include "absl/strings/cord.h"
#include "absl/strings/escaping.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "runtime/process.h"
#include "runtime/status.h"
#include "settings/settings.h"
#include "platform/datadir.h"
#include "platform/metadata/metadata.h"

namespace platform::docdb {

namespace {
// Both settings are read on each NewClient call, so a change affects clients opened later, not
// those already open.
settings::Setting kBackend("docdb.backend", "local", "document database backend: \"local\" (embedded SQLite file)");
settings::Setting kPath("docdb.path", "", "SQLite file of the embedded document database (empty: <data dir>/docdb.sqlite)");

// Escapes the characters that structure the encoded key text.
std::string Esc(const std::string& s) {
  std::string out;
  // The byte must be unsigned: where char is signed, bytes from 0x80 up would be negative and pass
  // the control character test below.
  for (unsigned char c : s) {
    // The percent sign is escaped too, or a name holding the literal text %2f would decode to a
    // slash.
    if (c == '%' || c == '/' || c == ':' || c == '|' || c < 0x20) {
      absl::StrAppend(&out, "%", absl::Hex(c, absl::kZeroPad2));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Reverses Esc and accepts hex digits in either case, though Esc writes lowercase. A percent sign
// without two hex digits after it is InvalidArgument.
absl::StatusOr<std::string> Unesc(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside s: for "%2f" i is 0 and i + 2 is 2, below the size of 3, while
    // "%2" is refused.
    if (i + 2 >= s.size()) return absl::InvalidArgumentError("ledgerwell: malformed key");
    std::string hex(s.substr(i + 1, 2));
    int v = 0;
    for (char c : hex) {
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return absl::InvalidArgumentError("bad key escape");
    }
    out.push_back(static_cast<char>(v));
    // Skips the two digits; the loop's own step passes the percent sign.
    i += 2;
  }
  return out;
}

}  // namespace

// Copies *parent, so the caller's key need not outlive the result. The child takes its parent's
// namespace; without a parent it stays in the default one.
Key Key::Named(std::string kind, std::string name, const Key* parent) {
  Key k;
  k.kind = std::move(kind);
  k.name = std::move(name);
  if (parent != nullptr) {
    k.parent = std::make_shared<Key>(*parent);
    k.ns = parent->ns;
  }
  return k;
}

// An id of 0 gives the same key as Incomplete, because 0 means that no id is set.
Key Key::Numeric(std::string kind, int64_t id, const Key* parent) {
  Key k = Named(std::move(kind), "", parent);
  k.id = id;
  return k;
}

Key Key::Incomplete(std::string kind, const Key* parent) { return Named(std::move(kind), "", parent); }

// Parents are shared and const, so the chain is rebuilt recursively instead of changed in place;
// other keys that share it keep their namespace.
Key Key::InNamespace(const std::string& n) const {
  Key k = *this;
  k.ns = n;
  if (parent) k.parent = std::make_shared<Key>(parent->InNamespace(n));
  return k;
}

// Text form: namespace escaped, then "|", then one "kind:nNAME/" or
// "kind:iID/" element per level from the root.
std::string Key::Encode() const {
  // Collected from leaf to root, then written in reverse. A key of kind Change named a/b under
  // Repo 7 in namespace n becomes "n|Repo:i7/Change:na%2fb/". The namespace is written once, from
  // this key alone. A name wins over an id, and an incomplete key is written as n with an empty
  // name.
  std::vector<const Key*> chain;
  for (const Key* k = this; k != nullptr; k = k->parent.get()) chain.push_back(k);
  std::string out = Esc(ns) + "|";
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Key* k = *it;
    absl::StrAppend(&out, Esc(k->kind), ":", k->name.empty() && k->id != 0 ? absl::StrCat("i", k->id)
                                                                              : absl::StrCat("n", Esc(k->name)),
                    "/");
  }
  return out;
}

absl::StatusOr<Key> Key::Decode(const std::string& s) {
  // Esc turns a bar inside the namespace into %7c, so the first bar is the separator.
  size_t bar = s.find('|');
  if (bar == std::string::npos) return absl::InvalidArgumentError("ledgerwell: malformed key");
  RT_ASSIGN_OR_RETURN(std::string ns, Unesc(std::string_view(s).substr(0, bar)));
  std::string rest = s.substr(bar + 1);
  // Each level ends in a slash, so a text cut short within an element is refused. Removing the
  // last slash keeps the split from yielding an empty element at the end.
  if (rest.empty() || rest.back() != '/') return absl::InvalidArgumentError("ledgerwell: malformed key");
  rest.pop_back();
  std::shared_ptr<Key> cur;
  for (absl::string_view el : absl::StrSplit(rest, '/')) {
    size_t colon = el.find(':');
    // A type letter must follow the colon, but the text after it may be empty: "Kind:n" decodes to
    // an incomplete key, whereas "Kind:i" fails as a number.
    if (colon == absl::string_view::npos || colon + 1 >= el.size()) {
      return absl::InvalidArgumentError("ledgerwell: malformed key");
    }
    auto k = std::make_shared<Key>();
    RT_ASSIGN_OR_RETURN(k->kind, Unesc(std::string_view(el.data(), colon)));
    char t = el[colon + 1];
    std::string_view v(el.data() + colon + 2, el.size() - colon - 2);
    if (t == 'i') {
      if (!absl::SimpleAtoi(absl::string_view(v.data(), v.size()), &k->id)) {
        return absl::InvalidArgumentError("ledgerwell: malformed key");
      }
    } else if (t == 'n') {
      RT_ASSIGN_OR_RETURN(k->name, Unesc(v));
    } else {
      return absl::InvalidArgumentError("ledgerwell: malformed key");
    }
    k->ns = ns;
    // Elements run from the root down, so each takes the one before it as parent and the last is
    // the key itself.
    k->parent = cur;
    cur = k;
  }
  // The split yields at least one element, and a bad element has already returned, so cur is set
  // here.
  return *cur;
}

// For reading only: nothing is escaped and the namespace is left out, so different keys can give
// the same text. An incomplete key ends in a bare comma.
std::string Key::String() const {
  std::string out;
  if (parent) out = parent->String();
  absl::StrAppend(&out, "/", kind, ",", name.empty() && id != 0 ? absl::StrCat(id) : name);
  return out;
}

Value Value::Bool(bool v) { Value x; x.kind = Kind::kBool; x.b = v; return x; }
Value Value::Int(int64_t v) { Value x; x.kind = Kind::kInt; x.i = v; return x; }
Value Value::Float(double v) { Value x; x.kind = Kind::kFloat; x.f = v; return x; }
Value Value::String(std::string v) { Value x; x.kind = Kind::kString; x.s = std::move(v); return x; }
Value Value::Bytes(std::string v) { Value x; x.kind = Kind::kBytes; x.s = std::move(v); return x; }
Value Value::Time(absl::Time v) { Value x; x.kind = Kind::kTime; x.t = v; return x; }
Value Value::List(std::vector<Value> v) { Value x; x.kind = Kind::kList; x.list = std::move(v); return x; }
Value Value::StringList(const std::vector<std::string>& v) {
  std::vector<Value> l;
  for (const auto& s : v) l.push_back(String(s));
  return List(std::move(l));
}

// Kinds must match first, so Int(1) differs from Float(1) and String("a") from Bytes("a"),
// although the latter two share the field s. Lists compare element by element in order.
bool Value::operator==(const Value& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::kNull: return true;
    case Kind::kBool: return b == o.b;
    case Kind::kInt: return i == o.i;
    // NaN counts as equal to NaN here, unlike with plain ==, so a value holding it still equals
    // its own copy.
    case Kind::kFloat: return f == o.f || (std::isnan(f) && std::isnan(o.f));
    case Kind::kString:
    case Kind::kBytes: return s == o.s;
    case Kind::kTime: return t == o.t;
    case Kind::kList: return list == o.list;
  }
  return false;
}

// The pointer leads into properties; a later Set can move or overwrite what it points to.
const Value* Entity::Get(const std::string& name) const {
  for (const auto& p : properties) {
    if (p.name == name) return &p.value;
  }
  return nullptr;
}

// Keeps one property per name and its position. Replacing also overwrites no_index, so leaving
// that argument out makes an unindexed property indexed again.
void Entity::Set(const std::string& name, Value v, bool no_index) {
  for (auto& p : properties) {
    if (p.name == name) {
      p.value = std::move(v);
      p.no_index = no_index;
      return;
    }
  }
  properties.push_back(Property{name, std::move(v), no_index});
}

Query& Query::Filter(const std::string& expr, Value v) {
  std::string e(absl::StripAsciiWhitespace(expr));
  std::string op = "=";
  // Only the part after the last blank can be an operator: "EndTime >" splits into EndTime and >,
  // while "My Prop" stays whole and is compared with =. An operator written without a blank before
  // it stays part of the name.
  size_t sp = e.find_last_of(" \t");
  if (sp != std::string::npos) {
    std::string tail = e.substr(sp + 1);
    if (!tail.empty() && tail.find_first_not_of("<>=!") == std::string::npos) {
      op = tail;  // checked when the query runs
      e = std::string(absl::StripAsciiWhitespace(e.substr(0, sp)));
    }
  }
  filters.push_back(Cond{e, op, std::move(v)});
  return *this;
}

// An error from Run discards the entities gathered so far, so a caller gets the full result or
// none.
absl::StatusOr<std::vector<Entity>> Client::GetAll(const rt::Context& ctx, const Query& q) {
  std::vector<Entity> out;
  RT_RETURN_IF_ERROR(Run(ctx, q, [&](const Entity& e) {
    out.push_back(e);
    return absl::OkStatus();
  }));
  return out;
}

absl::Status ConcurrentTransactionError() { return absl::AbortedError("ledgerwell: concurrent transaction"); }
// Tests the code alone, so any Aborted status counts, whatever its text; IsNoSuchEntity does the
// same with NotFound.
bool IsConcurrentTransaction(const absl::Status& s) { return absl::IsAborted(s); }
absl::Status NoSuchEntityError() { return absl::NotFoundError("ledgerwell: no such entity"); }
bool IsNoSuchEntity(const absl::Status& s) { return absl::IsNotFound(s); }

namespace {
constexpr char kMismatchURL[] = "zu.example/docdb/field-mismatch";
}

absl::Status FieldMismatchError(const std::string& record, const std::string& property, const std::string& reason) {
  absl::Status s = absl::FailedPreconditionError(
      absl::StrCat("ledgerwell: cannot load field \"", property, "\" into a \"", record, "\": ", reason));
  // The name travels as a payload, so FieldMismatchProperty need not parse the message and can
  // tell this error from other FailedPrecondition ones.
  s.SetPayload(kMismatchURL, absl::Cord(property));
  return s;
}

std::string FieldMismatchProperty(const absl::Status& s) {
  auto p = s.GetPayload(kMismatchURL);
  return p.has_value() ? std::string(*p) : std::string();
}

absl::StatusOr<std::unique_ptr<Client>> NewClient(const rt::Context& ctx, const std::string& project) {
  RT_RETURN_IF_ERROR(ctx.Err());
  std::string backend = kBackend.Get();
  // An empty backend setting counts as local.
  if (backend != "local" && !backend.empty()) {
    return absl::InvalidArgumentError(absl::StrCat("ledgerwell: unknown backend ", backend));
  }
  std::string p = project;
  if (p.empty()) {
    std::string env = rt::Getenv("LEDGERWELL_PROJECT_ID");
    if (env.empty()) {
      return absl::InvalidArgumentError("ledgerwell: no project ID given and LEDGERWELL_PROJECT_ID is not set");
    }
    p = env;
  } else if (p == kDetectProjectID) {
    auto id = platform::metadata::ProjectID();
    if (!id.ok()) {
      return absl::InvalidArgumentError(absl::StrCat("ledgerwell: unable to detect project ID: ", id.status().message()));
    }
    p = *id;
  }
  return OpenLocal(DataPath(kPath.Get(), "docdb.sqlite"), p);
}

}  // namespace platform::docdb
