// The grid's cache policy: which rendered page of the grid is served again,
// and when a reader takes it without waiting for a fetch of its inputs.
#ifndef ZU_APP_HOSTDECK_GRIDCACHE_H_
#define ZU_APP_HOSTDECK_GRIDCACHE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "absl/base/call_once.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "internal/singleflight/singleflight.h"

namespace hostdeck {

// What one page of the grid is made from (the corpus's answer, the running
// builds, the stored results), fetched for it.
struct GridInputs;

// The rendered answers of the grid, each kept with what it was made from
// (the corpus's answer, the stored results, the running builds shown and
// the settings that reach the page): an answer made from the same is served
// again as it is, compressed once; a change makes it again once, however
// many readers ask at the same moment. Safe for use by many tasks at once.
class GridCache {
 public:
  struct Page {
    std::string ContentType;
    std::string Body;
    // Body as one gzip stream, made by the first reader that takes gzip
    // (under gz_once) and kept with the page: a page that no such reader
    // asks for is never compressed. Empty when Body is too short to be
    // sent compressed.
    mutable absl::once_flag gz_once{};
    mutable std::string Gzipped{};
  };
  using Render = std::function<absl::StatusOr<std::shared_ptr<const Page>>()>;

  // The page of slot (the view and request) made from inputs: the kept one
  // when it was made from equal inputs, else what render gives (one call for
  // all who ask for the same slot and inputs at once), which is kept when it
  // succeeds. At most kMaxSlots slots are kept: a new one takes the place of
  // the slot served longest ago.
  // What a fetch of a page's inputs saw besides the stored results: light
  // (the inputs but the stored results), the store's change count read
  // before them (-1: none), the store client's write count read before that
  // (-1: none), and when the fetch began and ended.
  struct Check {
    std::string light;
    int64_t count = -1;
    int64_t writes = -1;
    absl::Time began, ended;
  };

  // The page of slot made from inputs, as above; check is kept with the
  // page for Unchanged and RecentPage.
  absl::StatusOr<std::shared_ptr<const Page>> Get(const std::string& slot, const std::string& inputs,
                                                  const Check& check, const Render& render);
  // The kept page of slot when it was made from the same light inputs and
  // the store's change count is still the one read before its results
  // (check then becomes the page's last check); else null.
  std::shared_ptr<const Page> Unchanged(const std::string& slot, const Check& check);

  // A fetch of slot's inputs begins at t, or has ended.
  void FetchBegins(const std::string& slot, absl::Time t);
  void FetchEnded(const std::string& slot);
  // While a fetch of slot's inputs is under way that began within one
  // fetch's time after the fetch that last found the kept page right ended
  // (readers keep coming), the kept page and the store client's write
  // count (docdb's WriteCount) read before that fetch; else a null page. A
  // reader then takes the page when the count is still that one, rather
  // than wait for the fetch: this process's stored results are as they are
  // now, and the rest (the corpus, the running builds, other processes'
  // writes) was checked at most about two fetches' time before.
  struct Recent {
    std::shared_ptr<const Page> page;
    int64_t writes = -1;
  };
  Recent RecentPage(const std::string& slot);
  // RecentPage's page when the store client's write count is still
  // writes_now (the reader may take it at once); else null.
  std::shared_ptr<const Page> RecentUnchanged(const std::string& slot, int64_t writes_now);
  // Whether a fetch shared with another reader failed for that reader's own
  // request (cancelled, or past its deadline): this reader fetches again.
  static bool EndedWithItsRequest(const absl::Status& s);
  // How many times render was called (for tests and benchmarks).
  int64_t renders() const;

  static constexpr size_t kMaxSlots = 64;

  // The fetches of a page's inputs under way, by slot: readers of one page
  // share the fetch in flight when they ask.
  singleflight::Group<std::shared_ptr<const GridInputs>> fetches;

 private:
  struct Kept {
    std::string inputs;
    std::shared_ptr<const Page> page;
    Check check;  // of the last fetch that found page right
    uint64_t used = 0;  // when it was last served, on used_
  };
  // The kept slot served longest ago goes (when the kept are full).
  void EvictOldestLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  mutable absl::Mutex mu_;
  std::map<std::string, Kept> kept_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, absl::Time> fetching_ ABSL_GUARDED_BY(mu_);  // fetches under way, when each began
  int64_t renders_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t used_ ABSL_GUARDED_BY(mu_) = 0;  // counts the kept pages served
  singleflight::Group<std::shared_ptr<const Page>> flight_;
};

}  // namespace hostdeck

#endif  // ZU_APP_HOSTDECK_GRIDCACHE_H_
