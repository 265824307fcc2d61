// The reverse pool's status views: the summary record behind
// "/status/reverse.json" and the HTML section of the status page.
#include <algorithm>
#include <cstdint>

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

types::ReverseBuilderStatus ReverseTasklingPool::BuildReverseStatusJSON() const {
  const Impl& p = *impl_;
  types::ReverseBuilderStatus st;
  absl::MutexLock l(&p.mu);
  const absl::Time now = p.clock().Now();
  for (const auto& m : p.tasklings) {
    types::ReverseHostStatus* hs = st.Host(m->hostType);
    ++hs->Connected;
    types::ReverseBuilder b;
    b.Name = m->hostname;
    b.HostType = m->hostType;
    b.ConnectedSec = Seconds(now - m->regTime);
    b.Version = m->version;
    if (!m->inUse || m->inHealthCheck) {
      ++hs->Idle;
      b.IdleSec = Seconds(now - m->inUseTime);
    } else {
      ++hs->Busy;
      b.Busy = true;
      b.BusySec = Seconds(now - m->inUseTime);
    }
    hs->Machines[m->hostname] = std::move(b);
  }
  for (const auto& [hostType, n] : p.waiters) st.Host(hostType)->Waiters = n;
  for (const auto& [hostType, hc] : p.hosts()) {
    if (hc && hc->ExpectNum > 0) st.Host(hostType)->Expect = hc->ExpectNum;
  }
  return st;
}

void ReverseTasklingPool::ServeReverseStatusJSON(rt::http::ResponseWriter& w, rt::http::Request&) const {
  std::string body = rt::json::MarshalIndent(BuildReverseStatusJSON(), "", "\t");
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
