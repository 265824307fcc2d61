/*
 * Turns release tag and release branch names into numbers. Both parsers work alike: they check the
 * prefix, refuse a name that ends in ".0", split the rest at its dots and pass each component to
 * one digit reader, which enforces the range and the ban on leading zeros. On failure they return
 * a fresh zeroed result, so numbers read before the bad component do not reach the caller.
 */
#include "corpex/version/version.h"

namespace version {
namespace {

// Reads a decimal number from 0 to 999 written without leading zeros.
bool parse0To999(std::string_view s, int64_t* n) {
  *n = 0;
  // The empty check is what refuses "zu1." and "zu1..2", whose split leaves an empty component.
  if (s.empty() || s.size() > 3) return false;
  // A lone "0" passes, as a middle component may be zero: "zu1.0.1" gives 1,0,1.
  if (s.size() > 1 && s[0] == '0') return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *n = v;
  return true;
}

bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

TagNumbers ParseTag(std::string_view tag_name) {
  constexpr std::string_view kPrefix = "zu";
  if (tag_name.substr(0, kPrefix.size()) != kPrefix) return {};
  // Tested on the whole name, dot included, so "zu1.0" fails here while "zu1.10" goes on.
  if (HasSuffix(tag_name, ".0")) return {};
  std::string_view rest = tag_name.substr(kPrefix.size());

  // Split at "." into at most three components; a fourth means rejection.
  std::string_view comps[3];
  int n = 0;
  for (;;) {
    if (n == 3) return {};
    size_t dot = rest.find('.');
    if (dot == std::string_view::npos) {
      comps[n++] = rest;
      break;
    }
    comps[n++] = rest.substr(0, dot);
    rest = rest.substr(dot + 1);
  }

  TagNumbers t;
  if (!parse0To999(comps[0], &t.major) || t.major == 0) return {};
  if (n >= 2 && !parse0To999(comps[1], &t.minor)) return {};
  if (n == 3 && !parse0To999(comps[2], &t.patch)) return {};
  t.ok = true;
  return t;
}

BranchNumbers ParseReleaseBranch(std::string_view branch_name) {
  constexpr std::string_view kPrefix = "release-branch.zu";
  if (branch_name.substr(0, kPrefix.size()) != kPrefix) return {};
  if (HasSuffix(branch_name, ".0")) return {};
  std::string_view rest = branch_name.substr(kPrefix.size());

  std::string_view major_text = rest, minor_text;
  size_t dot = rest.find('.');
  bool has_minor = dot != std::string_view::npos;
  if (has_minor) {
    major_text = rest.substr(0, dot);
    minor_text = rest.substr(dot + 1);
    if (minor_text.find('.') != std::string_view::npos) return {};
  }

  BranchNumbers b;
  if (!parse0To999(major_text, &b.major) || b.major == 0) return {};
  if (has_minor && !parse0To999(minor_text, &b.minor)) return {};
  b.ok = true;
  return b;
}

}  // namespace version
