#include "app/key/key.h"

#include <openssl/crypto.h>

#include "absl/strings/str_cat.h"

namespace key {

namespace docdb = platform::docdb;

docdb::Key MasterKeyRecord() { return docdb::Key::Named("BuilderKey", "root"); }

absl::StatusOr<std::string> Key::Secret(const rt::Context& ctx, docdb::Client& client) {
  {
    absl::ReaderMutexLock l(&mu_);
    if (!secret_.empty()) return secret_;
  }
  absl::MutexLock l(&mu_);
  if (!secret_.empty()) return secret_;
  auto e = client.Get(ctx, MasterKeyRecord());
  if (docdb::IsNoSuchEntity(e.status())) return absl::NotFoundError("lost key from ledgerwell");
  if (!e.ok()) return absl::Status(e.status().code(), absl::StrCat("cannot load builder key: ", e.status().message()));
  const docdb::Value* v = e->Get("Secret");
  // An empty master key would make every builder key computable by anyone.
  if (v == nullptr || v->kind != docdb::Value::Kind::kString || v->s.empty()) {
    return absl::FailedPreconditionError("cannot load builder key: the record holds no Secret");
  }
  secret_ = v->s;
  return secret_;
}

Key& TheKey() {
  static Key* k = new Key;
  return *k;
}

bool Equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace key
