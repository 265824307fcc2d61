/*
 * Splits issue titles and change subjects into directories and maps review-server projects to
 * import roots. The two title parsers follow different rules: titleDirs cuts at a bare ":" and
 * leaves the names uncleaned, while ParsePrefixedChangeTitle needs ": " and passes its paths
 * through joinSlash. projectRoot hands its key to projectRootOf, which compares host and project
 * with fixed names and settings. The settings are read at the time of the call, and nothing else
 * is shared between calls.
 */
#include "dashlyn/titles.h"

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "settings/settings.h"

namespace dashlyn {
namespace {

settings::String kWrappersProject("dashlyn.wrappers_project", "dl", "review-server project of the version wrappers");
settings::String kWrappersRoot("dashlyn.wrappers_root", "zu.example/dl", "import path of the version wrappers");
settings::String kOldDocsRoot("dashlyn.docfarm_root", "zu.example/docfarm",
                              "import path of the old documentation site's repository (project docfarm)");
settings::String kSecondReviewHost("dashlyn.second_review_host", "cloud.source.example",
                                   "git host of the firm's second review server");
settings::String kCloudClientRoot("dashlyn.skyclient_root", "quarvel.example/skyclient",
                                  "import path of the firm's cloud client library (project skyclient)");
settings::String kAPIClientRoot("dashlyn.api_client_root", "quarvel.example/api-client",
                                "import path of the firm's API client library (project quarvel-api-zu-client)");

// Returns a copy, so the result stays valid after the viewed text is gone. Rebuilding the view
// from pointer and length works whether or not absl::string_view is the standard type.
std::string trim(std::string_view s) {
  return std::string(absl::StripAsciiWhitespace(absl::string_view(s.data(), s.size())));
}

}  // namespace

std::vector<std::string> titleDirs(std::string_view title) {
  size_t nl = title.find('\n');
  // Without a newline nl is npos, and substr then takes the whole title.
  std::string line = trim(title.substr(0, nl));
  size_t colon = line.find(':');
  if (colon == std::string::npos) return {};
  std::vector<std::string> out;
  std::string cur;
  for (char c : line.substr(0, colon)) {
    // Spaces go even inside a name, so "a b: c" gives "ab"; a tab inside a name stays.
    if (c == ' ') continue;
    if (c == ',') {
      out.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  // An empty last piece is dropped, unlike one before a comma: "cmd/vet,: x" gives one name,
  // ",cmd/vet: x" gives two, the first empty.
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::string joinSlash(std::string_view a, std::string_view b) {
  // parts works as a stack. Joining "x/tools" and "../../etc//./x/" pops tools, then x, and leaves
  // "etc/x". A ".." with nothing to pop is kept, so "../a" on an empty root stays "../a". A
  // leading "/" is lost, because empty elements are skipped.
  std::vector<std::string> parts;
  for (std::string_view s : {a, b}) {
    for (absl::string_view e : absl::StrSplit(absl::string_view(s.data(), s.size()), '/', absl::SkipEmpty())) {
      if (e == ".") continue;
      if (e == "..") {
        if (!parts.empty() && parts.back() != "..") {
          parts.pop_back();
        } else {
          parts.emplace_back("..");
        }
        continue;
      }
      parts.emplace_back(e);
    }
  }
  if (parts.empty()) {
    // "." for a path that cleans to nothing; nothing when both are empty.
    return a.empty() && b.empty() ? "" : ".";
  }
  return absl::StrJoin(parts, "/");
}

std::pair<std::vector<std::string>, std::string> ParsePrefixedChangeTitle(std::string_view root,
                                                                          std::string_view prefixedTitle) {
  std::string_view branch, rest = prefixedTitle;
  if (prefixedTitle.starts_with("[")) {
    size_t end = prefixedTitle.find("] ");
    if (end != std::string_view::npos) {
      // The branch keeps its bracket and the space after it: in "[dev.link] cmd/link: z" the match
      // is at 9, so the first 11 characters go to branch and rest starts at "cmd/link".
      branch = prefixedTitle.substr(0, end + 2);
      rest = prefixedTitle.substr(end + 2);
    }
  }
  size_t colon = rest.find(": ");
  // The subject goes back whole, branch included, and root is passed through without cleaning.
  if (colon == std::string_view::npos) return {{std::string(root)}, std::string(prefixedTitle)};
  std::string_view pathPart = rest.substr(0, colon);
  std::vector<std::string> paths;
  // Splitting "internal/{a,b}" at its comma would give two broken paths, so one brace anywhere
  // keeps the whole part together, other commas included.
  if (pathPart.find('{') == std::string_view::npos && pathPart.find('}') == std::string_view::npos) {
    for (absl::string_view piece : absl::StrSplit(absl::string_view(pathPart.data(), pathPart.size()), ',')) {
      // An empty piece joins to root itself: with root "x/tools", the subject "a,: x" names
      // "x/tools/a" and "x/tools".
      paths.push_back(joinSlash(root, trim(std::string_view(piece.data(), piece.size()))));
    }
  } else {
    paths.push_back(joinSlash(root, trim(pathPart)));
  }
  return {paths, std::string(branch) + std::string(rest.substr(colon + 2))};
}

std::string projectRootOf(std::string_view serverSlashProject) {
  // The first slash alone divides the key, so a project name may contain further slashes.
  size_t slash = serverSlashProject.find('/');
  std::string server(serverSlashProject.substr(0, slash));
  std::string project(slash == std::string_view::npos ? "" : serverSlashProject.substr(slash + 1));
  if (server == corpex::ZuGitHost()) {
    // The configured name is tested before the fixed ones, so it wins if it is set to one of them.
    if (project == kWrappersProject.Get()) return kWrappersRoot.Get();
    if (project == "zu") return "";
    if (project == "docfarm") return kOldDocsRoot.Get();
    return "x/" + project;
  }
  if (server == kSecondReviewHost.Get()) {
    if (project == "skyclient") return kCloudClientRoot.Get();
    if (project == "quarvel-api-zu-client") return kAPIClientRoot.Get();
  }
  // Reached for unknown hosts and also for other projects of the second review host; both keep the
  // full key as their root.
  return std::string(serverSlashProject);
}

std::string projectRoot(const corpex::GerritProject& p) { return projectRootOf(p.ServerSlashProject()); }

}  // namespace dashlyn
