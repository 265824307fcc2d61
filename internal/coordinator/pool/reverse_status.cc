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
#include "runtime/status.h"

namespace pool {

namespace {

// Whole seconds plus the nanosecond remainder divided by 10^9.
double Seconds(absl::Duration d) {
  absl::Duration rem;
  int64_t whole = absl::IDivDuration(d, absl::Seconds(1), &rem);
  return static_cast<double>(whole) + static_cast<double>(absl::ToInt64Nanoseconds(rem)) / 1e9;
}

// The table's machines by host type, then name (of two with one name, the
// later in the table comes later). The names are copied side by side
// first: sorting thousands of machines through their records took longer
// than writing the document.
struct SortedRows {
  struct Line {
    std::string_view hostType, name;
    size_t row;  // in the table
  };
  // The lines' names point into it (a vector's buffer stays put when it
  // is moved, a short string's does not).
  std::vector<char> names;
  std::vector<Line> lines;
};

}  // namespace

// The table as the status document last saw it, sorted, kept while the
// table is unchanged (a fleet's machines come and go far less often than
// the document is read). A machine's name, host type, version and
// registration time are set before it joins the table and never change.
struct StatusOrder {
  uint64_t gen = 0;
  std::vector<std::shared_ptr<const reverseTaskling>> table;
  SortedRows sorted;
  // By sorted line, side by side: the machine's unchanging text (its
  // statusHead and statusTail, in text) and its registration time. A
  // request then reads them in order instead of visiting each machine.
  struct Part {
    size_t head, head_len, tail_len;  // the tail follows the head in text
    absl::Time regTime;
  };
  std::string text;
  std::vector<Part> parts;
};

namespace {

SortedRows Sorted(const std::vector<std::shared_ptr<const reverseTaskling>>& table) {
  SortedRows out;
  size_t bytes = 0;
  for (const auto& m : table) bytes += m->hostType.size() + m->hostname.size();
  out.names.reserve(bytes);
  struct At {
    size_t at, type_len, name_len;
  };
  std::vector<At> at;  // where each machine's host type starts, and the lengths
  at.reserve(table.size());
  for (const auto& m : table) {
    at.push_back({out.names.size(), m->hostType.size(), m->hostname.size()});
    out.names.insert(out.names.end(), m->hostType.begin(), m->hostType.end());
    out.names.insert(out.names.end(), m->hostname.begin(), m->hostname.end());
  }
  const std::string_view all(out.names.data(), out.names.size());
  out.lines.reserve(table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    out.lines.push_back({all.substr(at[i].at, at[i].type_len), all.substr(at[i].at + at[i].type_len, at[i].name_len), i});
  }
  std::stable_sort(out.lines.begin(), out.lines.end(), [](const SortedRows::Line& a, const SortedRows::Line& b) {
    if (a.hostType != b.hostType) return a.hostType < b.hostType;
    return a.name < b.name;
  });
  return out;
}

// The document's indentation, as rt::json::MarshalIndent(v, "", "\t")
// writes it, at the machines' depth and their members'.
constexpr char kMachine[] = "\n\t\t\t\t";
constexpr char kMember[] = "\n\t\t\t\t\t";

// A JSON string as the codec writes it (HTML-safe).
std::string Quote(std::string_view v) { return rt::json::Marshal(std::string(v)); }

// What a machine is doing, by its place in the table.
struct MachineState {
  bool busy = false;
  absl::Time since;  // idle or busy since
};

struct StatusSnapshot {
  absl::Time now;
  std::shared_ptr<const StatusOrder> order;
  std::vector<MachineState> state;  // by place in order->table
  std::map<std::string, int> waiters;
};

// The copy takes the lock only as long as copying each machine's state
// does; the document of thousands of machines is built after it, and the
// table is sorted again only when it has changed.
StatusSnapshot Snapshot(const ReverseTasklingPool::Impl& p) {
  StatusSnapshot s;
  std::vector<std::shared_ptr<const reverseTaskling>> table;
  uint64_t gen = 0;
  {
    absl::MutexLock l(&p.mu);
    s.now = p.clock().Now();
    gen = p.tableGen;
    if (p.statusOrder != nullptr && p.statusOrder->gen == gen) {
      s.order = p.statusOrder;
    } else {
      table.assign(p.tasklings.begin(), p.tasklings.end());
    }
    s.state.reserve(p.tasklings.size());
    for (const auto& m : p.tasklings) s.state.push_back({m->inUse && !m->inHealthCheck, m->inUseTime});
    s.waiters = p.waiters;
  }
  if (s.order != nullptr) return s;
  auto order = std::make_shared<StatusOrder>();
  order->gen = gen;
  order->sorted = Sorted(table);
  order->table = std::move(table);
  size_t bytes = 0;
  for (const auto& m : order->table) bytes += m->statusHead.size() + m->statusTail.size();
  order->text.reserve(bytes);
  order->parts.reserve(order->sorted.lines.size());
  for (const SortedRows::Line& l : order->sorted.lines) {
    const reverseTaskling& m = *order->table[l.row];
    order->parts.push_back({order->text.size(), m.statusHead.size(), m.statusTail.size(), m.regTime});
    order->text += m.statusHead;
    order->text += m.statusTail;
  }
  s.order = order;
  std::shared_ptr<const StatusOrder> old;  // let go after the lock: thousands of pointers
  absl::MutexLock l(&p.mu);
  if (p.tableGen == gen) {
    old = std::move(p.statusOrder);
    p.statusOrder = std::move(order);
  }
  return s;
}

// The host types the document lists: those with machines, with waiters or
// with machines expected.
std::map<std::string, types::ReverseHostStatus> HostEntries(const ReverseTasklingPool::Impl& p,
                                                            const StatusSnapshot& s) {
  const SortedRows& sorted = s.order->sorted;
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
      ++(s.state[sorted.lines[i].row].busy ? h.Busy : h.Idle);
    }
  }
  for (const auto& [hostType, n] : s.waiters) entry(hostType).Waiters = n;
  for (const auto& [hostType, hc] : p.hosts()) {
    if (hc && hc->ExpectNum > 0) entry(hostType).Expect = hc->ExpectNum;
  }
  return out;
}

