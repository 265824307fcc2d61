// The embedded document database's queries: filters and orders as SQL over
// the index rows, read a page at a time on a reader (see local_impl.h).
#include "absl/strings/str_cat.h"
#include "platform/docdb/local_impl.h"
#include "runtime/status.h"

namespace platform::docdb::local_internal {

// Pages through the query by calling QueryPage with a moving offset and hands each entity to fn.
// The first error from the context, a page or fn ends the run, and entities already passed to fn
// are not taken back.
absl::Status LocalClient::Run(const rt::Context& ctx, const Query& q,
                              const std::function<absl::Status(const Entity&)>& fn) {
  if (q.kind.empty()) return absl::InvalidArgumentError("ledgerwell: query without kind");
  for (const auto& f : q.filters) {
    // QueryPage writes the operator straight into the SQL text, so this check must stay ahead of
    // it.
    if (f.op != "=" && f.op != "<" && f.op != "<=" && f.op != ">" && f.op != ">=") {
      return absl::InvalidArgumentError(absl::StrCat("ledgerwell: invalid operator ", f.op));
    }
    if (f.value.kind == Value::Kind::kList || f.value.kind == Value::Kind::kNull) {
      return absl::InvalidArgumentError("ledgerwell: filter value must be a scalar");
    }
  }
  int64_t offset = q.offset;
  int64_t left = q.limit;
  // A limit of 0 returns without a query. A negative limit means no limit: it is never reduced
  // below, so only a short page ends the loop. If kPageSize were 100, a limit of 250 would ask for
  // 100, 100 and 50.
  while (left != 0) {
    RT_RETURN_IF_ERROR(ctx.Err());
    int64_t n = left < 0 ? kPageSize : std::min<int64_t>(left, kPageSize);
    std::vector<Entity> page;
    {
      // The inner block ends the reader's life before fn is called, so a slow callback does not
      // hold it.
      RT_ASSIGN_OR_RETURN(Reader r, AcquireReader());
      RT_RETURN_IF_ERROR(QueryPage(*r, q, offset, n, &page));
    }
    for (const auto& e : page) {
      RT_RETURN_IF_ERROR(ctx.Err());
      RT_RETURN_IF_ERROR(fn(e));
    }
    // Fewer rows than asked for means the rows ran out. A result that exactly fills its last page
    // costs one more, empty query when there is no limit.
    if (static_cast<int64_t>(page.size()) < n) break;
    offset += n;
    if (left > 0) left -= n;
  }
  return absl::OkStatus();
}

absl::Status LocalClient::QueryPage(Conn& c, const Query& q, int64_t offset, int64_t limit, std::vector<Entity>* out) {
  // Only operators from the fixed list above are written into the text;
  // every value is a bound parameter.
  std::string sql = "SELECT e.path, e.props FROM entities e WHERE e.project=?1 AND e.ns=?2 AND e.kind=?3";
  // Placeholders 1 to 3 are fixed, and n is the next free number. With an ancestor and one filter,
  // the ancestor takes 4 and 5, the filter 6 and 7, LIMIT 8 and OFFSET 9.
  int n = 4;
  // Binding waits in these closures because the statement can be prepared only once the whole text
  // is known.
  std::vector<std::function<void(Stmt&)>> binds;
  std::string prefix;
  if (q.ancestor) {
    prefix = PathOf(q.ancestor->InNamespace(q.ns));
    // Comparing the leading part of the path, unlike LIKE, gives no special meaning to wildcard
    // characters in it.
    absl::StrAppend(&sql, " AND substr(e.path, 1, ?", n, ")=?", n + 1);
    int a = n, b = n + 1;
    binds.push_back([a, b, prefix](Stmt& s) {
      s.Int(a, static_cast<int64_t>(prefix.size()));
      s.Text(b, prefix);
    });
    n += 2;
  }
  for (const auto& f : q.filters) {
    // EXISTS keeps an entity to one row however many index rows match. Two filters on one property
    // may be met by different index rows.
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
    // Ordering by a property also drops entities that have no index row for it.
    absl::StrAppend(&sql, " AND EXISTS(SELECT 1 FROM idx i WHERE i.project=e.project AND i.path=e.path AND i.name=?",
                    n, ")");
    // With several index rows for a property, the largest decides a descending order and the
    // smallest an ascending one. The placeholder is the one used in the EXISTS above, so one bind
    // serves both.
    absl::StrAppend(&order, order.empty() ? " ORDER BY " : ", ", "(SELECT ", desc ? "MAX" : "MIN",
                    "(i.v) FROM idx i WHERE i.project=e.project AND i.path=e.path AND i.name=?", n, ")",
                    desc ? " DESC" : " ASC");
    int a = n;
    binds.push_back([a, prop](Stmt& s) { s.Text(a, prop); });
    n++;
  }
  // The path breaks ties, giving the rows a fixed order that LIMIT and OFFSET can cut into pages.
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

}  // namespace platform::docdb::local_internal
