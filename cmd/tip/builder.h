// tip's site builders: what a site is, which repositories it needs, how it
// is built into a side directory, started on a loopback address and probed.
//
// Builders hold no state: Init runs in the tip server's polling task, one at
// a time; HealthCheck may run there and in request tasks at once.
#ifndef ZU_CMD_TIP_BUILDER_H_
#define ZU_CMD_TIP_BUILDER_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "runtime/http/client.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/process.h"

namespace tip {

// Project name -> commit id of its "master" branch.
using Heads = std::map<std::string, std::string>;

extern const char kIndexingMsg[];  // "Indexing in progress: result may be inaccurate"
extern const char kTalksMsg[];     // "Talks - The Zu Programming Language"

// The git host's base URL: the project listing is read from it, and a
// project's clone URL is the base followed by the project name.
std::string GitHostURL();

// A started site server. The command is destroyed before the writer its
// output goes through.
struct SiteProcess {
  std::unique_ptr<rt::Writer> output;  // null when the child writes to tip's own outputs
  std::unique_ptr<rt::Command> cmd;
};

class Builder {
 public:
  virtual ~Builder() = default;
  // Nothing when the site server listening on hostport is ready to serve;
  // never waits for it to become ready.
  virtual absl::Status HealthCheck(const std::string& hostport) const = 0;
  // Checks out what the site needs into dir, builds it and starts the site
  // server listening on hostport; returns the running child without waiting
  // for it. Only the last step starts a child, so a failure leaves none.
  virtual absl::StatusOr<std::shared_ptr<SiteProcess>> Init(const rt::log::Logger& logger, const std::string& dir,
                                                            const std::string& hostport, const Heads& heads) const = 0;
  // The part of the heads this site is built from: a rebuild happens
  // exactly when it changes.
  virtual std::string Signature(const Heads& heads) const = 0;
};

// The web site: the toolchain of "zu" built by its make script, the
// web-site server installed from "website" with it.
class webhearthBuilder : public Builder {
 public:
  absl::Status HealthCheck(const std::string& hostport) const override;
  absl::StatusOr<std::shared_ptr<SiteProcess>> Init(const rt::log::Logger& logger, const std::string& dir,
                                                    const std::string& hostport, const Heads& heads) const override;
  std::string Signature(const Heads& heads) const override;  // "zu=%v/website=%v", 8 characters each
};

// The talks site: the present tool of "tools" at a pinned revision over the
// head of "talks".
class talksBuilder : public Builder {
 public:
  absl::Status HealthCheck(const std::string& hostport) const override;
  absl::StatusOr<std::shared_ptr<SiteProcess>> Init(const rt::log::Logger& logger, const std::string& dir,
                                                    const std::string& hostport, const Heads& heads) const override;
  std::string Signature(const Heads& heads) const override;  // the head of "talks"
};

// Makes path a checkout of url at commit: a depth-1 clone when path has no
// ".git", then fetch (and a fetch of the commit itself when a shallow
// history lacks it), reset --hard and clean -d -f -x. Errors name the step
// ("clone: ...", "fetch: ...", "reset: ...", "clean: ..."); a commit id that
// is not hexadecimal is refused before git runs ("bad commit id %q").
absl::Status checkout(const std::string& url, const std::string& commit, const std::string& path);

// Runs cmd to the end with its output captured (its writers must be unset).
// A failure with output is "<output>\n<error>"; without output the error.
absl::Status runErr(rt::Command& cmd);

// GET url with the shared 10-second client: the body on 200, else an error
// whose text is the status line's text ("503 Service Unavailable").
absl::StatusOr<std::string> getOK(const std::string& url);

// The HTTP client with a 10-second limit per request (the listing uses it
// too). Safe for use from several tasks at once; never destroyed.
rt::http::Client& timeoutClient();

// A sink that logs each written chunk as one entry of (a copy of) logger;
// every chunk counts as written whole.
class toLoggerWriter : public rt::Writer {
 public:
  explicit toLoggerWriter(rt::log::Logger logger) : logger_(std::move(logger)) {}
  absl::Status Write(std::string_view data) override;

 private:
  const rt::log::Logger logger_;
};

}  // namespace tip

#endif  // ZU_CMD_TIP_BUILDER_H_
