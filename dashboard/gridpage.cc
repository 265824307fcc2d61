#include "dashboard/gridpage.h"

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "runtime/io.h"
#include "runtime/status.h"

namespace dashboard {

absl::StatusOr<GridTemplate> LoadGridTemplate(const std::string& path) {
  absl::StatusOr<std::string> text = rt::ReadFile(path);
  if (!text.ok()) return rt::Prefix("reading the template", text.status());
  const std::string marker = kGridMarker;
  size_t at = text->find(marker);
  if (at == std::string::npos) {
    return absl::InvalidArgumentError(absl::StrCat(path, ": no \"", marker, "\" marker"));
  }
  return GridTemplate{text->substr(0, at), text->substr(at + marker.size())};
}

std::string formatGitAuthor(std::string_view name, std::string_view email) {
  std::string n(absl::StripAsciiWhitespace(absl::string_view(name.data(), name.size())));
  std::string e(absl::StripAsciiWhitespace(absl::string_view(email.data(), email.size())));
  if (!n.empty() && !e.empty()) return absl::StrCat(n, " <", e, ">");
  if (!n.empty()) return n;
  return absl::StrCat("<", e, ">");
}

}  // namespace dashboard
