// The secret store: named secrets of a cloud project, read by the resource
// name of one version ("projects/P/secrets/NAME/versions/latest").
//
// Client is the interface the programs use; the embedded backend keeps the
// latest version of each secret as a file (mode 0600) named after the
// secret in one directory, and is the default, chosen by the setting
// "secretstore.backend". Secret values are never logged or put into error
// texts. Clients are safe for use by many tasks at once.
#ifndef ZU_PLATFORM_SECRETSTORE_SECRETSTORE_H_
#define ZU_PLATFORM_SECRETSTORE_SECRETSTORE_H_

#include <memory>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "runtime/context.h"

namespace platform::secretstore {

struct AccessSecretVersionRequest {
  std::string name;  // resource name of the version
};

struct SecretPayload {
  std::string data;  // raw bytes
};

struct AccessSecretVersionResponse {
  std::string name;
  std::optional<SecretPayload> payload;
};

class Client {
 public:
  virtual ~Client() = default;
  // NotFound for a secret that does not exist; InvalidArgument for a
  // malformed resource name.
  virtual absl::StatusOr<AccessSecretVersionResponse> AccessSecretVersion(const rt::Context& ctx,
                                                                          const AccessSecretVersionRequest& req) = 0;
  virtual absl::Status Close() = 0;
};

// Whether name is a valid secret name: 1 to 255 of [A-Za-z0-9_-].
bool ValidSecretName(const std::string& name);

// The embedded backend. Only the version "latest" exists; the project part
// of a resource name must be a plain identifier and selects nothing (the
// directory belongs to one deployment).
class LocalStore : public Client {
 public:
  explicit LocalStore(std::string dir) : dir_(std::move(dir)) {}
  absl::StatusOr<AccessSecretVersionResponse> AccessSecretVersion(const rt::Context& ctx,
                                                                  const AccessSecretVersionRequest& req) override;
  absl::Status Close() override { return absl::OkStatus(); }
  // Stores value as the latest version of secret name (file mode 0600,
  // replaced atomically); for deployment tools and tests.
  absl::Status Put(const std::string& name, const std::string& value);
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// The client chosen by the settings "secretstore.backend" ("local", the
// default) and "secretstore.dir" (empty: <data dir>/secrets).
absl::StatusOr<std::unique_ptr<Client>> NewClient(const rt::Context& ctx);

}  // namespace platform::secretstore

#endif  // ZU_PLATFORM_SECRETSTORE_SECRETSTORE_H_