types::ReverseBuilder BuilderOf(const reverseTaskling& m, const MachineState& st, absl::Time now) {
  types::ReverseBuilder b;
  b.Name = m.hostname;
  b.HostType = m.hostType;
  b.ConnectedSec = Seconds(now - m.regTime);
  b.Version = m.version;
  b.Busy = st.busy;
  (st.busy ? b.BusySec : b.IdleSec) = Seconds(now - st.since);
  return b;
}

}  // namespace

// The machine's text from its key to the value of "ConnectedSec" (head),
// and from after its idle or busy time to the value of "Busy" (tail).
void RenderStatusText(reverseTaskling& m) {
  const std::string name = Quote(m.hostname);
  m.statusHead = absl::StrCat(kMachine, name, ": {", kMember, "\"Name\": ", name, ",", kMember, "\"HostType\": ",
                              Quote(m.hostType), ",", kMember, "\"ConnectedSec\": ");
  m.statusTail = absl::StrCat(",", kMember, "\"Version\": ", Quote(m.version), ",", kMember, "\"Busy\": ");
}

types::ReverseBuilderStatus ReverseTasklingPool::BuildReverseStatusJSON() const {
  const StatusSnapshot s = Snapshot(*impl_);
  types::ReverseBuilderStatus st;
  st.HostTypes = HostEntries(*impl_, s);
  for (const SortedRows::Line& l : s.order->sorted.lines) {
    const reverseTaskling& m = *s.order->table[l.row];
    st.HostTypes[m.hostType].Machines[m.hostname] = BuilderOf(m, s.state[l.row], s.now);
  }
  return st;
}

