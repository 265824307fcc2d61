// The embedded warehouse: SQLite.
//
// Each warehouse table is a SQLite table named "<project>.<dataset>.<table>"
// with one column per schema field and a hidden "_insert_id" column (unique)
// for de-duplication; the table "_tables" holds schemas and times. Types in
// SQLite: STRING text, INTEGER and BOOLEAN integers, FLOAT real, and
// TIMESTAMP and BYTES as blobs with a one-byte tag ('T' followed by the
// order-preserving 8-byte form of the Unix microseconds; 'B' followed by
// the bytes), so that results keep their types through MAX(), MIN() and
// the like, and comparisons and ordering of times work bytewise.
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "absl/synchronization/mutex.h"
#include "platform/datadir.h"
#include "platform/sqlite.h"
#include "platform/warehouse/warehouse.h"
#include "runtime/json/json.h"
#include "runtime/status.h"

namespace platform::warehouse {
namespace {

// A column of a table's stored schema.
struct StoredField {
  // One element of the JSON array kept in the schema column of "_tables"; type holds the text that
  // FieldTypeName gives.
  std::string name, type;
};
// SchemaJSON writes these two keys and MetadataLocked reads them back, so databases already on
// disk depend on their spelling.
RT_JSON_RECORD(StoredField, Field("name", &R::name), Field("type", &R::type));

// How long a connection waits for a lock held by another connection or process before SQLite
// answers "busy". OpenDB sets it on the client's connection and on each query's own.
constexpr int kBusyTimeoutMs = 30000;

// Dataset, table and field names are pasted into SQL text, since SQLite can bind values but not
// names. Letters, digits and '_' cannot end the double quotes put around them; a leading digit, an
// empty name or more than 1024 bytes is refused.
bool ValidIdent(const std::string& s) {
  if (s.empty() || s.size() > 1024) return false;
  // The cast matters: a plain char may be negative for bytes above 127, and isalpha is undefined
  // for such values.
  if (!(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

// Wider than ValidIdent: '-', '.' and ':' may occur and the first character may be a digit.
// OpenLocal checks the project once, and the client keeps it unchanged after that.
bool ValidProject(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == ':')) return false;
  }
  return true;
}

// Project "my-proj", dataset "ds" and table "t" give the single quoted name "my-proj.ds.t". Inside
// the quotes the dots are plain characters, so SQLite does not read them as a database qualifier.
std::string SqlTable(const std::string& project, const std::string& dataset, const std::string& table) {
  // All three parts are validated: no quote can occur.
  return absl::StrCat("\"", project, ".", dataset, ".", table, "\"");
}

// The declared type does two jobs. SQLite derives the column's affinity from it ("INT" inside
// BOOLEAN_INT gives integer, "BLOB" leaves the bytes as they are), and ColumnValue reads
// BOOLEAN_INT back to tell booleans from integers. Tables on disk carry these words, so both
// functions must agree on them.
std::string DeclType(FieldType t) {
  switch (t) {
    case FieldType::kString: return "TEXT";
    case FieldType::kInteger: return "INTEGER";
    case FieldType::kFloat: return "REAL";
    case FieldType::kBoolean: return "BOOLEAN_INT";
    case FieldType::kTimestamp: return "TIMESTAMP_BLOB";
    case FieldType::kBytes: return "BYTES_BLOB";
  }
  return "TEXT";
}

// Flipping the sign bit turns signed order into unsigned order: -1 becomes 7F FF FF FF FF FF FF
// FF, 0 becomes 80 followed by seven zero bytes, and 1 ends in 01. Times before 1970 therefore
// sort before later ones.
std::string EncodeTime(absl::Time t) {
  uint64_t u = static_cast<uint64_t>(absl::ToUnixMicros(t)) ^ 0x8000000000000000ull;
  std::string out = "T";
  // The highest byte goes first because SQLite compares blobs from the first byte on.
  for (int i = 7; i >= 0; i--) out.push_back(static_cast<char>((u >> (i * 8)) & 0xff));
  return out;
}

// Undoes EncodeTime. Anything but nine bytes starting with 'T' returns false and leaves *t
// untouched, which callers take to mean "not a time".
bool DecodeTime(const std::string& b, absl::Time* t) {
  if (b.size() != 9 || b[0] != 'T') return false;
  uint64_t u = 0;
  for (int i = 1; i < 9; i++) u = (u << 8) | static_cast<unsigned char>(b[i]);
  *t = absl::FromUnixMicros(static_cast<int64_t>(u ^ 0x8000000000000000ull));
  return true;
}

// Parameter numbers start at 1, unlike the column numbers of ColumnValue, which start at 0. Each
// kind is stored in the form that ColumnValue turns back into a Value.
void Bind(sqlite3_stmt* s, int i, const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull: sqlite3_bind_null(s, i); break;
    case Value::Kind::kString: sqlite3_bind_text(s, i, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT); break;
    case Value::Kind::kInt: sqlite3_bind_int64(s, i, v.i); break;
    case Value::Kind::kFloat: sqlite3_bind_double(s, i, v.f); break;
    case Value::Kind::kBool: sqlite3_bind_int64(s, i, v.b ? 1 : 0); break;
    case Value::Kind::kTime: {
      std::string e = EncodeTime(v.t);
      // SQLITE_TRANSIENT makes SQLite copy the bytes at once; e is gone before the statement is
      // stepped.
      sqlite3_bind_blob(s, i, e.data(), static_cast<int>(e.size()), SQLITE_TRANSIENT);
      break;
    }
    case Value::Kind::kBytes: {
      // The tag keeps bytes apart from times. Without it, a nine-byte value starting with 'T'
      // would be read back as a timestamp.
      std::string e = "B" + v.s;
      sqlite3_bind_blob(s, i, e.data(), static_cast<int>(e.size()), SQLITE_TRANSIENT);
      break;
    }
  }
}

// Reads one result column by the type SQLite reports for this row's value, not by the table's
// schema, which a query result does not carry.
Value ColumnValue(sqlite3_stmt* s, int i) {
  // The declared type is known only when the result column is directly a table column; for an
  // expression it is null. A boolean column selected as such comes back as Bool, while MAX() of it
  // comes back as Int. Times and bytes need no declared type, because their tag travels with the
  // value.
  const char* decl = sqlite3_column_decltype(s, i);
  std::string d = decl != nullptr ? decl : "";
  switch (sqlite3_column_type(s, i)) {
    case SQLITE_NULL: return Value::Null();
    case SQLITE_INTEGER: {
      int64_t v = sqlite3_column_int64(s, i);
      if (d == "BOOLEAN_INT") return Value::Bool(v != 0);
      return Value::Int(v);
    }
    case SQLITE_FLOAT: return Value::Float(sqlite3_column_double(s, i));
    case SQLITE_BLOB: {
      const char* p = static_cast<const char*>(sqlite3_column_blob(s, i));
      std::string b(p == nullptr ? "" : std::string(p, sqlite3_column_bytes(s, i)));
      absl::Time t;
      if (DecodeTime(b, &t)) return Value::Time(t);
      if (!b.empty() && b[0] == 'B') return Value::Bytes(b.substr(1));
      // A blob without a known tag, such as one written as a literal in the query, is returned
      // whole.
      return Value::Bytes(b);
    }
    default: {
      const unsigned char* p = sqlite3_column_text(s, i);
      // The length comes from SQLite rather than from a terminator, so text holding NUL bytes is
      // kept in full.
      return Value::String(p == nullptr ? "" : std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(s, i)));
    }
  }
}

