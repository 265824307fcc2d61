// SQLite helpers shared by the embedded backends.
#ifndef ZU_PLATFORM_SQLITE_H_
#define ZU_PLATFORM_SQLITE_H_

#include <string>

struct sqlite3;

namespace platform {

// Runs sql (several statements) on db. Another process may be creating the
// same schema at the same moment, and the busy handler does not cover every
// step of that, so a busy or locked database is retried for about 5 s.
// Returns the SQLite result code; on failure *err holds the message.
int ExecWithRetry(sqlite3* db, const char* sql, std::string* err);

// The name of a VFS, to open connections on, that writes a commit's
// write-ahead-log frames to the log file in one write rather than two for
// each page (the file and its format are unchanged). Null, meaning the
// default VFS, if it could not be registered.
const char* GatheringWalVfs();

}  // namespace platform

#endif  // ZU_PLATFORM_SQLITE_H_
