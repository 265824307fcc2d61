/*
 * Serves the dashboard's pages from a corpus held in memory and keeps that corpus current. The
 * constructor ties paths to handlers, and ServeHTTP passes requests to them, through
 * gzipResponseWriter when the client names gzip. corpusUpdateLoop needs initCorpus to have set the
 * corpus first; on each pass it renews the help-wanted list and the activities and marks the pages
 * dirty, and the next request for the release or reviews page rebuilds that page's data. cMu
 * guards the corpus, the pointer to its main repository and the data derived from them; randMu_
 * guards the random generator.
 */
#include "dashlyn/server.h"

#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "corpex/zudata/zudata.h"
#include "dashlyn/owners/owners.h"
#include "runtime/gzip.h"
#include "runtime/http/fileserver.h"
#include "runtime/format.h"
#include "runtime/log.h"
#include "runtime/status.h"
#include "settings/settings.h"

namespace dashlyn {
namespace {

// The issue number is appended directly, so the value has to end in a slash. Without a matching
// issue the random redirect goes to this address itself.
settings::String kIssueBase("dashlyn.issue_base_url", "https://zu.example/issue/",
                            "the project site's issue-tracker link (an issue number is added)");
// handleDirRedirect appends a path that begins with a slash, so the value should not end in one.
settings::String kReviewBrowser("dashlyn.review_browser_url", "https://zu.review.example",
                                "the repository browser of the project's main review server");
settings::String kReviewHostingDomain("dashlyn.review_hosting_domain", "review.example",
                                      "domain of the review server's hosting service, looked for in Referer");
settings::String kGitHubWeb("dashlyn.github_web_url", "https://github.com", "GitHub's web view");

// Two log messages in corpusUpdateLoop spell out 15s and have to change with this value.
constexpr absl::Duration kRetryPause = absl::Seconds(15);

}  // namespace

std::string issueBaseURL() { return kIssueBase.Get(); }

std::string titlePrefixOf(const std::string& title) {
  // "net/http: slow test" gives "net/http". A title without a colon is returned whole, so the pkg
  // filter still has text to match.
  size_t i = title.find(':');
  return i == std::string::npos ? title : title.substr(0, i);
}

void handleHealthz(rt::http::ResponseWriter& w, rt::http::Request&) {
  w.WriteHeader(200);
  w.Write("ok").IgnoreError();
}

// ---- gzip ----

struct gzipResponseWriter::Impl {
  explicit Impl(rt::Writer* w) : gz(w) {}
  rt::GzipWriter gz;
};

gzipResponseWriter::gzipResponseWriter(rt::http::ResponseWriter& w, const rt::http::Request& r)
    : w_(w), head_(r.method == "HEAD") {}

// Defined here, where Impl is complete, because deleting it through the smart pointer needs the
// full type.
gzipResponseWriter::~gzipResponseWriter() = default;

void gzipResponseWriter::WriteHeader(int status) {
  // The first status wins; a later call changes nothing.
  if (w_.status() != 0) return;
  // The handler's length and ranges are of the bytes before compression.
  w_.header().Del("Content-Length");
  // Replies to HEAD and these statuses have no body in HTTP. Write and Close test the flag, since
  // even an empty gzip stream has a header and a trailer that would count as one.
  nobody_ = head_ || status < 200 || status == 204 || status == 304;
  w_.WriteHeader(status);
}

absl::Status gzipResponseWriter::Write(std::string_view data) {
  if (w_.status() == 0) WriteHeader(200);
  if (nobody_) return absl::OkStatus();
  // Made at the first write, when the status is known, so a reply without a body never gets a
  // compressor.
  if (!impl_) impl_ = std::make_unique<Impl>(&w_);
  written_ += static_cast<int64_t>(data.size());
  return impl_->gz.Write(data);
}

absl::Status gzipResponseWriter::Flush() {
  // The compressor first hands on what it holds back, then the inner writer sends it. In the other
  // order those bytes would wait for a later flush.
  if (impl_) RT_RETURN_IF_ERROR(impl_->gz.Flush());
  return w_.Flush();
}

// Has to follow the handler's last write, as in ServeHTTP, because it ends the gzip stream. A
// handler that wrote nothing still gets status 200 and a complete empty stream, which the
// Content-Encoding header promises.
absl::Status gzipResponseWriter::Close() {
  if (w_.status() == 0) WriteHeader(200);
  if (nobody_) return absl::OkStatus();
  if (!impl_) impl_ = std::make_unique<Impl>(&w_);
  return impl_->gz.Close();
}

// ---- server ----

class server::cMuLocker : public corpex::Locker {
 public:
  explicit cMuLocker(absl::Mutex& mu) : mu_(mu) {}
  // Lock and unlock happen in separate calls, which the static thread-safety analysis cannot
  // follow, so it is off for both. Pairing them is up to whoever holds the Locker.
  void Lock() override ABSL_NO_THREAD_SAFETY_ANALYSIS { mu_.Lock(); }
  void Unlock() override ABSL_NO_THREAD_SAFETY_ANALYSIS { mu_.Unlock(); }