// Whether v may go into a column of type t.
bool Fits(const Value& v, FieldType t) {
  // NULL fits every column. The one conversion allowed is an integer into a FLOAT column, which
  // Insert carries out when it binds the value.
  switch (v.kind) {
    case Value::Kind::kNull: return true;
    case Value::Kind::kString: return t == FieldType::kString;
    case Value::Kind::kInt: return t == FieldType::kInteger || t == FieldType::kFloat;
    case Value::Kind::kFloat: return t == FieldType::kFloat;
    case Value::Kind::kBool: return t == FieldType::kBoolean;
    case Value::Kind::kTime: return t == FieldType::kTimestamp;
    case Value::Kind::kBytes: return t == FieldType::kBytes;
  }
  return false;
}

// --- SQL functions of the embedded dialect ---

// zu_quantile(x, n, k): the k-th of the n-quantiles of x (k = 0 is the
// minimum, k = n the maximum), from the sorted non-NULL values.
struct Quantile {
  // Every non-NULL value of the group stays in memory until ZuQuantileFinal sorts them, so memory
  // use grows with the group.
  std::vector<double> vals;
  int64_t n = 0, k = 0;
};

// SQLite hands out zeroed memory on a group's first row and the same memory on later rows. It
// frees that memory without running destructors, so only a pointer is kept there and
// ZuQuantileFinal deletes the object.
void ZuQuantileStep(sqlite3_context* c, int argc, sqlite3_value** argv) {
  auto** st = static_cast<Quantile**>(sqlite3_aggregate_context(c, sizeof(Quantile*)));
  if (st == nullptr) {
    sqlite3_result_error_nomem(c);
    return;
  }
  if (*st == nullptr) *st = new Quantile;
  // n and k are read again on each row, so the last row's values are the ones used.
  if (argc != 3) return;
  (*st)->n = sqlite3_value_int64(argv[1]);
  (*st)->k = sqlite3_value_int64(argv[2]);
  // A NULL is left out of the ranking, but its row still creates the state, so a group of NULLs
  // reaches the final step with an empty list.
  if (sqlite3_value_type(argv[0]) != SQLITE_NULL) (*st)->vals.push_back(sqlite3_value_double(argv[0]));
}

void ZuQuantileFinal(sqlite3_context* c) {
  // Size 0 asks for the existing state without creating one. It is null when no row was stepped,
  // and the result is then NULL.
  auto** st = static_cast<Quantile**>(sqlite3_aggregate_context(c, 0));
  if (st == nullptr || *st == nullptr) {
    sqlite3_result_null(c);
    return;
  }
  Quantile* q = *st;
  if (q->vals.empty() || q->n <= 0 || q->k < 0 || q->k > q->n) {
    // The range of n and k is judged only when there are values. With none the result is NULL,
    // whatever offset was asked for.
    if (!q->vals.empty() && (q->n <= 0 || q->k < 0 || q->k > q->n)) {
      sqlite3_result_error(c, "APPROX_QUANTILES: offset out of range", -1);
    } else {
      sqlite3_result_null(c);
    }
    delete q;
    return;
  }
  std::sort(q->vals.begin(), q->vals.end());
  // The division rounds down to a value that really occurs. With 10 values, n = 100 and k = 95 the
  // index is 95 * 9 / 100 = 8, the ninth smallest. k = 0 gives index 0, and k = n gives the last
  // one, so the index stays inside the list.
  size_t idx = static_cast<size_t>((q->k * static_cast<int64_t>(q->vals.size() - 1)) / q->n);
  // The result is a float even when x is an integer column.
  sqlite3_result_double(c, q->vals[idx]);
  delete q;
}

void ZuNow(sqlite3_context* c, int, sqlite3_value**) {
  // The result has the stored form of a timestamp, so SQL can compare it directly with a TIMESTAMP
  // column.
  std::string e = EncodeTime(absl::FromUnixMicros(absl::ToUnixMicros(absl::Now())));
  sqlite3_result_blob(c, e.data(), static_cast<int>(e.size()), SQLITE_TRANSIENT);
}

// zu_ts_add(ts, micros): ts moved by micros.
void ZuTsAdd(sqlite3_context* c, int, sqlite3_value** argv) {
  // As usual in SQL, a NULL on either side makes the result NULL rather than an error.
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_null(c);
    return;
  }
  const char* p = static_cast<const char*>(sqlite3_value_blob(argv[0]));
  std::string b(p == nullptr ? "" : std::string(p, sqlite3_value_bytes(argv[0])));
  absl::Time t;
  // An integer, a text or a blob tagged 'B' is refused here; only a blob that EncodeTime could
  // have made is moved.
  if (sqlite3_value_type(argv[0]) != SQLITE_BLOB || !DecodeTime(b, &t)) {
    sqlite3_result_error(c, "TIMESTAMP_ADD/SUB: not a timestamp", -1);
    return;
  }
  // The bytes cannot be added to directly, so the time is decoded, moved and encoded again. A
  // negative number of microseconds moves it back, which is how TIMESTAMP_SUB is done.
  std::string e = EncodeTime(t + absl::Microseconds(sqlite3_value_int64(argv[1])));
  sqlite3_result_blob(c, e.data(), static_cast<int>(e.size()), SQLITE_TRANSIENT);
}

