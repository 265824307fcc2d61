// The results store: the records hostdeck keeps in the document database
// (kinds "Package", "Commit", "Result" and "Log" in namespace "Git"), the
// merging of a result into its commit's summary list, log storage, and
// CommitInfo, the in-memory row of the results grid.
//
// The record layout is shared with every other reader of the store: kinds,
// key names, property names and the summary-entry text "builder|ok|loghash|
// zuhash" stay exactly as written here.
#ifndef ZU_APP_HOSTDECK_STORE_H_
#define ZU_APP_HOSTDECK_STORE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "platform/docdb/docdb.h"
#include "runtime/context.h"

namespace hostdeck {

// The namespace of every record but the master key.
inline constexpr char kNamespace[] = "Git";
// The summary list holds at most this many entries, newest last.
inline constexpr size_t kMaxResultData = 1000;

// One repository shown on the dashboard.
struct Package {
  std::string Name;  // last element of Path; "Zu" for the main repository
  std::string Path;  // import path; empty for the main repository

  // Kind "Package", name Path or "zu" for the empty path.
  platform::docdb::Key Key() const;
  // Path, ": ", then Name quoted.
  std::string String() const;
};

// One build result.
struct Result {
  std::string Builder;
  std::string PackagePath;
  std::string Hash;
  std::string ZuHash;       // empty for the main repository
  std::string BuildingURL;  // never stored
  bool OK = false;
  std::string Log;          // never stored
  std::string LogHash;
  int64_t RunTime = 0;      // nanoseconds

  // Kind "Result", name "Builder|PackagePath|Hash|ZuHash", parent the
  // Package key of PackagePath.
  platform::docdb::Key Key() const;
  // What may be stored, checked in this order (InvalidArgument otherwise):
  // "invalid Builder" (see validBuilderName), "invalid Hash" (not 40
  // lower-case hex digits), "invalid ZuHash" (missing for a sub-repository,
  // or not 40 lower-case hex digits), "invalid LogHash" (set, and not a log
  // hash); else OK.
  absl::Status Valid() const;
  // The summary entry "Builder|true-or-false|LogHash|ZuHash".
  std::string Data() const;
};

// Whether name may be a stored builder name: not empty, and without the
// summary entry's separator "|" or control characters.
bool validBuilderName(std::string_view name);

// One commit of one repository with its result summary.
struct Commit {
  std::string PackagePath;
  std::string Hash;
  std::vector<std::string> ResultData;  // oldest first, at most kMaxResultData

  // Kind "Commit", name "PackagePath|Hash", parent the Package key.
  platform::docdb::Key Key() const;
  bool Valid() const { return !Hash.empty(); }
  // Reads the stored record into *this (a missing one leaves an empty list),
  // puts r's summary entry in place of r's builder and toolchain hash (or
  // appends it, dropping the oldest entries past the cap) and writes the
  // record in tx.
  absl::Status AddResult(platform::docdb::Transaction& tx, const hostdeck::Result& r);
  // Drops r's entries (same builder and toolchain hash) from ResultData.
  void RemoveResult(const hostdeck::Result& r);
  std::optional<hostdeck::Result> Result(const std::string& builder, const std::string& zuHash) const;
};

// One stored build log.
struct Log {
  std::string CompressedLog;  // one gzip stream
  // The decompressed text; "reading log data: ..." for a bad stream.
  absl::StatusOr<std::string> Text() const;
};

// Stored forms. FromEntity loads the properties the record has; a property
// it lacks, or one of another type, is a docdb::FieldMismatchError (the
// record is still loaded), which filterLedgerwellError discounts for the
// legacy property names.
platform::docdb::Entity ToEntity(const Package& p);
platform::docdb::Entity ToEntity(const Commit& c);
platform::docdb::Entity ToEntity(const Result& r);
platform::docdb::Entity ToEntity(const Log& l);
absl::Status FromEntity(const platform::docdb::Entity& e, Package* p);
absl::Status FromEntity(const platform::docdb::Entity& e, Commit* c);
absl::Status FromEntity(const platform::docdb::Entity& e, Log* l);

// The key of the Log record of hash, in namespace "Git".
platform::docdb::Key LogKey(const std::string& hash);

// The lookup shared by Commit::Result and CommitInfo::Result: the first
// entry of data whose builder and toolchain hash match.
std::optional<Result> result(const std::vector<std::string>& data, const std::string& hash,
                             const std::string& packagePath, const std::string& builder,
                             const std::string& zuHash);

// The Log record of text, compressed, and its hash (the record's name).
struct LogRecord {
  platform::docdb::Entity entity;
  std::string hash;
};
absl::StatusOr<LogRecord> MakeLog(const std::string& text);

// Stores text as a Log record (outside any transaction); returns its hash.
absl::StatusOr<std::string> PutLog(const rt::Context& ctx, platform::docdb::Client& client,
                                   const std::string& text);

// The Package of path, created in tx when missing.
absl::StatusOr<Package> getOrMakePackageInTx(platform::docdb::Transaction& tx, const std::string& path);

// err unless it is OK or pred holds for it.
using ErrorFilter = std::function<bool(const absl::Status&)>;
absl::Status filterHostdeckError(const absl::Status& err, const ErrorFilter& pred);
// A field mismatch on one of the legacy property names.
bool filterLedgerwellError(const absl::Status& err);
// The store's no-such-entity error.
bool filterNoSuchEntity(const absl::Status& err);

// A builder and toolchain hash: the key of a running build in a row.
using builderAndZuHash = std::pair<std::string, std::string>;

// One commit as the results grid shows it. Belongs to one request.
struct CommitInfo {
  std::string Hash;
  std::vector<std::string> ResultData;
  std::map<builderAndZuHash, std::string> BuildingURLs;
  std::string PackagePath;
  std::string User;
  std::string Desc;
  absl::Time Time;
  std::string Branch;

  // The stored result, else a building mark, else (fake is set) a made-up
  // result, else none.
  std::optional<hostdeck::Result> Result(const std::string& builder, const std::string& zuHash,
                                         bool fake = false) const;
  std::vector<hostdeck::Result> Results() const;
  // "" alone for the main repository; otherwise the toolchain hashes of the
  // entries, newest first.
  std::vector<std::string> ResultZuHashes() const;
  // Appends a builder-less entry for zuHash unless an entry mentions it.
  void addEmptyResultZuHash(const std::string& zuHash);
};

}  // namespace hostdeck

#endif  // ZU_APP_HOSTDECK_STORE_H_
