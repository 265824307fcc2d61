// dashlyn's server: the public corpus kept in memory and followed as the
// corpus server's log grows, the route table, the wrapper every reply
// passes through (HSTS over TLS, gzip when accepted), the help-wanted
// redirects, the repository-browser redirect, health, icon and static
// files, and the code-owners service.
//
// One read-write lock, cMu, guards the corpus model as dashlyn sees it and
// everything the update loop rebuilds: the loop's update takes it for
// writing around each applied mutation, request handlers read under it.
#ifndef ZU_DASHLYN_SERVER_H_
#define ZU_DASHLYN_SERVER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "corpex/corpus.h"
#include "corpex/github.h"
#include "dashlyn/activities.h"
#include "dashlyn/stats.h"
#include "dashlyn/release.h"
#include "dashlyn/reviews.h"
#include "internal/zubbers/zubbers.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/http/http.h"
#include "runtime/template/template.h"

namespace dashlyn {

// The GitHub label ID of the main repository's help-wanted label.
constexpr int64_t kHelpWantedLabelID = 150880243;

struct issueData {
  int32_t id = 0;
  std::string titlePrefix;  // the title up to its first ":", or all of it
};

// The title prefix of an issue title.
std::string titlePrefixOf(const std::string& title);

// The settings that name the hosts dashlyn links to.
std::string issueBaseURL();  // the issue tracker's base link, ending in "/"

class server {
 public:
  struct Options {
    std::string staticDir = "./static/";
    std::string templateDir = "./templates/";
    bool reloadTmpls = false;
    // Loads a new corpus (default: zudata::Get).
    std::function<absl::StatusOr<std::shared_ptr<corpex::Corpus>>(const rt::Context&)> load{};
    // The pauses of the update loop (null: the real clock).
    rt::Clock* clock = nullptr;
    // The random help-wanted choice's seed.
    uint64_t seed = 1;
    // The contributor directory the reviews page looks reviewers up in
    // (null: the process's, zubbers::Default()).
    const zubbers::Directory* people = nullptr;
  };
  explicit server(Options opts);
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // Loads the corpus under the write lock and finds the main repository.
  absl::Status initCorpus(const rt::Context& ctx);
  // Keeps the corpus current until ctx ends.
  void corpusUpdateLoop(const rt::Context& ctx);
  // The handler of every listener.
  void ServeHTTP(rt::http::ResponseWriter& w, rt::http::Request& r);
  rt::http::Handler AsHandler();

  void updateHelpWantedIssues();
  void handleRandomHelpWantedIssue(rt::http::ResponseWriter& w, rt::http::Request& r);
  void handleDirRedirect(rt::http::ResponseWriter& w, rt::http::Request& r);
  void handleFavicon(rt::http::ResponseWriter& w, rt::http::Request& r);

  // A page's handler: the template (parsed again per request under reload),
  // the writer and the request.
  using PageHandler = std::function<void(const rt::tmpl::Template&, rt::http::ResponseWriter&, rt::http::Request&)>;
  // Binds a page handler to the template file name under the template
  // directory; a template that does not parse stops the program.
  rt::http::Handler withTemplate(const std::string& name, PageHandler h);

  // The statistics page and its rebuild (which takes the write lock).
  void handleStats(const rt::tmpl::Template& t, rt::http::ResponseWriter& w, rt::http::Request& r);
  void updateStatsData();
  // The workshop feed: its update (on each pass of the loop, under the
  // write lock) and "/_/activities" ("since": milliseconds since the
  // epoch; anything else selects the whole feed).
  void updateActivities();
  void handleActivities(rt::http::ResponseWriter& w, rt::http::Request& r);
  // The pages: each rebuilds its data when the corpus may have changed
  // since the last build, takes the data's template value under the read
  // lock and renders it after releasing the lock.
  void handleRelease(const rt::tmpl::Template& t, rt::http::ResponseWriter& w, rt::http::Request& r);
  void handleReviews(const rt::tmpl::Template& t, rt::http::ResponseWriter& w, rt::http::Request& r);
  // The rebuilds, each under the write lock for its whole run.
  void updateReleaseData();
  void updateReviewsData();
  // Marks every page's data as possibly stale (the update loop's mark).
  void markPagesDirty();

  // The help-wanted list (tests).
  std::vector<issueData> helpWanted() const;
  // Passes of the update loop begun (tests).
  int64_t passes() const;

 private:
  class cMuLocker;

  Options opts_;
  rt::http::ServeMux mux_;
  rt::http::Handler files_;

 public:
  mutable absl::Mutex cMu;

 private:
  std::shared_ptr<corpex::Corpus> corpus_ ABSL_GUARDED_BY(cMu);
  const corpex::GitHubRepo* repo_ ABSL_GUARDED_BY(cMu) = nullptr;
  std::vector<issueData> helpWantedIssues_ ABSL_GUARDED_BY(cMu);
  struct pageData {
    releaseData release;
    reviewsData reviews;
    statsData stats;
  };
  pageData data_ ABSL_GUARDED_BY(cMu);
  int64_t passes_ ABSL_GUARDED_BY(cMu) = 0;
  activityFeed activities_ ABSL_GUARDED_BY(cMu);

  absl::Mutex randMu_;
  std::mt19937_64 rand_ ABSL_GUARDED_BY(randMu_);
};

// The health answer: 200 "ok".
void handleHealthz(rt::http::ResponseWriter& w, rt::http::Request& r);

// Writes headers and status through to w and every body byte through a
// gzip compressor, for a request whose client accepts gzip. The length the
// handler sets no longer describes the body and is dropped; answers that
// carry no body (HEAD, 1xx, 204, 304) get none. Close ends the stream.
class gzipResponseWriter : public rt::http::ResponseWriter {
 public:
  gzipResponseWriter(rt::http::ResponseWriter& w, const rt::http::Request& r);
  ~gzipResponseWriter() override;
  rt::http::Header& header() override { return w_.header(); }
  void WriteHeader(int status) override;
  absl::Status Write(std::string_view data) override;
  absl::Status Flush() override;
  absl::StatusOr<rt::http::TakenConn> TakeOver() override { return w_.TakeOver(); }
  const rt::Event& ClientGone() const override { return w_.ClientGone(); }
  void SetFlushEachWrite(bool on) override { w_.SetFlushEachWrite(on); }
  void Abort() override { w_.Abort(); }
  int status() const override { return w_.status(); }
  int64_t written() const override { return written_; }
  // Writes the gzip trailer (and the header, when nothing was written).
  absl::Status Close();

 private:
  struct Impl;
  rt::http::ResponseWriter& w_;
  bool head_;
  bool nobody_ = false;
  int64_t written_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dashlyn

#endif  // ZU_DASHLYN_SERVER_H_
