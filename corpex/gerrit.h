// The corpus's review-server model: projects, their changes (patch sets,
// meta history, review messages, hashtags and votes) and their other refs.
//
// Everything comes from git: a change's patch-set refs are
// refs/changes/NN/N/P, its meta ref refs/changes/NN/N/meta names the
// newest commit of the change's meta history, one commit per update of the
// change, whose last paragraph holds "Key: value" footer lines.
//
// The model changes only by applying mutations (gerrit.cc), with the corpus
// write lock held; the accessors only read and are called with at least the
// corpus read lock. Iteration callbacks must not change the model.
#ifndef ZU_CORPEX_GERRIT_H_
#define ZU_CORPEX_GERRIT_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "corpex/git.h"
#include "corpex/github.h"
#include "runtime/context.h"

namespace corpexpb {
class GerritMutation;
class GitRef;
}

namespace pubsubtypes {
struct GerritEvent;
}  // namespace pubsubtypes

namespace corpex {

class Corpus;
class Gerrit;
class GerritProject;
struct GerritCL;

// A change and one of its refs: Version is the patch-set number, 0 the
// meta ref.
struct gerritCLVersion {
  int32_t CLNumber = 0;
  int32_t Version = 0;
  bool operator==(const gerritCLVersion& o) const { return CLNumber == o.CLNumber && Version == o.Version; }
  template <typename H>
  friend H AbslHashValue(H h, const gerritCLVersion& v) {
    return H::combine(std::move(h), v.CLNumber, v.Version);
  }
  // "{CLNumber:1234 Version:3}".
  std::string String() const;
};

// A comma-separated hashtag list as the review server writes it; the
// empty text is the empty list.
class GerritHashtags {
 public:
  GerritHashtags() = default;
  explicit GerritHashtags(std::string_view s) : s_(s) {}
  const std::string_view& text() const { return s_; }
  // Commas plus one; 0 for the empty text ("a," counts 2).
  int Len() const;
  // Each element, trimmed of spaces, in order; a trailing comma adds none.
  void Foreach(const std::function<void(std::string_view)>& fn) const;
  bool Match(const std::function<bool(std::string_view)>& fn) const;
  bool Contains(std::string_view tag) const;

 private:
  std::string_view s_;
};

// Label -> voter identity -> vote.
using GerritLabelVotes = std::map<std::string, std::map<std::string, int8_t>>;

// One meta commit of a change.
class GerritMeta {
 public:
  static constexpr uint8_t kHashtagEdit = 1;

  corpex::GitCommit* Commit = nullptr;
  GerritCL* CL = nullptr;
  uint8_t flags = 0;

  // The message after its last "\n\n"; empty without one.
  std::string_view Footer() const;
  // The footer's "Tag: " value.
  std::string_view ActionTag() const;
  // The hashtags in force at this commit: its own "Hashtags: " line, else
  // that of the nearest older meta commit that has one.
  GerritHashtags Hashtags() const;
  // What a hashtag edit added and removed; false when it is none or both
  // lists are empty.
  bool HashtagEdits(GerritHashtags* added, GerritHashtags* removed) const;
  GerritHashtags HashtagsAdded() const;
  GerritHashtags HashtagsRemoved() const;
  // The votes in force once this commit applies. Call on an entry of the
  // change's Metas (the program stops otherwise). A new patch set whose
  // diff statistics differ from the previous one's drops the trybot labels.
  GerritLabelVotes LabelVotes() const;
};

GerritMeta newGerritMeta(corpex::GitCommit* c, GerritCL* cl);

// A footer "Label: " value: label, vote (0 when it does not parse as a
// signed 8-bit number) and voter (empty when the value names none).
struct GerritLabelValue {
  std::string label;
  int8_t value = 0;
  std::string voter;
};
GerritLabelValue parseGerritLabelValue(std::string_view v);

struct GerritMessage {
  const corpex::GitCommit* Meta = nullptr;
  int32_t Version = 0;
  std::string Message;
  absl::Time Date;
  const GitPerson* Author = nullptr;
};

struct GerritCL {
  GerritProject* Project = nullptr;
  int32_t Number = 0;
  absl::Time Created;
  int32_t Version = 0;
  corpex::GitCommit* Commit = nullptr;
  std::string branch;
  GerritMeta* Meta = nullptr;
  std::vector<GerritMeta*> Metas;  // oldest first
  std::string Status;
  bool Private = false;
  std::vector<GitHubIssueRef> GitHubIssueRefs;
  std::vector<std::shared_ptr<const GerritMessage>> Messages;  // oldest first

  bool complete() const { return Meta != nullptr && !Metas.empty() && Commit != nullptr; }
  const std::string& Branch() const { return branch; }
  bool WorkInProgress() const;
  // The current commit message's footer value; key must end in ":".
  std::string_view Footer(std::string_view key) const;
  std::string_view ChangeID() const;
  int64_t OwnerID() const;
  const GitPerson* Owner() const;
  std::string Subject() const;
  const corpex::GitCommit* CommitAtVersion(int32_t version) const;
  bool References(const GitHubIssueRef& ref) const;

  void updateBranch();
  void updateGithubIssueRefs();
};

class GerritProject {
 public:
  GerritProject(Gerrit* g, std::string key) : gerrit(g), proj(std::move(key)) {}
  GerritProject(const GerritProject&) = delete;
  GerritProject& operator=(const GerritProject&) = delete;