// SQL functions belong to one connection, so OpenDB calls this for every connection it opens. The
// names and argument counts must match the calls that Translator writes.
absl::Status Register(sqlite3* db) {
  int rc = sqlite3_create_function(db, "zu_quantile", 3, SQLITE_UTF8, nullptr, nullptr, ZuQuantileStep,
                                   ZuQuantileFinal);
  if (rc == SQLITE_OK) rc = sqlite3_create_function(db, "zu_now", 0, SQLITE_UTF8, nullptr, ZuNow, nullptr, nullptr);
  if (rc == SQLITE_OK) {
    // The result depends on the arguments alone, so SQLite may reuse it. zu_now is registered
    // without this flag because its answer changes from call to call.
    rc = sqlite3_create_function(db, "zu_ts_add", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, ZuTsAdd, nullptr,
                                 nullptr);
  }
  if (rc != SQLITE_OK) return absl::InternalError(absl::StrCat("tallyvast: registering functions: ", sqlite3_errmsg(db)));
  return absl::OkStatus();
}

// --- translation of the standard dialect ---

class Translator {
 public:
  Translator(const std::vector<std::pair<std::string, std::string>>& tables, std::string project)
      : tables_(tables), project_(std::move(project)) {}

  absl::StatusOr<std::string> Run(const std::string& in) { return Translate(in); }

 private:
  // s[i] is the opening quote; the result is the index just past the closing one, or npos when
  // there is none. A backslash hides the character after it, and a doubled '' does not end a
  // single-quoted literal: for 'it''s' starting at 0 the result is 7.
  static size_t SkipLiteral(const std::string& s, size_t i) {
    char q = s[i];
    for (size_t j = i + 1; j < s.size(); j++) {
      if (s[j] == '\\') {
        j++;
        continue;
      }
      if (s[j] == q) {
        if (q == '\'' && j + 1 < s.size() && s[j + 1] == '\'') {
          j++;
          continue;
        }
        return j + 1;
      }
    }
    return std::string::npos;
  }

  // From s[open] == '(' to just past its matching ')'; npos if unmatched.
  static size_t MatchParen(const std::string& s, size_t open) {
    int depth = 0;
    for (size_t j = open; j < s.size(); j++) {
      char c = s[j];
      // Parentheses inside quotes do not count: in f(a, ')') the quoted one is skipped and the
      // last one matches.
      if (c == '\'' || c == '"' || c == '`') {
        size_t e = SkipLiteral(s, j);
        if (e == std::string::npos) return e;
        // One less than the end, because the loop's j++ then lands on the first character after
        // the literal.
        j = e - 1;
        continue;
      }
      if (c == '(') depth++;
      if (c == ')' && --depth == 0) return j + 1;
    }
    return std::string::npos;
  }

  // Splits the text inside parentheses at top-level commas.
  static std::vector<std::string> SplitArgs(const std::string& s) {
    // Blanks are kept and nested calls stay whole: "a, f(b, c)" gives "a" and " f(b, c)". An empty
    // text gives one empty argument, not none.
    std::vector<std::string> out;
    int depth = 0;
    size_t start = 0;
    for (size_t j = 0; j < s.size(); j++) {
      char c = s[j];
      if (c == '\'' || c == '"' || c == '`') {
        size_t e = SkipLiteral(s, j);
        if (e == std::string::npos) break;
        j = e - 1;
        continue;
      }
      if (c == '(') depth++;
      if (c == ')') depth--;
      if (c == ',' && depth == 0) {
        out.push_back(s.substr(start, j - start));
        start = j + 1;
      }
    }
    out.push_back(s.substr(start));
    return out;
  }

  // The unit may be in any letter case. Only units of a fixed length are listed, a DAY being 24
  // hours; MONTH, for instance, is an error.
  static absl::StatusOr<int64_t> UnitMicros(const std::string& unit) {
    std::string u = absl::AsciiStrToUpper(unit);
    if (u == "MICROSECOND") return 1;
    if (u == "MILLISECOND") return 1000;
    if (u == "SECOND") return 1000000;
    if (u == "MINUTE") return 60000000;
    if (u == "HOUR") return int64_t{3600000000};
    if (u == "DAY") return int64_t{86400000000};
    return absl::InvalidArgumentError(absl::StrCat("tallyvast: unsupported interval unit ", unit));
  }

  // Returns the quoted SQLite name, or "" when the table is not in the list; the callers decide
  // whether that is an error. An empty c marks the two-part form, which means the client's own
  // project. Names are compared with their letter case.
  std::string TableRef(const std::string& a, const std::string& b, const std::string& c) {
    // a.b.c (project.dataset.table) or a.b (dataset.table)
    if (!c.empty()) {
      if (a == project_) {
        for (const auto& [d, t] : tables_) {
          if (d == b && t == c) return SqlTable(project_, b, c);
        }
      }
      return "";
    }
    for (const auto& [d, t] : tables_) {
      if (d == a && t == b) return SqlTable(project_, a, b);
    }
    return "";
  }

