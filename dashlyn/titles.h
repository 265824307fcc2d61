// The directories an issue title or a change subject begins with
// ('net/mail, cmd/vet: fix x'), and the import root of a review-server
// project, for grouping issues and changes by directory.
#ifndef ZU_DASHLYN_TITLES_H_
#define ZU_DASHLYN_TITLES_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corpex/gerrit.h"

namespace dashlyn {

// The directories before the first ":" of the title's first line (spaces
// dropped, split at ","; an empty piece between commas is kept); none
// without a ":".
std::vector<std::string> titleDirs(std::string_view title);

// The paths a change subject names before its first ": ", each joined to
// root as a clean slash path (a path part with a brace is one path), and
// the subject without them (a leading "[branch] " kept). Without ": ",
// ({root}, subject).
std::pair<std::vector<std::string>, std::string> ParsePrefixedChangeTitle(std::string_view root,
                                                                          std::string_view prefixedTitle);

// The import root of a review-server project ("" for the main toolchain
// repository, "x/NAME" for the other projects of the project's repository
// host, named roots for a few, else the full "server/project").
std::string projectRoot(const corpex::GerritProject& p);
// The same from the project's "server/project" key.
std::string projectRootOf(std::string_view serverSlashProject);

// Slash-path join: empty elements dropped, the rest joined and cleaned
// ("." removed, ".." takes the element before it, no trailing "/").
std::string joinSlash(std::string_view a, std::string_view b);

}  // namespace dashlyn

#endif  // ZU_DASHLYN_TITLES_H_
