/*
 * Compiles each shared pattern on the first call of its function and keeps it in a function-local
 * static that is never freed, so the returned references stay valid. The two GitHub patterns read
 * the base address setting at that first call; a later change of the setting does not reach them.
 */
#include "corpex/tables.h"

#include "absl/strings/str_cat.h"
#include "re2/re2.h"
#include "runtime/log.h"
#include "settings/settings.h"

namespace corpex {

namespace {

settings::Setting kGitHubAPIBase("corpex.github_api_base", "https://api.github.com",
                                 "base address of the GitHub REST API");

// Compiles a table pattern; one that does not compile is a broken build.
const re2::RE2* Compile(const std::string& pattern) {
  auto* rx = new re2::RE2(pattern);
  if (!rx->ok()) rt::log::Fatalf("corpex: bad pattern %s: %s", pattern, rx->error());
  return rx;
}

}  // namespace

std::string GitHubAPIBase() { return kGitHubAPIBase.Get(); }

const re2::RE2& rxRemoteRef() {
  static const re2::RE2* rx = Compile(R"(^([0-9a-f]{40,})\s+refs/changes/[0-9a-f]{2}/([0-9]+)/(.+)$)");
  return *rx;
}

const re2::RE2& rxChangeRef() {
  // Not anchored at the end: "refs/changes/45/12345/2" gives "12345" and "2", and text after that
  // is ignored.
  static const re2::RE2* rx = Compile(R"(^refs/changes/[0-9a-f]{2}/([0-9]+)/(meta|(?:\d+)))");
  return *rx;
}

const re2::RE2& rxReferences() {
  // The owner and repository are optional as a pair, so "#12" leaves groups 1 and 2 unset.
  static const re2::RE2* rx = Compile(R"((?:\b([\w\-]+)/([\w\-]+))?\#(\d+)\b)");
  return *rx;
}

const re2::RE2& gerritProjNameRx() {
  static const re2::RE2* rx = Compile(R"(^[a-z0-9]+[a-z0-9\-\_]*$)");
  return *rx;
}

const re2::RE2& rxGithubCommitURL() {
  static const re2::RE2* rx =
      Compile(absl::StrCat("^", re2::RE2::QuoteMeta(GitHubAPIBase()), "/repos/([^/]+)/([^/]+)/commits/"));
  return *rx;
}

const re2::RE2& rxGithubCacheURLs() {
  // The base address's dots stand unescaped: each matches any character.
  static const re2::RE2* rx =
      Compile(absl::StrCat("^", GitHubAPIBase(), R"(/repos/\w+/\w+/(issues|milestones|labels)\?(.+))"));
  return *rx;
}

}  // namespace corpex
