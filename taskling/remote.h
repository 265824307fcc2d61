// The client of the coordinator's remote-machine API: lease a machine of a
// builder's kind, list the caller's leases, and reach a leased machine's
// agent through the coordinator (which forwards every request that names
// the lease).
//
//   rt::FlagSet fs("lorrin");
//   taskling::RegisterFlags(&fs);               // -user, -staging, -localdev
//   fs.ParseArgs(args);
//   auto cc = taskling::NewCoordinatorClientFromFlags();   // reads the token file
//   auto tc = cc->CreateTasklingWithStatus("linux-amd64", [](auto& st) { ... });
//   (*tc)->Exec(ctx, "zu/bin/zu", opts);
//
// The user's files live in lorrin's configuration directory:
// $XDG_CONFIG_HOME/lorrin, else $HOME/.config/lorrin:
//   user-<u>.user           an alias: its content replaces the user name u
//   user-<u>.token          the token of the production and development coordinators
//   staging-user-<u>.token  the token of the staging coordinator
// The token is the coordinator's builder key of "user-<u>".
//
// A CoordinatorClient may be used from several tasks at once; the flag and
// token functions run once at a tool's start, on one task.
#ifndef ZU_TASKLING_REMOTE_H_
#define ZU_TASKLING_REMOTE_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "coordinator_instance.h"
#include "runtime/flag.h"
#include "runtime/http/client.h"
#include "types/status.h"

namespace taskling {

class Client;

// The protocol version this client speaks.
inline constexpr char kRemoteProtocolVersion[] = "20191119";

struct UserPass {
  std::string Username;  // "user-" and the lorrin user name
  std::string Password;  // the user's token
};

// One lease as the coordinator reports it (other keys are ignored).
struct RemoteTaskling {
  std::string HostType;
  std::string BuilderType;
  std::string Name;
  absl::Time Created;
  absl::Time Expires;
};

class CoordinatorClient {
 public:
  CoordinatorClient() = default;
  CoordinatorClient(UserPass auth, zuinfra::CoordinatorInstance inst)
      : Auth(std::move(auth)), Instance(std::move(inst)) {}
  CoordinatorClient(const CoordinatorClient& o) : Auth(o.Auth), Instance(o.Instance) {}

  UserPass Auth;
  zuinfra::CoordinatorInstance Instance;  // empty: "prod"

  // Asks "/taskling/create" for a machine of builder and waits until the
  // coordinator hands one over; status (optional) is called on the caller's
  // task with every queue state the coordinator reports meanwhile. Returns
  // the lease's agent client (NamedTaskling). No time limit.
  absl::StatusOr<std::shared_ptr<Client>> CreateTasklingWithStatus(
      const std::string& builder, const std::function<void(const types::TasklingWaitStatus&)>& status);
  absl::StatusOr<std::shared_ptr<Client>> CreateTaskling(const std::string& builder) {
    return CreateTasklingWithStatus(builder, nullptr);
  }
  // The caller's leases, as "/taskling/list" gives them.
  absl::StatusOr<std::vector<RemoteTaskling>> RemoteTasklings();
  // The agent client of a lease; sends nothing (an unknown name fails at
  // its first request).
  absl::StatusOr<std::shared_ptr<Client>> NamedTaskling(const std::string& name);

  // "https://" and the coordinator's host and port.
  absl::StatusOr<std::string> BaseURL() const;
  // The HTTP client of every request, made on first use (TLS verified as
  // the instance says) and kept.
  std::shared_ptr<rt::http::Client> client();

 private:
  absl::Mutex mu_;
  std::shared_ptr<rt::http::Client> hc_ ABSL_GUARDED_BY(mu_);
};

// Registers "-user" (default $USER) and the environment switches
// "-staging" and "-localdev" on fs, on the first call; later calls do
// nothing.
void RegisterFlags(rt::FlagSet* fs);
// After parsing: the client of the coordinator the flags name (production;
// staging; the development coordinator, setting
// "taskling.localdev_coordinator"), with the user's token from the token
// file (see above). Errors: "RegisterFlags not called", "user flag must be
// specified", "Missing file %s for user %q. Change --user or obtain a token
// and place it there.", or the file's read error.
absl::StatusOr<CoordinatorClient> NewCoordinatorClientFromFlags();
// The user name in force: the "-user" flag, replaced by an alias once the
// token was read.
std::string FlagUser();
// lorrin's configuration directory.
std::string LorrinConfigDir();

}  // namespace taskling

#endif  // ZU_TASKLING_REMOTE_H_
