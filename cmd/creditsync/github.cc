/*
 * Finds the GitHub account behind a person's first commit and returns its ID, name and login.
 * FetchGitHubInfo works in two steps: fetchGitHubUserID turns the commit into a user ID, and the
 * ID then leads to the user record. Both steps look in the cache directory before they send a
 * request through get, and both store only answers that passed their checks. A commit without a
 * linked account is an empty result and not an error.
 */
#include "cmd/creditsync/github.h"

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "runtime/http/client.h"
#include "runtime/http/url.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/process.h"
#include "runtime/status.h"
#include "settings/settings.h"

namespace creditsync {

RT_JSON_RECORD(GitHubInfo, Field("id", &R::ID), Field("name", &R::Name), Field("login", &R::Login));

namespace {

settings::String kGitHubAPI("creditsync.github_api", "https://api.github.com", "base URL of GitHub's REST interface");
settings::String kGitHubWeb("creditsync.github_web", "https://github.com",
                            "base URL of GitHub's web pages, named in creditsync's reports");

// 16 MiB, the limit on an answer's body that get passes on.
constexpr int64_t kMaxBody = 16 << 20;

// The cache file's content, or nullopt when it cannot be read.
std::optional<std::string> ReadCache(const std::string& path) {
  auto b = rt::ReadFile(path);
  if (!b.ok()) return std::nullopt;
  return *b;
}

// Stores an answer; a failure only costs a request next time.
void WriteCache(const std::string& dir, const std::string& file, const std::string& content) {
  // The modes keep the directory and its files private to the user.
  if (!rt::MkdirAll(dir, 0700).ok()) return;
  rt::WriteFileAtomic(dir + "/" + file, content, 0600).IgnoreError();
}

}  // namespace

std::string GitHubAPI() { return kGitHubAPI.Get(); }
std::string GitHubWeb() { return kGitHubWeb.Get(); }

std::pair<std::string, std::string> githubOrgRepo(const acLine& p) {
  // Without a slash, npos + 1 is 0 and the whole entry is the name: "zu" stays "zu",
  // "zu.example/x/net" gives "net", and "proposal.git" loses its ending.
  std::string repo = p.firstRepo.substr(p.firstRepo.rfind('/') + 1);
  return {"zuorg", std::string(absl::StripSuffix(repo, ".git"))};
}

// $XDG_CACHE_HOME wins over $HOME/.cache. With neither set, the lookup fails before any request is
// sent.
absl::StatusOr<std::string> githubCacheDir() {
  std::string base = rt::Getenv("XDG_CACHE_HOME");
  if (base.empty()) {
    std::string home = rt::Getenv("HOME");
    if (home.empty()) return absl::NotFoundError("neither $XDG_CACHE_HOME nor $HOME are defined");
    base = home + "/.cache";
  }
  return base + "/creditsync-github";
}

absl::StatusOr<std::pair<int, std::string>> GitHub::get(const rt::Context& ctx, const std::string& url,
                                                        std::string* status) {
  rt::http::Request req = rt::http::NewRequest(ctx, "GET", url);
  // The token is optional: without the file the request goes out unauthenticated. It is trimmed
  // because a line feed from the file has no place in a header.
  if (auto tok = rt::ReadFile(rt::Getenv("HOME") + "/.github-creditsync-token"); tok.ok()) {
    req.header.Set("Authorization", "token " + std::string(absl::StripAsciiWhitespace(*tok)));
  }
  RT_ASSIGN_OR_RETURN(auto res, rt::http::DefaultClient().Do(std::move(req)));
  *status = res->status;
  auto body = rt::ReadAllAtMost(*res->body, kMaxBody);
  res->body->Close().IgnoreError();
  if (!body.ok()) return rt::Prefix(url, body.status());
  // Any HTTP status counts as success here; the callers compare it with 200 and use *status for
  // their message.
  return std::make_pair(res->status_code, *body);
}

// Returns the ID in decimal, or an empty string when GitHub links the commit to no account.
absl::StatusOr<std::string> GitHub::fetchGitHubUserID(const rt::Context& ctx, const acLine& p) {
  auto [org, repo] = githubOrgRepo(p);
  RT_ASSIGN_OR_RETURN(std::string dir, githubCacheDir());
  // The key names repository and commit, for example "zuorg-net-abc1234-id".
  const std::string file = absl::StrCat(org, "-", repo, "-", p.firstCommit, "-id");
  if (auto cached = ReadCache(dir + "/" + file)) return *cached;

  const std::string url = absl::StrCat(o_.api, "/repos/", rt::http::PathEscape(org), "/", rt::http::PathEscape(repo),
                                       "/commits/", rt::http::PathEscape(p.firstCommit));
  std::string status;
  RT_ASSIGN_OR_RETURN(auto got, get(ctx, url, &status));
  if (got.first != 200) return absl::UnknownError(absl::StrCat(url, ": ", status));
  auto v = rt::json::Parse(got.second);
  if (!v.ok()) return absl::DataLossError(absl::StrCat(url, ": ", v.status().message()));
  // Stays 0 when "author" is missing or null, or has no ID; an ID of another type is an error
  // instead.
  int64_t id = 0;
  if (const rt::json::Value* author = v->is_object() ? rt::json::Member(*v, "author") : nullptr;
      author != nullptr && author->is_object()) {
    if (const rt::json::Value* n = rt::json::Member(*author, "id"); n != nullptr && !n->is_null()) {
      if (!n->is_number_integer()) {
        return absl::DataLossError(absl::StrCat(url, ": json: cannot unmarshal ", n->type_name(), " into author id"));
      }
      id = n->get<int64_t>();
    }
  }
  // Not cached, so a later run asks again and can find an account linked in the meantime.
  if (id == 0) return std::string();
  WriteCache(dir, file, std::to_string(id));
  return std::to_string(id);
}

absl::StatusOr<std::optional<GitHubInfo>> GitHub::FetchGitHubInfo(const rt::Context& ctx, const acLine& p) {
  RT_ASSIGN_OR_RETURN(std::string id, fetchGitHubUserID(ctx, p));
  if (id.empty()) return std::nullopt;
  RT_ASSIGN_OR_RETURN(std::string dir, githubCacheDir());
  const std::string file = "user-id-" + id;
  GitHubInfo info;
  if (auto cached = ReadCache(dir + "/" + file)) {
    // An unreadable cache entry is an error that names the file; no request is sent in its place.
    if (auto s = rt::json::Unmarshal(*cached, &info); !s.ok()) {
      return absl::DataLossError(absl::StrCat(dir, "/", file, ": ", s.message()));
    }
    return info;
  }
  const std::string url = absl::StrCat(o_.api, "/user/", rt::http::PathEscape(id));
  std::string status;
  RT_ASSIGN_OR_RETURN(auto got, get(ctx, url, &status));
  if (got.first != 200) return absl::UnknownError(absl::StrCat(url, ": ", status));
  if (auto s = rt::json::Unmarshal(got.second, &info); !s.ok()) {
    return absl::DataLossError(absl::StrCat(url, ": ", s.message()));
  }
  // Checked before the cache is written, so an answer without an ID is not kept for later runs.
  if (info.ID == 0) return absl::DataLossError(url + ": malformed response");
  // The body is stored as received, so a cached answer goes through the same decoding as a fresh
  // one.
  WriteCache(dir, file, got.second);
  return info;
}

}  // namespace creditsync
