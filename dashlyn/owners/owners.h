// The code-owners table and its HTTP service: who reviews changes under a
// path of the project's repositories. Primary owners are asked to review,
// secondary owners are copied.
//
// The table is built-in data (data/owners.tsv, compiled in): one row per
// key, a key being a repository's short name on the review server,
// optionally followed by "/" and a path inside it. Owners are written by
// GitHub handle and resolved against the contributor directory when the
// package is initialised, which gives each its review-server e-mail address;
// a handle the directory lacks stops the program.
//
// Handler serves the table: POST looks paths up (JSON), GET shows the index
// page, OPTIONS answers the cross-origin check.
#ifndef ZU_DASHLYN_OWNERS_OWNERS_H_
#define ZU_DASHLYN_OWNERS_OWNERS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "internal/zubbers/zubbers.h"
#include "runtime/http/http.h"
#include "runtime/json/json.h"

namespace owners {

struct Owner {
  std::string GitHubUsername;  // as written in the table
  std::string GerritEmail;     // from the contributor directory
};
RT_JSON_RECORD(Owner, Field("githubUsername", &R::GitHubUsername), Field("gerritEmail", &R::GerritEmail));

struct Entry {
  std::vector<Owner> Primary;
  std::vector<Owner> Secondary;
};
RT_JSON_RECORD(Entry, Field("primary", &R::Primary, kNullEmpty), Field("secondary", &R::Secondary, kOmitEmpty));

struct RequestPayload {
  std::vector<std::string> Paths;
};
RT_JSON_RECORD(RequestPayload, Field("paths", &R::Paths, kNullEmpty));

struct Request {
  RequestPayload Payload;
  int64_t Version = 0;  // clients send 1; not read
};
RT_JSON_RECORD(Request, Field("payload", &R::Payload), Field("v", &R::Version));

struct ResponsePayload {
  // Requested path to its entry (null: no key matches). Unset (null on the
  // wire) in error replies.
  std::optional<std::map<std::string, std::shared_ptr<const Entry>>> Entries;
};
RT_JSON_RECORD(ResponsePayload, Field("entries", &R::Entries));

struct Response {
  ResponsePayload Payload;
  std::string Error;
};
RT_JSON_RECORD(Response, Field("payload", &R::Payload), Field("error", &R::Error, kOmitEmpty));

// Whether key k covers path p: k equals p, k is empty, or p begins with k
// and either k ends with "/" or the byte of p after k is "/". Byte by byte,
// case-sensitive; nothing is cleaned.
bool hasPathPrefix(std::string_view p, std::string_view k);

// A table: key to shared, read-only entry.
class Table {
 public:
  explicit Table(std::map<std::string, std::shared_ptr<const Entry>> entries) : entries_(std::move(entries)) {}
  // The entry of the longest key covering path, or null.
  std::shared_ptr<const Entry> match(std::string_view path) const;
  const std::map<std::string, std::shared_ptr<const Entry>>& entries() const { return entries_; }

 private:
  std::map<std::string, std::shared_ptr<const Entry>> entries_;
};

// Resolves a handle against dir: the person filed under "@" + the handle
// lower-cased. NotFound "person with GitHub username H not found" else.
absl::StatusOr<Owner> resolve(const zubbers::Directory& dir, const std::string& handle);
// The start-up resolution of one owner on the process's directory; a handle
// the directory lacks stops the program with the message above.
Owner gh(const std::string& handle);

// Parses table rows ("key<TAB>primaries<TAB>secondaries", handles separated
// by spaces; "#" lines and empty lines skipped), resolving every handle with
// lookup. Rows with the same owner lists share one entry. Fails on a
// malformed row, a key ending in "/", a repeated key or a failed lookup.
absl::StatusOr<std::shared_ptr<const Table>> ParseTable(
    std::string_view text, const std::function<absl::StatusOr<Owner>(const std::string&)>& lookup);

// The handles of the built-in table's owners, in order of first use.
std::vector<std::string> BuiltinHandles();

// Package initialisation: parses the index page, resolves every owner of
// the built-in table (gh) and builds the table. Idempotent; the first call
// does the work. Handler calls it too. A failure stops the program.
void Init();
// Only the owner resolution (for programs that use the records and not the
// table): stops the program on a handle the directory lacks.
void ResolveOwners();

// The built-in table (after Init).
const Table& Entries();

// The service over the built-in table, and over any table (tests). The
// index page's header links to the table's source (setting
// "owners.source_url").
void Handler(rt::http::ResponseWriter& w, rt::http::Request& r);
rt::http::Handler HandlerFor(std::shared_ptr<const Table> table);

// Writes status, then {"payload":{"entries":null},"error":msg} and a newline.
void jsonError(rt::http::ResponseWriter& w, const std::string& msg, int status);

// Writes the index page of table.
void serveIndex(const Table& table, rt::http::ResponseWriter& w, rt::http::Request& r);

}  // namespace owners

#endif  // ZU_DASHLYN_OWNERS_OWNERS_H_
