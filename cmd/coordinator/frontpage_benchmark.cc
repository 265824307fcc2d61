// The coordinator's front page at scale: the reverse pool's section made
// from its template for 10,000 machines (200 host types), beside the
// section's former writer (C++ that concatenated the same markup, kept here
// only as the peer), then the whole page with it.
//
//   coordinator_frontpage_benchmark [-machines N] [-rounds N]
#include <algorithm>
#include <cstdio>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "cmd/coordinator/frontpage.h"
#include "internal/coordinator/pool/pool.h"
#include "runtime/flag.h"
#include "runtime/http/http.h"
#include "runtime/init.h"

namespace coordinator {
namespace {

// One made-up machine's texts, made once before the rounds so that the former writer and the
// template are timed on the same input. connected and forText hold durations already formatted, so
// neither way pays for formatting them.
struct Machine {
  std::string host, addr, version, hostType, connected, forText;
  bool inUse = false;
};

// The section as the pool wrote it before its template.
std::string FormerSection(const std::vector<Machine>& ms, int machines) {
  // The detail list is built first but appended last, after the totals and the host types. Only
  // host, addr, version and hostType go through HTMLEscape; connected and forText are appended as
  // they stand.
  std::string detail;
  for (const auto& m : ms) {
    absl::StrAppend(&detail, "<li>", rt::http::HTMLEscape(m.host), " (", rt::http::HTMLEscape(m.addr), ") version ",
                    rt::http::HTMLEscape(m.version), ", ", rt::http::HTMLEscape(m.hostType), ": connected ", m.connected,
                    ", ", m.inUse ? "working" : "<i>idle</i>", " for ", m.forText, "</li>\n");
  }
  // The totals are worked out from machines, not counted from ms: 10,000 gives 3333 in use, and
  // each of the 200 host types below reads 16/50.
  std::string out = absl::StrCat("<b>Reverse pool stats</b><ul>\n", "<li>Tasklings connected: ", machines, "</li>\n",
                                 "<li>Tasklings in use: ", machines / 3, "</li>\n", "<li>Old revdial tasklings in use: ", 0,
                                 "</li>\n", "</ul>", "<b>Reverse pool by host type</b> (in use / total)<ul>\n");
  for (int t = 0; t < 200; ++t) {
    absl::StrAppend(&out, "<li>", rt::http::HTMLEscape(absl::StrCat("host-linux-arm64-", t)), ": ", machines / 600, "/",
                    machines / 200, "</li>\n");
  }
  absl::StrAppend(&out, "</ul>\n", "<b>Reverse pool machine detail</b><ul>", detail, "</ul>");
  return out;
}

// The upper median: for 20 samples index 10 picks the 11th smallest. v is taken by value, so
// sorting leaves the caller's samples in their order; it must hold at least one value.
double P50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int Main(int argc, char** argv) {
  int machines = 10000, rounds = 20;
  rt::FlagSet flags("coordinator_frontpage_benchmark");
  flags.Int(&machines, "machines", 10000, "reverse machines connected");
  flags.Int(&rounds, "rounds", 20, "pages rendered");
  flags.Parse(argc, argv);

  using rt::tmpl::Value;
  std::vector<Machine> raw;
  for (int i = 0; i < machines; ++i) {
    // i % 200 spreads the machines evenly over the host types, 50 each for 10,000. i / 250 with i
    // % 250 keeps the addresses distinct: machine 9999 gets 39 and 249 as its last two numbers.
    // Machines 0, 3, 6 and so on are in use.
    raw.push_back(Machine{absl::StrCat("host-linux-arm64-", i % 200, "-", i), absl::StrCat("10.0.", i / 250, ".", i % 250, ":4343"),
                          "20261228", absl::StrCat("host-linux-arm64-", i % 200), "3h2m", "12m", i % 3 == 0});
  }
  // The template's data is made each time, as the pool makes it.
  auto records = [&] {
    rt::tmpl::List ms;
    for (const auto& m : raw) {
      ms.push_back(Value::Record({{"Host", m.host},
                                  {"Addr", m.addr},
                                  {"Version", m.version},
                                  {"HostType", m.hostType},
                                  {"Connected", m.connected},
                                  {"InUse", m.inUse},
                                  {"For", m.forText}}));
    }
    return Value(std::move(ms));
  };
  // The host types' records are made once and used in every round, so of the records only the
  // machines' are made anew within the section's time.
  rt::tmpl::List types;
  for (int t = 0; t < 200; ++t) {
    types.push_back(Value::Record({{"Name", absl::StrCat("host-linux-arm64-", t)},
                                   {"InUse", machines / 600},
                                   {"Total", machines / 200},
                                   {"Missing", 0}}));
  }
  Value typeList(std::move(types));
  std::vector<double> section_ms, page_ms, former_ms, exec_ms;
  // The same data as rev below, but made before any clock starts, so rendering it times the
  // template's execution without the making of records.
  Value prebuilt = Value::Record({{"Connected", machines},
                                  {"InUse", machines / 3},
                                  {"OldInUse", 0},
                                  {"HostTypes", typeList},
                                  {"Machines", records()}});
  size_t section_bytes = 0, page_bytes = 0, former_bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    absl::Time t0 = absl::Now();
    // The returned string is a temporary freed at the end of this statement, so releasing it
    // counts in the former writer's time.
    former_bytes = FormerSection(raw, machines).size();
    former_ms.push_back(absl::ToDoubleMilliseconds(absl::Now() - t0));
    t0 = absl::Now();
    Value rev = Value::Record({{"Connected", machines},
                               {"InUse", machines / 3},
                               {"OldInUse", 0},
                               {"HostTypes", typeList},
                               {"Machines", records()}});
    auto section = pool::RenderStatusFragment("reverse", rev);
    section_ms.push_back(absl::ToDoubleMilliseconds(absl::Now() - t0));
    t0 = absl::Now();
    (void)pool::RenderStatusFragment("reverse", prebuilt);
    exec_ms.push_back(absl::ToDoubleMilliseconds(absl::Now() - t0));
    if (!section.ok()) {
      std::fprintf(stderr, "%s\n", std::string(section.status().message()).c_str());
      return 1;
    }
    section_bytes = section->size();
    // The remaining fields keep their defaults. The section is already rendered here, so page_ms
    // covers only the page around it.
    statusData d;
    d.ReversePoolStatus = *section;
    d.Total = 130;
    d.DiskFree = "Filesystem      Size  Used Avail Use% Mounted on\n/dev/sda1       100G   40G   60G  40% /\n";
    t0 = absl::Now();
    auto page = renderStatus(d);
    page_ms.push_back(absl::ToDoubleMilliseconds(absl::Now() - t0));
    if (!page.ok()) return 1;
    page_bytes = page->size();
  }
  // The ratio is the template's time over the former writer's, so 12 ms against 4 ms would print
  // 3.00x. The whole page's figure is the sum of two medians, the section's and the page's,
  // because page_ms starts after the section is done.
  std::printf("front page at %d reverse machines: pool section from its template %zu bytes p50 %.2f ms (its data "
              "records made included), of which executing %.2f ms; former C++ writer %zu bytes p50 %.2f ms: %.2fx; whole page %zu bytes p50 %.2f ms\n",
              machines, section_bytes, P50(section_ms), P50(exec_ms), former_bytes, P50(former_ms), P50(section_ms) / P50(former_ms),
              page_bytes, P50(section_ms) + P50(page_ms));
  return 0;
}

}  // namespace
}  // namespace coordinator

int main(int argc, char** argv) {
  rt::InitProcess();
  return coordinator::Main(argc, argv);
}
