// Client of the review server's REST interface.
//
//   auto c = gerrit::NewClient("https://review.zu.example", gerrit::BasicAuth(user, pass));
//   auto changes = c->QueryChanges(ctx, "status:open", gerrit::QueryChangesOpt{.N = 25});
//
// Every operation sends at most one request, bounded by the caller's
// context, and returns its result or an error. A status other than the
// expected one is an error that carries an HTTPError (see AsHTTPError).
// Identifiers (change ids, revisions, project, branch, account and group
// names) are given in plain form; they are escaped on the way into a path
// or query. A Client never changes after construction and may be used by
// any number of tasks at once.
#ifndef ZU_GERRIT_CLIENT_H_
#define ZU_GERRIT_CLIENT_H_

#include <concepts>
#include <cstdint>
#include <map>
#include <atomic>  // before runtime/sync.h, which needs them
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "gerrit/auth.h"
#include "gerrit/records.h"
#include "gerrit/timestamp.h"
#include "runtime/context.h"
#include "runtime/http/client.h"
#include "runtime/http/header.h"

namespace gerrit {

namespace internal {
struct DoCall;
}

// The error of an answer whose status was not the expected one.
struct HTTPError {
  struct Response {
    int status_code = 0;
    std::string status;  // "404 Not Found"
    rt::http::Header header;
  };
  Response Res;            // as received; its body has been read and closed
  std::string Body;        // the first bytes of the body, at most 4096
  absl::Status BodyErr;    // the failure met reading them, if any

  // "HTTP status <status>; <body>"
  std::string Error() const;
  // The error value that carries this record (NotFound for a 404 answer,
  // Unknown otherwise), with Error() as its message.
  absl::Status ToStatus() const;
};

// The HTTPError carried by s (also after callers added a prefix), if any.
std::optional<HTTPError> AsHTTPError(const absl::Status& s);

// Fixed error values; compare with ==.
const absl::Status& ErrChangeNotExist();   // "gerrit: requested change does not exist"
const absl::Status& ErrProjectNotExist();  // "gerrit: requested project does not exist"

// The most bytes of an error answer's body kept in HTTPError::Body.
inline constexpr size_t kErrorBodyLimit = 4096;

class Client {
 public:
  // Use NewClient.
  Client(std::string url, AuthPtr auth);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The HTTP client that sends the requests; empty: the process-wide
  // default client (no time-out of its own; the caller's context bounds
  // each request). Set it before the Client is shared.
  std::shared_ptr<rt::http::Client> HTTPClient;

  const std::string& url() const { return url_; }
  const AuthPtr& auth() const { return auth_; }

  // ---- Changes ----
  absl::StatusOr<std::vector<std::shared_ptr<ChangeInfo>>> QueryChanges(const rt::Context& ctx,
                                                                        const std::string& q,
                                                                        const std::vector<QueryChangesOpt>& opts) const;
  template <std::same_as<QueryChangesOpt>... O>
  absl::StatusOr<std::vector<std::shared_ptr<ChangeInfo>>> QueryChanges(const rt::Context& ctx,
                                                                        const std::string& q,
                                                                        const O&... opts) const {
    return QueryChanges(ctx, q, std::vector<QueryChangesOpt>{opts...});
  }

  // ErrChangeNotExist() when the server answers 404.
  absl::StatusOr<std::shared_ptr<ChangeInfo>> GetChange(const rt::Context& ctx, const std::string& changeID,
                                                        const std::vector<QueryChangesOpt>& opts) const;
  template <std::same_as<QueryChangesOpt>... O>
  absl::StatusOr<std::shared_ptr<ChangeInfo>> GetChange(const rt::Context& ctx, const std::string& changeID,
                                                        const O&... opts) const {
    return GetChange(ctx, changeID, std::vector<QueryChangesOpt>{opts...});
  }

  absl::StatusOr<std::shared_ptr<ChangeInfo>> GetChangeDetail(const rt::Context& ctx, const std::string& changeID,
                                                              const std::vector<QueryChangesOpt>& opts) const;
  template <std::same_as<QueryChangesOpt>... O>
  absl::StatusOr<std::shared_ptr<ChangeInfo>> GetChangeDetail(const rt::Context& ctx, const std::string& changeID,
                                                              const O&... opts) const {
    return GetChangeDetail(ctx, changeID, std::vector<QueryChangesOpt>{opts...});
  }

  absl::StatusOr<std::map<std::string, std::shared_ptr<FileInfo>>> ListFiles(const rt::Context& ctx,
                                                                             const std::string& changeID,
                                                                             const std::string& revision) const;
  absl::Status SetReview(const rt::Context& ctx, const std::string& changeID, const std::string& revision,
                         const ReviewInput& review) const;
  absl::StatusOr<std::vector<ReviewerInfo>> ListReviewers(const rt::Context& ctx, const std::string& changeID) const;

