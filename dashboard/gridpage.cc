/*
 * Turns a commit's author name and email into the text shown on the dashboards.
 */
#include "dashboard/gridpage.h"

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"

namespace dashboard {

std::string formatGitAuthor(std::string_view name, std::string_view email) {
  // Trimming precedes the emptiness tests, so a blank email counts as missing.
  std::string n(absl::StripAsciiWhitespace(absl::string_view(name.data(), name.size())));
  std::string e(absl::StripAsciiWhitespace(absl::string_view(email.data(), email.size())));
  if (!n.empty() && !e.empty()) return absl::StrCat(n, " <", e, ">");
  if (!n.empty()) return n;
  return absl::StrCat("<", e, ">");
}

}  // namespace dashboard
