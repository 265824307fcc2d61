// The results grid: the handler of "/", which reads one page of commits
// from the corpus server, their stored results and the coordinator's
// running builds, chooses and orders the builder columns, and hands the
// data to one of three views (the HTML page, the JSON work view from which
// the coordinator takes its work, and the plain list of failures).
#ifndef ZU_APP_HOSTDECK_UI_H_
#define ZU_APP_HOSTDECK_UI_H_

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/synchronization/mutex.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "app/hostdeck/app.h"
#include "app/hostdeck/store.h"
#include "dashboard/gridpage.h"
#include "runtime/template/template.h"
#include "internal/singleflight/singleflight.h"
#include "runtime/http/http.h"
#include "types/status.h"

namespace hostdeck {

// The dashboard: the main repository, then every repository the table
// shows on the dashboard, by name.
struct Dashboard {
  std::string Name;
  std::vector<Package> Packages;
};
const Dashboard& zuDash();

// One sub-repository head in a release section.
struct PackageState {
  hostdeck::Package Package;
  CommitInfo Commit;
};

// One release section: the branch, its head commit in the main repository,
// the sub-repository heads and the section's builders.
struct TagState {
  std::string Name;
  CommitInfo Tag;  // only Hash is set
  std::vector<PackageState> Packages;
  std::vector<std::string> Builders;
  // "master" for "tip", else Name.
  std::string Branch() const;
};

struct Pagination {
  int Next = 0;
  int Prev = 0;
  bool HasPrev = false;
};

// What a view gets.
struct uiTemplateData {
  const hostdeck::Dashboard* Dashboard = nullptr;
  const hostdeck::Package* Package = nullptr;  // the package shown, or none
  std::vector<CommitInfo> Commits;
  std::vector<std::string> Builders;
  std::vector<hostdeck::TagState> TagState;
  hostdeck::Pagination Pagination;
  std::vector<std::string> Branches;
  std::string Branch;
  std::string Repo;    // review-server project shown
  bool fake = false;   // results are made up (dev mode)

  // Builders and every section's builders, in builder order.
  std::vector<std::string> allBuilders() const;
  // Marks the cells of running builds.
  void populateBuildingURLs(const std::vector<types::ActivePostSubmitBuild>& active);
};

// A view's answer: its content type and body.
struct RenderedView {
  std::string ContentType;
  std::string Body;
};

class dashboardView {
 public:
  virtual ~dashboardView() = default;
  // The answer for data; an error is answered with 500. Safe to call from
  // many tasks at once.
  virtual absl::StatusOr<RenderedView> Render(const uiTemplateData& data) const = 0;
  virtual bool ShowsActiveBuilds() const = 0;
};

// What one page of the grid is made from (the corpus's answer, the running
// builds, the stored results), fetched for it.
struct GridInputs;

// The rendered answers of the grid, each kept with what it was made from
// (the corpus's answer, the stored results, the running builds shown and
// the settings that reach the page): an answer made from the same is served
// again as it is, compressed once; a change makes it again once, however
// many readers ask at the same moment. Safe for use by many tasks at once.
class GridCache {
 public:
  struct Page {
    std::string ContentType;
    std::string Body;
    std::string Gzipped;  // Body as one gzip stream; empty when Body is too short to be sent compressed
  };
  using Render = std::function<absl::StatusOr<std::shared_ptr<const Page>>()>;

  // The page of slot (the view and request) made from inputs: the kept one
  // when it was made from equal inputs, else what render gives (one call for
  // all who ask for the same slot and inputs at once), which is kept when it
  // succeeds. At most kMaxSlots slots are kept; past them pages are rendered
  // and not kept.
  // What a fetch of a page's inputs saw besides the stored results: light
  // (the inputs but the stored results), the store's change count read
  // before them (-1: none), the store client's write count read before that
  // (-1: none), and when the fetch began and ended.
  struct Check {
    std::string light;
    int64_t count = -1;
    int64_t writes = -1;
    absl::Time began, ended;
  };

  // The page of slot made from inputs, as above; check is kept with the
  // page for Unchanged and RecentPage.
  absl::StatusOr<std::shared_ptr<const Page>> Get(const std::string& slot, const std::string& inputs,
                                                  const Check& check, const Render& render);
  // The kept page of slot when it was made from the same light inputs and
  // the store's change count is still the one read before its results
  // (check then becomes the page's last check); else null.
  std::shared_ptr<const Page> Unchanged(const std::string& slot, const Check& check);

