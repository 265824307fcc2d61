#include "platform/sqlite.h"

#include <sqlite3.h>

namespace platform {

int ExecWithRetry(sqlite3* db, const char* sql, std::string* err) {
  int rc = SQLITE_OK;
  for (int i = 0; i < 50; i++) {
    char* msg = nullptr;
    rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
    if (rc == SQLITE_OK) return rc;
    *err = msg != nullptr ? msg : "error";
    sqlite3_free(msg);
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) return rc;
    sqlite3_sleep(100);
  }
  return rc;
}

}  // namespace platform
