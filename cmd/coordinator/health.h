// The coordinator's health checkers: named checks of things outside the
// process (the fixed fleets of reverse machines, the Mac VM daemon, the VM
// pool's base disks, the repository mirror, the tip web site). Each writes
// lines of three levels; "/status/<ID>" shows them as plain text (500 while
// a line is an error) and the status page "/" lists every checker.
//
//   HealthCheckers checkers;                        // one per coordinator
//   checkers.addHealthCheckers(ctx, reverse, basePinErr);   // start-up, once
//   for (auto& c : checkers.healthCheckers()) { checkWriter cw = c->DoCheck(); ... }
//
// Checks never wait on the network: a checker that needs remote findings
// keeps them fresh with a polling task of its own, and its check reads the
// last result from a cell the task replaces whole.
#ifndef ZU_CMD_COORDINATOR_HEALTH_H_
#define ZU_CMD_COORDINATOR_HEALTH_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/http/http.h"

namespace rt {
class TaskGroup;
}  // namespace rt
namespace rt::http {
class Client;
}  // namespace rt::http
namespace pool {
class TextCell;
class ReverseTasklingPool;
}  // namespace pool

namespace coordinator {

// The level of a line.
enum statusLevel : int { levelInfo = 0, levelWarn = 1, levelError = 2 };
// "Info", "Warn", "Error"; "" for any other value.
std::string levelString(int level);

struct levelText {
  int Level = levelInfo;
  std::string Text;
  // The line for the status page: the text escaped for HTML, orange for a
  // warning, red and bold for an error; "" for an unknown level.
  std::string AsHTML() const;
};

// The output of one run of a check.
struct checkWriter {
  std::vector<levelText> Out;

  void info(std::string text) { Out.push_back({levelInfo, std::move(text)}); }
  void warn(std::string text) { Out.push_back({levelWarn, std::move(text)}); }
  void error(std::string text) { Out.push_back({levelError, std::move(text)}); }
  template <typename... A>
  void infof(const absl::FormatSpec<A...>& f, const A&... a) {
    info(absl::StrFormat(f, a...));
  }
  template <typename... A>
  void warnf(const absl::FormatSpec<A...>& f, const A&... a) {
    warn(absl::StrFormat(f, a...));
  }
  template <typename... A>
  void errorf(const absl::FormatSpec<A...>& f, const A&... a) {
    error(absl::StrFormat(f, a...));
  }
  bool hasErrors() const;
};

using checkFunc = std::function<void(checkWriter*)>;

struct healthChecker {
  std::string ID;  // the page is "/status/" + ID
  std::string Title{};
  std::string DocURL{};  // may be empty
  checkFunc Check{};

  // Runs the check anew.
  checkWriter DoCheck() const;
};

// The repository-mirror polls.
struct reposyncPod {
  std::string name;
  std::string ip;
  std::string app;    // the label "app"
  std::string phase;  // the status phase
  int port = 8585;    // where its status list is served
};
using reposyncPodLister = std::function<absl::StatusOr<std::vector<reposyncPod>>(const rt::Context&)>;

class ListCell;

// One coordinator's checkers, in registration order, and what they share
// (the HTTP client of the pollers, the repository mirror's last findings).
// Filled at start-up; every call may run from any task.
class HealthCheckers {
 public:
  HealthCheckers();
  ~HealthCheckers();
  HealthCheckers(const HealthCheckers&) = delete;
  HealthCheckers& operator=(const HealthCheckers&) = delete;

  // The registered checkers, in order.
  std::vector<std::shared_ptr<healthChecker>> healthCheckers() const;
  std::shared_ptr<healthChecker> healthCheckerByID(const std::string& id) const;
  // Registers c; an ID already registered stops the process ("duplicate
  // health checker ID <id>").
  void addHealthChecker(std::shared_ptr<healthChecker> c);
  // The routes "/status/<ID>" of the registered checkers, in order.
  std::vector<std::pair<std::string, rt::http::Handler>> healthCheckerRoutes() const;

  // The nine checkers in their order ("macs", "armfleet", "packet",
  // "osuppc64", "osuppc64le", "osuppc64lepower9", "basepin", "reposync",
  // "tip"), their name lists fixed now, and the Mac and tip polling tasks,
  // which run until ctx ends. The fleets are looked for in reverse (which
  // must outlive the checkers), the base disks' state in basePinErr.
  void addHealthCheckers(const rt::Context& ctx, const pool::ReverseTasklingPool& reverse,
                         std::shared_ptr<pool::TextCell> basePinErr);

