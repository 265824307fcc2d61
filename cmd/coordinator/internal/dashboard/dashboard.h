// The coordinator's own build dashboard, "/dashboard": one row per recent
// commit of the main repository's master branch (from the corpus server),
// one column per post-submit builder grouped by operating system, and each
// cell from the results that hostdeck stored in the document database.
//
// The page reads everything anew for each request; nothing is cached. The
// markup comes from the file "dashboard.html", read once at start-up: the
// page around the grid, with the marker "<!-- grid -->" where the grid goes.
//
// The document database must be the one hostdeck writes: the coordinator's
// client of the results store is opened for the project of the setting
// "buildenv.zu_project_name" on the file of "pool.results_docdb_path" (empty:
// that of "docdb.path"), so hostdeck runs on that file with
// LEDGERWELL_PROJECT_ID set to that project.
#ifndef ZU_CMD_COORDINATOR_INTERNAL_DASHBOARD_DASHBOARD_H_
#define ZU_CMD_COORDINATOR_INTERNAL_DASHBOARD_DASHBOARD_H_

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "corpex/corpexd/apipb/client.h"
#include "dashboard/builders.h"
#include "dashboard/gridpage.h"
#include "runtime/template/template.h"
#include "internal/coordinator/pool/pool.h"
#include "runtime/context.h"
#include "runtime/http/http.h"

namespace platform::docdb {
class Client;
}  // namespace platform::docdb

namespace coorddash {

// The corpus server as the page uses it.
class CorpexClient {
 public:
  virtual ~CorpexClient() = default;
  virtual absl::StatusOr<std::unique_ptr<apipb::DashboardResponse>> GetDashboard(
      const rt::Context& ctx, const apipb::DashboardRequest& req, const std::vector<apipb::CallOption>& opts = {}) = 0;
};
// c seen as a CorpexClient; c (not owned) must outlive the result.
std::unique_ptr<CorpexClient> FromCorpexService(apipb::CorpexServiceClient* c);

// The seven first-class ports ("os-arch").
extern const std::vector<std::string> firstClassPorts;

// One builder.
struct arch {
  std::string Arch;  // the builder's processor part
  std::string Name;  // the builder name
  std::string Tag;   // Name without "<OS>-<Arch>-"; Name when it lacks that prefix
  // Whether the first two dash-separated parts of Name are a first-class port.
  bool FirstClass() const;
};
// The order of a group's builders: first-class ones first, then by name.
struct archSlice {
  bool operator()(const arch& a, const arch& b) const;
};

// One operating system: its builders.
struct builder {
  bool Active = false;  // always off here
  std::vector<arch> Archs;
  std::string OS;
  bool Unsupported = false;  // always off here
  bool FirstClass() const;
  std::vector<arch> FirstClassArchs() const;
};
// The order of the groups: those with a first-class builder first, then by OS.
struct builderSlice {
  bool operator()(const builder& a, const builder& b) const;
};

// One cell.
struct result {
  std::string BuildingURL;  // always empty here
  bool OK = false;
  std::string LogHash;
};

// One row.
struct commit {
  std::string Desc;
  std::string Hash;
  std::vector<std::string> ResultData;  // "builder|ok|loghash|zuhash" entries
  std::string Time;                     // "05 Mar 14:07", local time
  std::string User;
  // The e-mail address's local part (the text between "<" and ">", cut at
  // "@"), else User cut at "@".
  std::string ShortUser() const;
  // The first entry of builderName with four parts; the empty result when none.
  result ResultForBuilder(const std::string& builderName) const;
};

struct dashPackage {
  std::string Name;
  std::string Path;
};

// What the template gets.
struct data {
  std::string Branch;             // empty
  std::vector<builder> Builders;  // in builderSlice order
  std::vector<commit> Commits;    // newest first
  struct {
    std::string Name;
  } Dashboard;                    // empty
  dashPackage Package{"Zu", ""};
  std::nullptr_t Pagination = nullptr;  // absent on this page
  std::vector<std::string> TagState;    // empty
};

// The post-submit builders of the main repository's master branch in table,
// grouped by OS and ordered.
std::vector<builder> getBuilders(const dashboard::BuilderMap& table);

using dashboard::formatGitAuthor;

// The error of a batch read: OK; one error for the whole call; or a batch
// error, one entry per key (OK for the keys that were read).
struct batchError {
  absl::Status err;                  // a single error; OK in a batch error
  std::vector<absl::Status> multi;   // a batch error's members
  bool isBatch = false;
  bool ok() const { return !isBatch && err.ok(); }
  // The first failed member and how many others failed, or the single error.
  std::string String() const;
};
// nothing for the store's "no such entity" error, else err.
absl::Status ignoreNoSuchEntity(const absl::Status& err);
using errorFilter = absl::Status (*)(const absl::Status&);
// A single error unchanged; of a batch error, the members that no filter
// turns into OK, as a batch error, or OK when none remains.
batchError filterMultiError(const batchError& err, const std::vector<errorFilter>& filters);

// The parsed page template.
class Template {
 public:
  // Reads and parses path as the HTML template "dashboard.html": fails when
  // it cannot be read ("reading the template: ...") or parsed (its line).
  // Its functions: "shortHash" (7 characters) and "logBase" ("https://host/",
  // before "log/" and a log hash).
  static absl::StatusOr<std::unique_ptr<Template>> Parse(const std::string& path, std::string logBase);
  // The page for d (the template sees its fields, and each commit's
  // ResultForBuilder), or the template's execution error.
  absl::StatusOr<std::string> Execute(const data& d) const;

