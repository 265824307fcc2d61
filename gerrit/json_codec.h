// JSON reading and writing of the package's records. Internal: included
// only from the package's .cc files (and its test stand-in), never from a
// public header.
//
// Writing: fields in record order, map keys in ascending byte order, omit
// marks honoured (a nested record or TimeStamp is always written), empty
// lists, maps and references without the mark written as null, "<", ">",
// "&" (and U+2028, U+2029) escaped.
// Reading: keys matched exactly first, otherwise without regard to case;
// unknown keys skipped; null leaves a field as it was (a TimeStamp rejects
// it); a value of the wrong type leaves its field, the rest is still read,
// and the reading then fails naming the first such field. Map entries read
// are added to those already there.
#ifndef ZU_GERRIT_JSON_CODEC_H_
#define ZU_GERRIT_JSON_CODEC_H_

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gerrit/records.h"
#include "gerrit/timestamp.h"

namespace gerrit::internal {

using Json = nlohmann::ordered_json;

// Field tables: Fields<R>::visit(r, v) calls v(key, field, omit) for each
// field in record order. R may be const.
template <typename R>
struct Fields;

#define ZU_GERRIT_FIELDS(Rec, ...)                              \
  template <>                                                   \
  struct Fields<Rec> {                                          \
    static constexpr const char* kName = #Rec;                  \
    template <typename R, typename V>                           \
    static void visit(R& r, V&& v) { __VA_ARGS__; }             \
  }

// Private records of the package.
struct ReviewInfo {
  std::map<std::string, int64_t> Labels;  // "labels", omit
};
struct AbandonInput {
  std::string Message;  // "message", omit
};

ZU_GERRIT_FIELDS(AccountInfo, v("_account_id", r.NumericID, false); v("name", r.Name, true);
                 v("email", r.Email, true); v("username", r.Username, true);
                 v("_more_accounts", r.MoreAccounts, false));
ZU_GERRIT_FIELDS(GitPersonInfo, v("name", r.Name, false); v("Email", r.Email, false); v("date", r.Date, false);
                 v("tz", r.TZOffset, false));
ZU_GERRIT_FIELDS(FetchInfo, v("url", r.URL, false); v("ref", r.Ref, false); v("commands", r.Commands, false));
ZU_GERRIT_FIELDS(CommitInfo, v("author", r.Author, false); v("committer", r.Committer, false);
                 v("commit", r.CommitID, false); v("subject", r.Subject, false); v("message", r.Message, false);
                 v("parents", r.Parents, false));
ZU_GERRIT_FIELDS(FileInfo, v("status", r.Status, false); v("binary", r.Binary, false);
                 v("old_path", r.OldPath, false); v("lines_inserted", r.LinesInserted, false);
                 v("lines_deleted", r.LinesDeleted, false));
ZU_GERRIT_FIELDS(RevisionInfo, v("draft", r.Draft, false); v("_number", r.PatchSetNumber, false);
                 v("created", r.Created, false); v("uploader", r.Uploader, false); v("ref", r.Ref, false);
                 v("fetch", r.Fetch, false); v("commit", r.Commit, false); v("files", r.Files, false);
                 v("commit_with_footers", r.CommitWithFooters, false); v("kind", r.Kind, false));
ZU_GERRIT_FIELDS(ChangeMessageInfo, v("id", r.ID, false); v("author", r.Author, false); v("date", r.Time, false);
                 v("message", r.Message, false); v("tag", r.Tag, true);
                 v("_revision_number", r.RevisionNumber, false));
ZU_GERRIT_FIELDS(ApprovalInfo, Fields<AccountInfo>::visit(static_cast<std::conditional_t<std::is_const_v<R>, const AccountInfo, AccountInfo>&>(r), v);
                 v("value", r.Value, false); v("date", r.Date, false));
ZU_GERRIT_FIELDS(LabelInfo, v("optional", r.Optional, false); v("all", r.All, false));
ZU_GERRIT_FIELDS(ReviewerUpdateInfo, v("updated", r.Updated, false); v("updated_by", r.UpdatedBy, false);
                 v("reviewer", r.Reviewer, false); v("State", r.State, false));
ZU_GERRIT_FIELDS(ReviewerInfo, Fields<AccountInfo>::visit(static_cast<std::conditional_t<std::is_const_v<R>, const AccountInfo, AccountInfo>&>(r), v);
                 v("approvals", r.Approvals, false));
ZU_GERRIT_FIELDS(ChangeInfo, v("id", r.ID, false); v("_number", r.ChangeNumber, false);
                 v("change_id", r.ChangeID, false); v("project", r.Project, false); v("branch", r.Branch, false);
                 v("topic", r.Topic, false); v("assignee", r.Assignee, false); v("hashtags", r.Hashtags, false);
                 v("subject", r.Subject, false); v("status", r.Status, false); v("created", r.Created, false);
                 v("updated", r.Updated, false); v("submitted", r.Submitted, false);
                 v("submitter", r.Submitter, false); v("submit_type", r.SubmitType, false);
                 v("mergeable", r.Mergeable, false); v("submittable", r.Submittable, false);
                 v("insertions", r.Insertions, false); v("deletions", r.Deletions, false);
                 v("current_revision", r.CurrentRevision, false); v("revisions", r.Revisions, false);
                 v("owner", r.Owner, false); v("messages", r.Messages, false); v("labels", r.Labels, false);
                 v("reviewer_updates", r.ReviewerUpdates, false); v("reviewers", r.Reviewers, false);
                 v("work_in_progress", r.WorkInProgress, false);
                 v("has_review_started", r.HasReviewStarted, false); v("revert_of", r.RevertOf, false);
                 v("_more_changes", r.MoreChanges, false));
ZU_GERRIT_FIELDS(CommentInput, v("line", r.Line, false); v("message", r.Message, false));
ZU_GERRIT_FIELDS(ReviewerInput, v("reviewer", r.Reviewer, false); v("state", r.State, true));
ZU_GERRIT_FIELDS(ReviewInput, v("message", r.Message, true); v("labels", r.Labels, true);
                 v("comments", r.Comments, true); v("reviewers", r.Reviewers, true));
ZU_GERRIT_FIELDS(HashtagsInput, v("add", r.Add, false); v("remove", r.Remove, false));
ZU_GERRIT_FIELDS(ProjectInfo, v("id", r.ID, false); v("name", r.Name, false); v("parent", r.Parent, false);
                 v("clone_url", r.CloneURL, false); v("description", r.Description, false);
                 v("state", r.State, false); v("branches", r.Branches, false));
ZU_GERRIT_FIELDS(ProjectInput, v("parent", r.Parent, true); v("description", r.Description, true);
                 v("submit_type", r.SubmitType, true);
                 v("create_new_change_for_all_not_in_target", r.CreateNewChangeForAllNotInTarget, true));
ZU_GERRIT_FIELDS(BranchInfo, v("ref", r.Ref, false); v("revision", r.Revision, false);
                 v("can_delete", r.CanDelete, false));
ZU_GERRIT_FIELDS(WebLinkInfo, v("name", r.Name, false); v("url", r.URL, false); v("image_url", r.ImageURL, false));
ZU_GERRIT_FIELDS(TagInfo, v("ref", r.Ref, false); v("revision", r.Revision, false); v("object", r.Object, true);
                 v("message", r.Message, true); v("tagger", r.Tagger, true); v("created", r.Created, true);
                 v("can_delete", r.CanDelete, false); v("web_links", r.WebLinks, true));
ZU_GERRIT_FIELDS(GroupOptionsInfo, v("visible_to_all", r.VisibleToAll, false));
ZU_GERRIT_FIELDS(GroupInfo, v("id", r.ID, false); v("url", r.URL, false); v("name", r.Name, false);
                 v("group_id", r.GroupID, false); v("options", r.Options, false); v("owner", r.Owner, false);
                 v("owner_id", r.OwnerID, false));
ZU_GERRIT_FIELDS(ReviewInfo, v("labels", r.Labels, true));
ZU_GERRIT_FIELDS(AbandonInput, v("message", r.Message, true));

#undef ZU_GERRIT_FIELDS

template <typename T, typename = void>
struct IsRecord : std::false_type {};
template <typename T>
struct IsRecord<T, std::void_t<decltype(Fields<T>::kName)>> : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename T>
struct IsMap<std::map<std::string, T>> : std::true_type {};
template <typename T>
struct IsPtr : std::false_type {};
template <typename T>
struct IsPtr<std::shared_ptr<T>> : std::true_type {};

// ---- Writing ----

template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_same_v<T, int64_t>) return v == 0;
  else if constexpr (IsVector<T>::value || IsMap<T>::value) return v.empty();
  else if constexpr (IsPtr<T>::value) return v == nullptr;
  else return false;  // records and TimeStamps are always written
}