  const std::string& ServerSlashProject() const { return proj; }
  std::string Server() const;
  std::string Project() const;
  GitHash Ref(const std::string& name) const;
  absl::Status ForeachNonChangeRef(const std::function<absl::Status(const std::string&, const GitHash&)>& fn) const;
  absl::Status ForeachOpenCL(const std::function<absl::Status(GerritCL*)>& fn) const;
  absl::Status ForeachCLUnsorted(const std::function<absl::Status(GerritCL*)>& fn) const;
  GerritCL* CL(int32_t number) const;
  const corpex::GitCommit* GitCommit(std::string_view hex) const;
  int64_t NumLabelChanges() const { return numLabelChanges; }

  template <typename... Args>
  void logf(const absl::FormatSpec<Args...>& format, const Args&... args) const {
    logLine(absl::StrFormat(format, args...));
  }

  // --- Application and synchronisation (gerrit.cc, gerritsync.cc). ---
  void processMutation(const corpexpb::GerritMutation& gm);
  void finishProcessingCL(GerritCL* cl);
  absl::Status foreachCommit(corpex::GitCommit* c, const std::function<absl::Status(corpex::GitCommit*)>& fn) const;
  std::shared_ptr<const GerritMessage> getGerritMessage(const corpex::GitCommit* c) const;
  absl::Status check() const;
  GerritCL* getOrCreateCL(int32_t num);
  void markNeededCommit(const GitHash& h);
  void noteDirtyCL(GerritCL* cl) { dirtyCL.insert(cl); }
  GerritMeta* keepMeta(GerritMeta m) {
    metaStore.push_back(m);
    return &metaStore.back();
  }

  absl::Status sync(const rt::Context& ctx, bool loop);
  absl::Status init(const rt::Context& ctx);
  absl::Status syncOnce(const rt::Context& ctx);
  // Compares an ls-remote listing with the model: the refs that moved (their
  // hashes to fetch, in the same order) and the non-change refs no longer
  // listed. Lines that are not a hash, a tab and a ref name are logged and
  // skipped. Caller holds the corpus write lock.
  absl::Status compareListing(std::string_view listing, std::vector<GitHash>* toFetch,
                              std::vector<corpexpb::GitRef>* changed, std::vector<std::string>* deleted);
  // Drops from toFetch and changed (kept in step) the refs of every change
  // whose newest meta commit among them says "Private: true"; fetches
  // those meta commits to read them.
  absl::Status dropPrivateChanges(const rt::Context& ctx, std::vector<GitHash>* toFetch,
                                  std::vector<corpexpb::GitRef>* changed);
  absl::Status syncMissingCommits(const rt::Context& ctx);
  absl::StatusOr<int> syncCommits(const rt::Context& ctx);
  GitHash commitToIndex() const;
  absl::Status fetchHashes(const rt::Context& ctx, const std::vector<GitHash>& hashes);
  std::string gitDir() const;

  Gerrit* gerrit;
  std::string proj;
  absl::flat_hash_map<int32_t, std::unique_ptr<GerritCL>> cls;
  absl::flat_hash_map<gerritCLVersion, GitHash> remote;
  absl::flat_hash_set<GitHash> need;
  absl::flat_hash_map<GitHash, corpex::GitCommit*> commit;
  int64_t numLabelChanges = 0;
  absl::flat_hash_set<GerritCL*> dirtyCL;
  std::map<std::string, GitHash> ref;

 private:
  void logLine(const std::string& s) const;
  std::deque<GerritMeta> metaStore;  // every GerritMeta record of the project
};

class Gerrit {
 public:
  explicit Gerrit(Corpus* c) : c(c) {}
  Gerrit(const Gerrit&) = delete;
  Gerrit& operator=(const Gerrit&) = delete;

  GerritProject* Project(const std::string& server, const std::string& project) const;
  absl::Status ForeachProjectUnsorted(const std::function<absl::Status(GerritProject*)>& fn) const;

  GerritProject* getOrCreateProject(const std::string& key);
  void finishProcessing();
  absl::Status check() const;

  Corpus* c;
  absl::flat_hash_map<std::string, std::unique_ptr<GerritProject>> projects;
  absl::flat_hash_map<GitHubIssueRef, std::vector<GerritCL*>> clsReferencingGithubIssue;
};

// The git host of the main toolchain repository, under which the corpus keys
// the project's review projects (the setting "corpex.zu_git_host"); its
// current value.
std::string ZuGitHost();
// The domain under which the project's git and review hosts live (the
// setting "corpex.git_domain"); its current value.
std::string GitDomain();

// A review host name (or URL) as its git host name: the host part of a
// URL, and "<x>-review.<domain>" turned into "<x>.<domain>" for the
// repository hosting domain.
std::string normalizeGerritServer(const std::string& server);
// The wake-up topic of an event relay's review-server event:
// "gerrit:<git host>/<project>", the git host from the event's URL.
std::string gerritTopicOfEvent(const pubsubtypes::GerritEvent& e);
// The status a meta commit sets: "merged", "abandoned", "draft", "new" or "".
std::string_view getGerritStatus(const corpex::GitCommit& c);
// "meta" -> 0; a decimal signed 32-bit number -> itself; otherwise false.
bool gerritVersionNumber(std::string_view s, int32_t* v);

}  // namespace corpex

#endif  // ZU_CORPEX_GERRIT_H_
