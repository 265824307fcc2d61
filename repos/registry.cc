/*
 * Builds repository records, checks them and enters them into a Registry. The two row shapes, x
 * and addMirrored, fill a new record with defaults and hand it to apply, which runs the row's
 * options over it and passes it to add. Because add comes last, its checks judge the record as the
 * options left it, not the defaults. An accepted record is owned by rows_, while both indexes hold
 * plain pointers to that same record.
 */
#include "repos/registry.h"

#include <utility>

#include "absl/strings/str_format.h"
#include "runtime/format.h"

namespace repos {
namespace internal {

// The one way into a record's private fields, for this package's builders.
struct RepoAccess {
  // Returns a reference, so that a call can stand on the left of an assignment.
  static bool& showOnDashboard(Repo* r) { return r->showOnDashboard; }
  static std::string& gitHubRepo(Repo* r) { return r->gitHubRepo; }
  static bool& usePkgZusite(Repo* r) { return r->usePkgZusite; }
};

}  // namespace internal

using internal::RepoAccess;

namespace {
const char* Bool(bool b) { return b ? "true" : "false"; }
}  // namespace

// Copies the fields without judging them: a combination such as MirrorToGitHub without gitHubRepo
// is refused later, by add. A field added to RepoFields has to be copied here too, or its value is
// silently lost.
std::unique_ptr<Repo> NewRepo(const RepoFields& f) {
  auto r = std::make_unique<Repo>();
  r->ZuGerritProject = f.ZuGerritProject;
  r->ImportPath = f.ImportPath;
  r->MirrorToGitHub = f.MirrorToGitHub;
  RepoAccess::showOnDashboard(r.get()) = f.showOnDashboard;
  r->CoordinatorCanBuild = f.CoordinatorCanBuild;
  RepoAccess::gitHubRepo(r.get()) = f.gitHubRepo;
  r->WebsiteDesc = f.WebsiteDesc;
  RepoAccess::usePkgZusite(r.get()) = f.usePkgZusite;
  return r;
}

// The error messages of add embed this text and the tests compare it whole, so a changed label or
// order shows up in both.
std::string FormatRepo(const Repo& r) {
  return rt::FormatRecord({
      {"ZuGerritProject", r.ZuGerritProject},
      {"ImportPath", r.ImportPath},
      {"MirrorToGitHub", Bool(r.MirrorToGitHub)},
      {"showOnDashboard", Bool(r.ShowOnDashboard())},
      {"CoordinatorCanBuild", Bool(r.CoordinatorCanBuild)},
      {"gitHubRepo", r.GitHubRepo()},
      {"WebsiteDesc", r.WebsiteDesc},
      {"usePkgZusite", Bool(r.UsePkgZusite())},
  });
}

modifyRepo noDash() {
  return [](Repo* r) { RepoAccess::showOnDashboard(r) = false; };
}

// Clears both flags together because add refuses a record that is shown on the dashboard but not
// buildable. On a row made by x, clearing CoordinatorCanBuild alone would make the row fail.
modifyRepo noBuildAndNoDash() {
  return [](Repo* r) {
    r->CoordinatorCanBuild = false;
    RepoAccess::showOnDashboard(r) = false;
  };
}

modifyRepo coordinatorCanBuild() {
  return [](Repo* r) { r->CoordinatorCanBuild = true; };
}

// Replaces the whole path; no prefix is put before it. The lambda owns its copy of the text, so
// the option can outlive the caller's string and be run more than once.
modifyRepo importPath(std::string path) {
  return [path = std::move(path)](Repo* r) { r->ImportPath = path; };
}

modifyRepo desc(std::string text) {
  return [text = std::move(text)](Repo* r) { r->WebsiteDesc = text; };
}

modifyRepo usePkgZusite() {
  return [](Repo* r) { RepoAccess::usePkgZusite(r) = true; };
}

// The record must not be null, as it is read at once. The first check that fails decides the
// message, so the order of the checks is visible to callers. On failure the record is destroyed on
// return; the message holds its own copy of the text.
absl::Status Registry::add(std::unique_ptr<Repo> r) {
  auto fail = [](std::string msg) { return absl::InvalidArgumentError(std::move(msg)); };
  if (r->MirrorToGitHub && r->GitHubRepo().empty()) {
    return fail(absl::StrFormat("project %s has MirrorToGitHub but no gitHubRepo", FormatRepo(*r)));
  }
  if (r->MirrorToGitHub && r->ZuGerritProject.empty()) {
    return fail(
        absl::StrFormat("project %s has MirrorToGitHub but no ZuGerritProject", FormatRepo(*r)));
  }
  if (r->ShowOnDashboard() && !r->CoordinatorCanBuild) {
    return fail(absl::StrFormat(
        "project %s is showOnDashboard but not marked buildable by coordinator", FormatRepo(*r)));
  }
  if (r->ShowOnDashboard() && r->ZuGerritProject.empty()) {
    return fail(
        absl::StrFormat("project %s is showOnDashboard but has no Gerrit project", FormatRepo(*r)));
  }
  // Both keys are checked before either is entered, so a rejected record
  // leaves no trace in the indexes.
  if (!r->ZuGerritProject.empty() && by_gerrit_.contains(r->ZuGerritProject)) {
    return fail(absl::StrFormat("duplicate Gerrit project %s in %s", rt::Quote(r->ZuGerritProject),
                                FormatRepo(*r)));
  }
  if (!r->ImportPath.empty() && by_import_.contains(r->ImportPath)) {
    return fail(absl::StrFormat("duplicate import path %s in %s", rt::Quote(r->ImportPath),
                                FormatRepo(*r)));
  }
  // The pointers must be taken before the move below, which leaves r null. An empty key is
  // skipped, so many records may lack an import path without counting as duplicates.
  if (!r->ZuGerritProject.empty()) by_gerrit_[r->ZuGerritProject] = r.get();
  if (!r->ImportPath.empty()) by_import_[r->ImportPath] = r.get();
  // Moving the unique_ptr, now or when the vector grows, leaves the Repo at its address, so the
  // pointers in the indexes stay valid.
  rows_.push_back(std::move(r));
  return absl::OkStatus();
}

// Options run in list order, so the later of two that set the same field wins.
absl::Status Registry::apply(std::unique_ptr<Repo> r, const std::vector<modifyRepo>& opts) {
  for (const modifyRepo& opt : opts) opt(r.get());
  return add(std::move(r));
}

// With the import host "zu.example", the name "net" gives import path "zu.example/x/net" and
// gitHubRepo "zuorg/net".
absl::Status Registry::x(const std::string& name, const std::vector<modifyRepo>& opts) {
  auto r = std::make_unique<Repo>();
  r->ZuGerritProject = name;
  r->MirrorToGitHub = true;
  r->CoordinatorCanBuild = true;
  r->ImportPath = SubRepoImportPrefix() + name;
  RepoAccess::gitHubRepo(r.get()) = "zuorg/" + name;
  RepoAccess::showOnDashboard(r.get()) = true;
  return apply(std::move(r), opts);
}

// Leaves ImportPath empty, so without an importPath option the record is entered in the project
// index alone.
absl::Status Registry::addMirrored(const std::string& name, const std::vector<modifyRepo>& opts) {
  auto r = std::make_unique<Repo>();
  r->ZuGerritProject = name;
  r->MirrorToGitHub = true;
  RepoAccess::gitHubRepo(r.get()) = "zuorg/" + name;
  return apply(std::move(r), opts);
}

}  // namespace repos
