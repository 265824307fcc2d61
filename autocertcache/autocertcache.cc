#include "autocertcache/autocertcache.h"

#include <memory>
#include <string>

#include "runtime/io.h"

namespace autocertcache {

namespace {

// Collects what a reader delivers, so that a failed read keeps the bytes
// read before the failure.
absl::Status ReadTo(rt::Reader& r, std::string* out) {
  char buf[32 << 10];
  while (true) {
    auto n = r.Read(buf, sizeof buf);
    if (!n.ok()) return n.status();
    if (*n == 0) return absl::OkStatus();
    out->append(buf, *n);
  }
}

}  // namespace

absl::StatusOr<std::string> qcsAutocertCache::Get(const rt::Context& ctx, const std::string& key) {
  auto r = qcs_->NewRangeReader(ctx, bucket_, key, 0, -1);
  if (!r.ok()) {
    // A missing bucket holds no entries either.
    if (absl::IsNotFound(r.status())) return platform::acme::CacheMissError();
    return r.status();
  }
  std::string data;
  absl::Status s = ReadTo(**r, &data);
  (*r)->Close().IgnoreError();
  if (!s.ok()) return s;
  return data;
}

absl::Status qcsAutocertCache::Put(const rt::Context& ctx, const std::string& key, const std::string& data) {
  auto w = qcs_->NewWriter(ctx, bucket_, key);
  if (!w.ok()) return w.status();
  // Destroying the writer without Close abandons the upload.
  if (auto s = (*w)->Write(data); !s.ok()) return s;
  return (*w)->Close();
}

absl::Status qcsAutocertCache::Delete(const rt::Context& ctx, const std::string& key) {
  absl::Status s = qcs_->Delete(ctx, bucket_, key);
  if (absl::IsNotFound(s)) return absl::OkStatus();
  return s;
}

std::shared_ptr<platform::acme::Cache> NewQuarvelCloudStorageCache(std::shared_ptr<platform::objstore::Client> sc,
                                                                   std::string bucket) {
  return std::make_shared<qcsAutocertCache>(std::move(sc), std::move(bucket));
}

}  // namespace autocertcache