 private:
  absl::Mutex& mu_;
};

// opts has been moved from by the time the other members are set, so they read opts_, which must
// be declared before them in the class.
server::server(Options opts) : opts_(std::move(opts)), activities_(opts_.people), rand_(opts_.seed) {
  if (!opts_.load) opts_.load = [](const rt::Context& ctx) { return zudata::Get(ctx); };
  if (opts_.clock == nullptr) opts_.clock = &rt::RealClock();
  files_ = rt::http::FileServer(opts_.staticDir);
  // Handlers registered below keep a pointer to this server, so it must outlive them and stay at
  // its address.
  mux_.Handle("/", files_);
  mux_.Handle("/healthz", handleHealthz);
  mux_.Handle("/favicon.ico", [this](rt::http::ResponseWriter& w, rt::http::Request& r) { handleFavicon(w, r); });
  mux_.Handle("/release", withTemplate("/release.tmpl", [this](const rt::tmpl::Template& t, rt::http::ResponseWriter& w,
                                                               rt::http::Request& r) { handleRelease(t, w, r); }));
  mux_.Handle("/reviews", withTemplate("/reviews.tmpl", [this](const rt::tmpl::Template& t, rt::http::ResponseWriter& w,
                                                               rt::http::Request& r) { handleReviews(t, w, r); }));
  mux_.Handle("/stats", withTemplate("/stats.tmpl", [this](const rt::tmpl::Template& t, rt::http::ResponseWriter& w,
                                                           rt::http::Request& r) { handleStats(t, w, r); }));
  mux_.Handle("/dir/", [this](rt::http::ResponseWriter& w, rt::http::Request& r) { handleDirRedirect(w, r); });
  mux_.Handle("/owners", owners::Handler);
  // 308: the client repeats the method and body, so a POST reaches the service.
  mux_.Handle("/owners/", [](rt::http::ResponseWriter& w, rt::http::Request& r) {
    rt::http::Redirect(w, r, "/owners", 308);
  });
  auto random = [this](rt::http::ResponseWriter& w, rt::http::Request& r) { handleRandomHelpWantedIssue(w, r); };
  mux_.Handle("/helpmenow", random);
  mux_.Handle("/surpriseme", random);
  mux_.Handle("/_/activities", [this](rt::http::ResponseWriter& w, rt::http::Request& r) { handleActivities(w, r); });
}

rt::http::Handler server::AsHandler() {
  return [this](rt::http::ResponseWriter& w, rt::http::Request& r) { ServeHTTP(w, r); };
}

void server::ServeHTTP(rt::http::ResponseWriter& w, rt::http::Request& r) {
  if (r.tls) w.header().Set("Strict-Transport-Security", "max-age=31536000; preload");
  if (absl::StrContains(r.header.Get("Accept-Encoding"), "gzip")) {
    // Set before the handler runs, because headers have to be in place when the status is written.
    w.header().Set("Content-Encoding", "gzip");
    // Ranges name bytes of the uncompressed body: answer them whole.
    r.header.Del("Range");
    gzipResponseWriter gw(w, r);
    mux_.ServeHTTP(gw, r);
    gw.Close().IgnoreError();
    return;
  }
  mux_.ServeHTTP(w, r);
}

rt::http::Handler server::withTemplate(const std::string& name, PageHandler h) {
  // With the directory "web" and the name "/release.tmpl", the joined "/web//release.tmpl" is
  // cleaned to "/web/release.tmpl", and the step below makes it "web/release.tmpl".
  std::string path = rt::http::CleanPath("/" + opts_.templateDir + "/" + name);
  // A relative directory stays relative.
  if (!absl::StartsWith(opts_.templateDir, "/")) path = path.substr(1);
  auto t = rt::tmpl::Template::ParseFile(path);
  // Runs while the constructor registers the pages, so a template that does not parse stops the
  // program at the start, not at the first request.
  if (!t.ok()) rt::log::Fatalf("parsing %s: %s", path, t.status().message());
  auto parsed = std::make_shared<const rt::tmpl::Template>(*t);
  return [this, path, parsed, h = std::move(h)](rt::http::ResponseWriter& w, rt::http::Request& r) {
    // With reloading on, each request parses the file again, so edits show without a restart. A
    // parse failure here aborts that one reply and the server goes on.
    if (opts_.reloadTmpls) {
      auto fresh = rt::tmpl::Template::ParseFile(path);
      if (!fresh.ok()) {
        rt::log::Printf("reloading %s: %s", path, fresh.status().message());
        w.Abort();
        return;
      }
      h(*fresh, w, r);
      return;
    }
    h(*parsed, w, r);
  };
}

absl::Status server::initCorpus(const rt::Context& ctx) {
  absl::MutexLock l(&cMu);
  auto c = opts_.load(ctx);
  if (!c.ok()) return absl::Status(c.status().code(), "zudata.Get: " + std::string(c.status().message()));
  // A failed load has returned above and leaves the old corpus in use. repo_ points into the
  // corpus, so the two are replaced together under the lock.
  corpus_ = *c;
  repo_ = corpus_->GitHub() ? corpus_->GitHub()->Repo("zuorg", "zu") : nullptr;
  if (repo_ == nullptr) return absl::NotFoundError("s.corpus.GitHub().Repo(\"zuorg\", \"zu\") = nil");
  return absl::OkStatus();
}

void server::corpusUpdateLoop(const rt::Context& ctx) {
  rt::log::Printf("Starting corpus update loop ...");
  cMuLocker lk(cMu);
  for (;;) {
    rt::log::Printf("Updating help wanted issues ...");
    // Derived data comes before the update, so the first pass already serves what initCorpus
    // loaded, and each later pass picks up the update before it.
    updateHelpWantedIssues();
    rt::log::Printf("Updating activities ...");
    updateActivities();
    markPagesDirty();
    // The copy keeps the corpus alive during the update even if corpus_ is replaced. The lock is
    // released at the end of the block, because the update gets the same mutex through lk and
    // absl::Mutex cannot be locked twice by one thread.
    std::shared_ptr<corpex::Corpus> c;
    {
      absl::MutexLock l(&cMu);
      ++passes_;
      c = corpus_;
    }
    absl::Status st = c->UpdateWithLocker(ctx, lk);
    if (!st.ok() && !corpex::IsErrSplit(st)) {
      // The program's context never ends; a test's does, and ends the loop.
      if (!ctx.Err().ok()) return;
      rt::log::Printf("corpus.Update: %s; sleeping 15s", st.message());
      rt::SleepFor(rt::Background(), kRetryPause, *opts_.clock).IgnoreError();
      continue;
    }
    if (corpex::IsErrSplit(st)) {
      rt::log::Printf("Corpus out of sync. Re-fetching corpus.");
      // A corpus that gave ErrSplit must not be updated again: until a
      // reload succeeds, try again after the same pause.
      for (;;) {
        absl::Status ist = initCorpus(ctx);
        if (ist.ok()) break;
        {
          // A reload that found no repository still replaced the corpus.
          absl::MutexLock l(&cMu);
          // Comparing addresses is reliable because c still holds the old corpus, so a new one
          // cannot have been given its address.
          if (corpus_ != c) break;
        }
        rt::log::Printf("Re-fetching corpus: %s; retrying in 15s", ist.message());
        if (ctx.Err().ok()) rt::SleepFor(ctx, kRetryPause, *opts_.clock).IgnoreError();
        if (!ctx.Err().ok()) return;
      }
    }
    if (!ctx.Err().ok()) return;
  }
}

void server::updateHelpWantedIssues() {
  absl::MutexLock l(&cMu);
  // Collected aside, then moved over the old list. Without a repository the list becomes empty.
  std::vector<issueData> out;
  if (repo_ != nullptr) {
    repo_->ForeachIssue([&](const corpex::GitHubIssue& i) {
      if (!i.NotExist && !i.Closed && i.HasLabelID(kHelpWantedLabelID)) {
        out.push_back({.id = i.Number, .titlePrefix = titlePrefixOf(i.Title)});
      }
      return absl::OkStatus();
    }).IgnoreError();
  }
  helpWantedIssues_ = std::move(out);
}

void server::markPagesDirty() {
  absl::MutexLock l(&cMu);
  data_.release.dirty = true;
  data_.reviews.dirty = true;
  data_.stats.dirty = true;
}

void server::updateReleaseData() {
  rt::log::Printf("Updating release data ...");
  absl::MutexLock l(&cMu);
  // Clearing the flag without a corpus keeps later requests from trying again; the next
  // markPagesDirty sets it once more.
  if (corpus_ == nullptr) {
    data_.release.dirty = false;
    return;
  }
  // The qualifier is needed, since the member of the same name hides the free function.
  dashlyn::updateReleaseData(&data_.release, *corpus_, repo_, opts_.clock->Now());
}

void server::updateReviewsData() {
  rt::log::Printf("Updating reviews data ...");
  absl::MutexLock l(&cMu);
  if (corpus_ == nullptr) {
    data_.reviews.dirty = false;
    return;
  }
  dashlyn::updateReviewsData(&data_.reviews, *corpus_, opts_.people != nullptr ? *opts_.people : zubbers::Default());
}

// The pages' data are values that share what they hold: a handler takes
// its page's value under the read lock and renders and writes it after, so
// a client that reads slowly holds up neither the update loop nor the
// rebuilds.
void server::handleRelease(const rt::tmpl::Template& t, rt::http::ResponseWriter& w, rt::http::Request&) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  bool dirty;
  {
    absl::ReaderMutexLock l(&cMu);
    dirty = data_.release.dirty;
  }
  // The read lock must be gone by now, because the rebuild takes the same mutex exclusively. Two
  // requests may both see the flag set; the second then just repeats the rebuild.
  if (dirty) updateReleaseData();
  rt::tmpl::Value v;
  {
    absl::ReaderMutexLock l(&cMu);
    // Before the first build the data is empty.
    v = data_.release.value.IsNull() ? releaseValue(data_.release) : data_.release.value;
  }
  // Straight into the reply: a failure is only logged, the client keeps
  // what was written.
  if (absl::Status st = t.Execute(w, v); !st.ok()) rt::log::Printf("rendering /release: %s", st.message());
}

