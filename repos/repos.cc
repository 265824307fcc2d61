/*
 * Holds the built-in repository table and the lookups into it. The first call of Table makes a
 * Registry, fills it through AddBuiltinRows and keeps it until the program ends; the constant
 * kBuiltAtStartup forces that call during static initialisation. Project names and the import host
 * come from settings that are themselves created on first use, so the build works whichever file
 * is initialised first. A failing row ends the program, so the lookups work on a complete table.
 */
#include "repos/repos.h"

#include <array>
#include <string>

#include "repos/registry.h"
#include "runtime/log.h"
#include "runtime/status.h"
#include "settings/settings.h"

namespace repos {
namespace {

// The key and the default name are separate because they can differ: the setting
// "repos.project.rpc_review" has the default "zurpc-review".
struct RoleName {
  Role role;
  const char* key;   // setting "repos.project.<key>"
  const char* name;  // default project name
  const char* what;
};

// Each role except kMain needs a row here, or its slot in RoleSetting stays null and is
// dereferenced. The order of the rows does not matter, since the slot is chosen by the role's enum
// value.
constexpr RoleName kRoles[] = {
    {Role::kExp, "exp", "exp", "the experimental repository"},
    {Role::kYard, "yard", "yard", "the build-infrastructure repository"},
    {Role::kMobile, "mobile", "mobile", "the mobile repository"},
    {Role::kNet, "net", "net", "the networking repository"},
    {Role::kSys, "sys", "sys", "the system-call repository"},
    {Role::kCrypto, "crypto", "crypto", "the cryptography repository"},
    {Role::kSync, "sync", "sync", "the concurrency repository"},
    {Role::kText, "text", "text", "the text-processing repository"},
    {Role::kTime, "time", "time", "the time repository"},
    {Role::kTools, "tools", "tools", "the tools repository"},
    {Role::kPerf, "perf", "perf", "the performance repository"},
    {Role::kOAuth2, "oauth2", "oauth2", "the OAuth2 repository"},
    {Role::kWebsite, "website", "website", "the web-site repository"},
    {Role::kTour, "tour", "tour", "the language-tour repository"},
    {Role::kTalks, "talks", "talks", "the talks repository"},
    {Role::kDebug, "debug", "debug", "the debugger repository"},
    {Role::kBenchmarks, "benchmarks", "benchmarks", "the benchmarks repository"},
    {Role::kBlog, "blog", "blog", "the blog repository"},
    {Role::kReview, "review", "review", "the code-review tool's repository"},
    {Role::kPkgsite, "pkgsite", "pkgsite", "the package-documentation site's repository"},
    {Role::kRPCReview, "rpc_review", "zurpc-review", "the RPC library's review-only project"},
};

// Settings are made on first use, so that code running during static
// initialisation in other files can ask for them safely.
const settings::Setting& RoleSetting(Role role) {
  // A function-local static is initialised once, even when several threads arrive together. The
  // array and its settings are not freed, so they can still be used while other statics are being
  // destroyed.
  static const auto* table = [] {
    // One slot more than kRoles has rows: 21 rows and kMain make 22 slots, for the enum values 0
    // to 21. The braces set all slots to null, and slot 0, kMain, stays that way.
    auto* t = new std::array<const settings::Setting*, std::size(kRoles) + 1>{};
    for (const RoleName& r : kRoles) {
      (*t)[static_cast<size_t>(r.role)] =
          new settings::Setting(std::string("repos.project.") + r.key, r.name,
                                std::string("review-server project name of ") + r.what);
    }
    return t;
  }();
  // The role must not be kMain, whose slot is null; Project deals with that role before calling
  // here.
  return *(*table)[static_cast<size_t>(role)];
}

const settings::Setting& ImportHostSetting() {
  static const auto* s = new settings::Setting(
      "repos.import_host", "zu.example",
      "the project's import host; sub-repositories live under <host>/x/");
  return *s;
}

// AddBuiltinRows runs inside the initialiser of the static, so nothing it calls may come back to
// Table, for example through FindByGerritProject: re-entering the initialisation is undefined
// behaviour. Project and ImportHost read settings and do not touch the table.
const Registry& Table() {
  static const Registry* table = [] {
    auto* reg = new Registry;
    if (absl::Status s = AddBuiltinRows(*reg); !s.ok()) rt::log::Fatal(std::string(s.message()));
    return reg;
  }();
  return *table;
}

// Every program that links the registry builds and checks it at start-up.
[[maybe_unused]] const bool kBuiltAtStartup = (Table(), true);

}  // namespace

// kMain has no setting and must return before RoleSetting is reached.
std::string Project(Role role) {
  if (role == Role::kMain) return kMainProject;
  return RoleSetting(role).Get();
}

std::string ImportHost() { return ImportHostSetting().Get(); }

// Ends in a slash, so a name can be appended directly: the default host gives "zu.example/x/", and
// "net" then makes "zu.example/x/net".
std::string SubRepoImportPrefix() { return ImportHost() + "/x/"; }

const RepoMap& ByGerritProject() { return Table().ByGerritProject(); }

const RepoMap& ByImportPath() { return Table().ByImportPath(); }

// The result points at the record owned by the table, not at a copy. An empty project name finds
// nothing, because add does not index empty keys.
const Repo* FindByGerritProject(const std::string& project) {
  auto it = ByGerritProject().find(project);
  return it == ByGerritProject().end() ? nullptr : it->second;
}

const Repo* FindByImportPath(const std::string& import_path) {
  auto it = ByImportPath().find(import_path);
  return it == ByImportPath().end() ? nullptr : it->second;
}

// Row order decides which of two clashing rows is reported: the later one fails. Since role names
// come from settings, a clash can arise without a change here. If the sys role is renamed to
// "net", the kNet row is entered first and the kSys row is refused.
absl::Status AddBuiltinRows(Registry& reg) {
  using R = Role;
  const auto P = [](Role r) { return Project(r); };

  // Repositories that are mirrored and, by default, nothing more.
  RT_RETURN_IF_ERROR(reg.addMirrored(kMainProject, {coordinatorCanBuild(), noDash()}));
  // Lies directly under the host, as "zu.example/versions" by default, so it needs an explicit
  // path instead of the "/x/" prefix that the x shape adds.
  RT_RETURN_IF_ERROR(reg.addMirrored(
      "versions", {importPath(ImportHost() + "/versions"), coordinatorCanBuild()}));
  RT_RETURN_IF_ERROR(reg.addMirrored("editor-zu", {importPath("github.com/zuorg/editor-zu")}));
  // This row and the next three have no import path, so FindByImportPath cannot reach them.
  RT_RETURN_IF_ERROR(reg.addMirrored("proposal"));
  RT_RETURN_IF_ERROR(reg.addMirrored("playground"));
  RT_RETURN_IF_ERROR(reg.addMirrored("community"));
  RT_RETURN_IF_ERROR(reg.addMirrored("wiki"));

  // Sub-repositories shown on the dashboard.
  RT_RETURN_IF_ERROR(reg.x("arch", {desc("machine architecture information used by the zu toolchain")}));
  // The name from the setting also forms the import path and the GitHub name, so renaming a role
  // changes all three. Rows with a literal name, such as "image", are not affected by the role
  // settings.
  RT_RETURN_IF_ERROR(reg.x(P(R::kBenchmarks)));
  RT_RETURN_IF_ERROR(reg.x(P(R::kBlog), {desc("home of the zu blog")}));
  RT_RETURN_IF_ERROR(reg.x(P(R::kYard)));
  RT_RETURN_IF_ERROR(reg.x(P(R::kCrypto), {desc("additional cryptography packages")}));
  RT_RETURN_IF_ERROR(reg.x(P(R::kDebug), {desc("a source-level debugger for the zu programming language")}));
  RT_RETURN_IF_ERROR(reg.x(P(R::kExp), {desc("experimental and deprecated packages (handle with care; may change without warning)")}));
  RT_RETURN_IF_ERROR(reg.x("image", {desc("additional imaging packages")}));
  RT_RETURN_IF_ERROR(reg.x(P(R::kMobile), {desc("experimental support for the zu programming language on mobile platforms")}));
  RT_RETURN_IF_ERROR(reg.x("mod"));
  RT_RETURN_IF_ERROR(reg.x(P(R::kNet), {desc("additional networking packages")}));
  RT_RETURN_IF_ERROR(reg.x(P(R::kOAuth2)));
  RT_RETURN_IF_ERROR(reg.x(P(R::kPerf), {desc("packages and tools for performance measurement, storage, and analysis")}));
  RT_RETURN_IF_ERROR(reg.x(P(R::kReview), {desc("a tool for working with Gerrit code reviews")}));
  RT_RETURN_IF_ERROR(reg.x(P(R::kSync), {desc("additional concurrency primitives")}));
  RT_RETURN_IF_ERROR(reg.x(P(R::kSys), {desc("packages for making system calls")}));
  RT_RETURN_IF_ERROR(reg.x("term"));
  RT_RETURN_IF_ERROR(reg.x(P(R::kText), {desc("packages for working with text")}));
  RT_RETURN_IF_ERROR(reg.x(P(R::kTime), {desc("additional time packages")}));
  RT_RETURN_IF_ERROR(reg.x(P(R::kTools), {desc("various packages and tools that support the zu programming language")}));
  RT_RETURN_IF_ERROR(reg.x("vuln"));
  RT_RETURN_IF_ERROR(reg.x(P(R::kWebsite), {desc("home of the zu project's web site")}));

  // Sub-repositories that are built but not shown on the dashboard.
  RT_RETURN_IF_ERROR(reg.x("example", {noDash()}));
  RT_RETURN_IF_ERROR(reg.x("lint", {noDash()}));
  RT_RETURN_IF_ERROR(reg.x("protodoc", {noDash()}));
  RT_RETURN_IF_ERROR(reg.x("sketch", {noDash()}));
  RT_RETURN_IF_ERROR(reg.x(P(R::kTalks), {noDash()}));
  RT_RETURN_IF_ERROR(reg.x("tinker", {noDash()}));
  RT_RETURN_IF_ERROR(reg.x(P(R::kTour), {desc("a tour of the zu programming language"), noDash()}));

  // The package-documentation site, neither built nor shown.
  RT_RETURN_IF_ERROR(reg.x(P(R::kPkgsite), {desc("home of the zu package-documentation web site"),
                                            usePkgZusite(), noBuildAndNoDash()}));

  // Rows of their own shape.
  RT_RETURN_IF_ERROR(reg.add(NewRepo({.ZuGerritProject = P(R::kRPCReview)})));
  // Neither mirrored nor shown, so none of the checks on flags applies and a bare project name is
  // enough.
  RT_RETURN_IF_ERROR(reg.add(NewRepo({.ZuGerritProject = "sandbox"})));
  // Written field by field because its GitHub owner is "zucloudorg", while both row shapes put
  // "zuorg/" before the name.
  RT_RETURN_IF_ERROR(reg.add(NewRepo({.ZuGerritProject = "cloudkit",
                                      .ImportPath = "cloud.example/zu/cloudkit",
                                      .MirrorToGitHub = true,
                                      .gitHubRepo = "zucloudorg/cloudkit"})));
  RT_RETURN_IF_ERROR(reg.add(NewRepo({.ZuGerritProject = "zu-design",
                                      .MirrorToGitHub = true,
                                      .gitHubRepo = "zuorg/zu-design"})));
  return absl::OkStatus();
}

}  // namespace repos
