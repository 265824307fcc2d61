// The master key of the results dashboard, cached from the document
// database after its first load, and the comparison of keys.
//
// Builder keys are those of platform/builderkey under the master key. Keys are secrets: callers never put them into error texts,
// logs or URLs that are logged.
#ifndef ZU_APP_KEY_KEY_H_
#define ZU_APP_KEY_KEY_H_

#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "platform/docdb/docdb.h"
#include "runtime/context.h"

namespace key {

// The master-key record: kind "BuilderKey", name "root", default namespace,
// property "Secret".
platform::docdb::Key MasterKeyRecord();

// The cached master key. Safe for use by many tasks at once.
class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  // The master key: the cached one, else read from the store and cached for
  // the life of the object. Concurrent first callers read the record once.
  // Errors (nothing is cached): "lost key from ledgerwell" when the record
  // is missing, "cannot load builder key: <error>" for any other failure.
  absl::StatusOr<std::string> Secret(const rt::Context& ctx, platform::docdb::Client& client);

 private:
  absl::Mutex mu_;
  std::string secret_ ABSL_GUARDED_BY(mu_);
};

// The process-wide cache.
Key& TheKey();

// Whether a and b are the same key, in time that depends only on their
// lengths.
bool Equal(std::string_view a, std::string_view b);

}  // namespace key

#endif  // ZU_APP_KEY_KEY_H_