template <typename T>
Json ToJSON(const T& v);

template <typename T>
Json ToJSON(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, int64_t>) {
    return Json(v);
  } else if constexpr (std::is_same_v<T, TimeStamp>) {
    // The text between the quotes of the JSON form.
    std::string s = v.MarshalJSON();
    return Json(s.substr(1, s.size() - 2));
  } else if constexpr (IsVector<T>::value) {
    if (v.empty()) return Json(nullptr);
    Json a = Json::array();
    for (const auto& e : v) a.push_back(ToJSON(e));
    return a;
  } else if constexpr (IsMap<T>::value) {
    if (v.empty()) return Json(nullptr);
    Json o = Json::object();
    for (const auto& [k, e] : v) o[k] = ToJSON(e);
    return o;
  } else if constexpr (IsPtr<T>::value) {
    if (v == nullptr) return Json(nullptr);
    return ToJSON(*v);
  } else {
    static_assert(IsRecord<T>::value, "no JSON form for this type");
    Json o = Json::object();
    Fields<T>::visit(v, [&](const char* key, const auto& field, bool omit) {
      if (omit && IsEmpty(field)) return;
      o[key] = ToJSON(field);
    });
    return o;
  }
}

// Encodes j indented by two spaces per level, HTML-safe. Invalid UTF-8 is
// replaced by U+FFFD, so encoding never fails.
std::string MarshalIndent(const Json& j);

