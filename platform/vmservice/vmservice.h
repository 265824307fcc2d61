// The cloud VM service: the operations callers need on the firm's VMs.
//
// A VMService is made from the caller's cloud credentials; LocalVMService is
// the embedded implementation that keeps one file per instance under a
// directory (setting "qce.dir", default the platform data directory's "qce").
// Implementations are safe for concurrent use.
#ifndef ZU_PLATFORM_VMSERVICE_VMSERVICE_H_
#define ZU_PLATFORM_VMSERVICE_VMSERVICE_H_

#include <string>

#include "absl/status/status.h"
#include "runtime/context.h"

namespace platform::vmservice {

class VMService {
 public:
  virtual ~VMService() = default;
  // Asks for the instance's deletion; does not wait for it to finish.
  // NotFound when there is no such instance.
  virtual absl::Status DeleteInstance(const rt::Context& ctx, const std::string& project, const std::string& zone,
                                      const std::string& instance) = 0;
};

// OK when project, zone and instance can name an instance: not empty, not
// "." or "..", without '/' or NUL; else InvalidArgument
// "qce: invalid project, zone or instance name".
absl::Status ValidateNames(const std::string& project, const std::string& zone, const std::string& instance);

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

}  // namespace platform::vmservice

#endif  // ZU_PLATFORM_VMSERVICE_VMSERVICE_H_
