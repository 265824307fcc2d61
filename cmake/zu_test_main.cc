// The main() of every package test program (see zu_test in zu.cmake).
//
// A package's test files are linked into one program; ctest runs it once per
// test file, naming the file in ZU_TEST_FILES (paths relative to the source
// root, ':'-separated). Only the tests defined in those files run, further
// narrowed by any --gtest_filter / GTEST_FILTER given. ZU_TEST_PROGRAM_FILES
// lists every test file of the program, so a test that none of them defines
// (one written in a header, say) fails loudly instead of never running.
// Without ZU_TEST_FILES the program runs all its tests, like any gtest program.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/init.h"
#include "runtime/process.h"

namespace {

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (!s.empty()) {
    size_t i = s.find(sep);
    std::string_view part = s.substr(0, i);
    if (!part.empty()) out.emplace_back(part);
    if (i == std::string_view::npos) break;
    s.remove_prefix(i + 1);
  }
  return out;
}

// gtest's pattern language: '*' any run, '?' any one character.
bool Glob(std::string_view pat, std::string_view s) {
  size_t p = 0, i = 0, star = std::string_view::npos, mark = 0;
  while (i < s.size()) {
    if (p < pat.size() && (pat[p] == '?' || pat[p] == s[i])) {
      ++p, ++i;
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++, mark = i;
    } else if (star != std::string_view::npos) {
      p = star + 1, i = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

bool AnyGlob(const std::vector<std::string>& pats, std::string_view s) {
  for (const auto& p : pats) {
    if (Glob(p, s)) return true;
  }
  return false;
}

// "POS1:POS2-NEG1:NEG2", as gtest reads --gtest_filter.
bool FilterMatches(const std::string& filter, const std::string& name) {
  size_t dash = filter.find('-');
  auto pos = Split(std::string_view(filter).substr(0, dash), ':');
  std::vector<std::string> neg;
  if (dash != std::string::npos) neg = Split(std::string_view(filter).substr(dash + 1), ':');
  if (pos.empty()) pos.push_back("*");
  return AnyGlob(pos, name) && !AnyGlob(neg, name);
}

// __FILE__ of a test is the path the compiler was given: absolute, or
// relative to the build directory. Files are named relative to the source root.
bool SameFile(std::string_view file, std::string_view rel) {
  if (file == rel) return true;
  return file.size() > rel.size() && file.ends_with(rel) && file[file.size() - rel.size() - 1] == '/';
}

bool InFiles(const std::vector<std::string>& files, const char* file) {
  for (const auto& f : files) {
    if (SameFile(file ? file : "", f)) return true;
  }
  return false;
}

// Narrows the filter to the tests defined in ZU_TEST_FILES. Returns false
// (after saying why) when the program's tests and its files disagree.
bool SelectFileTests() {
  const std::string want = rt::Getenv("ZU_TEST_FILES");
  if (want.empty()) return true;
  auto files = Split(want, ':');
  auto all = Split(rt::Getenv("ZU_TEST_PROGRAM_FILES"), ':');
  const std::string user = GTEST_FLAG_GET(filter);

  std::string filter;
  int defined = 0;
  bool ok = true;
  auto* unit = testing::UnitTest::GetInstance();
  for (int i = 0; i < unit->total_test_suite_count(); ++i) {
    const auto* suite = unit->GetTestSuite(i);
    for (int j = 0; j < suite->total_test_count(); ++j) {
      const auto* t = suite->GetTestInfo(j);
      if (!all.empty() && !InFiles(all, t->file()) && !InFiles(files, t->file())) {
        std::fprintf(stderr, "test %s.%s is defined in %s, which is not one of this program's test files\n",
                     t->test_suite_name(), t->name(), t->file());
        ok = false;
      }
      if (!InFiles(files, t->file())) continue;
      ++defined;
      std::string name = std::string(t->test_suite_name()) + "." + t->name();
      if (!FilterMatches(user, name)) continue;
      if (!filter.empty()) filter += ':';
      filter += name;
    }
  }
  if (defined == 0) {
    std::fprintf(stderr, "no tests are defined in %s\n", want.c_str());
    return false;
  }
  // A filter that names no test: gtest then runs none.
  GTEST_FLAG_SET(filter, filter.empty() ? std::string("-*") : filter);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // Tests run agents on this host, in this process and as children: none
  // installs its outbound firewall (taskling.iptables, empty: not
  // installed), unless a test names an iptables program itself.
  setenv("ZU_SETTING_TASKLING_IPTABLES", "", 0);
  rt::InitProcess();
  testing::InitGoogleMock(&argc, argv);
  if (!SelectFileTests()) return 1;
  return RUN_ALL_TESTS();
}
