// scmhost serves test repositories of five version-control systems (git,
// Mercurial, Subversion, fossil, Bazaar), files for the zu command's tests
// and trees behind HTTP basic authentication. Each repository D/N is the
// zip archive "D/N.zip" of the object-store bucket "scm-trial", fetched when
// a request names it (at most once per 5 minutes unless forced), unpacked
// under the data directory and served from there.
//
// Server is the request pipeline: the access log, the overview page, the
// load step and the route table of the handlers. Its handler may run on
// many tasks at once.
#ifndef ZU_SCM_TRIAL_SCMHOST_SCMHOST_H_
#define ZU_SCM_TRIAL_SCMHOST_SCMHOST_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "platform/objstore/objstore.h"
#include "runtime/clock.h"
#include "runtime/http/http.h"

namespace scmhost {

inline constexpr char kBucket[] = "scm-trial";
inline constexpr char kCertBucket[] = "scm-trial-autocert";
inline constexpr absl::Duration kCacheLifetime = absl::Minutes(5);

// Whether dir is one of the load directories ("auth", "zu", "git", "hg",
// "svn", "fossil", "bzr").
bool isLoadDir(std::string_view dir);
// Whether name is a repository name: one or more of [A-Za-z0-9_-].
bool validName(std::string_view name);

// The access log line of one request (without the final newline's
// writer): "%s - - [%s] %q %03d %d %q %q %q\n".
std::string accessLogLine(const std::string& remote_addr, absl::Time start, const std::string& method,
                          const std::string& uri, const std::string& proto, int code, int64_t size,
                          const std::string& referer, const std::string& user_agent, const std::string& host);

// Handler of "/auth/": basic authentication by the nearest ".access" file
// of the tree at root, then its static files.
rt::http::Handler newAuthHandler(std::string root);

struct Options {
  // The data directory, absolute (the caller makes a relative one absolute
  // once at start-up).
  std::string data_dir;
  std::shared_ptr<platform::objstore::Client> store;  // required
  std::string bucket = kBucket;
  // The server's public host name (overview page title).
  std::string public_host;
  std::string build_info;  // shown on the overview page
  // The Subversion server the "/svn/" requests are forwarded to.
  std::string svn_target = "http://127.0.0.1:8888/";
  // The interpreter fossil scripts name.
  std::string fossil_path = "/usr/bin/fossil";
  // The interpreter named by hgweb.py (the setting "scmhost.python_path").
  std::string python_path = "/usr/bin/python3";
  // Where access log lines go (null: standard error).
  std::function<void(std::string_view line)> access_log;
  // The clock of the load cache (null: the real clock).
  rt::Clock* clock = nullptr;
  // The TLS debug page "/tls", and the recorder of TLS requests; null:
  // "/tls" goes to the route table, and nothing is recorded.
  rt::http::Handler tls_page;
  std::function<void(rt::http::ResponseWriter&, rt::http::Request&)> tls_log;
};

class Server {
 public:
  // Writes the Mercurial scripts, makes <data>/git and <data>/hg, finds git
  // on the search path and registers the routes. Errors: git not found,
  // hgweb.py or hgweb.cfg not writable.
  static absl::StatusOr<std::unique_ptr<Server>> New(Options opts);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The top-level handler: the access log around the dispatch. The server
  // must outlive it.
  rt::http::Handler Handler();

  // Makes sure <data>/D/N holds the current archive of D/N; failures are
  // logged ("D/N: error") and leave the live tree as it was.
  void loadFS(const std::string& dir, const std::string& name, bool force);

  const Options& options() const { return opts_; }

 private:
  struct cacheEntry {
    absl::Mutex mu;  // held for a whole check-and-load
    absl::Time expire ABSL_GUARDED_BY(mu);
    std::string md5 ABSL_GUARDED_BY(mu);
    // Copies of expire and md5 for the overview, which must not wait
    // behind a load.
    absl::Mutex shown_mu;
    absl::Time shown_expire ABSL_GUARDED_BY(shown_mu);
    std::string shown_md5 ABSL_GUARDED_BY(shown_mu);
  };

  explicit Server(Options opts);
  absl::Status setUpHandlers();
  void loadAndHandle(rt::http::ResponseWriter& w, rt::http::Request& r);
  void overview(rt::http::ResponseWriter& w, rt::http::Request& r);
  absl::Status load(const std::string& dir, const std::string& name, cacheEntry& e)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(e.mu);
  void fossilDispatch(rt::http::ResponseWriter& w, rt::http::Request& r);

  Options opts_;
  rt::Clock& clock_;
  rt::http::ServeMux mux_;
  absl::Mutex cache_mu_;
  std::map<std::string, std::shared_ptr<cacheEntry>> cache_ ABSL_GUARDED_BY(cache_mu_);
};

// The Mercurial CGI script and configuration template ("DIR" stands for
// the data directory).
std::string hgwebPy(const std::string& python);
extern const char kHgwebCfg[];

}  // namespace scmhost

#endif  // ZU_SCM_TRIAL_SCMHOST_SCMHOST_H_
