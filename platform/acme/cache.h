// The certificate manager's cache: where it keeps the account key and the
// certificates it obtained, so that they outlast the process.
//
// Keys are short names chosen by the manager (a host name, or the account
// key's name); values are opaque bytes that hold private keys, so every
// implementation keeps them readable only by the owner. Implementations are
// called from several handshakes at once and must be safe for that.
#ifndef ZU_PLATFORM_ACME_CACHE_H_
#define ZU_PLATFORM_ACME_CACHE_H_

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "runtime/context.h"

namespace platform::acme {

class Cache {
 public:
  virtual ~Cache() = default;
  // The bytes stored under key; CacheMissError() when there is no entry,
  // any other error when the lookup itself failed.
  virtual absl::StatusOr<std::string> Get(const rt::Context& ctx, const std::string& key) = 0;
  // Stores data under key, replacing an earlier entry.
  virtual absl::Status Put(const rt::Context& ctx, const std::string& key, const std::string& data) = 0;
  // Removes the entry; a key that has none is not an error.
  virtual absl::Status Delete(const rt::Context& ctx, const std::string& key) = 0;
};

// "acme: certificate cache miss", code NotFound. Caches return exactly this
// for an absent entry; the manager then obtains the entry anew.
absl::Status CacheMissError();
bool IsCacheMiss(const absl::Status& s);

// A cache in a local directory: one file per key, created with mode 0600 in
// a directory of mode 0700 (created when missing). Keys that are not plain
// file names (empty, ".", "..", containing '/' or NUL) are refused.
class DirCache : public Cache {
 public:
  explicit DirCache(std::string dir) : dir_(std::move(dir)) {}
  absl::StatusOr<std::string> Get(const rt::Context& ctx, const std::string& key) override;
  absl::Status Put(const rt::Context& ctx, const std::string& key, const std::string& data) override;
  absl::Status Delete(const rt::Context& ctx, const std::string& key) override;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

}  // namespace platform::acme

#endif  // ZU_PLATFORM_ACME_CACHE_H_