  // A fetch of slot's inputs begins at t, or has ended.
  void FetchBegins(const std::string& slot, absl::Time t);
  void FetchEnded(const std::string& slot);
  // While a fetch of slot's inputs is under way that began within one
  // fetch's time after the fetch that last found the kept page right ended
  // (readers keep coming), the kept page and the store client's write
  // count (docdb's WriteCount) read before that fetch; else a null page. A
  // reader then takes the page when the count is still that one, rather
  // than wait for the fetch: this process's stored results are as they are
  // now, and the rest (the corpus, the running builds, other processes'
  // writes) was checked at most about two fetches' time before.
  struct Recent {
    std::shared_ptr<const Page> page;
    int64_t writes = -1;
  };
  Recent RecentPage(const std::string& slot);
  // How many times render was called (for tests and benchmarks).
  int64_t renders() const;

  static constexpr size_t kMaxSlots = 64;

  // The fetches of a page's inputs under way, by slot: readers of one page
  // share the fetch in flight when they ask.
  singleflight::Group<std::shared_ptr<const GridInputs>> fetches;

 private:
  struct Kept {
    std::string inputs;
    std::shared_ptr<const Page> page;
    Check check;  // of the last fetch that found page right
  };
  mutable absl::Mutex mu_;
  std::map<std::string, Kept> kept_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, absl::Time> fetching_ ABSL_GUARDED_BY(mu_);  // fetches under way, when each began
  int64_t renders_ ABSL_GUARDED_BY(mu_) = 0;
  singleflight::Group<std::shared_ptr<const Page>> flight_;
};

// The view of the request's "mode": "unsupported method" for a method other
// than GET or HEAD, "unsupported mode argument" for an unknown mode.
absl::StatusOr<std::unique_ptr<dashboardView>> viewForRequest(const App& app, const rt::http::Request& r);

// The handler of "/".
void uiHandler(const App& app, rt::http::ResponseWriter& w, rt::http::Request& r);

// The running post-submit builds of the coordinator, fetched within 3
// seconds; failures are logged and give what was decoded (often none).
std::vector<types::ActivePostSubmitBuild> getActiveBuilds(const rt::Context& ctx, const App& app);

// Builder order: priority, then name.
int builderPriority(std::string_view builder);
bool isRace(std::string_view builder);
std::pair<std::string, std::string> splitDash(std::string_view s);
struct builderOrder {
  bool operator()(const std::string& a, const std::string& b) const;
};
using BuilderSet = absl::flat_hash_set<std::string>;
// The names of set in builder order.
std::vector<std::string> sortedBuilders(const BuilderSet& set);
// Adds every builder whose post-submit policy builds project on branch.
void addBuilders(BuilderSet& set, const std::string& project, const std::string& branch);
// The priority of an operating system; 10 when it has none.
int osPriority(std::string_view os);

using dashboard::formatGitAuthor;
std::string cleanTitle(std::string_view title, std::string_view branch);

// Template functions of the HTML view.
struct builderSpan {
  int N = 0;
  std::string OS;
  bool Unsupported = false;
};
std::vector<builderSpan> builderSpans(const std::vector<std::string>& builders);
std::string builderSubheading(std::string_view builder);
std::string builderSubheading2(std::string_view builder);
std::string shortDesc(std::string_view desc);
std::string shortHash(std::string_view hash);
std::string shortUser(std::string_view user);
bool unsupported(std::string_view builder);
bool isUntested(const std::string& builder, const std::string& repo, std::string branch, std::string zuBranch);
int64_t knownIssue(const std::string& builder);
std::string formatTime(absl::Time t, absl::Time now);

// The JSON work view's record; log URLs begin with base (the public URL).
types::BuildStatus toBuildStatus(const std::string& base, const uiTemplateData& data);

// The HTML page: the template "ui.html" (a file that comes with the
// deployment), parsed with the grid's function table and executed with the
// template data.
class PageTemplate {
 public:
  // Reads and parses path; fails when it cannot be read ("reading the
  // template: ...") or parsed (the template's name, line and column). The
  // functions read app's clock.
  static absl::StatusOr<std::unique_ptr<PageTemplate>> Load(const std::string& path, const App& app);
  // The page, or the template's execution error. Safe to call from many
  // tasks at once.
  absl::StatusOr<std::string> Render(const App& app, const uiTemplateData& data) const;
  // The function table of the page.
  static rt::tmpl::FuncMap Funcs(const App& app);

 private:
  rt::tmpl::Template tmpl_;
  mutable std::atomic<size_t> size_hint_{0};  // about the last page's size
};

// "ui.html" in the working directory when it exists there, else under
// "app/hostdeck".
std::string templateFile();
// "static" when the working directory ends with "app/hostdeck", else
// "app/hostdeck/static".
std::string staticDir();

}  // namespace hostdeck

#endif  // ZU_APP_HOSTDECK_UI_H_
