/*
 * Serves the build dashboard as one HTML page. For each request ServeHTTP groups the configured
 * builders by operating system, fetches the recent commits from Corpex, attaches build results
 * from Ledgerwell or from memory, and renders all of it through the template. A failed fetch is
 * logged and leaves commits or results out, and the page is still served; only a failed rendering
 * gives a 500. NewHandler parses the template and sets the clients once, and requests then share
 * that handler without changing it.
 */
#include "cmd/coordinator/internal/dashboard/dashboard.h"

#include <algorithm>
#include <unordered_map>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "absl/time/time.h"
#include "app/hostdeck/store.h"
#include "buildenv/buildenv.h"
#include "cmd/coordinator/startup.h"
#include "corpex/corpexd/apipb/api.pb.h"
#include "internal/coordinator/pool/pool.h"
#include "platform/docdb/docdb.h"
#include "repos/repos.h"
#include "runtime/http/url.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/status.h"

namespace coorddash {

namespace docdb = platform::docdb;

namespace {

// Puts the generated service client behind the CorpexClient interface that Handler calls. The
// pointer is not owned, so the service client must outlive the adapter.
class corpexAdapter : public CorpexClient {
 public:
  explicit corpexAdapter(apipb::CorpexServiceClient* c) : c_(c) {}
  absl::StatusOr<std::unique_ptr<apipb::DashboardResponse>> GetDashboard(
      const rt::Context& ctx, const apipb::DashboardRequest& req, const std::vector<apipb::CallOption>& opts) override {
    return c_->GetDashboard(ctx, req, opts);
  }

