// A stand-in review server for tests: a small in-memory server on loopback
// that speaks the REST subset the gerrit client uses, over HTTP or HTTPS,
// and serves git repositories, where pushes for review make changes.
//
//   auto srv = gerrit::gerrittest::Server::Start({.username = "bot", .password = "pw"});
//   (*srv)->AddChange(change);
//   auto c = gerrit::NewClient((*srv)->URL(), gerrit::BasicAuth("bot", "pw"));
//   ... c->SetReview(ctx, "123", "current", review) ...
//   (*srv)->Reviews();   // what was posted
//   (*srv)->Requests();  // every request as received
//
// Every JSON answer starts with the guard line ")]}'". Paths under "/a/"
// need credentials: the configured Basic user names and passwords, or the
// configured cookie; without them the answer is 401. Without "/a", reads
// are anonymous and writes are refused with 401. Errors are plain text.
//
// Changes under review in git: a repository served with pushes taken
// (SetGitRepo with push) takes "git push URL/<project> HEAD:refs/for/<branch>".
// Each pushed commit that is not on the branch must carry a "Change-Id:
// I<40 hex digits>" footer (a push without one is refused with a message
// saying so); it becomes a new change, or a new patch set of the open change
// of that branch with its Change-Id. The change's patch sets are written at
// refs/changes/NN/N/P and its history at refs/changes/NN/N/meta, in the
// form gerrit/standin/review.h describes (the review server's own), and the
// push's answer names each change's URL ("<URL>/c/<project>/+/<N>"). Reviews
// posted on such a change (votes and messages) are written to its meta ref
// too, as the signed-in account's; its REST record (patch sets, votes,
// messages) is what its meta history says, read again when the stand-in is
// given the repository, so a stand-in started again on the same repository
// goes on with the same changes. Pushes to refs/changes/ are refused. As
// on the real server, a review's meta commit names in "Reviewer:" footers
// the accounts it makes reviewers: those its input lists (not as CC) and
// the voter on a first vote, each unless the change's history names it
// already.
//
// Thread-safe: tests may change the state while clients run.
#ifndef ZU_GERRIT_STANDIN_STANDIN_H_
#define ZU_GERRIT_STANDIN_STANDIN_H_

#include <atomic>  // before runtime/sync.h, which needs them
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "gerrit/records.h"
#include "runtime/clock.h"
#include "runtime/http/header.h"
#include "runtime/net/tls.h"

namespace gerrit::gerrittest {

// The line that opens every JSON answer.
inline constexpr char kGuardLine[] = ")]}'\n";

struct Options {
  // Basic credentials accepted under "/a/"; none when username is empty.
  std::string username{};
  std::string password{};
  // A cookie accepted under "/a/" in place of Basic credentials; none when
  // cookie_name is empty.
  std::string cookie_name{};
  std::string cookie_value{};
  // Serve HTTPS with this certificate instead of plain HTTP.
  std::optional<rt::tls::Certificate> tls{};
  // The address to listen on (a loopback address).
  std::string listen = "127.0.0.1:0";
  // Keep every request for Requests(); a long-running server turns it off.
  bool record_requests = true;
  // Further accounts that sign in with Basic credentials under "/a/"
  // (account.Username and password); each is listed as AddAccount lists
  // one, and the reviews it posts are its own.
  struct User {
    std::string password;
    AccountInfo account;
  };
  std::vector<User> users{};
  // The times of events, changes and reviews; null: the real clock.
  rt::Clock* clock = nullptr;
  // The page size of an account query that names none ("n"): the last
  // account of a cut page carries "_more_accounts", as a real server's
  // query limit makes it; 0: every match in one answer.
  int account_page = 0;
  // The review host named in the URL of the events that pushes publish.
  std::string review_host = "zu-review.source.zu.example";
  // Called with each event (its project, commit and the URL the event
  // names), on the request's task: a push to
  // a branch (the new commit, the project's query URL), and a new change or
  // patch set and a review of a change kept in git (the new meta commit,
  // the change's URL, and the change's number; 0 for a push to a branch).
  // How a program tells the event relay (the review server's notification
  // mail, or the relay's Publish in a test): the stand-in has no long poll
  // of its own.
  std::function<void(const std::string& project, const std::string& commit, const std::string& url, int64_t change)>
      on_event{};
};

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string request_uri;  // the request target as sent (escaped path and query)
  std::string path;         // the escaped path, without the query
  std::string raw_query;    // without "?"
  bool bare_query = false;  // the target ended in "?" with nothing after it
  rt::http::Header header;
  std::string body;
  bool authenticated = false;  // under "/a/" with accepted credentials
};

