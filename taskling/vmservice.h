// The deletion of an agent VM through the VM service
// (platform/vmservice/vmservice.h).
#ifndef ZU_TASKLING_VMSERVICE_H_
#define ZU_TASKLING_VMSERVICE_H_

#include <functional>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "platform/vmservice/vmservice.h"
#include "taskling/client.h"

namespace taskling {

// The hook called before every VM-service request of this package (the
// coordinator spaces its requests with it). Set once at start-up.
void SetQCEGate(std::function<void()> gate);
namespace internal {
// Calls the gate, if one is set.
void CallQCEGate();
}  // namespace internal

// Asks the VM service to delete the instance (after the gate); the request's
// error is returned. Does not wait for the deletion to finish.
absl::Status DestroyVM(std::shared_ptr<platform::vmservice::VMService> svc, const std::string& project,
                       const std::string& zone, const std::string& instance);

// Deletes the VM and closes the client at once, and returns within 5 s:
// the error of the later one to fail, or "timeout asking taskling to shut
// down" / "timeout asking QCE to delete builder VM" (both joined by " and ")
// for what has not finished by then.
absl::Status DestroyVM(const std::shared_ptr<Client>& c, std::shared_ptr<platform::vmservice::VMService> svc,
                       const std::string& project, const std::string& zone, const std::string& instance);

}  // namespace taskling

#endif  // ZU_TASKLING_VMSERVICE_H_
