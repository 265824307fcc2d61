// The cloud VM service as the agent client uses it, and the deletion of an
// agent VM.
//
// The VM service is reached through a VMService made from the caller's cloud
// credentials; LocalVMService is the embedded implementation that keeps one
// file per instance under a directory (setting "qce.dir", default the
// platform data directory's "qce").
#ifndef ZU_TASKLING_VMSERVICE_H_
#define ZU_TASKLING_VMSERVICE_H_

#include <functional>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "runtime/context.h"
#include "taskling/client.h"

namespace taskling {

class VMService {
 public:
  virtual ~VMService() = default;
  // Asks for the instance's deletion; does not wait for it to finish.
  // NotFound when there is no such instance.
  virtual absl::Status DeleteInstance(const rt::Context& ctx, const std::string& project, const std::string& zone,
                                      const std::string& instance) = 0;
};

// Instances as files <dir>/<project>/<zone>/<instance>.
class LocalVMService : public VMService {
 public:
  explicit LocalVMService(std::string dir = "");  // "": the setting
  absl::Status DeleteInstance(const rt::Context& ctx, const std::string& project, const std::string& zone,
                              const std::string& instance) override;
  // Records an instance (used by whatever creates VMs on this machine).
  absl::Status AddInstance(const std::string& project, const std::string& zone, const std::string& instance);
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// The hook called before every VM-service request of this package (the
// coordinator spaces its requests with it). Set once at start-up.
void SetQCEGate(std::function<void()> gate);

// Asks the VM service to delete the instance (after the gate); the request's
// error is returned. Does not wait for the deletion to finish.
absl::Status DestroyVM(std::shared_ptr<VMService> svc, const std::string& project, const std::string& zone,
                       const std::string& instance);

// Deletes the VM and closes the client at once, and returns within 5 s:
// the error of the later one to fail, or "timeout asking taskling to shut
// down" / "timeout asking QCE to delete builder VM" (both joined by " and ")
// for what has not finished by then.
absl::Status DestroyVM(const std::shared_ptr<Client>& c, std::shared_ptr<VMService> svc, const std::string& project,
                       const std::string& zone, const std::string& instance);

}  // namespace taskling

#endif  // ZU_TASKLING_VMSERVICE_H_
