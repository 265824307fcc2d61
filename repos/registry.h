// The machinery that builds a repository table: the record checks, the two
// row shapes (sub-repositories and mirrored-only repositories) and their
// options. The built-in table of repos.h is made with it; tests use it to
// build small tables of their own.
#ifndef ZU_REPOS_REGISTRY_H_
#define ZU_REPOS_REGISTRY_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "repos/repos.h"

namespace repos {

// Every field of a record, for rows written field by field.
struct RepoFields {
  std::string ZuGerritProject{};
  std::string ImportPath{};
  bool MirrorToGitHub = false;
  bool showOnDashboard = false;
  bool CoordinatorCanBuild = false;
  std::string gitHubRepo{};
  std::string WebsiteDesc{};
  bool usePkgZusite = false;
};
std::unique_ptr<Repo> NewRepo(const RepoFields& f);

// The record as "&{ZuGerritProject:zu ImportPath: MirrorToGitHub:true ...}",
// every field in declaration order.
std::string FormatRepo(const Repo& r);

// An option of a row: changes fields of the record after its defaults.
using modifyRepo = std::function<void(Repo*)>;

modifyRepo noDash();                 // clears showOnDashboard
modifyRepo noBuildAndNoDash();       // clears CoordinatorCanBuild and showOnDashboard
modifyRepo coordinatorCanBuild();    // sets CoordinatorCanBuild
modifyRepo importPath(std::string path);
modifyRepo desc(std::string text);
modifyRepo usePkgZusite();

// A table under construction. Not thread-safe; once built it is only read.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Checks the record and enters it into the indexes. The error (code
  // InvalidArgument) carries the message that stops a program whose
  // built-in table fails; a rejected record is entered nowhere. A record
  // with neither project name nor import path passes and is in no index.
  absl::Status add(std::unique_ptr<Repo> r);

  // A sub-repository: mirrored to "zuorg/<name>", buildable, shown on the
  // dashboard, import path SubRepoImportPrefix() + name; then the options
  // in order, then add.
  absl::Status x(const std::string& name, const std::vector<modifyRepo>& opts = {});

  // A repository that is only mirrored ("zuorg/<name>") by default; then
  // the options in order, then add.
  absl::Status addMirrored(const std::string& name, const std::vector<modifyRepo>& opts = {});

  const RepoMap& ByGerritProject() const { return by_gerrit_; }
  const RepoMap& ByImportPath() const { return by_import_; }
  // Every record added, in the order of adding.
  const std::vector<std::unique_ptr<Repo>>& Rows() const { return rows_; }

 private:
  absl::Status apply(std::unique_ptr<Repo> r, const std::vector<modifyRepo>& opts);

  std::vector<std::unique_ptr<Repo>> rows_;
  RepoMap by_gerrit_;
  RepoMap by_import_;
};

// Adds the built-in rows to reg, stopping at the first row that fails.
absl::Status AddBuiltinRows(Registry& reg);

}  // namespace repos

#endif  // ZU_REPOS_REGISTRY_H_