// The document of BuildReverseStatusJSON as rt::json::MarshalIndent(v, "",
// "\t") writes it, put together from the snapshot: each machine's names
// come rendered from its registration, so a request writes only the times
// and states (for a fleet of thousands the record and its encoding took
// longer than anything else the pool does under its load).
void ReverseTasklingPool::ServeReverseStatusJSON(rt::http::ResponseWriter& w, rt::http::Request&) const {
  const StatusSnapshot s = Snapshot(*impl_);
  const StatusOrder& o = *s.order;
  const std::map<std::string, types::ReverseHostStatus> hosts = HostEntries(*impl_, s);
  std::string body;
  body.reserve(256 * o.sorted.lines.size() + 256 * hosts.size() + 64);
  if (hosts.empty()) body = "{\n\t\"HostTypes\": null\n}";
  if (!hosts.empty()) body = "{\n\t\"HostTypes\": {";
  size_t next = 0;
  bool first_host = true;
  for (const auto& [hostType, h] : hosts) {
    absl::StrAppend(&body, first_host ? "" : ",", "\n\t\t", Quote(hostType), ": {\n\t\t\t\"HostType\": ",
                    Quote(h.HostType), ",\n\t\t\t\"Connected\": ", h.Connected, ",\n\t\t\t\"Expect\": ", h.Expect,
                    ",\n\t\t\t\"Idle\": ", h.Idle, ",\n\t\t\t\"Busy\": ", h.Busy, ",\n\t\t\t\"Waiters\": ",
                    h.Waiters, ",\n\t\t\t\"Machines\": ");
    first_host = false;
    // The machines of this host type come next in order (host types
    // without machines have none).
    const size_t first = next;
    while (next < o.sorted.lines.size() && o.sorted.lines[next].hostType == hostType) ++next;
    if (first == next) {
      body += "null";
    } else {
      body += "{";
      bool first_machine = true;
      for (size_t i = first; i < next; ++i) {
        // Of two with one name, the record's map keeps the later.
        if (i + 1 < next && o.sorted.lines[i + 1].name == o.sorted.lines[i].name) continue;
        const StatusOrder::Part& part = o.parts[i];
        const MachineState& st = s.state[o.sorted.lines[i].row];
        if (!first_machine) body += ",";
        first_machine = false;
        body.append(o.text, part.head, part.head_len);
        rt::json::AppendDouble(&body, Seconds(s.now - part.regTime));
        // "IdleSec" and "BusySec" are left out when zero.
        if (const double since = Seconds(s.now - st.since); since != 0) {
          absl::StrAppend(&body, ",", kMember, st.busy ? "\"BusySec\": " : "\"IdleSec\": ");
          rt::json::AppendDouble(&body, since);
        }
        body.append(o.text, part.head + part.head_len, part.tail_len);
        absl::StrAppend(&body, st.busy ? "true" : "false", kMachine, "}");
      }
      body += "\n\t\t\t}";
    }
    body += "\n\t\t}";
  }
  if (!hosts.empty()) body += "\n\t}\n}";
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
  using rt::tmpl::Value;
  rt::tmpl::List machines;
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
      machines.push_back(Value::Record({{"Host", m->hostname},
                                        {"Addr", m->conn->RemoteAddr()},
                                        {"Version", m->version},
                                        {"HostType", m->hostType},
                                        {"Connected", friendlyDuration(now - m->regTime)},
                                        {"InUse", m->inUse},
                                        {"For", friendlyDuration(now - m->inUseTime)}}));
      ++total[m->hostType];
      if (m->inUse && !m->inHealthCheck) ++inUse[m->hostType];
      if (m->inUse) ++inUseAll;
    }
    connected = ms.size();
    oldInUse = p.oldInUse.size();
  }
  rt::tmpl::List types;
  const dashboard::HostMap& hosts = p.hosts();
  for (const auto& [hostType, n] : total) {
    auto it = hosts.find(hostType);
    int64_t expect = it != hosts.end() && it->second ? it->second->ExpectNum : 0;
    types.push_back(Value::Record({{"Name", hostType},
                                   {"InUse", inUse[hostType]},
                                   {"Total", n},
                                   {"Missing", it != hosts.end() && n < expect ? expect - n : 0}}));
  }
  RT_ASSIGN_OR_RETURN(std::string out,
                      RenderStatusFragment("reverse", Value::Record({{"Connected", static_cast<int64_t>(connected)},
                                                                     {"InUse", static_cast<int64_t>(inUseAll)},
                                                                     {"OldInUse", static_cast<int64_t>(oldInUse)},
                                                                     {"HostTypes", Value(std::move(types))},
                                                                     {"Machines", Value(std::move(machines))}})));
  return w.Write(out);
}

}  // namespace pool
