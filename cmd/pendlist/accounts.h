// The review server's accounts as pendlist knows them: a table from account
// id to the account's details, filled from the server's anonymous account
// query and kept between runs in a cache file.
//
//   pendlist::GerritAccounts accts({.gerrit_url = url});
//   RT_RETURN_IF_ERROR(accts.Initialize(ctx));           // the file, or a first refresh
//   auto a = accts.LookupByGerritEmail(ctx, "1234@uuid", true);
//
// The review server writes every meta commit under an identity made of the
// numeric account id, "@" and its own identifier. A lookup of an id the
// table lacks refreshes the whole table, at most once every 5 minutes (on
// the options' clock); an id still missing is filed as a placeholder (the
// identity as its name, address and user name), so that it is not asked
// for again in later runs until a refresh returns it.
//
// The cache file ("accounts" in "zuorg-yard-cmd-pendlist" under the
// per-user cache directory) holds one CBOR item: an array of the type's
// description and the whole table. It is written with mode 0600 and
// replaced whole after each refresh and each skipped refresh, so a failure
// never leaves half a file.
//
// One task uses a GerritAccounts; it takes no lock.
#ifndef ZU_CMD_PENDLIST_ACCOUNTS_H_
#define ZU_CMD_PENDLIST_ACCOUNTS_H_

#include <cstdint>
#include <map>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "gerrit/records.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace pendlist {

// "no mapping found for the given Gerrit email address"; compare with ==.
const absl::Status& ErrNotFound();

// The review server's base URL (the setting "pendlist.gerrit_url").
std::string GerritURL();

// The cache file's path; makes its directory (and the directory's parents)
// with mode 0700 first.
absl::StatusOr<std::string> cachePath();

class GerritAccounts {
 public:
  struct Options {
    std::string gerrit_url;      // the review server, queried without authentication
    std::string cache_path{};    // empty: cachePath()
    rt::Clock* clock = nullptr;  // null: the real one
  };
  explicit GerritAccounts(Options o);

  // Loads the table from the cache file; when the file cannot be read,
  // fetches the table and stores it. A file that does not decode is an
  // error.
  absl::Status Initialize(const rt::Context& ctx);

  // The account of a review-server identity ("<id>@<server>"). Errors:
  // "gerritEmail cannot be empty", "LookupByGerritEmail: %q is not a valid
  // email address" (no "@"), "LookupByGerritEmail: %q is not of the form
  // <Gerrit User ID>@<Gerrit server UUID>" (the part before the last "@" is
  // not a decimal integer), ErrNotFound() for an id the server does not
  // show (or a placeholder), and the refresh's or the file's failure.
  absl::StatusOr<gerrit::AccountInfo> LookupByGerritEmail(const rt::Context& ctx, const std::string& gerritEmail,
                                                          bool fetchUpdates);

  // refresh, then cacheMappingToDisk; the first failure.
  absl::Status fetchAndPersist(const rt::Context& ctx);
  // Reloads every active account, page by page, within 5 minutes.
  absl::Status refresh(const rt::Context& ctx);
  // Writes the whole table to the cache file.
  absl::Status cacheMappingToDisk();

  const std::map<int64_t, gerrit::AccountInfo>& accounts() const { return accounts_; }

 private:
  absl::StatusOr<std::string> path() const;

  Options o_;
  rt::Clock* clock_;
  std::map<int64_t, gerrit::AccountInfo> accounts_;
  absl::Time refreshTime_;  // when the last refresh of this run completed; never stored
};

// The cache file's content for a table, and back. Decoding fails on
// anything but what EncodeAccounts writes ("decoding accounts: ...").
std::string EncodeAccounts(const std::map<int64_t, gerrit::AccountInfo>& accounts);
absl::StatusOr<std::map<int64_t, gerrit::AccountInfo>> DecodeAccounts(std::string_view bytes);

}  // namespace pendlist

#endif  // ZU_CMD_PENDLIST_ACCOUNTS_H_
