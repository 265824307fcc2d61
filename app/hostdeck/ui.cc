// The results grid: request parsing, the corpus and running-builds fetches,
// stored results, columns, release sections and pages.
#include "app/hostdeck/ui.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <tuple>

#include "absl/container/flat_hash_map.h"
#include "absl/cleanup/cleanup.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "app/hostdeck/gzipwriter.h"
#include "corpex/corpexd/apipb/api.pb.h"
#include "corpex/corpexd/apipb/client.h"
#include "dashboard/builders.h"
#include "repos/repos.h"
#include "runtime/format.h"
#include "runtime/gzip.h"
#include "runtime/log.h"
#include "runtime/status.h"
#include "runtime/task.h"

namespace hostdeck {

namespace docdb = platform::docdb;
using rt::http::Request;
using rt::http::ResponseWriter;

// The corpus's answer (or its error), the running builds, the stored results
// and, when pages are kept, their text form to compare (see GridCache).
struct GridInputs {
  // Stays empty when corpErr is set. page::res points into this object, so the inputs must be kept
  // until the page is built.
  apipb::DashboardResponse res;
  absl::Status corpErr;
  // Empty too when the view does not show running builds or their fetch failed.
  std::vector<types::ActivePostSubmitBuild> active;
  // Holds an error until the results have been read, so check unchanged and corpErr, then its own
  // status, before using the map.
  absl::StatusOr<std::map<std::string, Commit>> stored;
  GridCache::Check check;  // everything but the stored results
  std::string inputs;      // everything
  // The kept page, when check shows that nothing it was made from has
  // changed (the stored results are then not read).
  std::shared_ptr<const GridCache::Page> unchanged;
};

namespace {

constexpr int kCommitsPerPage = 30;
// Answers this long or longer go out compressed to clients that take gzip
// (as the route's gzip wrapper does).
constexpr size_t kGzipThreshold = 1400;

// A commit of the corpus answer to load under a package path.
struct commitInPackage {
  std::string packagePath;
  std::string commit;
};

// One request's page.
struct page {
  const App& app;
  std::unique_ptr<dashboardView> view;
  apipb::DashboardRequest req;
  // The corpus's answer and the running builds, as fetched (set before
  // the page is built).
  const apipb::DashboardResponse* res = nullptr;
  const std::vector<types::ActivePostSubmitBuild>* activeBuilds = nullptr;

  bool mainRepo() const { return req.repo().empty(); }
  // Page 0 of "master" or "mixed" of the main repository: the page with
  // release sections and repository heads.
  bool showsHeads() const {
    return req.page() == 0 && (req.branch() == "master" || req.branch() == "mixed") && mainRepo();
  }
  // The repository of a head when the page shows it, else nullptr.
  const repos::Repo* headRepo(const apipb::DashRepoHead& h) const {
    // Keeps the main project out of both the load list and the release sections.
    if (h.gerrit_project() == repos::kMainProject) return nullptr;
    const repos::Repo* r = repos::FindByGerritProject(h.gerrit_project());
    if (r == nullptr || !r->ShowOnDashboard()) return nullptr;
    return r;
  }

  // Uses the same showsHeads and headRepo tests as buildTemplateData; if the two drifted apart, a
  // head would be shown without its stored results. 30 commits and 12 shown heads give 42 entries.
  std::vector<commitInPackage> getCommitsToLoad() const {
    std::vector<commitInPackage> want;
    for (const auto& c : res->commits()) want.push_back({req.repo(), c.commit()});
    if (showsHeads()) {
      for (const auto& h : res->repo_heads()) {
        if (const repos::Repo* r = headRepo(h)) want.push_back({r->ImportPath, h.commit().commit()});
      }
    }
    return want;
  }