void server::handleReviews(const rt::tmpl::Template& t, rt::http::ResponseWriter& w, rt::http::Request& r) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  bool dirty;
  {
    absl::ReaderMutexLock l(&cMu);
    dirty = data_.reviews.dirty;
  }
  if (dirty) updateReviewsData();
  const std::string owner = r.FormValue("owner");
  rt::tmpl::Value v;
  int projects, total;
  {
    absl::ReaderMutexLock l(&cMu);
    v = reviewsValue(data_.reviews, owner);
    // Both numbers cover the whole page data, not the chosen owner's part, and serve the log
    // message below.
    projects = static_cast<int>(data_.reviews.Projects.size());
    total = data_.reviews.TotalChanges;
  }
  // Rendered into memory first, so a template error can still be answered with a 500.
  // handleRelease writes as it renders and cannot do that.
  auto page = t.Render(v);
  if (!page.ok()) {
    rt::http::Error(w, std::string(page.status().message()), 500);
    return;
  }
  if (absl::Status st = w.Write(*page); !st.ok()) {
    rt::log::Printf("copying /reviews (%d projects, %d changes, owner %s, %d bytes) to the client: %s", projects, total,
                    rt::Quote(owner), page->size(), st.message());
  }
}

std::vector<issueData> server::helpWanted() const {
  absl::ReaderMutexLock l(&cMu);
  return helpWantedIssues_;
}

