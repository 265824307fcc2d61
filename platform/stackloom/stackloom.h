// The cloud's deployment-template service (Stackloom): a deployment is a
// named configuration text (YAML naming the resources to make) in a
// project; inserting one starts an operation that the caller reads until it
// is DONE.
//
// Client is the interface the programs use; LocalStackloom is the embedded
// backend (setting "stackloom.backend", default and only value "local"),
// which keeps deployments and operations as files under a directory
// (setting "stackloom.dir", default <data dir>/stackloom). Implementations
// are safe for concurrent use. Errors callers branch on: InvalidArgument
// for a name that cannot name a project, deployment or operation; NotFound
// for a missing operation.
#ifndef ZU_PLATFORM_STACKLOOM_STACKLOOM_H_
#define ZU_PLATFORM_STACKLOOM_STACKLOOM_H_

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "runtime/context.h"

namespace platform::stackloom {

struct Deployment {
  std::string Name;
  std::string ConfigContent;  // the target configuration text
};

// One operation of the service and how it stands.
struct Operation {
  std::string Name;
  std::string OperationType;  // "insert"
  std::string TargetLink;     // the deployment's resource path
  std::string Status;         // "PENDING", "RUNNING", "DONE"
  std::string StatusMessage;  // set on a DONE operation that failed
};

// %+v of an operation: "&{Name:... OperationType:... TargetLink:... Status:... StatusMessage:...}".
std::string FormatOperation(const Operation& op);

class Client {
 public:
  virtual ~Client() = default;
  // Starts making the deployment in project; the operation tells how it
  // goes. A deployment the service refuses after accepting the request
  // (one of that name exists) ends as a DONE operation with a status
  // message, not as an error here.
  virtual absl::StatusOr<Operation> InsertDeployment(const rt::Context& ctx, const std::string& project,
                                                     const Deployment& d) = 0;
  virtual absl::StatusOr<Operation> GetOperation(const rt::Context& ctx, const std::string& project,
                                                 const std::string& name) = 0;
};

// The embedded service. Deployments are files
// <dir>/<project>/deployments/<name>.yaml holding the configuration text;
// operations are records <dir>/<project>/operations/<name>.json. An
// operation is PENDING when inserted and moves one step (RUNNING, then
// DONE) each time it is read, so a caller polling it sees every stage.
// An insert whose name exists already leaves the deployment as it was and
// ends with the status message "deployment <name> already exists in
// project <project>".
class LocalStackloom : public Client {
 public:
  explicit LocalStackloom(std::string dir);
  LocalStackloom(const LocalStackloom&) = delete;
  LocalStackloom& operator=(const LocalStackloom&) = delete;

  absl::StatusOr<Operation> InsertDeployment(const rt::Context& ctx, const std::string& project,
                                             const Deployment& d) override;
  absl::StatusOr<Operation> GetOperation(const rt::Context& ctx, const std::string& project,
                                         const std::string& name) override;
  // The configuration text of a deployment; NotFound when there is none.
  absl::StatusOr<std::string> ReadDeployment(const std::string& project, const std::string& name) const;

 private:
  std::string dir_;
  absl::Mutex mu_;  // orders this process's reads and writes of operations
};

// A name that can be one path element of the embedded service: not empty,
// not "." or "..", without '/' or NUL.
bool ValidName(const std::string& s);

// The client of the setting "stackloom.backend".
absl::StatusOr<std::unique_ptr<Client>> NewClient();
// The embedded service's directory ("stackloom.dir", else <data dir>/stackloom).
std::string LocalDir();

}  // namespace platform::stackloom

#endif  // ZU_PLATFORM_STACKLOOM_STACKLOOM_H_
