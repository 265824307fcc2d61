/*
 * Takes a code block out of a README and rewrites its lines so that the steps run against another
 * farm. ReadmeBlock finds the block by a text in the paragraph before it, and OnPorts then changes
 * one line at a time.
 */
#include "cmd/farm/testing_readme.h"

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "cmd/farm/testing_farm.h"
#include "runtime/status.h"

namespace farmtest {

absl::StatusOr<std::vector<std::string>> ReadmeBlock(const std::string& readme, const std::string& marker) {
  const size_t at = readme.find(marker);
  if (at == std::string::npos) return rt::Errorf("the README has no paragraph holding %s", marker);
  const size_t end = readme.find("\n\n", at);
  if (end == std::string::npos) return rt::Errorf("the README has no code block after %s", marker);
  std::vector<std::string> out;
  // The block must start right after the blank line that ends the paragraph. The first line
  // without four spaces ends it, an empty one included.
  for (absl::string_view line : absl::StrSplit(absl::string_view(readme).substr(end + 2), '\n')) {
    if (!absl::StartsWith(line, "    ")) break;
    out.emplace_back(line.substr(4));
  }
  if (out.empty()) return rt::Errorf("the README has no code block after %s", marker);
  return out;
}

std::string OnPorts(const std::string& line, int base, const std::string& from, const std::string& to) {
  std::string s = from.empty() ? line : absl::StrReplaceAll(line, {{from, to}});
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') j++;
    if (j == i) {
      out += s[i++];
      continue;
    }
    int n = 0;
    const bool word = (i == 0 || !absl::ascii_isalnum(static_cast<unsigned char>(s[i - 1]))) &&
                      (j == s.size() || !absl::ascii_isalnum(static_cast<unsigned char>(s[j])));
    // Only a whole run of four digits with no letter or digit beside it is a port. With base 9000,
    // "8150" becomes 9000, while "81500" and "x8150" stay as they are.
    if (word && j - i == 4 && absl::SimpleAtoi(s.substr(i, 4), &n) && n >= 8150 && n < 8150 + kFarmPorts) {
      absl::StrAppend(&out, base + (n - 8150));
    } else {
      out += s.substr(i, j - i);
    }
    i = j;
  }
  return out;
}

}  // namespace farmtest