// ---- Reading ----

struct DecodeState {
  absl::Status type_err;  // the first type mismatch; reading goes on
  absl::Status fatal;     // stops the reading (a TimeStamp that does not parse)
};

std::string JsonKind(const Json& j);
bool EqualFold(std::string_view a, std::string_view b);
void TypeError(DecodeState& st, const Json& j, std::string_view field, std::string_view type);

template <typename T>
std::string TypeNameOf() {
  if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, int64_t>) return "int64";
  else if constexpr (std::is_same_v<T, TimeStamp>) return "gerrit.TimeStamp";
  else if constexpr (IsVector<T>::value) return "[]" + TypeNameOf<typename T::value_type>();
  else if constexpr (IsMap<T>::value) return "map[string]" + TypeNameOf<typename T::mapped_type>();
  else if constexpr (IsPtr<T>::value) return "*" + TypeNameOf<typename T::element_type>();
  else return std::string("gerrit.") + Fields<T>::kName;
}

template <typename T>
void FromJSON(const Json& j, T* out, DecodeState& st, const std::string& field);

template <typename T>
void FromJSON(const Json& j, T* out, DecodeState& st, const std::string& field) {
  if (!st.fatal.ok()) return;
  if constexpr (std::is_same_v<T, TimeStamp>) {
    std::string raw = j.is_string() ? absl::StrCat("\"", j.template get_ref<const std::string&>(), "\"") : j.dump();
    if (auto s = out->UnmarshalJSON(raw); !s.ok()) st.fatal = s;
  } else if (j.is_null()) {
    return;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return TypeError(st, j, field, TypeNameOf<T>());
    *out = j.template get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return TypeError(st, j, field, TypeNameOf<T>());
    *out = j.template get<bool>();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (j.is_number_unsigned()) {
      uint64_t u = j.template get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return TypeError(st, j, field, TypeNameOf<T>());
      }
      *out = static_cast<int64_t>(u);
    } else if (j.is_number_integer()) {
      *out = j.template get<int64_t>();
    } else {
      return TypeError(st, j, field, TypeNameOf<T>());
    }
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return TypeError(st, j, field, TypeNameOf<T>());
    out->clear();
    for (const auto& e : j) {
      out->emplace_back();
      FromJSON(e, &out->back(), st, field);
      if (!st.fatal.ok()) return;
    }
  } else if constexpr (IsMap<T>::value) {
    if (!j.is_object()) return TypeError(st, j, field, TypeNameOf<T>());
    for (const auto& [k, e] : j.items()) {
      typename T::mapped_type elem{};
      FromJSON(e, &elem, st, field);
      if (!st.fatal.ok()) return;
      (*out)[k] = std::move(elem);
    }
  } else if constexpr (IsPtr<T>::value) {
    if (!j.is_object()) return TypeError(st, j, field, TypeNameOf<T>());  // pointees are records
    if (*out == nullptr) *out = std::make_shared<typename T::element_type>();
    FromJSON(j, out->get(), st, field);
  } else {
    static_assert(IsRecord<T>::value, "no JSON form for this type");
    if (!j.is_object()) return TypeError(st, j, field, TypeNameOf<T>());
    for (const auto& [k, e] : j.items()) {
      bool matched = false;
      auto exact = [&](const char* key, auto& f, bool) {
        if (matched || k != key) return;
        matched = true;
        FromJSON(e, &f, st, absl::StrCat(Fields<T>::kName, ".", key));
      };
      Fields<T>::visit(*out, exact);
      if (!matched) {
        auto folded = [&](const char* key, auto& f, bool) {
          if (matched || !EqualFold(k, key)) return;
          matched = true;
          FromJSON(e, &f, st, absl::StrCat(Fields<T>::kName, ".", key));
        };
        Fields<T>::visit(*out, folded);
      }
      if (!st.fatal.ok()) return;
    }
  }
}

// Reads j into *out; the first failure, or OK.
template <typename T>
absl::Status Decode(const Json& j, T* out) {
  DecodeState st;
  FromJSON(j, out, st, "");
  if (!st.fatal.ok()) return st.fatal;
  return st.type_err;
}

// Parses one JSON text (tests and the stand-in server).
absl::Status ParseJSON(std::string_view text, Json* out);

template <typename T>
absl::Status Unmarshal(std::string_view text, T* out) {
  Json j;
  if (auto s = ParseJSON(text, &j); !s.ok()) return s;
  return Decode(j, out);
}

}  // namespace gerrit::internal

#endif  // ZU_GERRIT_JSON_CODEC_H_
