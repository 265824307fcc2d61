/*
 * Keeps one rendered page per slot and decides when it may be served without a new render or a
 * finished fetch. Get compares the full inputs, Unchanged only the light inputs and the change
 * count, and RecentUnchanged relies on a fetch marked by FetchBegins and not yet cleared by
 * FetchEnded. A hit stamps the slot from the shared counter used_, and eviction goes by that
 * stamp. The maps are touched under mu_, while the render itself runs with mu_ released.
 */
#include "app/hostdeck/gridcache.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "runtime/context.h"

namespace hostdeck {

std::shared_ptr<GridCache> NewGridCache() { return std::make_shared<GridCache>(); }

std::shared_ptr<const GridCache::Page> GridCache::Unchanged(const std::string& slot, const Check& check) {
  // A negative count means none was read; without this test two such values would compare equal
  // and pass for an unchanged store.
  if (check.count < 0) return nullptr;
  absl::MutexLock l(&mu_);
  auto it = kept_.find(slot);
  if (it == kept_.end() || it->second.check.count != check.count || it->second.check.light != check.light) {
    return nullptr;
  }
  it->second.check = check;
  it->second.used = ++used_;
  return it->second.page;
}

void GridCache::FetchBegins(const std::string& slot, absl::Time t) {
  absl::MutexLock l(&mu_);
  // At the limit a new slot's fetch goes unrecorded, so RecentPage gives nothing for it; a slot
  // already present gets its start time replaced.
  if (fetching_.size() < kMaxSlots || fetching_.count(slot) != 0) fetching_[slot] = t;
}

void GridCache::FetchEnded(const std::string& slot) {
  absl::MutexLock l(&mu_);
  fetching_.erase(slot);
}

GridCache::Recent GridCache::RecentPage(const std::string& slot) {
  absl::MutexLock l(&mu_);
  auto f = fetching_.find(slot);
  auto k = kept_.find(slot);
  if (f == fetching_.end() || k == kept_.end() || k->second.page == nullptr) return {};
  const Check& last = k->second.check;
  // The fetch under way began after the last one ended, and within that
  // one's own time of it.
  if (last.writes < 0 || f->second < last.ended || f->second - last.ended > last.ended - last.began) return {};
  k->second.used = ++used_;
  return {k->second.page, last.writes};
}

absl::StatusOr<std::shared_ptr<const GridCache::Page>> GridCache::Get(const std::string& slot,
                                                                      const std::string& inputs,
                                                                      const Check& check, const Render& render) {
  {
    absl::MutexLock l(&mu_);
    if (auto it = kept_.find(slot); it != kept_.end() && it->second.inputs == inputs) {
      it->second.check = check;
      it->second.used = ++used_;
      return it->second.page;
    }
  }
  // The length prefix keeps slot and inputs apart: slot a with inputs bc gives 1:abc, slot ab with
  // inputs c gives 2:abc.
  auto r = flight_.Do(absl::StrCat(slot.size(), ":", slot, inputs), [&]() -> absl::StatusOr<std::shared_ptr<const Page>> {
    {
      absl::MutexLock l(&mu_);
      renders_++;
    }
    auto page = render();
    if (page.ok()) {
      absl::MutexLock l(&mu_);
      // Looked up afresh, since other calls may have added or evicted slots while mu_ was free.
      auto it = kept_.find(slot);
      if (it == kept_.end()) {
        if (kept_.size() >= kMaxSlots) EvictOldestLocked();
        it = kept_.emplace(slot, Kept{}).first;
      }
      it->second = Kept{inputs, *page, check, ++used_};
    }
    return page;
  });
  return r.val;
}

void GridCache::EvictOldestLocked() {
  auto oldest = kept_.begin();
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->second.used < oldest->second.used) oldest = it;
  }
  if (oldest != kept_.end()) kept_.erase(oldest);
}

int64_t GridCache::renders() const {
  absl::MutexLock l(&mu_);
  return renders_;
}

std::shared_ptr<const GridCache::Page> GridCache::RecentUnchanged(const std::string& slot, int64_t writes_now) {
  Recent recent = RecentPage(slot);
  if (recent.page == nullptr || writes_now != recent.writes) return nullptr;
  return recent.page;
}

bool GridCache::EndedWithItsRequest(const absl::Status& s) { return rt::IsCanceled(s) || absl::IsDeadlineExceeded(s); }

}  // namespace hostdeck
