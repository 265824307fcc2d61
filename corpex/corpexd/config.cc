/*
 * Gathers what the server's configurations need: a GitHub token, the lists of watched
 * repositories, the event relay's address, and a local copy of a public mutation log. The lists
 * come from the repository table plus a few fixed names, and the hosts from settings. Mirroring
 * goes in two steps: MirrorPublicLog drains a network source that uses a cache directory, then
 * syncProdToDevMutationLogs makes the data directory's log files match that cache, under prefixed
 * names.
 */
#include "corpex/corpexd/config.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "absl/strings/match.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "corpex/gerrit.h"
#include "corpex/netsource.h"
#include "corpex/zudata/zudata.h"
#include "internal/secret/secret.h"
#include "platform/metadata/metadata.h"
#include "repos/repos.h"
#include "runtime/format.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "runtime/status.h"
#include "settings/settings.h"

namespace corpexd {

namespace {

settings::Setting kEventRelay("corpexd.public_event_relay", "https://eventrelay.zu.example",
                              "the project's public event relay (scheme and host), which the main configuration "
                              "subscribes to");
settings::Setting kSecondGitHost("corpexd.second_git_host", "cloud.source.example",
                                 "the firm's second git host, whose two client libraries the main configuration "
                                 "watches");

// Bare project names; zuGerritProjects puts the second host in front of them.
constexpr const char* kSecondHostProjects[] = {"skyclient", "quarvel-api-zu-client"};

// The files of dir ending in ".mutlog" with their sizes.
absl::StatusOr<std::map<std::string, int64_t>> MutlogFiles(const std::string& dir) {
  std::map<std::string, int64_t> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return rt::Errorf("open %s: %s", dir, ec.message());
  // A failed increment turns the iterator into the end iterator, so the loop simply stops; the
  // check of ec after it tells an error from the real end.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!absl::EndsWith(name, ".mutlog") || !it->is_regular_file()) continue;
    uintmax_t size = it->file_size(ec);
    if (ec) return rt::Errorf("stat %s/%s: %s", dir, name, ec.message());
    out[name] = static_cast<int64_t>(size);
  }
  if (ec) return rt::Errorf("reading %s: %s", dir, ec.message());
  return out;
}

}  // namespace

// On the cloud the secret manager is asked first, and a failed retrieval is logged and falls
// through to the token file in HOME. Failing to create the client is fatal instead and never
// reaches the file. Elsewhere only the file is read.
absl::StatusOr<std::string> getGithubToken(const rt::Context& ctx) {
  constexpr char kSecret[] = "corpex-github-token";
  if (platform::metadata::OnCloud()) {
    absl::StatusOr<std::unique_ptr<secret::Client>> sc = secret::NewClient();
    if (!sc.ok()) rt::log::Fatalf("unable to create secret client %s", sc.status().message());
    // Bounds the retrieval alone, so a slow secret manager delays the fallback by about 10
    // seconds.
    auto [sctx, cancel] = rt::WithTimeout(ctx, absl::Seconds(10));
    absl::StatusOr<std::string> tok = (*sc)->Retrieve(sctx, kSecret);
    cancel();
    if (tok.ok()) return *tok;
    rt::log::Printf("unable to retrieve secret manager %s: %s", rt::Quote(kSecret), tok.status().message());
    rt::log::Printf("falling back to github token from file.");
  }
  const std::string file = rt::Getenv("HOME") + "/.github-issue-token";
  absl::StatusOr<std::string> text = rt::ReadFile(file);
  if (!text.ok()) return text.status();
  std::string t(absl::StripAsciiWhitespace(*text));
  size_t colon = t.find(':');
  // Both sides of the first colon must be non-empty. "user:abc" has its colon at 4 and gives
  // "abc"; "user:" and ":abc" are refused. Later colons stay in the token.
  if (colon == std::string::npos || colon == 0 || colon + 1 == t.size()) {
    return rt::Errorf("Expected token file %s to be of form <username>:<token>", file);
  }
  return t.substr(colon + 1);
}

