#include "dashboard/tables.h"

#include "dashboard/trysets.h"
#include "runtime/log.h"

namespace dashboard {

absl::Status BuildTables(Tables* t) {
  t->slowBotAliases = BuiltinSlowBotAliases();
  t->builders.clear();
  t->hosts = BuiltinHostRows();
  if (absl::Status s = ValidateHosts(t->hosts); !s.ok()) return s;
  return AddBuiltinBuilders(t->builders, t->hosts);
}

Tables& ProcessTables() {
  // A function-local static: built exactly once, on first use, with other
  // callers waiting for it; independent of the order of global constructors.
  static Tables* tables = [] {
    auto* t = new Tables;
    if (absl::Status s = BuildTables(t); !s.ok()) rt::log::Fatal(std::string(s.message()));
    return t;
  }();
  return *tables;
}

void InitTables() { ProcessTables(); }

HostMap& Hosts() { return ProcessTables().hosts; }
BuilderMap& Builders() { return ProcessTables().builders; }

}  // namespace dashboard
