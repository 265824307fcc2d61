/*
 * Supplies the policy functions that decide which projects a builder tries by default, and answers
 * two queries over the process-wide tables: the builders a project gets, and whether a slowbot
 * term selects a builder. BuildTables copies the built-in alias list into those tables before it
 * adds any builder. Both queries reach the tables through ProcessTables, so the first one may
 * trigger the whole build. Code that runs during that build must not call them, since re-entering
 * the initialization of a function-local static is undefined.
 */
#include "dashboard/trysets.h"

#include <algorithm>

#include "dashboard/roles.h"
#include "dashboard/tables.h"

namespace dashboard {

// The returned closure owns its copy of the list, so the policy can outlive the caller's vector.
// The roles are looked up at each call, not when the policy is made.
RepoPolicy defaultTrySet(std::vector<std::string> extraProj) {
  return [extra = std::move(extraProj)](const std::string& proj, const std::string&,
                                        const std::string&) {
    const RepoRoles& r = Roles();
    if (proj == r.zu) return true;
    if (std::find(extra.begin(), extra.end(), proj) != extra.end()) return true;
    // Since any project but this one passes here, extraProj changes the answer only when it names
    // grpcReview itself, which the search above then accepts first.
    return proj != r.grpcReview;
  };
}

// Names are compared whole, and an empty list rejects every project, the main repository included.
RepoPolicy explicitTrySet(std::vector<std::string> projs) {
  return [projs = std::move(projs)](const std::string& proj, const std::string&,
                                    const std::string&) {
    return std::find(projs.begin(), projs.end(), proj) != projs.end();
  };
}

std::vector<std::shared_ptr<const BuildConfig>> TryBuildersForProject(const std::string& proj,
                                                                      const std::string& branch,
                                                                      const std::string& zuBranch) {
  std::vector<std::shared_ptr<const BuildConfig>> out;
  for (const auto& [name, bc] : Builders()) {
    if (bc->BuildsRepoTryBot(proj, branch, zuBranch)) out.push_back(bc);
  }
  // The builder table is a hash map with no fixed iteration order; sorting makes the result the
  // same from call to call.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a->Name < b->Name; });
  return out;
}

// A term can select two builders: "plan9-386" is the full name of one and also the alias of
// "plan9-386-0pellam", so both return true. Comparison is case-sensitive, and an alias is followed
// one step only.
bool BuildConfig::MatchesSlowBotTerm(const std::string& term) const {
  if (term.empty()) return false;
  if (term == Name) return true;
  const auto& aliases = SlowBotAliases();
  auto it = aliases.find(term);
  return it != aliases.end() && it->second == Name;
}

const absl::flat_hash_map<std::string, std::string>& SlowBotAliases() {
  return ProcessTables().slowBotAliases;
}

// Each target has to be the exact name of a builder row or empty, which the alias test checks
// along with the entry count. A repeated key would be dropped silently, with the first entry kept.
absl::flat_hash_map<std::string, std::string> BuiltinSlowBotAliases() {
  return {
      {"386", "linux-386"},
      {"aix", "aix-ppc64"},
      {"amd64", "linux-amd64"},
      {"amd64p32", "sealbox-amd64p32"},
      {"android", "android-amd64-emu"},
      {"android-386", "android-386-emu"},
      {"android-amd64", "android-amd64-emu"},
      {"android-arm", "android-arm-corellium"},
      {"android-arm64", "android-arm64-corellium"},
      {"arm", "linux-arm"},
      {"arm64", "linux-arm64-packet"},
      {"arm64p32", "sealbox-amd64p32"},
      {"darwin", "darwin-amd64-10_14"},
      {"darwin-386", "darwin-386-10_14"},
      {"darwin-amd64", "darwin-amd64-10_14"},
      {"darwin-arm", ""},
      {"darwin-arm64", "darwin-arm64-corellium"},
      {"dragonfly", "dragonfly-amd64"},
      {"freebsd", "freebsd-amd64-12_0"},
      {"freebsd-386", "freebsd-386-12_0"},
      {"freebsd-amd64", "freebsd-amd64-12_0"},
      {"freebsd-arm", "freebsd-arm-brastel"},
      {"freebsd-arm64", "freebsd-arm64-drelk"},
      {"illumos", "illumos-amd64"},
      {"ios", "darwin-arm64-corellium"},
      {"js", "js-wasm"},
      {"linux", "linux-amd64"},
      {"linux-arm64", "linux-arm64-packet"},
      {"linux-mips", "linux-mips-rtrk"},
      {"linux-mips64", "linux-mips64-rtrk"},
      {"linux-mips64le", "linux-mips64le-rastovi"},
      {"linux-mipsle", "linux-mipsle-rtrk"},
      {"linux-ppc64", "linux-ppc64-taskling"},
      {"linux-ppc64le", "linux-ppc64le-taskling"},
      {"linux-riscv64", "linux-riscv64-unleashed"},
      {"linux-s390x", "linux-s390x-ibm"},
      {"longtest", "linux-amd64-longtest"},
      {"mac", "darwin-amd64-10_14"},
      {"macos", "darwin-amd64-10_14"},
      {"mips", "linux-mips-rtrk"},
      {"mips64", "linux-mips64-rtrk"},
      {"mips64le", "linux-mips64le-rastovi"},
      {"mipsle", "linux-mipsle-rtrk"},
      {"netbsd", "netbsd-amd64-9_0"},
      {"netbsd-386", "netbsd-386-9_0"},
      {"netbsd-amd64", "netbsd-amd64-9_0"},
      {"netbsd-arm", "netbsd-arm-quillon"},
      {"netbsd-arm64", ""},
      {"openbsd", "openbsd-amd64-64"},
      {"openbsd-386", "openbsd-386-64"},
      {"openbsd-amd64", "openbsd-amd64-64"},
      {"openbsd-arm", ""},
      {"openbsd-arm64", ""},
      {"plan9", "plan9-arm"},
      {"plan9-386", "plan9-386-0pellam"},
      {"plan9-amd64", "plan9-amd64-9front"},
      {"ppc64", "linux-ppc64-taskling"},
      {"ppc64le", "linux-ppc64le-taskling"},
      {"riscv64", "linux-riscv64-unleashed"},
      {"s390x", "linux-s390x-ibm"},
      {"sealbox", "sealbox-amd64p32"},
      {"sealbox-387", "sealbox-386"},
      {"sealbox-arm", ""},
      {"sealbox-arm64p32", "sealbox-amd64p32"},
      {"solaris", "solaris-amd64-oraclerel"},
      {"solaris-amd64", "solaris-amd64-oraclerel"},
      {"wasm", "js-wasm"},
      {"windows", "windows-amd64-2016"},
      {"windows-386", "windows-386-2008"},
      {"windows-amd64", "windows-amd64-2016"},
  };
}

}  // namespace dashboard