  // Copies the text from left to right and rewrites only table names, backquoted names and four
  // functions; the rest is left for SQLite to judge. Function arguments go through this method
  // again, so nested calls are translated too. With project p, "SELECT x FROM ds.t" becomes SELECT
  // x FROM "p.ds.t".
  absl::StatusOr<std::string> Translate(const std::string& s) {
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
      char c = s[i];
      // Literals are copied as they stand, so that a text such as 'ds.t' is not taken for a table.
      if (c == '\'' || c == '"') {
        size_t e = SkipLiteral(s, i);
        if (e == std::string::npos) return absl::InvalidArgumentError("tallyvast: unterminated literal");
        out.append(s, i, e - i);
        i = e;
        continue;
      }
      if (c == '`') {
        size_t e = s.find('`', i + 1);
        if (e == std::string::npos) return absl::InvalidArgumentError("tallyvast: unterminated quoted name");
        std::string name = s.substr(i + 1, e - i - 1);
        std::vector<std::string> parts = absl::StrSplit(name, '.');
        std::string ref;
        if (parts.size() == 2) ref = TableRef(parts[0], parts[1], "");
        if (parts.size() == 3) ref = TableRef(parts[0], parts[1], parts[2]);
        if (ref.empty()) {
          // A backquoted name that is no known table may still be a column or an alias: `order`
          // becomes "order". One with a dot, a dash or another character outside ValidIdent is
          // reported as a missing table.
          if (!ValidIdent(name)) return absl::NotFoundError(absl::StrCat("tallyvast: Not found: Table ", name));
          ref = absl::StrCat("\"", name, "\"");
        }
        out += ref;
        i = e + 1;
        continue;
      }
      if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
        // Keeps parameter names and the tails of numbers out of the word handling. In @since the
        // 's' follows '@' and each further letter follows a letter, so they are copied one at a
        // time; the 'e' of 1e5 follows a digit.
        if (i > 0 && (s[i - 1] == '@' || std::isalnum(static_cast<unsigned char>(s[i - 1])))) {
          out.push_back(c);
          i++;
          continue;
        }
        // The first scan takes in dots and dashes because a project name may hold dashes:
        // my-proj.ds.t must be seen as one name, not as a subtraction.
        size_t j = i;
        while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_' || s[j] == '.' ||
                                s[j] == '-')) {
          j++;
        }
        std::string word = s.substr(i, j - i);
        // A dotted name that is a known table.
        if (word.find('.') != std::string::npos) {
          std::vector<std::string> parts = absl::StrSplit(word, '.');
          std::string ref;
          if (parts.size() == 2) ref = TableRef(parts[0], parts[1], "");
          if (parts.size() == 3) ref = TableRef(parts[0], parts[1], parts[2]);
          if (!ref.empty()) {
            out += ref;
            i = j;
            continue;
          }
          // An unknown two-part name is an error only where a table is expected. Elsewhere it is
          // usually alias.column and falls through to the plain handling below.
          if (parts.size() == 2 && ValidIdent(parts[0]) && ValidIdent(parts[1]) && IsFrom(out)) {
            return absl::NotFoundError(absl::StrCat("tallyvast: Not found: Table ", word));
          }
        }
        // Plain identifiers (a dash never belongs to them).
        j = i;
        while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) j++;
        // The word is cut again without dots and dashes, so for a-b.c only "a" is handled now and
        // the rest in later turns of the loop.
        word = s.substr(i, j - i);
        std::string up = absl::AsciiStrToUpper(word);
        size_t k = j;
        while (k < s.size() && std::isspace(static_cast<unsigned char>(s[k]))) k++;
        // Blanks may stand between the name and its parenthesis. A column that merely shares the
        // name of one of the four functions is left alone when no '(' follows.
        bool call = k < s.size() && s[k] == '(';
        if (call && (up == "APPROX_QUANTILES" || up == "TIMESTAMP_SUB" || up == "TIMESTAMP_ADD" ||
                     up == "CURRENT_TIMESTAMP")) {
          size_t end = MatchParen(s, k);
          if (end == std::string::npos) return absl::InvalidArgumentError("tallyvast: unbalanced parentheses");
          // end is just past the ')', so the text between the parentheses is end - k - 2 long: for
          // f(ab), k is 1, end is 5 and the length is 2.
          std::vector<std::string> args = SplitArgs(s.substr(k + 1, end - k - 2));
          if (up == "CURRENT_TIMESTAMP") {
            out += "zu_now()";
            i = end;
            continue;
          }
          // SQLite has no arrays, so the function and the subscript after it are folded into one
          // aggregate that returns a single number. APPROX_QUANTILES(ms, 100)[OFFSET(95)] becomes
          // a zu_quantile call on ms, 100 and (95) - 0.
          if (up == "APPROX_QUANTILES") {
            if (args.size() != 2) return absl::InvalidArgumentError("tallyvast: APPROX_QUANTILES takes two arguments");
            RT_ASSIGN_OR_RETURN(std::string x, Translate(args[0]));
            // [OFFSET(k)] or [ORDINAL(k)] must follow.
            size_t b = end;
            while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b]))) b++;
            if (b >= s.size() || s[b] != '[') {
              return absl::InvalidArgumentError("tallyvast: APPROX_QUANTILES needs [OFFSET(k)] here");
            }
            // The first ']' ends the subscript, so the offset itself cannot contain brackets.
            size_t close = s.find(']', b);
            if (close == std::string::npos) return absl::InvalidArgumentError("tallyvast: unterminated [");
            std::string sub(absl::StripAsciiWhitespace(s.substr(b + 1, close - b - 1)));
            std::string subup = absl::AsciiStrToUpper(sub);
            int64_t shift = 0;
            std::string inner;
            // ORDINAL counts from 1 and OFFSET from 0, hence the shift: ORDINAL(1) becomes (1) - 1
            // = 0, the minimum. The prefix is looked for in the upper-case copy, but the offset is
            // cut from the original text so that names and literals in it keep their case.
            for (auto [pre, sh] : std::vector<std::pair<std::string, int64_t>>{
                     {"SAFE_OFFSET(", 0}, {"OFFSET(", 0}, {"SAFE_ORDINAL(", 1}, {"ORDINAL(", 1}}) {
              if (absl::StartsWith(subup, pre) && absl::EndsWith(sub, ")")) {
                inner = sub.substr(pre.size(), sub.size() - pre.size() - 1);
                shift = sh;
                break;
              }
            }
            // Covers both an unknown kind of subscript and an offset left empty, as in OFFSET().
            if (inner.empty()) return absl::InvalidArgumentError("tallyvast: APPROX_QUANTILES needs [OFFSET(k)]");
            RT_ASSIGN_OR_RETURN(std::string n, Translate(args[1]));
            RT_ASSIGN_OR_RETURN(std::string kk, Translate(inner));
            // The parentheses around the offset keep its own operators together before the shift
            // is subtracted.
            out += absl::StrCat("zu_quantile(", x, ", ", n, ", (", kk, ") - ", shift, ")");
            i = close + 1;
            continue;
          }
          // TIMESTAMP_SUB / TIMESTAMP_ADD (ts, INTERVAL n UNIT)
          if (args.size() != 2) return absl::InvalidArgumentError(absl::StrCat("tallyvast: ", up, " takes two arguments"));
          RT_ASSIGN_OR_RETURN(std::string ts, Translate(args[0]));
          std::string iv(absl::StripAsciiWhitespace(args[1]));
          if (!absl::StartsWithIgnoreCase(iv, "INTERVAL")) {
            return absl::InvalidArgumentError(absl::StrCat("tallyvast: ", up, " needs an INTERVAL"));
          }
          // 8 is the length of the word INTERVAL.
          iv = std::string(absl::StripAsciiWhitespace(iv.substr(8)));
          // The unit is the last word and all before it is the amount, so an expression with
          // blanks works: "2 * 7 DAY" splits into "2 * 7" and DAY.
          size_t sp = iv.find_last_of(" \t\n");
          if (sp == std::string::npos) return absl::InvalidArgumentError("tallyvast: INTERVAL needs a unit");
          RT_ASSIGN_OR_RETURN(int64_t unit, UnitMicros(std::string(absl::StripAsciiWhitespace(iv.substr(sp + 1)))));
          RT_ASSIGN_OR_RETURN(std::string n, Translate(iv.substr(0, sp)));
          // TIMESTAMP_SUB(t, INTERVAL 7 DAY) becomes a zu_ts_add call on t and -(7) * 86400000000.
          // The parentheses make the sign and the factor apply to the whole amount.
          out += absl::StrCat("zu_ts_add(", ts, ", ", up == "TIMESTAMP_SUB" ? "-" : "", "(", n, ") * ", unit, ")");
          i = end;
          continue;
        }
        out += word;
        i = j;
        continue;
      }
      // A quantile's subscript has been consumed above, so a '[' met here starts some other use of
      // arrays.
      if (c == '[') return absl::InvalidArgumentError("tallyvast: arrays are not supported here");
      out.push_back(c);
      i++;
    }
    return out;
  }

  // Whether the text so far ends with FROM or JOIN (a table name follows).
  static bool IsFrom(const std::string& out) {
    // Looks at the text already translated. A name after a comma in the FROM list does not count
    // as following FROM, so an unknown one there is passed on to SQLite.
    std::string t(absl::StripTrailingAsciiWhitespace(out));
    std::string up = absl::AsciiStrToUpper(t);
    return absl::EndsWith(up, "FROM") || absl::EndsWith(up, "JOIN");
  }

  // A reference, not a copy: the caller's list must outlive the translator. TranslateForLocal
  // creates and uses the translator within one call.
  const std::vector<std::pair<std::string, std::string>>& tables_;
  std::string project_;
};