int64_t server::passes() const {
  absl::ReaderMutexLock l(&cMu);
  return passes_;
}

void server::handleRandomHelpWantedIssue(rt::http::ResponseWriter& w, rt::http::Request& r) {
  // Held to the end, because pool points into helpWantedIssues_, which the update loop replaces
  // under the exclusive lock.
  absl::ReaderMutexLock l(&cMu);
  const std::string base = kIssueBase.Get();
  if (helpWantedIssues_.empty()) {
    rt::http::Redirect(w, r, base, 303);
    return;
  }
  std::vector<const issueData*> pool;
  std::string pkg = r.url.Query().Get("pkg");
  if (!pkg.empty()) {
    std::vector<std::string> pieces = absl::StrSplit(pkg, ',');
    for (const auto& i : helpWantedIssues_) {
      for (const auto& p : pieces) {
        if (absl::StartsWith(i.titlePrefix, p)) {
          pool.push_back(&i);
          // Adds an issue once even if several pieces match, so it is no likelier to be picked.
          // "net,os" takes issues whose prefix starts with "net" or "os".
          break;
        }
      }
    }
    if (pool.empty()) {
      rt::http::Redirect(w, r, base, 303);
      return;
    }
  } else {
    for (const auto& i : helpWantedIssues_) pool.push_back(&i);
  }
  size_t pick;
  {
    // Drawing a number changes the generator, and the read lock lets several requests in at once,
    // so it needs its own mutex. pool is not empty here, so size() - 1 does not wrap.
    absl::MutexLock rl(&randMu_);
    pick = std::uniform_int_distribution<size_t>(0, pool.size() - 1)(rand_);
  }
  rt::http::Redirect(w, r, base + std::to_string(pool[pick]->id), 303);
}

