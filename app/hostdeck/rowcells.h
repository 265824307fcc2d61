// The cells of a grid row, read from its result entries: shared by the
// views (views.cc) and the grid page benchmark's former writer.
#ifndef ZU_APP_HOSTDECK_ROWCELLS_H_
#define ZU_APP_HOSTDECK_ROWCELLS_H_

#include <optional>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/string_view.h"
#include "app/hostdeck/store.h"

namespace hostdeck::internal {

// The three bars of a result entry "builder|ok|loghash|zuhash"; false for
// an entry without them.
inline bool EntryBars(std::string_view entry, size_t* b1, size_t* b2, size_t* b3) {
  *b1 = entry.find('|');
  if (*b1 == std::string_view::npos) return false;
  *b2 = entry.find('|', *b1 + 1);
  if (*b2 == std::string_view::npos) return false;
  *b3 = entry.find('|', *b2 + 1);
  return *b3 != std::string_view::npos;
}

// The cells of one row and toolchain hash: each builder's first entry with
// that toolchain hash, as CommitInfo::Result finds it, read in one pass over
// the row's entries; other builders are asked of the row itself (building
// marks, fake results).
class RowCells {
 public:
  RowCells(const CommitInfo& c, const std::string& zuHash, bool fake) : c_(c), zuHash_(zuHash), fake_(fake) {
    for (const auto& entry : c.ResultData) {
      // "builder|ok|loghash|zuhash": the toolchain hash is what follows the
      // third bar, the builder what precedes the first.
      size_t b1, b2, b3;
      if (!EntryBars(entry, &b1, &b2, &b3)) continue;
      if (std::string_view(entry).substr(b3 + 1) != zuHash) continue;
      absl::string_view builder(entry.data(), b1);
      if (first_.contains(builder)) continue;
      Result r;
      r.Builder = std::string(builder);
      r.Hash = c.Hash;
      r.PackagePath = c.PackagePath;
      r.ZuHash = zuHash;
      r.OK = std::string_view(entry).substr(b1 + 1, b2 - b1 - 1) == "true";
      r.LogHash = entry.substr(b2 + 1, b3 - b2 - 1);
      first_.emplace(r.Builder, std::move(r));
    }
  }
  std::optional<Result> Get(const std::string& builder) const {
    if (auto it = first_.find(builder); it != first_.end()) return it->second;
    if (c_.BuildingURLs.empty() && !fake_) return std::nullopt;
    return c_.Result(builder, zuHash_, fake_);
  }

 private:
  const CommitInfo& c_;
  const std::string& zuHash_;
  bool fake_;
  absl::flat_hash_map<std::string, Result> first_;
};

}  // namespace hostdeck::internal

#endif  // ZU_APP_HOSTDECK_ROWCELLS_H_
