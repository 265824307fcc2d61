/*
 * Turns tab-separated rows into an immutable table and answers path lookups and an HTML page from
 * it. The built-in table and the page template are made together on first use and kept for the
 * life of the process; Init merely forces that moment. A POST travels from the bounded body read
 * through JSON decoding to one longest-key match per path, while a GET renders every row. Requests
 * only read the table, which handlers share through a shared_ptr.
 */
#include "dashlyn/owners/owners.h"

#include <functional>
#include <set>
#include <sstream>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "runtime/log.h"
#include "runtime/template/template.h"
#include "settings/settings.h"

namespace owners {
namespace internal {
extern const char kBuiltinTable[];
extern const char kIndexTemplate[];
}  // namespace internal

namespace {

settings::String kSourceURL("owners.source_url",
                            "https://review.zu.example/plugins/gitiles/build/+/refs/heads/master/dashlyn/owners/data/owners.tsv",
                            "where the code-owners table's source is shown (the owners page links to it)");

// A POST body is read up to this size; a longer one is not a request.
constexpr int64_t kMaxBody = 10 << 20;

struct Built {
  rt::tmpl::Template index;
  std::shared_ptr<const Table> table;
};

// The function-local static makes concurrent first calls wait for a single build. The object is
// never deleted, so references into it stay valid until the process ends.
const Built& built() {
  static const Built* b = [] {
    auto* out = new Built;
    auto t = rt::tmpl::Template::Parse("index.tmpl", internal::kIndexTemplate);
    if (!t.ok()) rt::log::Fatalf("owners: parsing the index page: %s", t.status().message());
    out->index = *t;
    // The lambda adapts gh, which returns a plain Owner, to the StatusOr that ParseTable expects.
    // An unknown handle therefore stops the program inside gh, before ParseTable could report it.
    auto table = ParseTable(internal::kBuiltinTable, [](const std::string& h) { return gh(h); });
    if (!table.ok()) rt::log::Fatalf("owners: %s", table.status().message());
    out->table = *table;
    return out;
  }();
  return *b;
}

std::vector<std::string> splitHandles(std::string_view s) {
  // SkipEmpty lets an empty column mean no owners and repeated spaces count as one.
  return absl::StrSplit(absl::string_view(s.data(), s.size()), ' ', absl::SkipEmpty());
}

// Reads the built-in rows' handle columns.
template <typename F>
void forEachRow(std::string_view text, F f) {
  for (absl::string_view line : absl::StrSplit(absl::string_view(text.data(), text.size()), '\n')) {
    if (line.empty() || absl::StartsWith(line, "#")) continue;
    f(std::string_view(line.data(), line.size()));
  }
}

// The reply is encoded whole before anything is written, so its length is
// known.
void writeJSON(rt::http::ResponseWriter& w, int status, const std::string& body) {
  // Headers must be set before WriteHeader sends them.
  w.header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  w.Write(body).IgnoreError();
}

rt::tmpl::Value handleList(const std::vector<Owner>& os) {
  std::vector<std::string> hs;
  hs.reserve(os.size());
  for (const auto& o : os) hs.push_back(o.GitHubUsername);
  return rt::tmpl::Value(hs);
}

}  // namespace

bool hasPathPrefix(std::string_view p, std::string_view k) {
  if (k == p || k.empty()) return true;
  // The length test keeps p[k.size()] in range below. For key "build/cmd", path "build/cmd/go" has
  // "/" at index 9 and is covered; "build/cmdline" has "l" there and is not.
  if (k.size() >= p.size() || !p.starts_with(k)) return false;
  return k.back() == '/' || p[k.size()] == '/';
}

std::shared_ptr<const Entry> Table::match(std::string_view path) const {
  const std::string* best = nullptr;
  std::shared_ptr<const Entry> out;
  for (const auto& [k, e] : entries_) {
    // Covering keys are all prefixes of the same path, so two of equal length would be the same
    // key and no tie can occur. For "build/cmd/go", "build/cmd" (9 bytes) beats "build" (5). The
    // null test on best lets an empty key win when nothing longer covers the path.
    if (hasPathPrefix(path, k) && (best == nullptr || k.size() > best->size())) {
      best = &k;
      out = e;
    }
  }
  return out;
}

absl::StatusOr<Owner> resolve(const zubbers::Directory& dir, const std::string& handle) {
  const zubbers::Person* p = dir.GetPerson("@" + zubbers::ToLower(handle));
  if (p == nullptr) return absl::NotFoundError("person with GitHub username " + handle + " not found");
  // Only the lookup is lower-cased; the record keeps the handle's spelling from the table.
  return Owner{.GitHubUsername = handle, .GerritEmail = p->Gerrit};
}

Owner gh(const std::string& handle) {
  auto o = resolve(zubbers::Default(), handle);
  if (!o.ok()) rt::log::Fatalf("%s", o.status().message());
  return *o;
}

absl::StatusOr<std::shared_ptr<const Table>> ParseTable(
    std::string_view text, const std::function<absl::StatusOr<Owner>(const std::string&)>& lookup) {
  std::map<std::string, Owner> owners;  // handle -> resolved record
  std::map<std::string, std::shared_ptr<const Entry>> shared;  // owner columns -> entry
  std::map<std::string, std::shared_ptr<const Entry>> rows;
  absl::Status err;
  int n = 0;
  forEachRow(text, [&](std::string_view line) {
    // Counts data rows only, so the number in an error message skips comments and blank lines and
    // is not a line number of the text.
    ++n;
    // forEachRow cannot be stopped early, so rows after the first error are passed over and that
    // error is the one returned.
    if (!err.ok()) return;
    std::vector<std::string> cols = absl::StrSplit(absl::string_view(line.data(), line.size()), '\t');
    // The second tab is required even without secondaries: "build", a tab, "a" and a tab give
    // three columns, the last one empty.
    if (cols.size() != 3 || cols[0].empty()) {
      err = absl::InvalidArgumentError("owners row " + std::to_string(n) + ": want key, primaries and secondaries");
      return;
    }
    const std::string& key = cols[0];
    // A key "build/" would not cover the path "build" itself, whereas "build" covers both that and
    // everything under it.
    if (key.back() == '/') {
      err = absl::InvalidArgumentError("owners row " + std::to_string(n) + ": key " + key + " ends with \"/\"");
      return;
    }
    if (rows.count(key)) {
      err = absl::InvalidArgumentError("owners row " + std::to_string(n) + ": key " + key + " repeated");
      return;
    }
    // Columns cannot contain a tab, so the joined text is unambiguous. Sharing goes by exact text:
    // "a b" and "b a" get separate entries.
    std::string cols_key = cols[1] + "\t" + cols[2];
    auto& e = shared[cols_key];
    if (!e) {
      auto entry = std::make_shared<Entry>();
      for (int which = 1; which <= 2 && err.ok(); ++which) {
        for (const std::string& h : splitHandles(cols[which])) {
          auto it = owners.find(h);
          if (it == owners.end()) {
            auto o = lookup(h);
            if (!o.ok()) {
              err = o.status();
              break;
            }
            it = owners.emplace(h, *o).first;
          }
          (which == 1 ? entry->Primary : entry->Secondary).push_back(it->second);
        }
      }
      if (!err.ok()) return;
      // Stored only once every handle has resolved, so a half-filled entry is never shared.
      e = entry;
    }
    rows.emplace(key, e);
  });
  if (!err.ok()) return err;
  return std::shared_ptr<const Table>(std::make_shared<Table>(std::move(rows)));
}

std::vector<std::string> BuiltinHandles() {
  std::vector<std::string> out;
  std::set<std::string> seen;
  forEachRow(internal::kBuiltinTable, [&](std::string_view line) {
    std::vector<std::string> cols = absl::StrSplit(absl::string_view(line.data(), line.size()), '\t');
    // Bounded by cols.size() because rows are not validated here, and neither the table nor the
    // page gets built.
    for (size_t i = 1; i < cols.size() && i < 3; ++i) {
      for (const std::string& h : splitHandles(cols[i])) {
        if (seen.insert(h).second) out.push_back(h);
      }
    }
  });
  return out;
}

void Init() { built(); }

void ResolveOwners() {
  for (const std::string& h : BuiltinHandles()) gh(h);
}

const Table& Entries() { return *built().table; }

void jsonError(rt::http::ResponseWriter& w, const std::string& msg, int status) {
  Response resp;
  // Payload.Entries stays unset, which clients see as null; a successful reply always carries an
  // object.
  resp.Error = msg;
  writeJSON(w, status, rt::json::Marshal(resp) + "\n");
}

void serveIndex(const Table& table, rt::http::ResponseWriter& w, rt::http::Request&) {
  // Replaces the JSON content type that HandlerFor sets before it looks at the method.
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  rt::tmpl::List rows;
  rows.reserve(table.entries().size());
  for (const auto& [k, e] : table.entries()) {
    rows.push_back(rt::tmpl::Value::Record({{"Key", rt::tmpl::Value::Ref(k)},
                                            {"Primary", handleList(e->Primary)},
                                            {"Secondary", handleList(e->Secondary)}}));
  }
  // Rendered in full before any output, so a template failure can still become a 500. The template
  // comes from built() even when the table is the caller's own.
  auto page = built().index.Render(rt::tmpl::Value::Record(
      {{"SourceURL", rt::tmpl::Value(kSourceURL.Get())}, {"Rows", rt::tmpl::Value(std::move(rows))}}));
  if (!page.ok()) {
    rt::log::Printf("unable to execute index template: %s", page.status().message());
    rt::http::Error(w, "Internal Server Error", 500);
    return;
  }
  w.Write(*page).IgnoreError();
}

rt::http::Handler HandlerFor(std::shared_ptr<const Table> table) {
  Init();
  return [table = std::move(table)](rt::http::ResponseWriter& w, rt::http::Request& r) {
    w.header().Set("Access-Control-Allow-Origin", "*");
    w.header().Set("Content-Type", "application/json");
    if (r.method == "POST") {
      Request req;
      absl::Status st;
      if (r.body == nullptr) {
        st = absl::InvalidArgumentError("EOF");
      } else {
        auto body = rt::ReadAllAtMost(*r.body, kMaxBody);
        if (!body.ok()) {
          st = body.status();
        } else {
          // One JSON value; whatever follows it is not read.
          std::istringstream in(*body);
          auto v = rt::json::Parse(in);
          st = v.ok() ? rt::json::Decode(*v, &req) : v.status();
        }
      }
      // Read, parse and decode failures all meet here: the log gets the detail, the client a fixed
      // message.
      if (!st.ok()) {
        rt::log::Printf("unable to decode owners request: %s", st.message());
        jsonError(w, "unable to decode request", 400);
        return;
      }
      Response resp;
      // Creates the map before the loop so that a request without paths gets an empty object, not
      // the null of an error reply.
      resp.Payload.Entries.emplace();
      // A path asked for twice yields one member, and a path no key covers maps to null.
      for (const std::string& p : req.Payload.Paths) (*resp.Payload.Entries)[p] = table->match(p);
      writeJSON(w, 200, rt::json::Marshal(resp) + "\n");
      return;
    }
    if (r.method == "GET") {
      serveIndex(*table, w, r);
      return;
    }
    if (r.method == "OPTIONS") {
      w.WriteHeader(200);
      return;
    }
    jsonError(w, "Method Not Allowed", 405);
  };
}

void Handler(rt::http::ResponseWriter& w, rt::http::Request& r) {
  static const rt::http::Handler h = HandlerFor(built().table);
  h(w, r);
}

}  // namespace owners
