// hostwarden's automatic mode: passes that keep the Mac build VMs in step
// with what the coordinator expects, the status record of the last pass,
// and the web routes (the status JSON, the first-stage script, the agent
// binary).
//
//   hostwarden::Warden w(opts);
//   w.autoAdjust();                      // one pass
//   srv.Serve(l) with w.Handler();       // "/", "/status", "/bootstub/", "/taskling.darwin-amd64"
//
// Settings: "hostwarden.private_addr" (hostwarden as the VMs reach it, in
// the first-stage script), "hostwarden.taskling_url" (the agent binary's
// object; empty: the production agent bucket's "taskling.darwin-amd64"),
// "hostwarden.coordinator_status_url" (empty: the production coordinator's
// "/status/reverse.json").
#ifndef ZU_CMD_HOSTWARDEN_WARDEN_H_
#define ZU_CMD_HOSTWARDEN_WARDEN_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "cmd/hostwarden/fleet.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/http/http.h"
#include "types/status.h"

namespace rt::http {
class Client;
}

namespace hostwarden {

struct Options {
  Options();
  Env env;
  std::string coordinator_status_url;
  std::string taskling_url;
  std::string private_addr;  // "host:port"
  rt::Clock* clock = nullptr;           // null: the real clock
  rt::http::Client* client = nullptr;   // null: the default client
};

class Warden {
 public:
  explicit Warden(Options o);

  // One pass: read the inventory and the coordinator's reverse status,
  // destroy the VMs the coordinator does not know, create those it
  // expects while there is room. Every child process and request of the
  // pass ends after 5 minutes.
  void autoAdjust();

  // The routes; the Warden must outlive the handler.
  rt::http::Handler Handler();

  // The status JSON of "/" and "/status".
  std::string StatusJSON();

  // The agent binary, from the cache when the object's ETag is unchanged;
  // its bytes are checked against the SHA-256 published beside it.
  absl::StatusOr<std::string> getLatestMacTaskling(const rt::Context& ctx);

  // Logs the message unless it is the last one logged this way.
  void dedupLogf(const std::string& msg);

  // The first macOS minor version the coordinator expects more VMs of
  // than there are; 0 when none.
  static int wantedMacVersionNext(State& st, const types::ReverseBuilderStatus& rs);

 private:
  void Store(std::unique_ptr<State> st, std::vector<std::string> warnings, std::vector<std::string> errors);
  // The published SHA-256 of the agent object (64 lower-case hex digits).
  absl::StatusOr<std::string> tasklingDigest(const rt::Context& ctx);
  void handleStatus(rt::http::ResponseWriter& w, rt::http::Request& r);
  void handleBootstub(rt::http::ResponseWriter& w, rt::http::Request& r);
  void handleTaskling(rt::http::ResponseWriter& w, rt::http::Request& r);

  Options o_;
  rt::Clock& clock_;
  rt::http::Client& client_;

  absl::Mutex mu_;  // the status record
  absl::Time lastCheck_ ABSL_GUARDED_BY(mu_) = absl::UniversalEpoch();
  std::string lastLog_ ABSL_GUARDED_BY(mu_);
  std::unique_ptr<State> lastState_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> warnings_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> errors_ ABSL_GUARDED_BY(mu_);

  absl::Mutex tasklingMu_;
  std::string lastEtag_ ABSL_GUARDED_BY(tasklingMu_);
  std::string lastTaskling_ ABSL_GUARDED_BY(tasklingMu_);
};

}  // namespace hostwarden

#endif  // ZU_CMD_HOSTWARDEN_WARDEN_H_