// Streams the rows of one query. It owns both the statement and the connection made for that
// query, so it works without the client's lock and outlives the client's Close.
class LocalRows : public RowIterator {
 public:
  LocalRows(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {
    for (int i = 0; i < sqlite3_column_count(s); i++) cols_.emplace_back(sqlite3_column_name(s, i));
  }
  ~LocalRows() override {
    // The statement goes first: sqlite3_close_v2 keeps a connection alive for as long as it has
    // statements that are not finalized.
    sqlite3_finalize(s_);
    sqlite3_close_v2(db_);
  }
  const std::vector<std::string>& Columns() const override { return cols_; }
  absl::StatusOr<bool> Next(std::vector<Value>* row) override {
    // Without this flag a call after the end would step the finished statement again, and SQLite
    // would start the query over.
    if (done_) return false;
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_DONE) {
      done_ = true;
      return false;
    }
    // Query only prepares the statement, so errors found while it runs, such as a quantile offset
    // out of range, show up here.
    if (rc != SQLITE_ROW) return absl::InvalidArgumentError(absl::StrCat("tallyvast: query: ", sqlite3_errmsg(db_)));
    // The caller's row is replaced only when there is a new one; at the end or on an error it
    // stays as it was.
    row->clear();
    for (int i = 0; i < static_cast<int>(cols_.size()); i++) row->push_back(ColumnValue(s_, i));
    return true;
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_;
  std::vector<std::string> cols_;
  bool done_ = false;
};

// The caller owns the connection returned and must close it; on failure nothing is left open.
absl::StatusOr<sqlite3*> OpenDB(const std::string& path) {
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so two threads must not use one at
  // the same time. LocalClient guards its connection with mu_; a query's connection is used
  // through its LocalRows alone.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still returns a handle, which holds the message and has to be closed.
    // The text is copied first because closing ends its life.
    std::string m = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close_v2(db);
    return absl::UnavailableError(absl::StrCat("tallyvast: opening ", path, ": ", m));
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  absl::Status s = Register(db);
  if (!s.ok()) {
    sqlite3_close_v2(db);
    return s;
  }
  return db;
}

// A client for one project in one SQLite file. Metadata and writes share the connection db_ under
// mu_, and each query reads through another connection. The public table methods check the context
// and the names before they take the lock, then call Open to refuse a closed client; the helpers
// marked as needing mu_ rely on that.
class LocalClient : public Client {
 public:
  LocalClient(std::string path, std::string project, sqlite3* db)
      : path_(std::move(path)), project_(std::move(project)), db_(db) {}
  ~LocalClient() override { Close().IgnoreError(); }

  absl::StatusOr<TableMetadata> Metadata(const rt::Context& ctx, const std::string& dataset,
                                         const std::string& table) override {
    RT_RETURN_IF_ERROR(ctx.Err());
    RT_RETURN_IF_ERROR(CheckNames(dataset, table));
    absl::MutexLock l(&mu_);
    RT_RETURN_IF_ERROR(Open());
    return MetadataLocked(dataset, table);
  }

