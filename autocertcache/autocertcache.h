// A certificate cache kept in the object store, so that the certificates
// and the ACME account key of a certificate manager survive restarts and are
// shared by every process that uses the same bucket.
//
// Every cache entry is one object at the top level of the bucket, named
// exactly by the manager's key; its content is exactly the bytes stored.
// The objects are written without the public-read flag: they hold private
// keys. Safe for use from several handshakes at once (it holds no state).
#ifndef ZU_AUTOCERTCACHE_AUTOCERTCACHE_H_
#define ZU_AUTOCERTCACHE_AUTOCERTCACHE_H_

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/acme/cache.h"
#include "platform/objstore/objstore.h"
#include "runtime/context.h"

namespace autocertcache {

class qcsAutocertCache : public platform::acme::Cache {
 public:
  qcsAutocertCache(std::shared_ptr<platform::objstore::Client> qcs, std::string bucket)
      : qcs_(std::move(qcs)), bucket_(std::move(bucket)) {}

  // The object's bytes; platform::acme::CacheMissError() when the object (or
  // the bucket) does not exist; any other error of the store unchanged. A
  // failed read returns its error (the bytes read so far are dropped with it).
  absl::StatusOr<std::string> Get(const rt::Context& ctx, const std::string& key) override;
  // Creates or replaces the object; a write error abandons the upload.
  absl::Status Put(const rt::Context& ctx, const std::string& key, const std::string& data) override;
  // Deletes the object; a missing one counts as deleted.
  absl::Status Delete(const rt::Context& ctx, const std::string& key) override;

 private:
  std::shared_ptr<platform::objstore::Client> qcs_;  // owned by the caller, shared
  std::string bucket_;
};

// A cache on the object-store client sc, in bucket. Checks and contacts
// nothing.
std::shared_ptr<platform::acme::Cache> NewQuarvelCloudStorageCache(std::shared_ptr<platform::objstore::Client> sc,
                                                                   std::string bucket);

}  // namespace autocertcache

#endif  // ZU_AUTOCERTCACHE_AUTOCERTCACHE_H_
