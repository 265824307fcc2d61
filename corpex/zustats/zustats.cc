/*
 * Counts, over a project's changes, how often each file path is listed, after mapping old paths to
 * the current layout. The counts gather in a hash map, then go to a vector that is sorted and cut
 * to the wanted length.
 */
#include "corpex/zustats/zustats.h"

#include <algorithm>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "corpex/git.h"
#include "settings/settings.h"

namespace zustats {

namespace {

settings::Setting kMainProject("zustats.main_project", "zu",
                               "review project of the main toolchain repository, under the project's git host");

}  // namespace

std::string MainProject() { return kMainProject.Get(); }

std::string modernizeFilename(const std::string& path) {
  std::string p = path;
  if (absl::StartsWith(p, "src/pkg/")) p = absl::StrCat("src/", p.substr(sizeof("src/pkg/") - 1));
  // Has to follow the step above, whose result may need it: "src/pkg/http/server.zu" becomes
  // "src/http/server.zu", then "src/net/http/server.zu".
  if (absl::StartsWith(p, "src/http/")) p = absl::StrCat("src/net/http/", p.substr(sizeof("src/http/") - 1));
  return p;
}

std::vector<FileCount> topModifiedFiles(const corpex::GerritProject& p, int n) {
  absl::flat_hash_map<std::string, int> counts;
  p.ForeachCLUnsorted([&](corpex::GerritCL* cl) {
     // A change that lists a file under both its old and its new path adds two to the same count.
     for (const corpex::GitDiffTreeFile& f : cl->Commit->Files) counts[modernizeFilename(std::string(f.File))]++;
     return absl::OkStatus();
   }).IgnoreError();
  std::vector<FileCount> out;
  out.reserve(counts.size());
  for (auto& [file, count] : counts) out.push_back({file, count});
  std::sort(out.begin(), out.end(), [](const FileCount& a, const FileCount& b) { return a.Count > b.Count; });
  // A negative n skips the cut and gives all paths; 0 gives none.
  if (n >= 0 && out.size() > static_cast<size_t>(n)) out.resize(n);
  return out;
}

}  // namespace zustats