  absl::Status CreateTable(const rt::Context& ctx, const std::string& dataset, const std::string& table,
                           const Schema& schema) override {
    RT_RETURN_IF_ERROR(ctx.Err());
    RT_RETURN_IF_ERROR(CheckNames(dataset, table));
    RT_RETURN_IF_ERROR(CheckSchema(schema));
    absl::MutexLock l(&mu_);
    RT_RETURN_IF_ERROR(Open());
    // IMMEDIATE takes the write lock now, so no other process can create the same table between
    // the check and the CREATE.
    RT_RETURN_IF_ERROR(Exec("BEGIN IMMEDIATE"));
    // The lambda collects all early returns, so that Finish ends the transaction on every path. A
    // direct return from the method would leave it open on the shared connection.
    absl::Status s = [&]() -> absl::Status {
      auto m = MetadataLocked(dataset, table);
      if (m.ok()) return absl::AlreadyExistsError(absl::StrCat("tallyvast: Already Exists: Table ", dataset, ".", table));
      // NotFound is the wanted answer here; any other failure is passed on instead of being read
      // as "no such table".
      if (!absl::IsNotFound(m.status())) return m.status();
      // SQLite lets a UNIQUE column hold any number of NULLs, so rows without an insert id never
      // clash with each other.
      std::string cols = "\"_insert_id\" TEXT UNIQUE";
      for (const auto& f : schema) absl::StrAppend(&cols, ", \"", f.name, "\" ", DeclType(f.type));
      RT_RETURN_IF_ERROR(Exec(absl::StrCat("CREATE TABLE ", SqlTable(project_, dataset, table), "(", cols, ")")));
      int64_t now = absl::ToUnixMicros(absl::Now());
      // ?5 stands twice, so the creation and modification times start out equal.
      return Write("INSERT INTO _tables(project, dataset, tbl, schema, created, modified) VALUES(?1, ?2, ?3, ?4, ?5, ?5)",
                   {Value::String(project_), Value::String(dataset), Value::String(table),
                    Value::String(SchemaJSON(schema)), Value::Int(now)});
    }();
    return Finish(s);
  }

  // A schema can only grow: each existing field must appear again with the same type, and fields
  // not yet there become new columns. The whole change is one transaction, so a failure halfway
  // also takes back the columns already added.
  absl::StatusOr<TableMetadata> UpdateSchema(const rt::Context& ctx, const std::string& dataset,
                                             const std::string& table, const Schema& schema) override {
    RT_RETURN_IF_ERROR(ctx.Err());
    RT_RETURN_IF_ERROR(CheckNames(dataset, table));
    RT_RETURN_IF_ERROR(CheckSchema(schema));
    absl::MutexLock l(&mu_);
    RT_RETURN_IF_ERROR(Open());
    RT_RETURN_IF_ERROR(Exec("BEGIN IMMEDIATE"));
    absl::Status s = [&]() -> absl::Status {
      RT_ASSIGN_OR_RETURN(TableMetadata m, MetadataLocked(dataset, table));
      for (const auto& old : m.schema) {
        auto it = std::find_if(schema.begin(), schema.end(), [&](const FieldSchema& f) { return f.name == old.name; });
        if (it == schema.end()) {
          return absl::InvalidArgumentError(absl::StrCat("tallyvast: Provided Schema does not match Table ", dataset,
                                                         ".", table, ". Field ", old.name, " is missing in new schema"));
        }
        if (it->type != old.type) {
          return absl::InvalidArgumentError(absl::StrCat("tallyvast: Provided Schema does not match Table ", dataset,
                                                         ".", table, ". Field ", old.name, " has changed type"));
        }
      }
      for (const auto& f : schema) {
        bool present = std::any_of(m.schema.begin(), m.schema.end(), [&](const FieldSchema& o) { return o.name == f.name; });
        if (present) continue;
        // Rows already in the table read as NULL in the new column.
        RT_RETURN_IF_ERROR(Exec(absl::StrCat("ALTER TABLE ", SqlTable(project_, dataset, table), " ADD COLUMN \"",
                                             f.name, "\" ", DeclType(f.type))));
      }
      return Write("UPDATE _tables SET schema=?4, modified=?5 WHERE project=?1 AND dataset=?2 AND tbl=?3",
                   {Value::String(project_), Value::String(dataset), Value::String(table),
                    Value::String(SchemaJSON(schema)), Value::Int(absl::ToUnixMicros(absl::Now()))});
    }();
    RT_RETURN_IF_ERROR(Finish(s));
    // Read back after the commit but still under mu_, which no other call on this client can hold
    // in between.
    return MetadataLocked(dataset, table);
  }

  // All rows are checked before anything is written, and the writes share one transaction, so a
  // single bad row means that none is stored.
  absl::Status Insert(const rt::Context& ctx, const std::string& dataset, const std::string& table,
                      const std::vector<Row>& rows) override {
    RT_RETURN_IF_ERROR(ctx.Err());
    RT_RETURN_IF_ERROR(CheckNames(dataset, table));
    absl::MutexLock l(&mu_);
    RT_RETURN_IF_ERROR(Open());
    RT_ASSIGN_OR_RETURN(TableMetadata m, MetadataLocked(dataset, table));
    std::map<std::string, FieldType> types;
    for (const auto& f : m.schema) types[f.name] = f.type;
    // A row need not name every field; those it leaves out are stored as NULL. The row number in
    // the messages counts from 0.
    for (size_t r = 0; r < rows.size(); r++) {
      for (const auto& [name, v] : rows[r].values) {
        auto it = types.find(name);
        if (it == types.end()) {
          return absl::InvalidArgumentError(absl::StrCat("tallyvast: row ", r, ": no such field: ", name));
        }
        if (!Fits(v, it->second)) {
          return absl::InvalidArgumentError(absl::StrCat("tallyvast: row ", r, ": field ", name, ": cannot store ",
                                                         v.KindName(), " in ", FieldTypeName(it->second)));
        }
      }
    }
    RT_RETURN_IF_ERROR(Exec("BEGIN IMMEDIATE"));
    absl::Status s = [&]() -> absl::Status {
      for (const auto& row : rows) {
        // Each row gets a statement of its own, because rows may name different fields.
        std::string cols = "\"_insert_id\"", marks = "?1";
        // An empty insert id is stored as NULL and so opts the row out of de-duplication.
        std::vector<Value> vals{row.insert_id.empty() ? Value::Null() : Value::String(row.insert_id)};
        for (const auto& [name, v] : row.values) {
          absl::StrAppend(&cols, ", \"", name, "\"");
          // An integer for a FLOAT column is bound as a double, 3 as 3.0. types[name] is sure to
          // exist, since the check above has found every name.
          vals.push_back(v.kind == Value::Kind::kInt && types[name] == FieldType::kFloat ? Value::Float(static_cast<double>(v.i)) : v);
          // The value has just been added, so the size is its parameter number: the insert id is
          // ?1 and the first field makes the size 2, hence ?2.
          absl::StrAppend(&marks, ", ?", vals.size());
        }
        // A row whose insert id is already in the table is dropped without an error and the stored
        // row stays as it was, so a caller may repeat an insert with the same ids. The same holds
        // for two equal ids within one call.
        RT_RETURN_IF_ERROR(Write(absl::StrCat("INSERT INTO ", SqlTable(project_, dataset, table), "(", cols,
                                              ") VALUES(", marks, ") ON CONFLICT(\"_insert_id\") DO NOTHING"),
                                 vals));
      }
      // The modification time moves on even when every row was a duplicate or the list was empty.
      return Write("UPDATE _tables SET modified=?4 WHERE project=?1 AND dataset=?2 AND tbl=?3",
                   {Value::String(project_), Value::String(dataset), Value::String(table),
                    Value::Int(absl::ToUnixMicros(absl::Now()))});
    }();
    return Finish(s);
  }

