// The REST operations of Client: each picks method, path, query and body
// and hands them to do_.
#include <algorithm>

#include "absl/strings/str_cat.h"
#include "gerrit/client.h"
#include "gerrit/do_call.h"
#include "runtime/http/url.h"
#include "runtime/log.h"
#include "runtime/status.h"

namespace gerrit {

using internal::Call;
using internal::condInt;
using internal::reqBody;
using internal::MarshalIndent;
using internal::urlValues;
using internal::wantResStatus;

namespace {

// One path segment: identifiers come from outside data.
std::string Seg(const std::string& s) { return rt::http::PathEscape(s); }

// Callers take their options as a vector that stands for an optional argument: empty means
// defaults, one element is used, and two or more end here before any request is built.
absl::Status TooManyOptions() { return absl::InvalidArgumentError("only 1 option struct supported"); }

// Works for any option struct with N, Fields and Start, which is how change and account queries
// share it. A query "status:open" with N 25 and Start 50 puts the text under "q", 25 under "n" and
// 50 under "S", the two numbers passing through condInt.
template <typename Opt>
urlValues QueryValues(const std::string& q, const Opt& opt) {
  urlValues v;
  v.values["q"] = {q};
  v.values["n"] = condInt(opt.N);
  v.values["o"] = opt.Fields;
  v.values["S"] = condInt(opt.Start);
  return v;
}

// A status that carries no HTTP error gives false, so a call that failed for another reason is not
// mistaken for the given code.
bool IsHTTPStatus(const absl::Status& s, int code) {
  auto e = AsHTTPError(s);
  return e.has_value() && e->Res.status_code == code;
}

}  // namespace

absl::StatusOr<std::vector<std::shared_ptr<ChangeInfo>>> Client::QueryChanges(
    const rt::Context& ctx, const std::string& q, const std::vector<QueryChangesOpt>& opts) const {
  if (opts.size() > 1) return TooManyOptions();
  QueryChangesOpt opt = opts.empty() ? QueryChangesOpt{} : opts[0];
  std::vector<std::shared_ptr<ChangeInfo>> changes;
  // The call is given the address of the local result, so that variable has to stay alive until
  // do_ returns. The other operations here follow the same pattern.
  auto call = Call(&changes, "GET", "/changes/", {QueryValues(q, opt)});
  RT_RETURN_IF_ERROR(do_(ctx, call));
  return changes;
}

// Sends N and Fields from the options but not Start, which has no effect here.
absl::StatusOr<std::shared_ptr<ChangeInfo>> Client::GetChange(const rt::Context& ctx, const std::string& changeID,
                                                              const std::vector<QueryChangesOpt>& opts) const {
  if (opts.size() > 1) return TooManyOptions();
  QueryChangesOpt opt = opts.empty() ? QueryChangesOpt{} : opts[0];
  auto change = std::make_shared<ChangeInfo>();
  urlValues v;
  v.values["n"] = condInt(opt.N);
  v.values["o"] = opt.Fields;
  auto call = Call(change.get(), "GET", "/changes/" + Seg(changeID), {v});
  auto s = do_(ctx, call);
  // This test has to come before the general error return, which would otherwise hand the caller
  // the plain HTTP error. Callers can thus tell a change that does not exist from other failures.
  if (IsHTTPStatus(s, 404)) return ErrChangeNotExist();
  RT_RETURN_IF_ERROR(s);
  return change;
}

// Only Fields is taken from the options; N and Start are ignored. Unlike GetChange, a 404 is
// passed on as the error do_ gave, not turned into ErrChangeNotExist.
absl::StatusOr<std::shared_ptr<ChangeInfo>> Client::GetChangeDetail(const rt::Context& ctx,
                                                                    const std::string& changeID,
                                                                    const std::vector<QueryChangesOpt>& opts) const {
  if (opts.size() > 1) return TooManyOptions();
  QueryChangesOpt opt = opts.empty() ? QueryChangesOpt{} : opts[0];
  auto change = std::make_shared<ChangeInfo>();
  urlValues v;
  v.values["o"] = opt.Fields;
  auto call = Call(change.get(), "GET", "/changes/" + Seg(changeID) + "/detail", {v});
  RT_RETURN_IF_ERROR(do_(ctx, call));
  return change;
}

absl::StatusOr<std::map<std::string, std::shared_ptr<FileInfo>>> Client::ListFiles(
    const rt::Context& ctx, const std::string& changeID, const std::string& revision) const {
  std::map<std::string, std::shared_ptr<FileInfo>> files;
  // Change and revision are escaped separately, so the slashes written here remain the only
  // separators in the path.
  auto call = Call(&files, "GET", "/changes/" + Seg(changeID) + "/revisions/" + Seg(revision) + "/files");
  RT_RETURN_IF_ERROR(do_(ctx, call));
  return files;
}

// The reply is read into a local record and dropped, so the caller learns just whether the call
// succeeded. Parts of the review left empty are omitted from the body.
absl::Status Client::SetReview(const rt::Context& ctx, const std::string& changeID, const std::string& revision,
                               const ReviewInput& review) const {
  internal::ReviewInfo res;
  auto call = Call(&res, "POST", "/changes/" + Seg(changeID) + "/revisions/" + Seg(revision) + "/review",
                   {reqBody{MarshalIndent(review)}});
  return do_(ctx, call);
}

absl::StatusOr<std::vector<ReviewerInfo>> Client::ListReviewers(const rt::Context& ctx,
                                                                const std::string& changeID) const {
  std::vector<ReviewerInfo> reviewers;
  auto call = Call(&reviewers, "GET", "/changes/" + Seg(changeID) + "/reviewers");
  RT_RETURN_IF_ERROR(do_(ctx, call));
  return reviewers;
}

// Additions and removals travel in one request, and the list returned is the one the server
// answers with, not one computed from the input.
absl::StatusOr<std::vector<std::string>> Client::SetHashtags(const rt::Context& ctx, const std::string& changeID,
                                                             const HashtagsInput& hashtags) const {
  std::vector<std::string> res;
  auto call = Call(&res, "POST", "/changes/" + Seg(changeID) + "/hashtags", {reqBody{MarshalIndent(hashtags)}});
  RT_RETURN_IF_ERROR(do_(ctx, call));
  return res;
}

// Remove stays empty and is therefore written as null in the body.
absl::StatusOr<std::vector<std::string>> Client::AddHashtags(const rt::Context& ctx, const std::string& changeID,
                                                             const std::vector<std::string>& tags) const {
  return SetHashtags(ctx, changeID, HashtagsInput{.Add = tags});
}

absl::StatusOr<std::vector<std::string>> Client::RemoveHashtags(const rt::Context& ctx,
                                                                const std::string& changeID,
                                                                const std::vector<std::string>& tags) const {
  return SetHashtags(ctx, changeID, HashtagsInput{.Remove = tags});
}

absl::StatusOr<std::vector<std::string>> Client::GetHashtags(const rt::Context& ctx,
                                                             const std::string& changeID) const {
  std::vector<std::string> res;
  auto call = Call(&res, "GET", "/changes/" + Seg(changeID) + "/hashtags");
  RT_RETURN_IF_ERROR(do_(ctx, call));
  return res;
}

// The message is optional, again as a vector of at most one element. A second element goes to
// log::Fatal, whereas surplus query options yield an error status.
absl::Status Client::AbandonChange(const rt::Context& ctx, const std::string& changeID,
                                   const std::vector<std::string>& message) const {
  if (message.size() > 1) rt::log::Fatal("invalid use of multiple message inputs");
  internal::AbandonInput in;
  if (!message.empty()) in.Message = message[0];
  ChangeInfo change;
  auto call = Call(&change, "POST", "/changes/" + Seg(changeID) + "/abandon", {reqBody{MarshalIndent(in)}});
  return do_(ctx, call);
}

// The reply is a map from project name to record; it is filtered, then flattened into a list
// ordered by ID.
absl::StatusOr<std::vector<ProjectInfo>> Client::ListProjects(const rt::Context& ctx) const {
  std::map<std::string, ProjectInfo> projects;
  auto call = Call(&projects, "GET", "/projects/");
  RT_RETURN_IF_ERROR(do_(ctx, call));
  std::vector<ProjectInfo> out;
  for (const auto& [name, p] : projects) {
    // The state must match exactly, so a record whose state came back empty is dropped as well.
    if (name == "All-Projects" || p.State != "ACTIVE") continue;
    out.push_back(p);
  }
  // The map yields name order, which can differ from ID order. Names "a-b" and "a/b" come in that
  // order, but with IDs "a-b" and "a%2Fb" the second sorts first, as '%' precedes '-'. Equal IDs
  // keep their name order.
  std::stable_sort(out.begin(), out.end(), [](const ProjectInfo& a, const ProjectInfo& b) { return a.ID < b.ID; });
  return out;
}

// Without an input a default ProjectInput is sent, whose empty fields are all omitted from the
// body.
absl::StatusOr<ProjectInfo> Client::CreateProject(const rt::Context& ctx, const std::string& name,
                                                  const std::vector<ProjectInput>& input) const {
  if (input.size() > 1) rt::log::Fatal("invalid use of multiple project inputs");
  ProjectInput in = input.empty() ? ProjectInput{} : input[0];
  ProjectInfo res;
  // Creation is expected to answer 201 (Created), so that status is named explicitly for the call.
  auto call = Call(&res, "PUT", "/projects/" + Seg(name), {reqBody{MarshalIndent(in)}, wantResStatus{201}});
  RT_RETURN_IF_ERROR(do_(ctx, call));
  return res;
}

absl::StatusOr<ProjectInfo> Client::GetProjectInfo(const rt::Context& ctx, const std::string& name) const {
  ProjectInfo res;
  auto call = Call(&res, "GET", "/projects/" + Seg(name));
  auto s = do_(ctx, call);
  // As in GetChange, the 404 case is picked out before the general error return.
  if (IsHTTPStatus(s, 404)) return ErrProjectNotExist();
  RT_RETURN_IF_ERROR(s);
  return res;
}

absl::StatusOr<std::map<std::string, BranchInfo>> Client::GetProjectBranches(const rt::Context& ctx,
                                                                             const std::string& name) const {
  std::vector<BranchInfo> list;
  auto call = Call(&list, "GET", "/projects/" + Seg(name) + "/branches/");
  RT_RETURN_IF_ERROR(do_(ctx, call));
  std::map<std::string, BranchInfo> out;
  // Keys are the refs as the server wrote them, with no prefix removed. If a ref occurred twice,
  // the later entry would replace the earlier one.
  for (const auto& b : list) out[b.Ref] = b;
  return out;
}

absl::StatusOr<std::map<std::string, TagInfo>> Client::GetProjectTags(const rt::Context& ctx,
                                                                      const std::string& name) const {
  std::vector<TagInfo> list;
  auto call = Call(&list, "GET", "/projects/" + Seg(name) + "/tags/");
  RT_RETURN_IF_ERROR(do_(ctx, call));
  std::map<std::string, TagInfo> out;
  for (const auto& t : list) out[t.Ref] = t;
  return out;
}

// Returns the server's map as it is, without the state filter, the "All-Projects" exclusion or the
// sorting that ListProjects applies.
absl::StatusOr<std::map<std::string, std::shared_ptr<ProjectInfo>>> Client::GetProjects(
    const rt::Context& ctx, const std::string& branch) const {
  std::map<std::string, std::shared_ptr<ProjectInfo>> res;
  // The query is written into the path here instead of passing through urlValues, so the branch
  // needs its own escaping; a '&' in it would otherwise start a new parameter.
  auto call = Call(&res, "GET", "/projects/?b=" + rt::http::QueryEscape(branch) + "&format=JSON");
  RT_RETURN_IF_ERROR(do_(ctx, call));
  return res;
}

absl::StatusOr<AccountInfo> Client::GetAccountInfo(const rt::Context& ctx, const std::string& accountID) const {
  AccountInfo res;
  auto call = Call(&res, "GET", "/accounts/" + Seg(accountID));
  RT_RETURN_IF_ERROR(do_(ctx, call));
  return res;
}

absl::StatusOr<std::vector<std::shared_ptr<AccountInfo>>> Client::QueryAccounts(
    const rt::Context& ctx, const std::string& q, const std::vector<QueryAccountsOpt>& opts) const {
  if (opts.size() > 1) return TooManyOptions();
  QueryAccountsOpt opt = opts.empty() ? QueryAccountsOpt{} : opts[0];
  std::vector<std::shared_ptr<AccountInfo>> res;
  // Accounts use the same keys as change queries, so paging with N and Start works alike in both.
  auto call = Call(&res, "GET", "/accounts/", {QueryValues(q, opt)});
  RT_RETURN_IF_ERROR(do_(ctx, call));
  return res;
}

// Group records are keyed by name in the reply, and a record may lack the name itself, so it is
// copied in from the key.
absl::StatusOr<std::map<std::string, std::shared_ptr<GroupInfo>>> Client::GetGroups(const rt::Context& ctx) const {
  std::map<std::string, std::shared_ptr<GroupInfo>> res;
  auto call = Call(&res, "GET", "/groups/");
  auto s = do_(ctx, call);
  for (auto& [name, g] : res) {
    // Null entries are skipped and a name already present is kept. The loop runs before the status
    // is tested, which does not matter to callers: on failure the map is discarded.
    if (g != nullptr && g->Name.empty()) g->Name = name;
  }
  RT_RETURN_IF_ERROR(s);
  return res;
}

// No query options are sent, so the request does not ask for nested groups to be expanded.
absl::StatusOr<std::vector<AccountInfo>> Client::GetGroupMembers(const rt::Context& ctx,
                                                                 const std::string& groupID) const {
  std::vector<AccountInfo> res;
  auto call = Call(&res, "GET", "/groups/" + Seg(groupID) + "/members");
  RT_RETURN_IF_ERROR(do_(ctx, call));
  return res;
}

}  // namespace gerrit