  // The change's hashtags after the edit.
  absl::StatusOr<std::vector<std::string>> SetHashtags(const rt::Context& ctx, const std::string& changeID,
                                                       const HashtagsInput& hashtags) const;
  absl::StatusOr<std::vector<std::string>> AddHashtags(const rt::Context& ctx, const std::string& changeID,
                                                       const std::vector<std::string>& tags) const;
  template <std::convertible_to<std::string>... T>
  absl::StatusOr<std::vector<std::string>> AddHashtags(const rt::Context& ctx, const std::string& changeID,
                                                       const T&... tags) const {
    return AddHashtags(ctx, changeID, std::vector<std::string>{std::string(tags)...});
  }
  absl::StatusOr<std::vector<std::string>> RemoveHashtags(const rt::Context& ctx, const std::string& changeID,
                                                          const std::vector<std::string>& tags) const;
  template <std::convertible_to<std::string>... T>
  absl::StatusOr<std::vector<std::string>> RemoveHashtags(const rt::Context& ctx, const std::string& changeID,
                                                          const T&... tags) const {
    return RemoveHashtags(ctx, changeID, std::vector<std::string>{std::string(tags)...});
  }
  absl::StatusOr<std::vector<std::string>> GetHashtags(const rt::Context& ctx, const std::string& changeID) const;

  // At most one message; more stops the program ("invalid use of multiple
  // message inputs").
  absl::Status AbandonChange(const rt::Context& ctx, const std::string& changeID,
                             const std::vector<std::string>& message) const;
  absl::Status AbandonChange(const rt::Context& ctx, const std::string& changeID) const {
    return AbandonChange(ctx, changeID, std::vector<std::string>{});
  }
  absl::Status AbandonChange(const rt::Context& ctx, const std::string& changeID, const std::string& message) const {
    return AbandonChange(ctx, changeID, std::vector<std::string>{message});
  }

  // ---- Projects ----
  // Active projects other than "All-Projects", sorted by ID.
  absl::StatusOr<std::vector<ProjectInfo>> ListProjects(const rt::Context& ctx) const;
  // At most one input; more stops the program ("invalid use of multiple
  // project inputs"). Expects 201 Created.
  absl::StatusOr<ProjectInfo> CreateProject(const rt::Context& ctx, const std::string& name,
                                            const std::vector<ProjectInput>& input) const;
  absl::StatusOr<ProjectInfo> CreateProject(const rt::Context& ctx, const std::string& name) const {
    return CreateProject(ctx, name, std::vector<ProjectInput>{});
  }
  absl::StatusOr<ProjectInfo> CreateProject(const rt::Context& ctx, const std::string& name,
                                            const ProjectInput& input) const {
    return CreateProject(ctx, name, std::vector<ProjectInput>{input});
  }
  // ErrProjectNotExist() when the server answers 404.
  absl::StatusOr<ProjectInfo> GetProjectInfo(const rt::Context& ctx, const std::string& name) const;
  // Keyed by Ref; of two entries with one Ref the later wins.
  absl::StatusOr<std::map<std::string, BranchInfo>> GetProjectBranches(const rt::Context& ctx,
                                                                       const std::string& name) const;
  absl::StatusOr<std::map<std::string, TagInfo>> GetProjectTags(const rt::Context& ctx,
                                                                const std::string& name) const;
  // The projects that have the branch, by name.
  absl::StatusOr<std::map<std::string, std::shared_ptr<ProjectInfo>>> GetProjects(const rt::Context& ctx,
                                                                                  const std::string& branch) const;

  // ---- Accounts and groups ----
  absl::StatusOr<AccountInfo> GetAccountInfo(const rt::Context& ctx, const std::string& accountID) const;
  absl::StatusOr<std::vector<std::shared_ptr<AccountInfo>>> QueryAccounts(
      const rt::Context& ctx, const std::string& q, const std::vector<QueryAccountsOpt>& opts) const;
  template <std::same_as<QueryAccountsOpt>... O>
  absl::StatusOr<std::vector<std::shared_ptr<AccountInfo>>> QueryAccounts(const rt::Context& ctx,
                                                                          const std::string& q,
                                                                          const O&... opts) const {
    return QueryAccounts(ctx, q, std::vector<QueryAccountsOpt>{opts...});
  }
  // By group name; a record without a name gets its key as Name.
  absl::StatusOr<std::map<std::string, std::shared_ptr<GroupInfo>>> GetGroups(const rt::Context& ctx) const;
  absl::StatusOr<std::vector<AccountInfo>> GetGroupMembers(const rt::Context& ctx, const std::string& groupID) const;

 private:
  friend struct internal::DoCall;
  // The one request routine (see client.cc).
  absl::Status do_(const rt::Context& ctx, internal::DoCall& call) const;
  rt::http::Client& httpClient() const;

  std::string url_;
  AuthPtr auth_;
};

// A new Client for the server at url (scheme and host; one trailing "/" is
// dropped). auth must not be empty (use NoAuth()).
std::shared_ptr<Client> NewClient(std::string url, AuthPtr auth);

}  // namespace gerrit

#endif  // ZU_GERRIT_CLIENT_H_