// A review posted through ".../revisions/<revision>/review".
struct PostedReview {
  std::string change;    // the change id as given in the path
  std::string revision;
  ReviewInput review;
};

class Server {
 public:
  // Listens on 127.0.0.1 at a free port and serves until destroyed.
  static absl::StatusOr<std::unique_ptr<Server>> Start(Options opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string URL() const;

  // ---- State ----
  // A change is found by its ID, its number, or its Change-Id; a later one
  // with the same ID replaces it. Status "NEW" is open.
  void AddChange(const ChangeInfo& c);
  std::optional<ChangeInfo> Change(const std::string& id) const;
  void SetFiles(const std::string& change, const std::string& revision,
                std::map<std::string, std::shared_ptr<FileInfo>> files);
  void SetReviewers(const std::string& change, std::vector<ReviewerInfo> reviewers);
  // Projects by Name (ID defaults to Name, State to "ACTIVE").
  void AddProject(const ProjectInfo& p);
  void AddBranch(const std::string& project, const BranchInfo& b);
  void AddTag(const std::string& project, const TagInfo& t);
  // The first account added under the Basic user name is "self". An
  // account query answers with "_account_id" alone unless it asks for
  // "DETAILS" (o=DETAILS), and "is:active" leaves out inactive accounts.
  void AddAccount(const AccountInfo& a);
  void SetAccountActive(int64_t id, bool active);
  // Groups by name; found by name or ID.
  void AddGroup(const std::string& name, const GroupInfo& g, std::vector<AccountInfo> members);

  // Serves "/<project>/+archive/<revision>.tar.gz" (with or without "/a";
  // the revision a commit or a branch name)
  // from the git repository in dir: the answer is `git archive` of the
  // revision as a gzip-compressed tar stream, or 404 for a revision the
  // repository does not hold.
  void SetArchiveRepo(const std::string& project, const std::string& dir);
  // Serves the git repository in dir as project over smart HTTP (fetch and
  // ls-remote; anonymous, with or without "/a") through `git http-backend`.
  // With push, it also takes pushes (anonymous; dir must be a bare
  // repository), each accepted push publishes an event, pushes for review
  // make changes (above), and the changes the repository holds already are
  // read from it (one that cannot be read is logged and left out).
  void SetGitRepo(const std::string& project, const std::string& dir, bool push = false);

  // The git front end's project listing, "/?format=JSON" with an optional
  // "b=BRANCH": the projects added and the served git repositories (after
  // the guard line, as JSON keyed by name); with a branch only those that
  // have it, with "branches" holding its head, read from a served
  // repository itself.

  // Replaces the answer for a method and path (the path as the client sends
  // it after "/a", without the query, or with "?" and its exact query for
  // that request alone): status, then body exactly as given (add
  // kGuardLine yourself for a JSON answer).
  void SetAnswer(const std::string& method, const std::string& path, int status, std::string body);

  // ---- Observations ----
  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();
  std::vector<PostedReview> Reviews() const;
  // Waits until at least n reviews have been posted; false when limit
  // passes first.
  bool AwaitReviews(size_t n, absl::Duration limit) const;

 private:
  struct Impl;
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace gerrit::gerrittest

#endif  // ZU_GERRIT_STANDIN_STANDIN_H_