  // Checker 8: the repository mirror's last findings. The pods come from
  // the tools cluster; monitorReposync is started by the container pool's
  // start-up once it can list them, and until then the check says "still
  // checking".
  checkFunc newReposyncChecker();
  // Polls every 30 s for ever, storing each result for the check.
  void monitorReposync(reposyncPodLister pods);
  // Stores a poll's result for the check (the polling task; tests).
  void setLastReposyncErrors(std::optional<std::vector<std::string>> errs);

  // The pollers' HTTP client.
  rt::http::Client& client();

 private:
  mutable absl::Mutex mu_;
  std::vector<std::shared_ptr<healthChecker>> list_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<healthChecker>> byID_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<ListCell> reposync_;
  std::unique_ptr<rt::http::Client> client_;
};

// The checker's page: text/plain, 500 when the check has errors, else 200;
// "ok\n" without lines, else a head ("# "<ID>" status: <title>", the notes
// link) and one "<Level>: <text>" line per line.
rt::http::Handler healthCheckerHandler(std::shared_ptr<healthChecker> c);


// ExpectNum of hostType in the host table; an unknown host type stops the
// process ("unknown host type %q").
int expectedHosts(const std::string& hostType);

// The time since the process started, to the nearest second.
absl::Duration uptime(rt::Clock& clock = rt::RealClock());

// What the reverse-machine check reads of the reverse pool.
struct reverseHostView {
  // When a machine was last healthy, by host name or "<host type>:<host
  // name>".
  std::function<std::optional<absl::Time>(const std::string& key)> lastSeen;
  // Every connected machine under both its keys (its host name and
  // "<host type>:<host name>"), duplicates included.
  std::function<std::vector<std::string>()> connectedKeys;
};
// A reverse pool (which must outlive the view) as such a view.
reverseHostView reversePoolView(const pool::ReverseTasklingPool& p);

// The reverse-machine check over names (each a host name or a "<host
// type>:<host name>" key): good when healthy in the last 2 minutes; else,
// within 2 minutes of this call, "not yet connected" (Info); else missing
// (Warn), with a summary that is an error from 15 % of capacity; a name
// connected from several machines is an error.
checkFunc reverseHostChecker(std::vector<std::string> names, reverseHostView view, rt::Clock* clock = nullptr);

// The Mac VM daemon's report: (errors, warnings). url is the daemon's
// status page; the whole exchange is limited to 15 s.
std::pair<std::vector<std::string>, std::vector<std::string>> fetchHostwardenStatus(const rt::Context& ctx,
                                                                                    const std::string& url,
                                                                                    rt::http::Client& client);

struct healthOptions {
  rt::Clock* clock = nullptr;          // null: the real clock
  rt::http::Client* client = nullptr;  // must outlive the poll; null: a client of the poll's own
  std::string url;                     // the peer's address; "": the setting's
  reverseHostView view{};              // the reverse pool; empty: no machines
  rt::TaskGroup* tasks = nullptr;  // holds the polling task; null: detached
};

// Checker 1: the 20 Mac VM names, then the daemon's warnings and errors,
// polled every 15 s until ctx ends (the first poll at once).
std::shared_ptr<healthChecker> newMacHealthChecker(const rt::Context& ctx, healthOptions o = {});

// Checker 7: the base-disk task's cell: not written yet "still running"
// (Warn), "" nothing, any other text an error; a null cell is never
// written.
checkFunc newBasepinChecker(std::shared_ptr<pool::TextCell> cell);

// One poll of every running mirror instance ("http://<ip>:8585/"), 20 s in all.
std::vector<std::string> reposyncErrors(const rt::Context& ctx, const reposyncPodLister& pods,
                                        rt::http::Client& client);
// One poll of one instance's status page.
std::vector<std::string> reposyncInstanceErrors(const rt::Context& ctx, const std::string& url,
                                                rt::http::Client& client);

// Checker 9: the tip site's status page, polled every 30 s until ctx ends.
// The pollers' periods run on the options' clock, their request time limits
// in real time.
std::shared_ptr<healthChecker> newTipChecker(const rt::Context& ctx, healthOptions o = {});
// One poll of the tip site's "/_tipstatus" at url, 10 s at most; "" when
// healthy.
std::string fetchTipError(const rt::Context& ctx, const std::string& url, rt::http::Client& client);

}  // namespace coordinator

#endif  // ZU_CMD_COORDINATOR_HEALTH_H_