 private:
  apipb::CorpexServiceClient* c_;
};

// The builder's operating system: its name up to the first dash.
std::string osOf(const std::string& name) { return name.substr(0, name.find('-')); }

}  // namespace

std::unique_ptr<CorpexClient> FromCorpexService(apipb::CorpexServiceClient* c) {
  return std::make_unique<corpexAdapter>(c);
}

const std::vector<std::string> firstClassPorts = {
    "darwin-amd64", "linux-386", "linux-amd64", "linux-arm", "linux-arm64", "windows-386", "windows-amd64",
};

// ---- Builders ----

bool arch::FirstClass() const {
  // At most three parts, of which the first two form the port: "linux-amd64-race" gives
  // "linux-amd64", which is in the list. The match is on whole parts, and a name without a dash is
  // never first class.
  std::vector<std::string> parts = absl::StrSplit(Name, absl::MaxSplits('-', 2));
  if (parts.size() < 2) return false;
  const std::string port = parts[0] + "-" + parts[1];
  return std::find(firstClassPorts.begin(), firstClassPorts.end(), port) != firstClassPorts.end();
}

// First-class entries come before the others, and each group is ordered by name. Equal entries
// compare false both ways, as std::sort requires.
bool archSlice::operator()(const arch& a, const arch& b) const {
  bool fa = a.FirstClass(), fb = b.FirstClass();
  if (fa != fb) return fa;
  return a.Name < b.Name;
}

bool builder::FirstClass() const {
  return std::any_of(Archs.begin(), Archs.end(), [](const arch& a) { return a.FirstClass(); });
}

std::vector<arch> builder::FirstClassArchs() const {
  std::vector<arch> out;
  for (const arch& a : Archs) {
    if (a.FirstClass()) out.push_back(a);
  }
  return out;
}

bool builderSlice::operator()(const builder& a, const builder& b) const {
  bool fa = a.FirstClass(), fb = b.FirstClass();
  if (fa != fb) return fa;
  return a.OS < b.OS;
}

std::vector<builder> getBuilders(const dashboard::BuilderMap& table) {
  std::map<std::string, builder> byOS;
  for (const auto& [name, bc] : table) {
    // Skips empty table entries and builders that don't build the main project's master branch
    // after submit. The null check must come first.
    if (!bc || !bc->BuildsRepoPostSubmit(repos::kMainProject, "master", "master")) continue;
    const std::string os = osOf(bc->Name);
    builder& b = byOS[os];
    b.OS = os;
    arch a;
    a.Arch = bc->ZUARCH();
    a.Name = bc->Name;
    const std::string prefix = absl::StrCat(os, "-", a.Arch, "-");
    // The tag is what follows the system and architecture: "linux-amd64-race" with architecture
    // "amd64" gives "race". Plain "linux-amd64" lacks the final dash of the prefix, so it keeps
    // its full name as the tag.
    a.Tag = absl::StartsWith(a.Name, prefix) ? a.Name.substr(prefix.size()) : a.Name;
    b.Archs.push_back(std::move(a));
  }
  std::vector<builder> out;
  for (auto& [os, b] : byOS) {
    std::sort(b.Archs.begin(), b.Archs.end(), archSlice());
    out.push_back(std::move(b));
  }
  // The map yields the systems by name; this sort moves those with a first-class port to the
  // front.
  std::sort(out.begin(), out.end(), builderSlice());
  return out;
}

// ---- Commits ----

std::string commit::ShortUser() const {
  // Takes the part between the angle brackets, then what precedes the first at sign: "Some Name
  // <user@host>" gives "user". Text without a proper pair of brackets is kept whole for the second
  // step, and without an at sign nothing more is cut.
  std::string user = User;
  size_t lt = user.find('<'), gt = user.find('>');
  if (lt != std::string::npos && gt != std::string::npos && lt < gt) user = user.substr(lt + 1, gt - lt - 1);
  if (size_t at = user.find('@'); at != std::string::npos) user = user.substr(0, at);
  return user;
}

result commit::ResultForBuilder(const std::string& builderName) const {
  // An entry holds fields split by "|", such as "linux-amd64|true|abc|def", which gives OK and log
  // hash "abc". Entries with fewer than four fields are skipped, the first match wins, and without
  // a match the caller gets a default result.
  for (const std::string& entry : ResultData) {
    std::vector<std::string> p = absl::StrSplit(entry, '|');
    if (p.size() < 4 || p[0] != builderName) continue;
    result r;
    r.OK = p[1] == "true";
    r.LogHash = p[2];
    return r;
  }
  return result();
}

// ---- Batch errors ----

std::string batchError::String() const {
  if (!isBatch) return std::string(err.message());
  std::string first;
  // A batch keeps OK statuses too, so only the failures are counted. Three failures read as the
  // first message followed by "(and 2 other errors)".
  int n = 0;
  for (const absl::Status& m : multi) {
    if (m.ok()) continue;
    if (n == 0) first = std::string(m.message());
    ++n;
  }
  if (n == 0) return "(0 errors)";
  if (n == 1) return first;
  if (n == 2) return first + " (and 1 other error)";
  return absl::StrFormat("%s (and %d other errors)", first, n - 1);
}

absl::Status ignoreNoSuchEntity(const absl::Status& err) {
  if (docdb::IsNoSuchEntity(err)) return absl::OkStatus();
  return err;
}

batchError filterMultiError(const batchError& err, const std::vector<errorFilter>& filters) {
  // A failure of the whole call passes through unfiltered. In a batch, an entry is dropped as soon
  // as one filter turns it into OK; entries that were OK already stay OK through
  // ignoreNoSuchEntity and are dropped as well.
  if (!err.isBatch) return err;
  batchError out;
  for (const absl::Status& m : err.multi) {
    bool ignored = std::any_of(filters.begin(), filters.end(), [&](errorFilter f) { return f(m).ok(); });
    if (!ignored) out.multi.push_back(m);
  }
  out.isBatch = !out.multi.empty();
  return out;
}

// ---- Results ----

void getLedgerwellResults(const rt::Context& ctx, docdb::Client& db, std::vector<commit>& cs,
                          const std::string& pkgKeyName) {
  if (cs.empty()) return;
  docdb::Key pkg = docdb::Key::Named("Package", pkgKeyName).InNamespace(hostdeck::kNamespace);
  std::vector<docdb::Key> keys;
  keys.reserve(cs.size());
  for (const commit& c : cs) keys.push_back(docdb::Key::Named("Commit", "|" + c.Hash, &pkg));

  // Slot i belongs to keys[i]. A commit without a stored entity leaves its slot at the default,
  // with an empty hash.
  std::vector<hostdeck::Commit> stored(keys.size());
  batchError err;
  auto got = db.GetMulti(ctx, keys);
  if (!got.ok()) {
    err.err = got.status();
  } else {
    for (size_t i = 0; i < got->size() && i < stored.size(); ++i) {
      absl::Status s = (*got)[i].status();
      // The entity is read only if its own status is OK. A decoding failure takes the place of
      // that status and so counts as an error of the batch.
      if (s.ok()) s = hostdeck::FromEntity(*(*got)[i], &stored[i]);
      if (!s.ok()) err.isBatch = true;
      err.multi.push_back(s);
    }
  }
  // A commit without an entity is normal and simply gets no results. With any other error the
  // function returns before it touches cs, so no commit gets results from a partly failed fetch.
  if (batchError rest = filterMultiError(err, {ignoreNoSuchEntity}); !rest.ok()) {
    rt::log::Printf("getResults: error fetching %d results: %s", keys.size(), err.String());
    return;
  }
  // The map points into stored, which must not grow from here on. The results are matched by hash
  // and not by position.
  std::unordered_map<std::string, const hostdeck::Commit*> byHash;
  for (const hostdeck::Commit& s : stored) {
    if (!s.Hash.empty()) byHash[s.Hash] = &s;
  }
  for (commit& c : cs) {
    if (auto it = byHash.find(c.Hash); it != byHash.end()) c.ResultData = it->second->ResultData;
  }
}

void Handler::getResults(const rt::Context& ctx, std::vector<commit>& cs) const {
  // Without a Ledgerwell client the results come from memoryResults, keyed by the full commit
  // hash.
  if (Ledgerwell != nullptr) {
    getLedgerwellResults(ctx, *Ledgerwell, cs, "zu");
    return;
  }
  for (commit& c : cs) {
    if (auto it = memoryResults.find(c.Hash); it != memoryResults.end()) c.ResultData = it->second;
  }
}

std::vector<commit> Handler::commits(const rt::Context& ctx) const {
  std::vector<commit> out;
  // A missing client is turned into an error status, so it takes the same path as a failed fetch:
  // a log line and an empty list.
  absl::StatusOr<std::unique_ptr<apipb::DashboardResponse>> resp =
      Corpex != nullptr ? Corpex->GetDashboard(ctx, apipb::DashboardRequest())
                        : absl::UnavailableError("no corpus client");
  if (!resp.ok()) {
    rt::log::Printf("handleDashboard: error fetching from corpex: %s", std::string(resp.status().message()));
    return out;
  }
  const absl::TimeZone local = absl::LocalTimeZone();
  for (const apipb::DashCommit& dc : (*resp)->commits()) {
    commit c;
    c.Desc = dc.title();
    c.Hash = dc.commit();
    c.User = formatGitAuthor(dc.author_name(), dc.author_email());
    c.Time = absl::FormatTime("%d %b %H:%M", absl::FromUnixSeconds(dc.commit_time_sec()), local);
    out.push_back(std::move(c));
  }
  // Runs after the loop because the Ledgerwell lookup fetches the results for all commits in one
  // batch and fills them in place.
  getResults(ctx, out);
  return out;
}

void Handler::ServeHTTP(rt::http::ResponseWriter& w, rt::http::Request& r) const {
  data d;
  d.Builders = getBuilders(dashboard::Builders());
  d.Commits = commits(r.ctx);
  // The page is rendered to a string before anything is sent, so a failure can still be answered
  // with a clean 500 status.
  absl::StatusOr<std::string> page =
      templ != nullptr ? templ->Execute(d) : absl::FailedPreconditionError("no template \"dashboard.html\"");
  if (!page.ok()) {
    rt::log::Printf("handleDashboard: error rendering template: %s", std::string(page.status().message()));
    rt::http::Error(w, "Internal Server Error", 500);
    return;
  }
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(*page).IgnoreError();
}

// ---- Template ----

absl::StatusOr<std::unique_ptr<Template>> Template::Parse(const std::string& path, std::string logBase) {
  auto t = std::make_unique<Template>();
  // A hash shorter than seven characters is returned whole. logBase is copied into its function
  // and stays fixed for the life of the template.
  rt::tmpl::FuncMap funcs{
      {"shortHash", rt::tmpl::MakeFunc([](std::string_view h) { return std::string(h.substr(0, 7)); })},
      {"logBase", rt::tmpl::MakeFunc([logBase] { return logBase; })},
  };
  auto text = rt::ReadFile(path);
  if (!text.ok()) return rt::Prefix("reading the template", text.status());
  RT_ASSIGN_OR_RETURN(t->tmpl_, rt::tmpl::Template::Parse("dashboard.html", *text, funcs));
  return t;
}

absl::StatusOr<std::string> Template::Execute(const data& d) const {
  using rt::tmpl::Value;
  rt::tmpl::List builders;
  for (const builder& b : d.Builders) {
    rt::tmpl::List archs;
    for (const arch& a : b.Archs) {
      archs.push_back(Value::Record({{"Name", a.Name}, {"Arch", a.Arch}, {"Tag", a.Tag}, {"FirstClass", a.FirstClass()}}));
    }
    builders.push_back(Value::Record({{"OS", b.OS}, {"FirstClass", b.FirstClass()}, {"Archs", Value(std::move(archs))}}));
  }
  rt::tmpl::List commits;
  for (const commit& c : d.Commits) {
    // Points at the element in d.Commits, not at a copy. The template calls ResultForBuilder while
    // it renders, so d must stay unchanged until Render returns.
    const commit* cp = &c;
    commits.push_back(Value::Record({
        {"Hash", c.Hash},
        {"User", c.User},
        {"ShortUser", c.ShortUser()},
        {"Time", c.Time},
        {"Desc", c.Desc},
        {"ResultForBuilder", Value::Function(rt::tmpl::MakeFunc([cp](const std::string& name) {
           result r = cp->ResultForBuilder(name);
           return Value::Record({{"Name", name}, {"OK", r.OK}, {"LogHash", r.LogHash}});
         }))},
    }));
  }
  return tmpl_.Render(Value::Record({{"Branch", d.Branch},
                                     {"Dashboard", Value::Record({{"Name", d.Dashboard.Name}})},
                                     {"Package", Value::Record({{"Name", d.Package.Name}, {"Path", d.Package.Path}})},
                                     {"Pagination", Value()},
                                     {"Builders", Value(std::move(builders))},
                                     {"Commits", Value(std::move(commits))}}));
}

std::string templateFile() {
  return coordinator::FilePath("dashboard.html", {"internal/dashboard", "cmd/coordinator/internal/dashboard"});
}

// ---- Start-up ----

rt::http::Handler NewHandler(docdb::Client* db, apipb::CorpexServiceClient* corpex, const std::string& logBase) {
  // Made once and kept for the process's life, as the route is.
  auto t = Template::Parse(templateFile(), logBase);
  // The code below uses t without another check, so it relies on Fatalf not returning.
  if (!t.ok()) rt::log::Fatalf("dashboard template: %s", std::string(t.status().message()));
  auto* h = new Handler();
  h->Ledgerwell = db;
  // The raw pointer takes over the adapter, which lives as long as the handler. A null service
  // leaves Corpex null, and commits then returns an empty list.
  h->Corpex = corpex != nullptr ? FromCorpexService(corpex).release() : nullptr;
  h->templ = t->release();
  // Captures only the pointer, so copies of the returned function all serve from the same Handler.
  return [h](rt::http::ResponseWriter& w, rt::http::Request& r) { h->ServeHTTP(w, r); };
}

rt::http::Handler dashboardHandler(const pool::SharedState& sh, apipb::CorpexServiceClient* corpex) {
  // Falls back to the production environment when the shared state names none. The datastore
  // client on the next line is passed without ownership, so the shared state has to keep it alive
  // while the route is served.
  const buildenv::Environment* env = sh.buildEnv != nullptr ? sh.buildEnv : buildenv::Production();
  return NewHandler(sh.zuDSClient.get(), corpex, env->DashBase());
}

}  // namespace coorddash
