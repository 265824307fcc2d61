// The reverse pool's status views: the summary record behind
// "/status/reverse.json" and the HTML section of the status page.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "internal/coordinator/pool/reverse.h"
#include "internal/coordinator/pool/reverse_impl.h"
#include "runtime/json/json.h"

namespace pool {

namespace {

// Whole seconds plus the nanosecond remainder divided by 10^9.
double Seconds(absl::Duration d) {
  absl::Duration rem;
  int64_t whole = absl::IDivDuration(d, absl::Seconds(1), &rem);
  return static_cast<double>(whole) + static_cast<double>(absl::ToInt64Nanoseconds(rem)) / 1e9;
}

}  // namespace

namespace {

// A machine as the status shows it, copied under the pool's lock: its name,
// host type, version and registration time are set before it joins the
// table and never change.
struct MachineRow {
  std::shared_ptr<const reverseTaskling> m;
  bool busy = false;
  absl::Time since;  // idle or busy since
};

struct StatusSnapshot {
  absl::Time now;
  std::vector<MachineRow> rows;  // in the table's order
  std::map<std::string, int> waiters;
};

// The copy takes the lock only as long as copying the table's pointers
// does: the document of thousands of machines is built after it.
StatusSnapshot Snapshot(const ReverseTasklingPool::Impl& p) {
  StatusSnapshot s;
  absl::MutexLock l(&p.mu);
  s.now = p.clock().Now();
  s.rows.reserve(p.tasklings.size());
  for (const auto& m : p.tasklings) s.rows.push_back({m, m->inUse && !m->inHealthCheck, m->inUseTime});
  s.waiters = p.waiters;
  return s;
}

// The snapshot's machines by host type, then name (of two with one name,
// the later in the table comes later). The names are copied side by side
// first: sorting thousands of machines through their records took longer
// than writing the document.
struct SortedRows {
  struct Line {
    std::string_view hostType, name;
    size_t row;
  };
  std::string names;
  std::vector<Line> lines;
};

SortedRows Sorted(const StatusSnapshot& s) {
  SortedRows out;
  size_t bytes = 0;
  for (const MachineRow& r : s.rows) bytes += r.m->hostType.size() + r.m->hostname.size();
  out.names.reserve(bytes);
  std::vector<std::pair<size_t, size_t>> at;  // where each row's host type and name start
  at.reserve(s.rows.size());
  for (const MachineRow& r : s.rows) {
    at.emplace_back(out.names.size(), out.names.size() + r.m->hostType.size());
    out.names += r.m->hostType;
    out.names += r.m->hostname;
  }
  const std::string_view all(out.names);
  out.lines.reserve(s.rows.size());
  for (size_t i = 0; i < s.rows.size(); ++i) {
    out.lines.push_back({all.substr(at[i].first, s.rows[i].m->hostType.size()),
                         all.substr(at[i].second, s.rows[i].m->hostname.size()), i});
  }
  std::stable_sort(out.lines.begin(), out.lines.end(), [](const SortedRows::Line& a, const SortedRows::Line& b) {
    if (a.hostType != b.hostType) return a.hostType < b.hostType;
    return a.name < b.name;
  });
  return out;
}

// The host types the document lists: those with machines, with waiters or
// with machines expected.
std::map<std::string, types::ReverseHostStatus> HostEntries(const ReverseTasklingPool::Impl& p,
                                                            const StatusSnapshot& s, const SortedRows& sorted) {
  std::map<std::string, types::ReverseHostStatus> out;
  auto entry = [&out](std::string_view hostType) -> types::ReverseHostStatus& {
    types::ReverseHostStatus& h = out[std::string(hostType)];
    h.HostType = std::string(hostType);
    return h;
  };
  for (size_t i = 0; i < sorted.lines.size();) {
    types::ReverseHostStatus& h = entry(sorted.lines[i].hostType);
    for (; i < sorted.lines.size() && sorted.lines[i].hostType == h.HostType; ++i) {
      ++h.Connected;
      ++(s.rows[sorted.lines[i].row].busy ? h.Busy : h.Idle);
    }
  }
  for (const auto& [hostType, n] : s.waiters) entry(hostType).Waiters = n;
  for (const auto& [hostType, hc] : p.hosts()) {
    if (hc && hc->ExpectNum > 0) entry(hostType).Expect = hc->ExpectNum;
  }
  return out;
}

types::ReverseBuilder BuilderOf(const MachineRow& r, absl::Time now) {
  types::ReverseBuilder b;
  b.Name = r.m->hostname;
  b.HostType = r.m->hostType;
  b.ConnectedSec = Seconds(now - r.m->regTime);
  b.Version = r.m->version;
  b.Busy = r.busy;
  (r.busy ? b.BusySec : b.IdleSec) = Seconds(now - r.since);
  return b;
}

}  // namespace

types::ReverseBuilderStatus ReverseTasklingPool::BuildReverseStatusJSON() const {
  const StatusSnapshot s = Snapshot(*impl_);
  const SortedRows sorted = Sorted(s);
  types::ReverseBuilderStatus st;
  st.HostTypes = HostEntries(*impl_, s, sorted);
  for (const SortedRows::Line& l : sorted.lines) {
    const MachineRow& r = s.rows[l.row];
    st.HostTypes[r.m->hostType].Machines[r.m->hostname] = BuilderOf(r, s.now);
  }
  return st;
}

// The document of BuildReverseStatusJSON, indented, written straight from
// the snapshot: the record of a fleet of thousands, a map entry per machine,
// cost more than the text itself.
void ReverseTasklingPool::ServeReverseStatusJSON(rt::http::ResponseWriter& w, rt::http::Request&) const {
  const StatusSnapshot s = Snapshot(*impl_);
  const SortedRows sorted = Sorted(s);
  const std::map<std::string, types::ReverseHostStatus> hosts = HostEntries(*impl_, s, sorted);
  std::string body;
  body.reserve(256 * s.rows.size() + 512);
  rt::json::Writer jw(&body, /*html_safe=*/true, "", "\t");
  jw.BeginObject();
  jw.Key("HostTypes");
  if (hosts.empty()) jw.Null();
  if (!hosts.empty()) jw.BeginObject();
  size_t next = 0;
  for (const auto& [hostType, h] : hosts) {
    jw.Key(hostType);
    jw.BeginObject();
    jw.Key("HostType");
    jw.String(h.HostType);
    jw.Key("Connected");
    jw.Int(h.Connected);
    jw.Key("Expect");
    jw.Int(h.Expect);
    jw.Key("Idle");
    jw.Int(h.Idle);
    jw.Key("Busy");
    jw.Int(h.Busy);
    jw.Key("Waiters");
    jw.Int(h.Waiters);
    jw.Key("Machines");
    // The machines of this host type come next in order (host types
    // without machines have none).
    const size_t first = next;
    while (next < sorted.lines.size() && sorted.lines[next].hostType == hostType) ++next;
    if (first == next) {
      jw.Null();
    } else {
      jw.BeginObject();
      for (size_t i = first; i < next; ++i) {
        if (i + 1 < next && sorted.lines[i + 1].name == sorted.lines[i].name) continue;
        const MachineRow& r = s.rows[sorted.lines[i].row];
        // The members of types::ReverseBuilder, in its order.
        const reverseTaskling& m = *r.m;
        const double since = Seconds(s.now - r.since);
        jw.Key(m.hostname);
        jw.BeginObject();
        jw.Key("Name");
        jw.String(m.hostname);
        jw.Key("HostType");
        jw.String(m.hostType);
        jw.Key("ConnectedSec");
        jw.Double(Seconds(s.now - m.regTime));
        if (since != 0) {
          jw.Key(r.busy ? "BusySec" : "IdleSec");
          jw.Double(since);
        }
        jw.Key("Version");
        jw.String(m.version);
        jw.Key("Busy");
        jw.Bool(r.busy);
        jw.EndObject();
      }
      jw.EndObject();
    }
    jw.EndObject();
  }
  if (!hosts.empty()) jw.EndObject();
  jw.EndObject();
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(body).IgnoreError();
}

absl::Status ReverseTasklingPool::WriteHTMLStatus(rt::Writer& w) const {
  const Impl& p = *impl_;
  std::map<std::string, int> total, inUse;
  for (const auto& [hostType, hc] : p.hosts()) {
    if (hc && hc->ExpectNum > 0) total[hostType] = 0;
  }
  std::string detail;
  size_t connected = 0, inUseAll = 0, oldInUse = 0;
  {
    absl::MutexLock l(&p.mu);
    const absl::Time now = p.clock().Now();
    std::vector<std::shared_ptr<reverseTaskling>> ms = p.tasklings;
    std::sort(ms.begin(), ms.end(), [](const auto& a, const auto& b) {
      if (a->hostType != b->hostType) return a->hostType < b->hostType;
      return a->hostname < b->hostname;
    });
    for (const auto& m : ms) {
      absl::StrAppend(&detail, "<li>", rt::http::HTMLEscape(m->hostname), " (", rt::http::HTMLEscape(m->conn->RemoteAddr()),
                      ") version ", rt::http::HTMLEscape(m->version), ", ", rt::http::HTMLEscape(m->hostType),
                      ": connected ", friendlyDuration(now - m->regTime), ", ", m->inUse ? "working" : "<i>idle</i>",
                      " for ", friendlyDuration(now - m->inUseTime), "</li>\n");
      ++total[m->hostType];
      if (m->inUse && !m->inHealthCheck) ++inUse[m->hostType];
      if (m->inUse) ++inUseAll;
    }
    connected = ms.size();
    oldInUse = p.oldInUse.size();
  }
  std::string out = absl::StrCat("<b>Reverse pool stats</b><ul>\n", "<li>Tasklings connected: ", connected, "</li>\n",
                                 "<li>Tasklings in use: ", inUseAll, "</li>\n",
                                 "<li>Old revdial tasklings in use: ", oldInUse, "</li>\n", "</ul>",
                                 "<b>Reverse pool by host type</b> (in use / total)<ul>\n");
  if (total.empty()) out += "<li>no connections</li>\n";
  const dashboard::HostMap& hosts = p.hosts();
  for (const auto& [hostType, n] : total) {
    auto it = hosts.find(hostType);
    int64_t expect = it != hosts.end() && it->second ? it->second->ExpectNum : 0;
    absl::StrAppend(&out, "<li>", rt::http::HTMLEscape(hostType), ": ", inUse[hostType], "/", n);
    if (it != hosts.end() && n < expect) absl::StrAppend(&out, " (", expect - n, " missing)");
    out += "</li>\n";
  }
  absl::StrAppend(&out, "</ul>\n", "<b>Reverse pool machine detail</b><ul>", detail, "</ul>");
  return w.Write(out);
}

}  // namespace pool
