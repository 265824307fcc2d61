// Source archives (gzip-compressed tar streams) of repositories at
// revisions, kept in memory for the 40 most recently used. A request asks
// the repository mirror first, when one is registered, and otherwise (or
// when the mirror fails) the review server's archive download. Concurrent
// requests for one archive share one fetch; failures are not kept.
#ifndef ZU_INTERNAL_SOURCECACHE_SOURCECACHE_H_
#define ZU_INTERNAL_SOURCECACHE_SOURCECACHE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "internal/spanlog/spanlog.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/io.h"
#include "runtime/net/conn.h"

namespace sourcecache {

// The largest archive accepted: 50 MiB.
inline constexpr int64_t kMaxArchiveSize = 50 << 20;
// Archives kept.
inline constexpr int kCacheEntries = 40;

// The archive of repo (a review-server project name, "zu" for the main
// repository) at rev, as a reader of its own over bytes shared with every
// other caller. Each step is a span of sl ("get_source", and below it
// "get_source_from_reposync" and "get_source_from_gerrit").
absl::StatusOr<std::unique_ptr<rt::Reader>> GetSourceTgz(spanlog::Logger& sl, const std::string& repo,
                                                         const std::string& rev);

// Installs the mirror client: every connection it makes comes from dial;
// the wait between its two attempts runs on clock (null: the real one).
// Called once at start-up before builds run; not synchronised with
// GetSourceTgz.
void RegisterReposyncDial(std::function<absl::StatusOr<rt::net::ConnPtr>(const rt::Context&)> dial,
                          rt::Clock* clock = nullptr);

// For tests: removes the mirror client again.
void UnregisterReposyncForTest();

}  // namespace sourcecache

#endif  // ZU_INTERNAL_SOURCECACHE_SOURCECACHE_H_
