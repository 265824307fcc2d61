// Tar archives of the work tree: writing a tree ("/tgz") and unpacking a
// gzip-compressed archive into a directory ("/writetgz"). Both stream.
#ifndef ZU_CMD_TASKLING_ARCHIVE_H_
#define ZU_CMD_TASKLING_ARCHIVE_H_

#include <string>

#include "absl/status/status.h"
#include "runtime/io.h"

namespace taskling_agent {

// Writes the tree at rel beneath dirfd (not rel itself; see fsutil.h) as a
// POSIX tar stream to out, entries in walk order; root names it in errors.
// Returns the first walk or write error; the stream is then incomplete.
absl::Status WriteTar(int dirfd, const std::string& rel, const std::string& root, rt::Writer& out);

// Unpacks the gzip-compressed tar stream body into the directory dirfd
// (named dir in messages). Entries whose names climb out of it, or that
// would be reached through a symbolic link leading outside, or that exceed
// the system's path limits, are refused; symbolic links skipped; devices,
// pipes and sockets refused. A file that replaces another keeps the old
// file's mode (never that of a link's target). Each file is written under a temporary name and renamed
// into place once complete. Errors carry their HTTP status (httperror.h):
// 400 for a bad archive, 500 otherwise.
absl::Status Untar(rt::Reader& body, int dirfd, const std::string& dir);

}  // namespace taskling_agent

#endif  // ZU_CMD_TASKLING_ARCHIVE_H_