std::vector<std::string> zuGitHubProjects() {
  std::vector<std::string> out;
  for (const auto& [name, r] : repos::ByGerritProject()) {
    // Repositories without a GitHub counterpart are left out.
    if (!r->GitHubRepo().empty()) out.push_back(r->GitHubRepo());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> zuGerritProjects() {
  const std::string host = corpex::ZuGitHost();
  std::vector<std::string> out;
  for (const auto& [name, r] : repos::ByGerritProject()) out.push_back(absl::StrCat(host, "/", name));
  for (const char* p : kSecondHostProjects) out.push_back(absl::StrCat(kSecondGitHost.Get(), "/", p));
  // Sorted as whole "host/name" strings, after both hosts' projects are in.
  std::sort(out.begin(), out.end());
  return out;
}

std::string PublicEventRelay() { return kEventRelay.Get(); }

// Files are compared by name and size only, not by content. If the cache has a.mutlog of 10 bytes
// and dataDir has corpex-a.mutlog of 7, the latter is removed and then written anew with all 10
// bytes; at equal sizes it is left alone.
absl::Status syncProdToDevMutationLogs(const std::string& cacheDir, const std::string& dataDir) {
  RT_ASSIGN_OR_RETURN(auto src, MutlogFiles(cacheDir));
  RT_ASSIGN_OR_RETURN(auto dst, MutlogFiles(dataDir));
  std::map<std::string, int64_t> want;
  for (const auto& [name, size] : src) want["corpex-" + name] = size;
  for (const auto& [name, size] : dst) {
    auto it = want.find(name);
    if ((it == want.end() ? 0 : it->second) == size) {
      // What remains in want after this loop is exactly what has to be copied.
      if (it != want.end()) want.erase(it);
      continue;
    }
    rt::log::Printf("dst file %s unwanted", rt::Quote(name));
    std::error_code ec;
    // remove also returns false for a file that is already gone, with ec clear; that is not an
    // error here.
    if (!std::filesystem::remove(dataDir + "/" + name, ec) && ec) {
      return rt::Errorf("remove %s/%s: %s", dataDir, name, ec.message());
    }
  }
  for (const auto& [name, size] : want) {
    rt::log::Printf("syncing %s from %s to %s", name, cacheDir, dataDir);
    // The cache's name is the wanted name without the prefix added above.
    RT_ASSIGN_OR_RETURN(std::string data, rt::ReadFile(cacheDir + "/" + name.substr(std::string("corpex-").size())));
    RT_RETURN_IF_ERROR(rt::WriteFile(dataDir + "/" + name, data, 0644));
  }
  return absl::OkStatus();
}

absl::Status MirrorPublicLog(const rt::Context& ctx, const std::string& logURL, const std::string& cacheDir,
                             const std::string& dataDir) {
  // The cache directory must exist before the sync lists it, even if the log turns out to be
  // empty.
  RT_RETURN_IF_ERROR(zudata::MkdirAll(cacheDir));
  rt::log::Printf("Mirroring the public log %s into %s ...", logURL, cacheDir);
  std::unique_ptr<corpex::NetMutSource> src = corpex::NewNetworkMutationSource(logURL, cacheDir);
  std::shared_ptr<corpex::MutationQueue> q = src->GetMutations(ctx);
  // The events themselves are dropped; the loop only waits for the first End. An error or an early
  // close returns before the sync, leaving dataDir as it was.
  while (true) {
    std::optional<corpex::MutationStreamEvent> ev = q->Recv(ctx);
    // A queue that closes without a final event is blamed on ctx if that has ended, and is an
    // internal error otherwise.
    if (!ev) return ctx.Err().ok() ? absl::InternalError("mutation stream ended without its last event") : ctx.Err();
    if (!ev->Err.ok()) return rt::Prefix(absl::StrCat("mirroring ", logURL), ev->Err);
    if (ev->End) break;
  }
  RT_RETURN_IF_ERROR(syncProdToDevMutationLogs(cacheDir, dataDir));
  rt::log::Printf("Mirrored the public log %s.", logURL);
  return absl::OkStatus();
}

}  // namespace corpexd
