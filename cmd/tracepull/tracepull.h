// tracepull copies the failure logs of the dashboard's most recent commits
// into a local directory: "log/<hash>" holds each log once, "rev/<date>-<rev>"
// holds the revision's record, its builder list and a link per failed builder.
#ifndef ZU_CMD_TRACEPULL_TRACEPULL_H_
#define ZU_CMD_TRACEPULL_TRACEPULL_H_

#include <map>
#include <memory>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/civil_time.h"
#include "runtime/http/client.h"
#include "runtime/sync.h"

namespace tracepull {

struct Options {
  int n = 300;
  int j = 5;
  std::string dir;
  bool dir_is_default = false;  // the default directory is created when missing
  std::string repo = "zu";
  std::string dashboard;
};

// Downloads with at most `tokens` requests waiting for their answer's header,
// and each local file at most once per process.
class fetcher {
 public:
  fetcher(rt::http::Client* client, int tokens);
  // The body of a 200 answer; any other status is an error, so that an error
  // page is never taken for a log.
  absl::StatusOr<std::string> get(const std::string& url);
  // Downloads url into file unless the file exists; callers for a file whose
  // download is under way wait for it and get its outcome.
  absl::Status getFile(const std::string& url, const std::string& file);

 private:
  struct pendingFetch {
    rt::Event wchan;
    absl::Status err;
  };
  rt::http::Client* client_;
  absl::Mutex tok_mu_;
  int tokens_ ABSL_GUARDED_BY(tok_mu_);
  absl::Mutex mu_;
  std::map<std::string, std::shared_ptr<pendingFetch>> pending_ ABSL_GUARDED_BY(mu_);
};

// A link dir/builder -> "../../" + logFile; an existing one counts as success.
absl::Status linkLog(const std::string& dir, const std::string& builder, const std::string& logFile);
// "rev/2006-01-02T15:04:05-abcdef0" style name (without "rev/"); the whole
// hash when it is shorter than 7 characters.
std::string revToDir(const std::string& rev, absl::CivilSecond t);
// The commit's clock time as written in an RFC 3339 text (zone dropped).
absl::StatusOr<absl::CivilSecond> parseRevDate(const std::string& date);
absl::Status ensureDir(const std::string& dir);
std::string xdgCacheDir();
// A name from the dashboard usable as one path element.
bool isPathElement(const std::string& s);

// The whole run: changes the working directory to opts.dir. The error's
// message is the line to end the process with.
absl::Status Run(const Options& opts, rt::http::Client* client);

}  // namespace tracepull

#endif  // ZU_CMD_TRACEPULL_TRACEPULL_H_
