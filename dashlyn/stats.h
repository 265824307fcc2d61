// The statistics page's data: how many changes were open on the review
// server on each of the last 365 days, and how many of those refer to a
// GitHub issue, as three charts (the year, its last 30 and last 7 days).
//
// Everything here reads the corpus and needs the caller to hold a lock that
// keeps the model still (dashlyn's cMu); nothing here locks.
#ifndef ZU_DASHLYN_STATS_H_
#define ZU_DASHLYN_STATS_H_

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "corpex/corpus.h"
#include "corpex/gerrit.h"
#include "runtime/template/template.h"

namespace dashlyn {

struct chartColumn {
  std::string Type;   // "date" or "number"
  std::string Label;
};

// One day of a chart: its start, the changes open during it, and those of
// them that refer to at least one GitHub issue.
struct chartRow {
  absl::Time day;
  int64_t open = 0;
  int64_t withIssues = 0;
};

struct chart {
  std::string Title;
  std::vector<chartColumn> Columns;
  std::vector<chartRow> Data;  // oldest day first
};

struct statsData {
  std::vector<chart> Charts;
  bool dirty = false;  // the corpus may have changed since Charts was built
  rt::tmpl::Value value;  // statsTemplateData of the above, made by the rebuild
};

// The columns every chart shares: the date, "All CLs", "With issues".
const std::vector<chartColumn>& statsColumns();

// When a change was open: from its creation to its merge or abandonment, in
// whole Unix seconds; end is the largest value while it is open or when its
// close cannot be found.
struct changeInterval {
  int64_t start = 0;
  int64_t end = std::numeric_limits<int64_t>::max();
  const corpex::GerritCL* change = nullptr;

  // Whether the interval meets the window [t0, t1], both bounds included,
  // in whole seconds. A window that ends before it starts is a programming
  // error and stops the program.
  bool intersects(absl::Time t0, absl::Time t1) const;
};

// The interval of a complete change. For a merged or abandoned change the
// oldest meta record that merged or abandoned it closes the interval (so a
// change abandoned, restored and merged is closed from its abandonment);
// when none is found that is logged and the change counts as open.
changeInterval newIntervalFromCL(const corpex::GerritCL& cl);

// Which changes the page leaves out.
using statsSkipFn = std::function<bool(const corpex::GerritCL&)>;
// The page's: the changes of the excluded projects and the deleted changes
// (the reviews page's sets).
bool statsSkip(const corpex::GerritCL& cl);

// The three charts as of now: 365 daily rows starting at now minus 365
// days, counting the intervals of every complete change of c that skip does
// not reject, except changes closed (by the time of their newest meta
// record) before the first day. Never fails: an empty corpus gives rows of
// zeros.
std::vector<chart> buildStatsCharts(const corpex::Corpus& c, absl::Time now, const statsSkipFn& skip);

// The record the page template receives: one field, DataJSON, holding the
// charts as {"Charts":[{"title","columns":[{"type","label"}],"data":[[day,
// open, with issues]]}]}, each day an RFC 3339 text once written into the
// page's script. The value borrows nothing from d.
rt::tmpl::Value statsTemplateData(const statsData& d);

}  // namespace dashlyn

#endif  // ZU_DASHLYN_STATS_H_