 private:
  rt::tmpl::Template tmpl_;
};

// "dashboard.html" in the working directory, else in "internal/dashboard",
// else in "cmd/coordinator/internal/dashboard".
std::string templateFile();

// The page. Its fields are set before it serves and not changed after;
// ServeHTTP may run in many tasks at once.
class Handler {
 public:
  // The results store (hostdeck's); null off the cloud. Not owned.
  platform::docdb::Client* Ledgerwell = nullptr;
  // Not owned.
  CorpexClient* Corpex = nullptr;
  // Results by commit hash when Ledgerwell is null.
  std::map<std::string, std::vector<std::string>> memoryResults;
  // The parsed template; not owned. Null renders as a template error.
  const Template* templ = nullptr;

  void ServeHTTP(rt::http::ResponseWriter& w, rt::http::Request& r) const;
  // The newest master commits of the main repository with their results;
  // none when the corpus server fails (logged).
  std::vector<commit> commits(const rt::Context& ctx) const;
  void getResults(const rt::Context& ctx, std::vector<commit>& cs) const;
};

// Fills cs' ResultData from the Commit records under the Package key named
// pkgKeyName; a failed read (other than missing records) is logged and
// gives no results.
void getLedgerwellResults(const rt::Context& ctx, platform::docdb::Client& db, std::vector<commit>& cs,
                          const std::string& pkgKeyName);

// The coordinator's start-up step: parses templateFile() (a failure stops the
// process) and returns the page over the results store db (may be null) and
// the corpus client corpex, with log links under logBase. What it makes lives
// as long as the process.
rt::http::Handler NewHandler(platform::docdb::Client* db, apipb::CorpexServiceClient* corpex,
                             const std::string& logBase);
// NewHandler over the coordinator's results-store client in sh (made by the
// VM pool's start-up; absent in development off the cloud), with log links
// on the environment's results dashboard. A start-up step of the
// coordinator.
rt::http::Handler dashboardHandler(const pool::SharedState& sh, apipb::CorpexServiceClient* corpex);

}  // namespace coorddash

#endif  // ZU_CMD_COORDINATOR_INTERNAL_DASHBOARD_DASHBOARD_H_