  absl::StatusOr<std::unique_ptr<RowIterator>> Query(const rt::Context& ctx, const std::string& sql,
                                                     const std::vector<Param>& params) override {
    RT_RETURN_IF_ERROR(ctx.Err());
    // Only the list of tables is read under the lock; translating and running the query happen
    // outside it.
    std::vector<std::pair<std::string, std::string>> tables;
    {
      absl::MutexLock l(&mu_);
      RT_RETURN_IF_ERROR(Open());
      // Declared after the lock, so it is finalized before the lock is released.
      Stmt s(db_, "SELECT dataset, tbl FROM _tables WHERE project=?1");
      RT_RETURN_IF_ERROR(s.status);
      Bind(s.s, 1, Value::String(project_));
      while (sqlite3_step(s.s) == SQLITE_ROW) {
        tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s.s, 0)),
                            reinterpret_cast<const char*>(sqlite3_column_text(s.s, 1)));
      }
    }
    RT_ASSIGN_OR_RETURN(std::string local, TranslateForLocal(sql, tables, project_));
    // Each query reads through a connection of its own, so that iterating
    // never holds up the client.
    RT_ASSIGN_OR_RETURN(sqlite3 * db, OpenDB(path_));
    sqlite3_stmt* st = nullptr;
    // Up to the return at the end, this method owns db and st, and each error path has to release
    // what exists by then.
    if (sqlite3_prepare_v2(db, local.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      std::string m = sqlite3_errmsg(db);
      sqlite3_close_v2(db);
      return absl::InvalidArgumentError(absl::StrCat("tallyvast: query: ", m));
    }
    // The connection was opened for reading and writing, so this check is what stops a statement
    // that would change the database.
    if (sqlite3_stmt_readonly(st) == 0) {
      sqlite3_finalize(st);
      sqlite3_close_v2(db);
      return absl::InvalidArgumentError("tallyvast: only queries that read are supported");
    }
    for (const auto& p : params) {
      // SQLite counts the '@' as part of the name. Index 0 means the query does not use the
      // parameter, which is an error; a parameter the query uses but the caller did not supply
      // stays NULL.
      int idx = sqlite3_bind_parameter_index(st, ("@" + p.name).c_str());
      if (idx == 0) {
        sqlite3_finalize(st);
        sqlite3_close_v2(db);
        return absl::InvalidArgumentError(absl::StrCat("tallyvast: query has no parameter @", p.name));
      }
      Bind(st, idx, p.value);
    }
    // From here on the iterator owns the connection and the statement. No row has been read yet;
    // the first Next starts the query.
    return std::unique_ptr<RowIterator>(new LocalRows(db, st));
  }

  // May be called more than once, and the destructor calls it again. Later calls on the client
  // fail in Open, while iterators already handed out go on with their own connections.
  absl::Status Close() override {
    absl::MutexLock l(&mu_);
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
    return absl::OkStatus();
  }

 private:
  // Holds a prepared statement for one scope. Callers must look at status before they use s, which
  // is null after a failed prepare; finalizing null does nothing.
  struct Stmt {
    Stmt(sqlite3* db, const std::string& sql) {
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
        status = absl::InternalError(absl::StrCat("tallyvast: ", sqlite3_errmsg(db)));
      }
    }
    ~Stmt() { sqlite3_finalize(s); }
    sqlite3_stmt* s = nullptr;
    absl::Status status;
  };

  absl::Status CheckNames(const std::string& dataset, const std::string& table) const {
    if (!ValidIdent(dataset)) return absl::InvalidArgumentError(absl::StrCat("tallyvast: invalid dataset name ", dataset));
    if (!ValidIdent(table)) return absl::InvalidArgumentError(absl::StrCat("tallyvast: invalid table name ", table));
    return absl::OkStatus();
  }

  static absl::Status CheckSchema(const Schema& schema) {
    std::vector<std::string> seen;
    for (const auto& f : schema) {
      // Names starting with _insert_id are kept for the hidden column that every table has.
      if (!ValidIdent(f.name) || absl::StartsWith(f.name, "_insert_id")) {
        return absl::InvalidArgumentError(absl::StrCat("tallyvast: invalid field name ", f.name));
      }
      // SQLite ignores letter case in column names, so "Id" and "id" would be the same column;
      // comparing in lower case reports that before any SQL runs.
      if (std::find(seen.begin(), seen.end(), absl::AsciiStrToLower(f.name)) != seen.end()) {
        return absl::InvalidArgumentError(absl::StrCat("tallyvast: duplicate field ", f.name));
      }
      seen.push_back(absl::AsciiStrToLower(f.name));
    }
    return absl::OkStatus();
  }

  // The order of the fields is kept, so MetadataLocked returns the schema in the order the caller
  // gave it.
  static std::string SchemaJSON(const Schema& schema) {
    std::vector<StoredField> fields;
    for (const auto& f : schema) fields.push_back(StoredField{f.name, FieldTypeName(f.type)});
    return rt::json::Marshal(fields, /*html_safe=*/false);
  }

  // Opens nothing; it only fails once Close has set db_ to null.
  absl::Status Open() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (db_ == nullptr) return absl::FailedPreconditionError("tallyvast: client is closed");
    return absl::OkStatus();
  }

  // For SQL without values, such as BEGIN or CREATE TABLE. SQLite allocates the message, so it is
  // copied and then given back with sqlite3_free.
  absl::Status Exec(const std::string& sql) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string m = err != nullptr ? err : "error";
      sqlite3_free(err);
      return absl::InternalError("tallyvast: " + m);
    }
    return absl::OkStatus();
  }

  // vals[0] goes to ?1, vals[1] to ?2 and so on; the SQL may use a number more than once and in
  // any order. The statement must return no rows, since any result but SQLITE_DONE counts as a
  // failure.
  absl::Status Write(const std::string& sql, const std::vector<Value>& vals) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    Stmt s(db_, sql);
    RT_RETURN_IF_ERROR(s.status);
    for (size_t i = 0; i < vals.size(); i++) Bind(s.s, static_cast<int>(i + 1), vals[i]);
    if (sqlite3_step(s.s) != SQLITE_DONE) return absl::InternalError(absl::StrCat("tallyvast: ", sqlite3_errmsg(db_)));
    return absl::OkStatus();
  }

  // Ends the transaction that the caller began, by the outcome of its work. A failed COMMIT can
  // leave the transaction open, and the next BEGIN on the shared connection would then fail, so it
  // is rolled back as well.
  absl::Status Finish(absl::Status s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (!s.ok()) {
      // The result of the rollback is ignored so that the caller sees the error that caused it.
      Exec("ROLLBACK").IgnoreError();
      return s;
    }
    absl::Status c = Exec("COMMIT");
    if (!c.ok()) Exec("ROLLBACK").IgnoreError();
    return c;
  }

  // Runs on db_ and so also works inside a transaction that CreateTable or UpdateSchema has begun,
  // where it sees that transaction's own changes.
  absl::StatusOr<TableMetadata> MetadataLocked(const std::string& dataset, const std::string& table)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    Stmt s(db_, "SELECT schema, created, modified FROM _tables WHERE project=?1 AND dataset=?2 AND tbl=?3");
    RT_RETURN_IF_ERROR(s.status);
    Bind(s.s, 1, Value::String(project_));
    Bind(s.s, 2, Value::String(dataset));
    Bind(s.s, 3, Value::String(table));
    int rc = sqlite3_step(s.s);
    // Being done at the first step means there is no such row. The three columns are the primary
    // key, so there can be at most one.
    if (rc == SQLITE_DONE) {
      return absl::NotFoundError(absl::StrCat("tallyvast: Not found: Table ", project_, ":", dataset, ".", table));
    }
    if (rc != SQLITE_ROW) return absl::InternalError(absl::StrCat("tallyvast: ", sqlite3_errmsg(db_)));
    TableMetadata m;
    m.dataset = dataset;
    m.table = table;
    m.creation_time = absl::FromUnixMicros(sqlite3_column_int64(s.s, 1));
    m.last_modified_time = absl::FromUnixMicros(sqlite3_column_int64(s.s, 2));
    std::vector<StoredField> fields;
    if (!rt::json::Unmarshal(reinterpret_cast<const char*>(sqlite3_column_text(s.s, 0)), &fields).ok()) {
      return absl::DataLossError(absl::StrCat("tallyvast: corrupt schema of ", dataset, ".", table));
    }
    for (const auto& f : fields) {
      FieldSchema fs;
      fs.name = f.name;
      for (FieldType ft : {FieldType::kString, FieldType::kInteger, FieldType::kFloat, FieldType::kBoolean,
                           FieldType::kTimestamp, FieldType::kBytes}) {
        // Types are stored by name, so each FieldType is tried until its name matches; the names
        // FieldTypeName gives are thus part of the file format.
        if (FieldTypeName(ft) == f.type) fs.type = ft;
      }
      m.schema.push_back(fs);
    }
    // The rows are counted afresh on each call, so the cost of reading metadata grows with the
    // table, also for Insert, which calls this first.
    Stmt c(db_, absl::StrCat("SELECT COUNT(*) FROM ", SqlTable(project_, dataset, table)));
    RT_RETURN_IF_ERROR(c.status);
    if (sqlite3_step(c.s) == SQLITE_ROW) m.num_rows = sqlite3_column_int64(c.s, 0);
    return m;
  }

  // Kept for Query, which opens another connection to the same file.
  const std::string path_;
  const std::string project_;
  absl::Mutex mu_;
  // Null once the client is closed.
  sqlite3* db_ ABSL_GUARDED_BY(mu_);
};

}  // namespace

