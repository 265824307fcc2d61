// Start-up of the builder configuration tables.
//
// The tables are built together, once, on the first call of Hosts(),
// Builders() or any operation that reads them, in this order: the slowbot
// alias table, an empty builder table, the host table, the validation of the
// host table, then the builder rows, each through AddBuilder. A row that
// fails a check stops the program with the check's message. Programs that
// link the package and want the check to happen at a known point call
// InitTables() early in main.
#ifndef ZU_DASHBOARD_TABLES_H_
#define ZU_DASHBOARD_TABLES_H_

#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "dashboard/builders.h"
#include "dashboard/hosts.h"

namespace dashboard {

using AliasMap = absl::flat_hash_map<std::string, std::string>;

struct Tables {
  AliasMap slowBotAliases;
  BuilderMap builders;
  HostMap hosts;
};

// Builds a fresh, independent set of the built-in tables in start-up order;
// the first failure, with its message, on a bad row.
absl::Status BuildTables(Tables* t);

// Builds the process-wide tables if that has not happened yet; a failure
// stops the program. Safe to call from any thread, any number of times.
void InitTables();

// The process-wide tables (built on first use).
Tables& ProcessTables();

}  // namespace dashboard

#endif  // ZU_DASHBOARD_TABLES_H_
