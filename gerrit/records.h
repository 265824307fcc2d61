// The records that the review server's REST interface sends and receives.
//
// Plain values. JSON keys are given beside each field; "omit" marks a key
// left out when the field is empty. On reading, keys match exactly first,
// otherwise without regard to letter case; unknown keys are skipped; null
// leaves a field as it was. A reference field (std::shared_ptr) may be
// empty. An empty list or map is written as null unless marked omit.
#ifndef ZU_GERRIT_RECORDS_H_
#define ZU_GERRIT_RECORDS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gerrit/timestamp.h"

namespace gerrit {

struct AccountInfo {
  int64_t NumericID = 0;     // "_account_id"
  std::string Name{};        // "name", omit
  std::string Email{};       // "email", omit
  std::string Username{};    // "username", omit
  bool MoreAccounts = false;  // "_more_accounts"

  // False when either side is empty (two empty sides included); otherwise
  // whether the numeric ids are equal. Usable on a null receiver through
  // the free function below.
  bool Equal(const AccountInfo* v) const;
};
bool Equal(const AccountInfo* a, const AccountInfo* b);

struct GitPersonInfo {
  std::string Name;   // "name"
  std::string Email;  // "Email" (the server's "email" is read by the case rule)
  TimeStamp Date;     // "date"
  int64_t TZOffset = 0;  // "tz"
};
// An empty a equals only an empty b; otherwise Name, Email, Date (as an
// instant) and TZOffset.
bool Equal(const GitPersonInfo* a, const GitPersonInfo* b);

struct FetchInfo {
  std::string URL;                              // "url"
  std::string Ref;                              // "ref"
  std::map<std::string, std::string> Commands;  // "commands"
};

struct CommitInfo {
  GitPersonInfo Author;             // "author"
  GitPersonInfo Committer;          // "committer"
  std::string CommitID;             // "commit"
  std::string Subject;              // "subject"
  std::string Message;              // "message"
  std::vector<CommitInfo> Parents;  // "parents"
};

struct FileInfo {
  std::string Status{};   // "status"
  bool Binary = false;    // "binary"
  std::string OldPath{};  // "old_path"
  int64_t LinesInserted = 0;  // "lines_inserted"
  int64_t LinesDeleted = 0;   // "lines_deleted"
};

struct RevisionInfo {
  bool Draft = false;                                         // "draft"
  int64_t PatchSetNumber = 0;                                 // "_number"
  TimeStamp Created;                                          // "created"
  std::shared_ptr<AccountInfo> Uploader;                      // "uploader"
  std::string Ref;                                            // "ref"
  std::map<std::string, std::shared_ptr<FetchInfo>> Fetch;    // "fetch"
  std::shared_ptr<CommitInfo> Commit;                         // "commit"
  std::map<std::string, std::shared_ptr<FileInfo>> Files;     // "files"
  std::string CommitWithFooters;                              // "commit_with_footers"
  std::string Kind;                                           // "kind"
};

struct ChangeMessageInfo {
  std::string ID;                       // "id"
  std::shared_ptr<AccountInfo> Author;  // "author"
  TimeStamp Time;                       // "date"
  std::string Message;                  // "message"
  std::string Tag;                      // "tag", omit
  int64_t RevisionNumber = 0;           // "_revision_number"
};

// The account's keys stand at this record's level.
struct ApprovalInfo : AccountInfo {
  int64_t Value = 0;  // "value"
  TimeStamp Date;     // "date"
};

struct LabelInfo {
  bool Optional = false;          // "optional"
  std::vector<ApprovalInfo> All{};  // "all"
};

struct ReviewerUpdateInfo {
  TimeStamp Updated;                       // "updated"
  std::shared_ptr<AccountInfo> UpdatedBy;  // "updated_by"
  std::shared_ptr<AccountInfo> Reviewer;   // "reviewer"
  std::string State;                       // "State" (the server's "state" by the case rule)
};

struct ReviewerInfo : AccountInfo {
  std::map<std::string, std::string> Approvals;  // "approvals"
};

struct ChangeInfo {
  std::string ID;                                                        // "id"
  int64_t ChangeNumber = 0;                                              // "_number"
  std::string ChangeID;                                                  // "change_id"
  std::string Project;                                                   // "project"
  std::string Branch;                                                    // "branch"
  std::string Topic;                                                     // "topic"
  std::shared_ptr<AccountInfo> Assignee;                                 // "assignee"
  std::vector<std::string> Hashtags;                                     // "hashtags"
  std::string Subject;                                                   // "subject"
  std::string Status;                                                    // "status"
  TimeStamp Created;                                                     // "created"
  TimeStamp Updated;                                                     // "updated"
  TimeStamp Submitted;                                                   // "submitted"
  std::shared_ptr<AccountInfo> Submitter;                                // "submitter"
  std::string SubmitType;                                                // "submit_type"
  bool Mergeable = false;                                                // "mergeable"
  bool Submittable = false;                                              // "submittable"
  int64_t Insertions = 0;                                                // "insertions"
  int64_t Deletions = 0;                                                 // "deletions"
  std::string CurrentRevision;                                           // "current_revision"
  std::map<std::string, RevisionInfo> Revisions;                         // "revisions"
  std::shared_ptr<AccountInfo> Owner;                                    // "owner"
  std::vector<ChangeMessageInfo> Messages;                               // "messages"
  std::map<std::string, LabelInfo> Labels;                               // "labels"
  std::vector<ReviewerUpdateInfo> ReviewerUpdates;                       // "reviewer_updates"
  std::map<std::string, std::vector<std::shared_ptr<AccountInfo>>> Reviewers;  // "reviewers"
  bool WorkInProgress = false;                                           // "work_in_progress"
  bool HasReviewStarted = false;                                         // "has_review_started"
  int64_t RevertOf = 0;                                                  // "revert_of"
  bool MoreChanges = false;                                              // "_more_changes"
};

struct CommentInput {
  int64_t Line = 0;     // "line"
  std::string Message;  // "message"
};

struct ReviewerInput {
  std::string Reviewer;  // "reviewer"
  std::string State{};   // "state", omit
};

struct ReviewInput {
  std::string Message;                                          // "message", omit
  std::map<std::string, int64_t> Labels{};                      // "labels", omit
  std::map<std::string, std::vector<CommentInput>> Comments{};  // "comments", omit
  std::vector<ReviewerInput> Reviewers{};                       // "reviewers", omit
};

struct HashtagsInput {
  std::vector<std::string> Add{};   // "add" (empty: written as null)
  std::vector<std::string> Remove{};  // "remove" (empty: written as null)
};

struct ProjectInfo {
  std::string ID{};                            // "id"
  std::string Name;                            // "name"
  std::string Parent{};                        // "parent"
  std::string CloneURL{};                      // "clone_url"
  std::string Description{};                   // "description"
  std::string State{};                         // "state"
  std::map<std::string, std::string> Branches{};  // "branches"
};

struct ProjectInput {
  std::string Parent{};                          // "parent", omit
  std::string Description{};                     // "description", omit
  std::string SubmitType{};                      // "submit_type", omit
  std::string CreateNewChangeForAllNotInTarget{};  // "create_new_change_for_all_not_in_target", omit
};

struct BranchInfo {
  std::string Ref;         // "ref"
  std::string Revision;    // "revision"
  bool CanDelete = false;  // "can_delete"
};

struct WebLinkInfo {
  std::string Name;      // "name"
  std::string URL;       // "url"
  std::string ImageURL;  // "image_url"
};
// False when either side is empty; otherwise Name, URL and ImageURL.
bool Equal(const WebLinkInfo* a, const WebLinkInfo* b);

struct TagInfo {
  std::string Ref;                         // "ref"
  std::string Revision{};                  // "revision"
  std::string Object{};                    // "object", omit
  std::string Message{};                   // "message", omit
  std::shared_ptr<GitPersonInfo> Tagger{}; // "tagger", omit
  TimeStamp Created{};                     // "created" (always written)
  bool CanDelete = false;                  // "can_delete"
  std::vector<WebLinkInfo> WebLinks{};     // "web_links", omit
};
// False when either side is empty; otherwise Ref, Revision, Object,
// Message, Created (as an instant), CanDelete, Tagger (two absent taggers
// are equal) and WebLinks element by element.
bool Equal(const TagInfo* a, const TagInfo* b);

struct GroupOptionsInfo {
  bool VisibleToAll = false;  // "visible_to_all"
};

struct GroupInfo {
  std::string ID;            // "id"
  std::string URL{};         // "url"
  std::string Name{};        // "name"
  int64_t GroupID = 0;       // "group_id"
  GroupOptionsInfo Options{};  // "options"
  std::string Owner{};       // "owner"
  std::string OwnerID{};     // "owner_id"
};

// Query options; never serialised, turned into query keys.
struct QueryChangesOpt {
  int64_t N = 0;                    // most results wanted; 0: server default
  int64_t Start = 0;                // results to skip
  std::vector<std::string> Fields{};  // each sent as one "o" value
};

struct QueryAccountsOpt {
  int64_t N = 0;
  int64_t Start = 0;
  std::vector<std::string> Fields;
};

}  // namespace gerrit

#endif  // ZU_GERRIT_RECORDS_H_