  // Commit hash -> stored record.
  absl::StatusOr<std::map<std::string, Commit>> loadLedgerwellCommits(const rt::Context& ctx) const {
    std::map<std::string, Commit> out;
    // Fake results and a missing store client both give an empty map, not an error, so the grid
    // still comes out.
    if (app.fakeResults || app.ledgerwellClient == nullptr) return out;
    std::vector<docdb::Key> keys;
    for (const auto& w : getCommitsToLoad()) {
      Commit c;
      c.PackagePath = w.packagePath;
      c.Hash = w.commit;
      keys.push_back(c.Key());
    }
    if (keys.empty()) return out;
    auto got = app.ledgerwellClient->GetMulti(ctx, keys);
    if (!got.ok()) return rt::Prefix("fetchCommits", got.status());
    for (auto& e : *got) {
      // Each key has its own status. A commit without a record has no results yet and is simply
      // left out of the map; another error fails the whole page.
      if (!e.ok()) {
        if (filterNoSuchEntity(e.status())) continue;
        return rt::Prefix("fetchCommits", e.status());
      }
      Commit c;
      absl::Status s = filterHostdeckError(FromEntity(*e, &c), filterLedgerwellError);
      if (!s.ok()) return rt::Prefix("fetchCommits", s);
      // std::move is only a cast here, so c.Hash still picks the slot before the assignment
      // empties c.
      out[c.Hash] = std::move(c);
    }
    return out;
  }

  CommitInfo newCommitInfo(const std::map<std::string, Commit>& stored, const apipb::DashCommit& dc,
                           const std::string& packagePath) const {
    CommitInfo ci;
    ci.Hash = dc.commit();
    ci.PackagePath = packagePath;
    ci.User = formatGitAuthor(dc.author_name(), dc.author_email());
    ci.Desc = cleanTitle(dc.title(), req.branch());
    ci.Time = absl::FromUnixSeconds(dc.commit_time_sec());
    ci.Branch = dc.branch().empty() ? "master" : dc.branch();
    // The map is keyed by hash alone, so the package path is compared as well before the results
    // are taken over.
    if (auto it = stored.find(dc.commit()); it != stored.end() && it->second.PackagePath == packagePath) {
      ci.ResultData = it->second.ResultData;
    }
    // A sub-repository row gets an entry for each toolchain hash the corpus names, so that the row
    // exists before a first result arrives. The latest hash is added after the one at commit time,
    // and ResultZuHashes reads from the end, so it comes first when both are new.
    if (!mainRepo()) {
      if (!dc.zu_commit_at_time().empty()) ci.addEmptyResultZuHash(dc.zu_commit_at_time());
      if (!dc.zu_commit_latest().empty() && dc.zu_commit_latest() != dc.zu_commit_at_time()) {
        ci.addEmptyResultZuHash(dc.zu_commit_latest());
      }
    }
    return ci;
  }

  // Everything the view's answer is made from besides the page's own code
  // and the stored results.
  std::string lightInputs() const {
    std::string in;
    // The length in front keeps neighbouring fields apart: "a","bc" becomes "1:a2:bc" while
    // "ab","c" becomes "2:ab1:c", although the joined letters are the same.
    auto field = [&in](absl::string_view s) { absl::StrAppend(&in, s.size(), ":", s); };
    field(app.publicBaseURL);
    field(absl::StrCat(reinterpret_cast<uintptr_t>(app.page)));
    // Dates show the year unless it is this one.
    field(absl::StrCat(absl::LocalTimeZone().At(app.Clock().Now()).cs.year()));
    field(res->SerializeAsString());
    // Running builds count only for views that show them; otherwise each change among them would
    // make an equal page look different.
    if (view->ShowsActiveBuilds()) {
      field(absl::StrCat(activeBuilds->size()));
      for (const auto& b : *activeBuilds) {
        field(b.Builder);
        field(b.Commit);
        field(b.ZuCommit);
        field(b.StatusURL);
      }
    }
    return in;
  }

  // Everything the view's answer is made from besides the page's own code,
  // light being lightInputs(): equal inputs give an equal answer.
  static std::string cacheInputs(const std::string& light, const std::map<std::string, Commit>& stored) {
    std::string in = light;
    auto field = [&in](absl::string_view s) { absl::StrAppend(&in, s.size(), ":", s); };
    field(absl::StrCat(stored.size()));
    // A std::map is walked in key order, so equal results give equal text however they were
    // loaded.
    for (const auto& [hash, c] : stored) {
      field(hash);
      field(c.PackagePath);
      field(c.Hash);
      field(absl::StrCat(c.ResultData.size()));
      for (const auto& d : c.ResultData) field(d);
    }
    return in;
  }

