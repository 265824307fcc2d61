/*
 * Reads the latest version of a named secret from the secret store. NewClient finds the project
 * and opens the store; Retrieve turns project and secret name into a resource path, sends it, and
 * hands back the payload bytes or the store's error.
 */
#include "internal/secret/secret.h"

#include <vector>

#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "platform/metadata/metadata.h"

namespace secret {

namespace internal {

std::string buildNamePath(const std::string& projectID, const std::string& name, const std::string& version) {
  std::string joined = absl::StrJoin({std::string("projects"), projectID, std::string("secrets"), name,
                                      std::string("versions"), version},
                                     "/");
  // Lexical cleaning of a relative path: a ".." with nothing before it to
  // remove stays.
  std::vector<std::string> out;
  // Handles one element at a time, with out as a stack: "projects/p/secrets/../x" pushes three
  // elements, drops "secrets" and ends as "projects/p/x".
  for (absl::string_view el : absl::StrSplit(joined, '/')) {
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A kept ".." must not be removed by the next one, or two leading ".." would cancel each
      // other.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else {
        out.emplace_back("..");
      }
      continue;
    }
    out.emplace_back(el);
  }
  return absl::StrJoin(out, "/");
}

}  // namespace internal

std::unique_ptr<Client> Client::NewWith(std::unique_ptr<secretClient> c, std::string projectID) {
  // The constructor is private, so std::make_unique cannot call it.
  return std::unique_ptr<Client>(new Client(std::move(c), std::move(projectID)));
}

absl::StatusOr<std::string> Client::Retrieve(const rt::Context& ctx, const std::string& name) const {
  platform::secretstore::AccessSecretVersionRequest req;
  req.name = internal::buildNamePath(projectID_, name, "latest");
  auto resp = client_->AccessSecretVersion(ctx, req);
  if (!resp.ok()) return resp.status();
  if (!resp->payload.has_value()) return std::string();
  return resp->payload->data;
}

absl::Status Client::Close() { return client_->Close(); }

absl::StatusOr<std::unique_ptr<Client>> NewClient() {
  // Looked up first, so a failure here returns before a store client is opened.
  auto project = platform::metadata::ProjectID();
  if (!project.ok()) return project.status();
  auto store = platform::secretstore::NewClient(rt::Background());
  if (!store.ok()) return store.status();
  return Client::NewWith(*std::move(store), *std::move(project));
}

}  // namespace secret
