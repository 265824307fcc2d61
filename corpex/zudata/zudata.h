// zudata opens the public corpus: a new corpus loaded from the public
// corpus server's log through the network mutation source, whose segment
// copies live in a per-user cache shared by every reader.
//
//   auto c = zudata::Get(ctx);          // loaded up to the log's end
//   if (!c.ok()) rt::log::Fatalf(...);
//   ... (*c)->Update(ctx) ...           // follows the log; after ErrSplit, Get again
#ifndef ZU_CORPEX_ZUDATA_ZUDATA_H_
#define ZU_CORPEX_ZUDATA_ZUDATA_H_

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "corpex/corpus.h"
#include "runtime/context.h"

namespace zudata {

// The corpus bound to its source, which it owns.
absl::StatusOr<std::shared_ptr<corpex::Corpus>> Get(const rt::Context& ctx);

// The cache directory of the segments: XdgCacheDir()/"zuorg-corpex".
std::string Dir();

// The per-user cache directory: $XDG_CACHE_HOME when set and not empty,
// else the home directory's ".cache".
std::string XdgCacheDir();

// The "/logs" address of the public corpus server (the setting
// "zudata.public_log_url").
std::string PublicLogURL();

// Makes dir and its missing parents, each with mode 0700 (what the
// process's umask leaves of it).
absl::Status MkdirAll(const std::string& dir);

namespace internal {
// $HOME when set and not empty, else the user database's home of the
// current user; the program stops when neither is known.
std::string homeDir();
}  // namespace internal

}  // namespace zudata

#endif  // ZU_CORPEX_ZUDATA_ZUDATA_H_
