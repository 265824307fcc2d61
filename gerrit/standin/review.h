// The review side of the review-server stand-in (gerrit/standin/standin.h):
// what a push for review ("refs/for/<branch>") asks, the answer git
// expects, and a change's meta history in its git repository.
//
// A change of a repository keeps, as the review server keeps it, its patch
// sets at refs/changes/NN/N/P (NN the last two digits of N) and its meta
// history at refs/changes/NN/N/meta: one commit per update, whose last
// paragraph holds "Key: value" footers ("Patch-set:", "Label:",
// "Commit:", "Tag:" ...). The change's REST record is what its meta
// commits say, applied oldest first (ApplyMeta); the stand-in writes a meta
// commit and applies it in one step, and reads the history again when it
// starts on a repository that holds changes.
//
// Plain functions and records; the git commands run in the repository
// named and write nothing else. Not for concurrent writers of one
// repository: the stand-in serialises them.
#ifndef ZU_GERRIT_STANDIN_REVIEW_H_
#define ZU_GERRIT_STANDIN_REVIEW_H_

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "gerrit/records.h"

namespace gerrit::gerrittest::review {

// ---- The push protocol (git's receive-pack over smart HTTP) ----

struct PushCommand {
  std::string old_oid, new_oid, ref;
};

// A receive-pack request: the ref updates, the capabilities the client
// asked for and the pack that follows them (empty for deletions only).
struct PushRequest {
  std::vector<PushCommand> commands;
  std::set<std::string> caps;
  std::vector<std::string> push_options;  // "git push -o", with the "push-options" capability
  std::string pack;
};

// Reads a request body (already without content encoding). Errors:
// InvalidArgument for a malformed pkt-line or command.
absl::StatusOr<PushRequest> ParsePushRequest(std::string_view body);

// One ref's outcome: ok when reason is empty, else refused with reason.
struct RefResult {
  std::string ref;
  std::string reason;
};

// The answer body of a receive-pack request: messages (shown by git as
// "remote: " lines, on the side band when the client asked for one), then
// the status report when asked for ("unpack <unpack>", one "ok"/"ng" line
// a ref).
std::string PushResponse(const std::set<std::string>& caps, const std::vector<std::string>& messages,
                         const std::string& unpack, const std::vector<RefResult>& results);

// ---- Changes in git ----

// "refs/changes/NN/N/<what>" (what: a patch-set number or "meta").
std::string ChangeRef(int64_t number, const std::string& what);
// The Change-Id footer of a commit message ("I" and 40 lower-case hex
// digits, in its last paragraph); "" when it has none.
std::string ChangeIDOf(std::string_view message);
// Whether name may stand in a "Label:" footer: letters, digits and '-',
// not starting with '-'.
bool ValidLabelName(std::string_view name);

// One meta commit as git gives it.
struct MetaCommit {
  std::string hash;
  std::string author_name, author_email;  // the email "<account id>@<server>"
  absl::Time time;
  std::string message;
};

// The account of a meta commit's author: its id (the email's local part)
// and name; the stand-in gives its full record where it knows the id.
using AccountOf = std::function<AccountInfo(int64_t id, const std::string& name)>;

// Applies one meta commit to c, whose Project and ChangeNumber are set:
// a new patch set (its revision becomes current; every vote is dropped),
// the change's Change-Id, subject, branch and status, votes ("Label:
// NAME=V" sets the author's, "Label: -NAME" removes it) and the message
// (the paragraphs between the first and the footer).
void ApplyMeta(const MetaCommit& m, const AccountOf& who, ChangeInfo* c);

// The meta message of patch set ps with commit (ps 1 creates the change
// on branch, with its Change-Id); a non-empty message follows the
// "Uploaded patch set" line as its own paragraph.
std::string PatchSetMeta(int64_t ps, const std::string& commit, const std::string& subject,
                         const std::string& branch, const std::string& change_id, const std::string& message = "");
// The meta message of a review of patch set ps: its votes ("Patch Set 2:
// Run-TryBot+1" and a "Label:" footer each; 0 removes a vote) and its
// message; "" when it has neither. Each entry of reviewers ("Name
// <id@server>") adds a "Reviewer:" footer.
std::string ReviewMeta(int64_t ps, const std::map<std::string, int64_t>& labels, const std::string& message,
                       const std::vector<std::string>& reviewers = {});

// The git side of one repository.
class Repo {
 public:
  explicit Repo(std::string dir) : dir_(std::move(dir)) {}

  const std::string& dir() const { return dir_; }
  // Runs git in the repository with the input given; its standard output.
  absl::StatusOr<std::string> Git(std::vector<std::string> args, const std::string& in = "",
                                  const std::vector<std::string>& env = {}) const;
  // The change refs: number -> meta tip ("" when none) and patch-set tips.
  struct ChangeRefs {
    std::string meta;
    std::map<int64_t, std::string> patch_sets;
  };
  absl::StatusOr<std::map<int64_t, ChangeRefs>> ListChanges() const;
  // The meta history of change number, oldest first.
  absl::StatusOr<std::vector<MetaCommit>> MetaHistory(int64_t number) const;
  // Writes a meta commit of message by author on change number's meta ref
  // (from old, "" for a new change) and, with patch_set, that patch set's
  // ref too, in one ref transaction. The commit as written.
  absl::StatusOr<MetaCommit> WriteMeta(int64_t number, const std::string& old, const std::string& message,
                                       const AccountInfo& author, absl::Time when, int64_t patch_set = 0,
                                       const std::string& commit = "") const;
  // The commit's record for REST answers; null when git cannot read it.
  std::shared_ptr<CommitInfo> Commit(const std::string& hash) const;
  // Stores a pushed pack (thin packs completed from the repository).
  absl::Status StorePack(const std::string& pack) const;

 private:
  std::string dir_;
};

// The author line's parts of an account in meta commits.
std::string MetaAuthorName(const AccountInfo& a);
std::string MetaAuthorEmail(const AccountInfo& a);

}  // namespace gerrit::gerrittest::review

#endif  // ZU_GERRIT_STANDIN_REVIEW_H_
