// Test support: a commit as the store holds it.
//
//   std::optional<hostdeck::Commit> c = hostdeck::testing::StoredCommit(*db, hash);
//   EXPECT_TRUE(c && c->Result("linux-amd64", "").has_value());
#ifndef ZU_APP_HOSTDECK_TESTING_STORE_H_
#define ZU_APP_HOSTDECK_TESTING_STORE_H_

#include <optional>
#include <string>

#include "app/hostdeck/store.h"
#include "platform/docdb/docdb.h"
#include "runtime/context.h"

namespace hostdeck::testing {

// The commit hash of the package at path ("" for the main repository) as
// db holds it; nullopt when it is not stored or does not decode.
inline std::optional<Commit> StoredCommit(platform::docdb::Client& db, const std::string& hash,
                                          const std::string& path = "") {
  Commit c;
  c.PackagePath = path;
  c.Hash = hash;
  auto e = db.Get(rt::Background(), c.Key());
  if (!e.ok() || !FromEntity(*e, &c).ok()) return std::nullopt;
  return c;
}

}  // namespace hostdeck::testing

#endif  // ZU_APP_HOSTDECK_TESTING_STORE_H_