void server::handleDirRedirect(rt::http::ResponseWriter& w, rt::http::Request& r) {
  const std::string& p = r.url.path;
  if (!absl::StartsWith(p, "/dir/")) {
    rt::http::Error(w, "bad mux", 500);
    return;
  }
  // "/dir/zu/src/net/" gives repo "zu" and path "src/net", hence "/zuorg/zu/tree/master/src/net"
  // on GitHub. Without a second slash the whole rest is the repository and the path stays empty.
  std::string rest = p.substr(5), repo = rest, path;
  size_t slash = rest.find('/');
  if (slash != std::string::npos) {
    repo = rest.substr(0, slash);
    path = rest.substr(slash + 1);
  }
  if (absl::EndsWith(path, "/")) path.pop_back();
  std::string target;
  if (absl::StrContains(r.header.Get("Referer"), kReviewHostingDomain.Get())) {
    target = kReviewBrowser.Get() + absl::StrFormat("/%s/+/master/%s", repo, path);
  } else {
    target = kGitHubWeb.Get() + absl::StrFormat("/zuorg/%s/tree/master/%s", repo, path);
  }
  rt::http::Redirect(w, r, target, 302);
}

void server::handleFavicon(rt::http::ResponseWriter& w, rt::http::Request& r) {
  w.header().Set("Content-Type", "image/x-icon");
  // The icon comes from the static directory through files_, which writes the reply, so the
  // content type has to be set before the call.
  r.url.path = "/favicon.ico";
  files_(w, r);
}

}  // namespace dashlyn