// Works on text alone: it opens no database and knows only the tables in the list it is given.
absl::StatusOr<std::string> TranslateForLocal(const std::string& sql,
                                              const std::vector<std::pair<std::string, std::string>>& tables,
                                              const std::string& project) {
  return Translator(tables, project).Run(sql);
}

absl::StatusOr<std::unique_ptr<Client>> OpenLocal(const std::string& path, const std::string& project) {
  // Checked here because the project becomes part of every quoted table name.
  if (!ValidProject(project)) return absl::InvalidArgumentError(absl::StrCat("tallyvast: invalid project ", project));
  size_t slash = path.rfind('/');
  // "data/w.db" makes the directory "data". A path without a slash, or with its only slash at the
  // front, needs no directory.
  if (slash != std::string::npos && slash > 0) RT_RETURN_IF_ERROR(MakeDirs(path.substr(0, slash)));
  RT_ASSIGN_OR_RETURN(sqlite3 * db, OpenDB(path));
  // With write-ahead logging readers do not block the writer nor the writer them, so an iterator
  // left open does not hold up an insert. IF NOT EXISTS lets the same file be opened again and
  // keeps its tables.
  const char* schema =
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE IF NOT EXISTS _tables(project TEXT NOT NULL, dataset TEXT NOT NULL, tbl TEXT NOT NULL,"
      " schema TEXT NOT NULL, created INTEGER NOT NULL, modified INTEGER NOT NULL, PRIMARY KEY(project, dataset, tbl));";
  std::string last;
  int rc = platform::ExecWithRetry(db, schema, &last);
  if (rc != SQLITE_OK) {
    // The client takes over the connection only in the last line, so this path has to close it.
    sqlite3_close_v2(db);
    return absl::UnavailableError(absl::StrCat("tallyvast: preparing ", path, ": ", last));
  }
  return std::unique_ptr<Client>(new LocalClient(path, project, db));
}

}  // namespace platform::warehouse
