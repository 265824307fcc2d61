/*
 * Table-driven checks of the title parsers and of the project-to-root mapping. The rows call the
 * functions directly and use non-fatal expectations, so one wrong row does not hide the others.
 * The expected roots are the default values of the settings in titles.cc, and a run that overrides
 * those settings would change the results.
 */
#include "dashlyn/titles.h"

#include "corpex/gerrit.h"
#include "gtest/gtest.h"
#include "settings/settings.h"

namespace dashlyn {
namespace {

using Strings = std::vector<std::string>;

TEST(DashlynTitles, TitleDirs) {
  const struct {
    std::string title;
    Strings want;
  } cases[] = {
      {"net/mail: fix", {"net/mail"}},
      {"net/mail, cmd/vet: x", {"net/mail", "cmd/vet"}},
      {"a b: c", {"ab"}},
      // A "," appends the name before it, even an empty one; an empty
      // name at the end is not appended.
      {"cmd/vet,: x", {"cmd/vet"}},
      {",cmd/vet: x", {"", "cmd/vet"}},
      {"no colon here", {}},
      {"no colon on the first line\nnet/mail: second", {}},
      {"  net/http : padded", {"net/http"}},
      {"a\tb: tab stays", {"a\tb"}},
      {"x: y: z", {"x"}},
  };
  // The title is printed on failure because the rows have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(titleDirs(c.title), c.want) << c.title;
}

// The rows with "a:b" pin the need for a space after the colon, and "[dev.boring]no space: x" pins
// the same for the bracket: without "] " the bracketed text counts as part of the path.
TEST(DashlynTitles, ParsePrefixedChangeTitle) {
  const struct {
    std::string root, subject;
    Strings paths;
    std::string title;
  } cases[] = {
      {"", "net/mail: fix x", {"net/mail"}, "fix x"},
      {"", "net/mail, cmd/vet: y", {"net/mail", "cmd/vet"}, "y"},
      {"", "[dev.link] cmd/link: z", {"cmd/link"}, "[dev.link] z"},
      {"", "all: fix", {"all"}, "fix"},
      {"", "no prefix", {""}, "no prefix"},
      {"", "a:b", {""}, "a:b"},
      {"x/tools", "cmd/guru: fix", {"x/tools/cmd/guru"}, "fix"},
      {"x/tools", "fix it", {"x/tools"}, "fix it"},
      {"x/tools", "internal/{a,b}: z", {"x/tools/internal/{a,b}"}, "z"},
      {"x/tools", "a:b", {"x/tools"}, "a:b"},
      {"x/tools", "../../etc//./x/: z", {"etc/x"}, "z"},
      {"", "../a: z", {"../a"}, "z"},
      {"", "[dev.boring]no space: x", {"[dev.boring]no space"}, "x"},
      {"", "[dev.x] no prefix", {""}, "[dev.x] no prefix"},
  };
  for (const auto& c : cases) {
    // Paths and remaining subject are compared separately, so a failure shows which half went
    // wrong.
    auto [paths, title] = ParsePrefixedChangeTitle(c.root, c.subject);
    EXPECT_EQ(paths, c.paths) << c.root << " " << c.subject;
    EXPECT_EQ(title, c.title) << c.root << " " << c.subject;
  }
}

TEST(DashlynTitles, ProjectRoot) {
  // The host is asked for at run time because projectRootOf compares against the same call.
  const std::string host = corpex::ZuGitHost();
  const struct {
    std::string key, want;
  } cases[] = {
      {host + "/zu", ""},
      {host + "/tools", "x/tools"},
      {host + "/dl", "zu.example/dl"},
      {host + "/docfarm", "zu.example/docfarm"},
      {"cloud.source.example/skyclient", "quarvel.example/skyclient"},
      {"cloud.source.example/quarvel-api-zu-client", "quarvel.example/api-client"},
      {"cloud.source.example/other", "cloud.source.example/other"},
      {"elsewhere.example/zu", "elsewhere.example/zu"},
  };
  // The last row shows that the project name "zu" alone is not enough: on another host its key
  // comes back unchanged.
  for (const auto& c : cases) EXPECT_EQ(projectRootOf(c.key), c.want) << c.key;
}

}  // namespace
}  // namespace dashlyn