  // Turns the fetched inputs into what the view renders: commit rows, release sections, names,
  // columns, page links and building marks. res must be set, and activeBuilds too if the view
  // shows running builds.
  uiTemplateData buildTemplateData(const std::map<std::string, Commit>& stored) const {
    uiTemplateData data;
    data.Dashboard = &zuDash();
    data.fake = app.fakeResults;
    for (const auto& c : res->commits()) data.Commits.push_back(newCommitInfo(stored, c, req.repo()));

    if (showsHeads()) {
      // Each release gets its own section, but the sections list the same repository heads; a
      // section's Tag.Hash tells which toolchain's results belong to it.
      for (const auto& rel : res->releases()) {
        TagState ts;
        ts.Name = rel.branch_name();
        ts.Tag.Hash = rel.branch_commit();
        BuilderSet builders;
        for (const auto& h : res->repo_heads()) {
          const repos::Repo* r = headRepo(h);
          if (r == nullptr) continue;
          PackageState ps;
          ps.Package.Name = h.gerrit_project();
          ps.Package.Path = r->ImportPath;
          ps.Commit = newCommitInfo(stored, h.commit(), r->ImportPath);
          ts.Packages.push_back(std::move(ps));
          // Collects the builders of the shown repositories on this release's branch; the set
          // drops those that several repositories share.
          addBuilders(builders, h.gerrit_project(), ts.Branch());
        }
        ts.Builders = sortedBuilders(builders);
        std::stable_sort(ts.Packages.begin(), ts.Packages.end(),
                         [](const PackageState& a, const PackageState& b) { return a.Package.Name < b.Package.Name; });
        data.TagState.push_back(std::move(ts));
      }
    }

    const repos::Repo* repo = mainRepo() ? nullptr : repos::FindByImportPath(req.repo());
    data.Repo = repo != nullptr ? repo->ZuGerritProject : std::string(repos::kMainProject);
    for (const auto& p : zuDash().Packages) {
      // The pointer goes into zuDash's list, which is built once and never freed, so it stays
      // valid after this call.
      if (p.Path == req.repo()) data.Package = &p;
    }
    data.Branches.assign(res->branches().begin(), res->branches().end());
    data.Branch = req.branch();

    // Columns are the union of builders with a result on this page and builders configured for the
    // branch. A builder that is no longer configured thus keeps its column while its results are
    // shown.
    BuilderSet columns;
    for (const auto& row : data.Commits) {
      for (const auto& r : row.Results()) {
        // Placeholder entries from addEmptyResultZuHash have no builder and must not make a
        // nameless column.
        if (!r.Builder.empty()) columns.insert(r.Builder);
      }
    }
    std::string project = mainRepo() ? std::string(repos::kMainProject) : repo != nullptr ? repo->ZuGerritProject : "";
    // "mixed" stands for several branches at once, so the builders of each release branch are
    // gathered.
    if (req.branch() == "mixed") {
      for (const auto& rel : res->releases()) addBuilders(columns, project, rel.branch_name());
    } else {
      addBuilders(columns, project, req.branch());
    }
    data.Builders = sortedBuilders(columns);

    if (res->commits_truncated()) data.Pagination.Next = req.page() + 1;
    if (req.page() > 0) {
      data.Pagination.Prev = req.page() - 1;
      // Prev is 0 on page 1, which is a real page, so a flag of its own tells whether there is a
      // previous one.
      data.Pagination.HasPrev = true;
    }
    // Comes last because it walks the Builders, Commits and TagState filled in above.
    if (view->ShowsActiveBuilds()) data.populateBuildingURLs(*activeBuilds);
    return data;
  }
};

// Reads page, repo and branch from the query. A missing page is 0 and a missing branch is
// "master". "2" is accepted; "x", " 2" and "3000000000" are invalid values, and "-1" is a negative
// page.
absl::StatusOr<apipb::DashboardRequest> dashboardRequest(const Request& r) {
  rt::http::Values q = r.url.Query();
  apipb::DashboardRequest req;
  std::string p = q.Get("page");
  int64_t page = 0;
  if (!p.empty()) {
    // Beyond the corpus's 32-bit page numbers counts as not a number.
    if (!absl::SimpleAtoi(p, &page) || page > INT32_MAX || page < INT32_MIN ||
        absl::ascii_isspace(static_cast<unsigned char>(p.front())) ||
        absl::ascii_isspace(static_cast<unsigned char>(p.back()))) {
      return absl::InvalidArgumentError(absl::StrCat("invalid page value ", rt::Quote(p)));
    }
    if (page < 0) return absl::InvalidArgumentError("negative page");
  }
  req.set_page(static_cast<int32_t>(page));
  std::string repo = q.Get("repo");
  // Naming the main project and naming no repository must give the same request, since an empty
  // repo is what mainRepo() and the cache slot go by.
  if (repo == repos::kMainProject) repo.clear();
  req.set_repo(repo);
  std::string branch = q.Get("branch");
  req.set_branch(branch.empty() ? "master" : branch);
  req.set_max_commits(kCommitsPerPage);
  return req;
}

const std::map<std::string, int, std::less<>>& osPriorities() {
  // Allocated once and never freed, so it can be used until the process ends. std::less<> lets
  // osPriority look up a string_view without making a string.
  static const auto* m = new std::map<std::string, int, std::less<>>{
      {"all", 0},     {"darwin", 1}, {"freebsd", 1}, {"linux", 1},     {"windows", 1},
      {"android", 3}, {"openbsd", 4}, {"netbsd", 5}, {"dragonfly", 6},
  };
  return *m;
}

}  // namespace

// ---- Dashboard ----

const Dashboard& zuDash() {
  // Built on first use, once even with several threads, and then only read. The main repository
  // comes first with an empty path; the shown sub-repositories follow by name.
  static const Dashboard* d = [] {
    auto* d = new Dashboard;
    d->Name = "Zu";
    d->Packages.push_back(Package{"Zu", ""});
    std::vector<Package> subs;
    for (const auto& [path, r] : repos::ByImportPath()) {
      if (r->ShowOnDashboard()) subs.push_back(Package{r->ZuGerritProject, r->ImportPath});
    }
    std::sort(subs.begin(), subs.end(), [](const Package& a, const Package& b) { return a.Name < b.Name; });
    d->Packages.insert(d->Packages.end(), subs.begin(), subs.end());
    return d;
  }();
  return *d;
}

// The section called "tip" is built from "master"; other sections carry their branch name already.
std::string TagState::Branch() const { return Name == "tip" ? "master" : Name; }

// Joins the grid's columns with those of the release sections, each builder once, in column order.
std::vector<std::string> uiTemplateData::allBuilders() const {
  BuilderSet all(Builders.begin(), Builders.end());
  for (const auto& ts : TagState) all.insert(ts.Builders.begin(), ts.Builders.end());
  return sortedBuilders(all);
}

// Marks cells whose build is running. The builds are indexed by builder, commit and toolchain
// hash, so each cell costs one lookup instead of a pass over the builds; of two builds with the
// same triple the later one wins.
void uiTemplateData::populateBuildingURLs(const std::vector<types::ActivePostSubmitBuild>& active) {
  std::map<std::tuple<std::string, std::string, std::string>, std::string> index;
  for (const auto& b : active) index[{b.Builder, b.Commit, b.ZuCommit}] = b.StatusURL;
  if (index.empty()) return;
  for (const auto& b : Builders) {
    for (auto& row : Commits) {
      // Commit rows match only builds without a toolchain hash. The mark is stored under the same
      // pair of builder and "" that CommitInfo::Result is asked for.
      if (auto it = index.find({b, row.Hash, ""}); it != index.end()) row.BuildingURLs[{b, ""}] = it->second;
    }
  }
  for (auto& ts : TagState) {
    for (const auto& b : Builders) {
      for (auto& ps : ts.Packages) {
        // In a release section the build must also use that release's toolchain commit, so a head
        // that is building for one release is not marked in the others.
        if (auto it = index.find({b, ps.Commit.Hash, ts.Tag.Hash}); it != index.end()) {
          ps.Commit.BuildingURLs[{b, ts.Tag.Hash}] = it->second;
        }
      }
    }
  }
}

// ---- Request handling ----

namespace {

// Answers with pg, compressed when the client takes gzip (the compressed
// copy made once, for the first such client).
void writePage(ResponseWriter& w, const Request& r, const GridCache::Page& pg) {
  w.header().Set("Content-Type", pg.ContentType);
  // Short pages go out plain, without asking what the client accepts.
  const bool gzip = pg.Body.size() >= kGzipThreshold && AcceptsGzip(r);
  if (gzip) {
    // A kept page is served to several requests at once, so the copy is made under call_once. If
    // compressing fails, Gzipped stays empty and the plain body below is sent.
    absl::call_once(pg.gz_once, [&pg] {
      auto gz = GzipText(pg.Body, rt::GzipWriter::kDefaultCompression);
      if (gz.ok()) pg.Gzipped = *std::move(gz);
    });
  }
  if (gzip && !pg.Gzipped.empty()) {
    w.header().Set("Content-Encoding", "gzip");
    w.header().Add("Vary", "Accept-Encoding");
    w.WriteHeader(200);
    w.Write(pg.Gzipped).IgnoreError();
    return;
  }
  w.WriteHeader(200);
  w.Write(pg.Body).IgnoreError();
}

}  // namespace

// Answers a grid request: parse, fetch inputs, render, write. Bad parameters give 400, a corpus
// error its matching status and a store error 500. With a cache, a page can be answered at three
// points: before fetching, after finding the inputs unchanged, or after comparing them in full.
void uiHandler(const App& app, ResponseWriter& w, Request& r) {
  auto view = viewForRequest(app, r);
  if (!view.ok()) return rt::http::Error(w, errText(view.status()), 400);
  auto req = dashboardRequest(r);
  if (!req.ok()) return rt::http::Error(w, errText(req.status()), 400);
  page p{app, *std::move(view), *std::move(req)};
  // Fake results are random, so a page made from them is never kept.
  const bool cached = app.gridCache != nullptr && !app.fakeResults;
  // Names the page by the view mode and the parsed request, so "?page=0" and no page at all share
  // a slot. Default values are already filled in at this point.
  const std::string slot = absl::StrCat(r.url.Query().Get("mode"), "\n", p.req.SerializeAsString());

  // What the page is made from: the corpus's answer, the running builds and
  // the stored results, fetched once for all readers of the same page who
  // ask while a fetch is under way.
  auto fetch = [&]() -> absl::StatusOr<std::shared_ptr<const GridInputs>> {
    auto f = std::make_shared<GridInputs>();
    f->check.began = app.Clock().Now();
    if (cached) app.gridCache->FetchBegins(slot, f->check.began);
    // Runs on each way out of the fetch, so a FetchBegins is always matched, also after a corpus
    // error or an unchanged page.
    absl::Cleanup ended = [&] {
      if (cached) app.gridCache->FetchEnded(slot);
    };
    auto corpus = [&] {
      if (app.corpexClient == nullptr) {
        f->corpErr = absl::UnavailableError("no corpus client");
        return;
      }
      auto res = app.corpexClient->GetDashboard(r.ctx, p.req);
      if (res.ok()) {
        f->res = std::move(**res);
      } else {
        f->corpErr = res.status();
      }
    };
    {
      // The corpus call runs on this thread and the running builds in a task beside it. They write
      // different fields of f, so no lock is needed.
      rt::TaskGroup g;
      if (p.view->ShowsActiveBuilds()) {
        auto active = [&] { f->active = getActiveBuilds(r.ctx, app); };
        // Without a task of its own the fetch runs after the corpus call.
        if (!g.Spawn(active).ok()) {
          corpus();
          active();
        } else {
          corpus();
        }
      } else {
        corpus();
      }
      // Must come before f is read, since the task may still be writing f->active.
      g.Wait();
    }
    // The error travels inside the inputs, not as the status of the fetch, so readers who share
    // the fetch can look at it and decide whether to try again.
    if (!f->corpErr.ok()) return std::shared_ptr<const GridInputs>(std::move(f));
    // lightInputs and loadLedgerwellCommits read through these pointers, so they are set before
    // either is called.
    p.res = &f->res;
    p.activeBuilds = &f->active;
    if (cached) {
      // When nothing was written to the store since the kept page's
      // results were read, the rest decides.
      GridCache::Check& c = f->check;
      c.light = p.lightInputs();
      if (app.ledgerwellClient != nullptr) {
        // Both counts are taken before the stored results are read. A write that lands in between
        // leaves a count that is too old, which leads to another check, and not one that vouches
        // for results the page lacks.
        c.writes = app.ledgerwellClient->WriteCount();
        if (auto n = app.ledgerwellClient->ChangeCount(r.ctx); n.ok()) c.count = *n;
      }
      c.ended = app.Clock().Now();
      f->unchanged = app.gridCache->Unchanged(slot, c);
      if (f->unchanged != nullptr) return std::shared_ptr<const GridInputs>(std::move(f));
    }
    f->stored = p.loadLedgerwellCommits(r.ctx);
    // Built on the light inputs already computed, so the corpus answer is serialized only once.
    if (f->stored.ok() && cached) f->inputs = page::cacheInputs(f->check.light, *f->stored);
    return std::shared_ptr<const GridInputs>(std::move(f));
  };
  std::shared_ptr<const GridInputs> in;
  if (cached && app.ledgerwellClient != nullptr) {
    // Readers that come while the kept page is being checked again take it
    // when this process stored no result since it was made.
    if (auto recent = app.gridCache->RecentUnchanged(slot, app.ledgerwellClient->WriteCount())) {
      return writePage(w, r, *recent);
    }
  }
  if (cached) {
    // One reader runs its own fetch and the others with the same slot wait for its outcome. The
    // fetch uses the request context of the reader that runs it, which is why its end can reach
    // readers who are still there.
    auto shared = app.gridCache->fetches.Do(slot, fetch);
    in = *shared.val;
    // Another reader's fetch that ended with its own request.
    bool theirs = shared.shared && (GridCache::EndedWithItsRequest(in->corpErr) ||
                                    (!in->stored.ok() && GridCache::EndedWithItsRequest(in->stored.status())));
    // Fetches again with this reader's own context, outside the shared call, unless this request
    // has ended as well.
    if (theirs && r.ctx.Err().ok()) in = *fetch();
  } else {
    in = *fetch();
  }
  // Set again because a reader who shared a fetch never ran its own, so its pointers are still
  // null. in keeps the objects alive until the answer is written.
  p.res = &in->res;
  p.activeBuilds = &in->active;
  const absl::Status& corpErr = in->corpErr;
  if (!corpErr.ok()) {
    return rt::http::Error(w, absl::StrCat("corpex.GetDashboard: ", errText(corpErr)), httpStatusOfErr(corpErr));
  }
  const auto& stored = in->stored;
  // With an unchanged page the stored results were not read and hold an error by design, so
  // unchanged has to be looked at first.
  if (in->unchanged == nullptr && !stored.ok()) return rt::http::Error(w, errText(stored.status()), 500);
  // Dereferences stored, so it may run only after the check above and not for an unchanged page.
  auto render = [&]() -> absl::StatusOr<std::shared_ptr<const GridCache::Page>> {
    auto v = p.view->Render(p.buildTemplateData(*stored));
    if (!v.ok()) return v.status();
    auto page = std::make_shared<GridCache::Page>();
    page->ContentType = std::move(v->ContentType);
    page->Body = std::move(v->Body);
    return std::shared_ptr<const GridCache::Page>(std::move(page));
  };
  absl::StatusOr<std::shared_ptr<const GridCache::Page>> page;
  if (in->unchanged != nullptr) {
    page = in->unchanged;
  } else if (cached) {
    // The inputs are const and shared with other readers, so the new end time goes on a copy.
    GridCache::Check check = in->check;
    check.ended = app.Clock().Now();
    page = app.gridCache->Get(slot, in->inputs, check, render);
  } else {
    page = render();
  }
  if (!page.ok()) return logErr(w, r, page.status());
  writePage(w, r, **page);
}

// Running builds are an extra on the page: without a coordinator, or when it fails, the reason is
// logged where there is one and the grid is shown without marks.
std::vector<types::ActivePostSubmitBuild> getActiveBuilds(const rt::Context& ctx, const App& app) {
  std::vector<types::ActivePostSubmitBuild> out;
  if (app.coordinatorURL.empty()) return out;
  // Bounds the wait, so a coordinator that hangs holds the page up for about three seconds and not
  // for the whole request.
  auto [c, cancel] = rt::WithTimeout(ctx, absl::Seconds(3), app.Clock());
  auto resp = app.httpClient->Get(c, app.coordinatorURL + "/status/post-submit-active.json");
  if (!resp.ok()) {
    rt::log::Printf("getActiveBuilds: Do: %s", resp.status().message());
    cancel();
    return out;
  }
  auto body = (*resp)->ReadBody();
  // Looked at before the body is parsed, so an error page is logged by its status and not as bad
  // JSON.
  if ((*resp)->status_code != 200) {
    rt::log::Printf("getActiveBuilds: %s", (*resp)->status);
  } else if (!body.ok()) {
    rt::log::Printf("getActiveBuilds: JSON decode: %s", body.status().message());
  } else if (absl::Status s = types::FromJSON(*body, &out); !s.ok()) {
    rt::log::Printf("getActiveBuilds: JSON decode: %s", s.message());
  }
  cancel();
  return out;
}

// ---- Builder order ----

int osPriority(std::string_view os) {
  auto it = osPriorities().find(os);
  // Systems missing from the table sort after the listed ones, whose highest value is 6.
  return it == osPriorities().end() ? 10 : it->second;
}

// "-race" must be a whole dash-separated part after the first: "linux-amd64-race" and
// "linux-race-x" match, "linux-racecar" does not.
bool isRace(std::string_view builder) {
  return absl::StrContains(absl::string_view(builder.data(), builder.size()), "-race-") ||
         absl::EndsWith(absl::string_view(builder.data(), builder.size()), "-race");
}

// Splits at the first dash only: "linux-amd64-race" gives "linux" and "amd64-race". Without a dash
// the whole text comes first and the second part is empty.
std::pair<std::string, std::string> splitDash(std::string_view s) {
  size_t i = s.find('-');
  if (i == std::string_view::npos) return {std::string(s), ""};
  return {std::string(s.substr(0, i)), std::string(s.substr(i + 1))};
}

// Lower sorts first. "linux-amd64" gets 1, "linux-amd64-race" gets 2 whatever its system,
// "android-arm" gets 3 and an unlisted system gets 10, so race builders stand between the main
// systems and the rest.
int builderPriority(std::string_view builder) {
  if (isRace(builder)) return 2;
  return osPriority(splitDash(builder).first);
}

// The name breaks ties, so two builders are equal only when their names are. With the priority
// alone, a set in this order would keep one builder per priority.
bool builderOrder::operator()(const std::string& a, const std::string& b) const {
  int pa = builderPriority(a), pb = builderPriority(b);
  if (pa != pb) return pa < pb;
  return a < b;
}

std::vector<std::string> sortedBuilders(const BuilderSet& set) {
  // Each name's priority once, not once per comparison.
  std::vector<std::pair<int, std::string>> v;
  v.reserve(set.size());
  for (const auto& b : set) v.emplace_back(builderPriority(b), b);
  // Pairs compare by priority and then by name, the same order as builderOrder; a change to one
  // must be made to the other.
  std::sort(v.begin(), v.end());
  std::vector<std::string> out;
  out.reserve(v.size());
  for (auto& [p, b] : v) out.push_back(std::move(b));
  return out;
}

// Adds to the set and never clears it, so callers can gather several projects or branches with
// repeated calls.
void addBuilders(BuilderSet& set, const std::string& project, const std::string& branch) {
  for (const auto& [name, bc] : dashboard::Builders()) {
    if (bc->BuildsRepoPostSubmit(project, branch, branch)) set.insert(name);
  }
}

// Drops a leading "[...]" tag on other branches: "[release] net: fix" becomes "net: fix". On
// "master" and "mixed" the title stays whole, as it does when the bracket is never closed. Only
// the first tag goes.
std::string cleanTitle(std::string_view title, std::string_view branch) {
  if (branch == "master" || branch == "mixed") return std::string(title);
  if (!title.empty() && title[0] == '[') {
    size_t close = title.find(']');
    if (close != std::string_view::npos) {
      std::string_view rest = title.substr(close + 1);
      return std::string(absl::StripAsciiWhitespace(absl::string_view(rest.data(), rest.size())));
    }
  }
  return std::string(title);
}

// Finds the template both from the app's own directory and from the source root. The error_code
// form of exists does not throw; a failed check counts as not there.
std::string templateFile() {
  std::error_code ec;
  if (std::filesystem::exists("ui.html", ec)) return "ui.html";
  return "app/hostdeck/ui.html";
}

// Decides by the end of the working directory's path. If that cannot be read, the path is empty
// and the result is relative to the source root.
std::string staticDir() {
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  return absl::EndsWith(cwd, "app/hostdeck") ? "static" : "app/hostdeck/static";
}

}  // namespace hostdeck
