// JSON reading and writing of the package's records, by the runtime's
// record codec. Internal: included only from the package's .cc files (and
// its test stand-in), never from a public header.
//
// Reading is rt::json::Decode / rt::json::Unmarshal.
//
// Writing: fields in record order, map keys in ascending byte order, omit
// marks honoured (a nested record or TimeStamp is always written), empty
// lists, maps and references without the mark written as null, HTML-safe,
// indented by two spaces in request bodies.
// Reading: the runtime's rules (keys matched exactly first, otherwise
// without regard to case; unknown keys skipped; null leaves a field as it
// was, a TimeStamp rejects it; a value of the wrong type leaves its field,
// the rest is still read, and the reading then fails naming the first such
// field; map entries read are added to those already there).
#ifndef ZU_GERRIT_JSON_CODEC_H_
#define ZU_GERRIT_JSON_CODEC_H_

#include <map>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "gerrit/records.h"
#include "gerrit/timestamp.h"
#include "runtime/json/json.h"

namespace gerrit {
namespace internal {

using Json = rt::json::Value;

// The member marks of the tables below: every list, map and reference is
// written as null when empty; Omit leaves the member out instead.
namespace fields {
using ::rt::json::dsl::Embed;
template <typename C, typename M>
constexpr rt::json::FieldDef<C, M> F(const char* name, M C::*member) {
  return {name, member, rt::json::kNullEmpty};
}
template <typename C, typename M>
constexpr rt::json::FieldDef<C, M> Omit(const char* name, M C::*member) {
  return {name, member, rt::json::kOmitEmpty | rt::json::kNullEmpty};
}
}  // namespace fields

}  // namespace internal

#define ZU_GERRIT_RECORD(Rec, ...)                                                    \
  constexpr auto RtJsonRecord(const Rec*) {                                           \
    using R = Rec;                                                                    \
    using namespace ::gerrit::internal::fields;                                       \
    return ::rt::json::dsl::MakeRecord(#Rec, "gerrit." #Rec, __VA_ARGS__);            \
  }

// TimeStamps in their own form (see timestamp.h).
void RtJsonWrite(rt::json::Writer& w, const TimeStamp& ts);
absl::Status RtJsonRead(const rt::json::Value& v, TimeStamp* ts);
inline std::string RtJsonTypeName(const TimeStamp*) { return "gerrit.TimeStamp"; }

ZU_GERRIT_RECORD(AccountInfo, F("_account_id", &R::NumericID), Omit("name", &R::Name),
                 Omit("email", &R::Email), Omit("username", &R::Username),
                 F("_more_accounts", &R::MoreAccounts));
ZU_GERRIT_RECORD(GitPersonInfo, F("name", &R::Name), F("Email", &R::Email), F("date", &R::Date),
                 F("tz", &R::TZOffset));
ZU_GERRIT_RECORD(FetchInfo, F("url", &R::URL), F("ref", &R::Ref), F("commands", &R::Commands));
ZU_GERRIT_RECORD(CommitInfo, F("author", &R::Author), F("committer", &R::Committer),
                 F("commit", &R::CommitID), F("subject", &R::Subject), F("message", &R::Message),
                 F("parents", &R::Parents));
ZU_GERRIT_RECORD(FileInfo, F("status", &R::Status), F("binary", &R::Binary),
                 F("old_path", &R::OldPath), F("lines_inserted", &R::LinesInserted),
                 F("lines_deleted", &R::LinesDeleted));
ZU_GERRIT_RECORD(RevisionInfo, F("draft", &R::Draft), F("_number", &R::PatchSetNumber),
                 F("created", &R::Created), F("uploader", &R::Uploader), F("ref", &R::Ref),
                 F("fetch", &R::Fetch), F("commit", &R::Commit), F("files", &R::Files),
                 F("commit_with_footers", &R::CommitWithFooters), F("kind", &R::Kind));
ZU_GERRIT_RECORD(ChangeMessageInfo, F("id", &R::ID), F("author", &R::Author), F("date", &R::Time),
                 F("message", &R::Message), Omit("tag", &R::Tag),
                 F("_revision_number", &R::RevisionNumber));
ZU_GERRIT_RECORD(ApprovalInfo, Embed<AccountInfo>(),
                 F("value", &R::Value), F("date", &R::Date));
ZU_GERRIT_RECORD(LabelInfo, F("optional", &R::Optional), F("all", &R::All));
ZU_GERRIT_RECORD(ReviewerUpdateInfo, F("updated", &R::Updated), F("updated_by", &R::UpdatedBy),
                 F("reviewer", &R::Reviewer), F("State", &R::State));
ZU_GERRIT_RECORD(ReviewerInfo, Embed<AccountInfo>(),
                 F("approvals", &R::Approvals));
ZU_GERRIT_RECORD(ChangeInfo, F("id", &R::ID), F("_number", &R::ChangeNumber),
                 F("change_id", &R::ChangeID), F("project", &R::Project), F("branch", &R::Branch),
                 F("topic", &R::Topic), F("assignee", &R::Assignee), F("hashtags", &R::Hashtags),
                 F("subject", &R::Subject), F("status", &R::Status), F("created", &R::Created),
                 F("updated", &R::Updated), F("submitted", &R::Submitted),
                 F("submitter", &R::Submitter), F("submit_type", &R::SubmitType),
                 F("mergeable", &R::Mergeable), F("submittable", &R::Submittable),
                 F("insertions", &R::Insertions), F("deletions", &R::Deletions),
                 F("current_revision", &R::CurrentRevision), F("revisions", &R::Revisions),
                 F("owner", &R::Owner), F("messages", &R::Messages), F("labels", &R::Labels),
                 F("reviewer_updates", &R::ReviewerUpdates), F("reviewers", &R::Reviewers),
                 F("work_in_progress", &R::WorkInProgress),
                 F("has_review_started", &R::HasReviewStarted), F("revert_of", &R::RevertOf),
                 F("_more_changes", &R::MoreChanges));
ZU_GERRIT_RECORD(CommentInput, F("line", &R::Line), F("message", &R::Message));
ZU_GERRIT_RECORD(ReviewerInput, F("reviewer", &R::Reviewer), Omit("state", &R::State));
ZU_GERRIT_RECORD(ReviewInput, Omit("message", &R::Message), Omit("labels", &R::Labels),
                 Omit("comments", &R::Comments), Omit("reviewers", &R::Reviewers));
ZU_GERRIT_RECORD(HashtagsInput, F("add", &R::Add), F("remove", &R::Remove));
ZU_GERRIT_RECORD(ProjectInfo, F("id", &R::ID), F("name", &R::Name), F("parent", &R::Parent),
                 F("clone_url", &R::CloneURL), F("description", &R::Description),
                 F("state", &R::State), F("branches", &R::Branches));
ZU_GERRIT_RECORD(ProjectInput, Omit("parent", &R::Parent), Omit("description", &R::Description),
                 Omit("submit_type", &R::SubmitType),
                 Omit("create_new_change_for_all_not_in_target", &R::CreateNewChangeForAllNotInTarget));
ZU_GERRIT_RECORD(BranchInfo, F("ref", &R::Ref), F("revision", &R::Revision),
                 F("can_delete", &R::CanDelete));
ZU_GERRIT_RECORD(WebLinkInfo, F("name", &R::Name), F("url", &R::URL), F("image_url", &R::ImageURL));
ZU_GERRIT_RECORD(TagInfo, F("ref", &R::Ref), F("revision", &R::Revision), Omit("object", &R::Object),
                 Omit("message", &R::Message), Omit("tagger", &R::Tagger), Omit("created", &R::Created),
                 F("can_delete", &R::CanDelete), Omit("web_links", &R::WebLinks));
ZU_GERRIT_RECORD(GroupOptionsInfo, F("visible_to_all", &R::VisibleToAll));
ZU_GERRIT_RECORD(GroupInfo, F("id", &R::ID), F("url", &R::URL), F("name", &R::Name),
                 F("group_id", &R::GroupID), F("options", &R::Options), F("owner", &R::Owner),
                 F("owner_id", &R::OwnerID));

namespace internal {

// Private records of the package.
struct ReviewInfo {
  std::map<std::string, int64_t> Labels;  // "labels", omit
};
struct AbandonInput {
  std::string Message;  // "message", omit
};

ZU_GERRIT_RECORD(ReviewInfo, Omit("labels", &R::Labels));
ZU_GERRIT_RECORD(AbandonInput, Omit("message", &R::Message));


// v as a JSON value (the stand-in server composes its answers from these).
template <typename T>
Json ToJSON(const T& v) {
  return rt::json::ToValue(v, rt::json::kNullEmpty);
}

// v encoded indented by two spaces per level, HTML-safe.
template <typename T>
std::string MarshalIndent(const T& v) {
  return rt::json::MarshalIndent(v, "", "  ");
}

}  // namespace internal
}  // namespace gerrit

#undef ZU_GERRIT_RECORD

#endif  // ZU_GERRIT_JSON_CODEC_H_
