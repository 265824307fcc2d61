// Reads named secrets (keys, passwords, tokens) of the cloud project the
// program runs in from the secret store: NewClient, Retrieve, Close.
//
// The package adds no caching, retrying, logging or deadline: callers give
// each Retrieve its deadline through the context. The secret names are the
// callers' settings.
#ifndef ZU_INTERNAL_SECRET_SECRET_H_
#define ZU_INTERNAL_SECRET_SECRET_H_

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/secretstore/secretstore.h"
#include "runtime/context.h"

namespace secret {

// The store's API client as this package uses it: AccessSecretVersion and
// Close.
using secretClient = platform::secretstore::Client;

// A client bound to one cloud project. Safe for concurrent Retrieve calls.
class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The latest version of secret name, byte for byte (a trailing newline
  // stays). A response without payload gives "" and no error. Store errors
  // (not found, deadline, cancelled) come back unchanged.
  absl::StatusOr<std::string> Retrieve(const rt::Context& ctx, const std::string& name) const;
  // Closes the store's client; no reads afterwards.
  absl::Status Close();

  const std::string& projectID() const { return projectID_; }

  // For tests and programs that bring their own store client.
  static std::unique_ptr<Client> NewWith(std::unique_ptr<secretClient> c, std::string projectID);

 private:
  Client(std::unique_ptr<secretClient> c, std::string p) : client_(std::move(c)), projectID_(std::move(p)) {}
  std::unique_ptr<secretClient> client_;
  std::string projectID_;
};

// Asks the instance metadata for the cloud project and opens the store's
// client; either failure is returned as it came (off the cloud the metadata
// lookup fails).
absl::StatusOr<std::unique_ptr<Client>> NewClient();

namespace internal {
// Joins "projects", projectID, "secrets", name, "versions", version with
// "/" and cleans the result lexically (empty and "." elements dropped, ".."
// removing the element before it); never begins with "/".
std::string buildNamePath(const std::string& projectID, const std::string& name, const std::string& version);
}  // namespace internal

}  // namespace secret

#endif  // ZU_INTERNAL_SECRET_SECRET_H_
