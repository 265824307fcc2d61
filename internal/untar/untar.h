// Extracts a gzip-compressed tar stream into a directory.
//
//   auto f = rt::File::Open("src.tar.gz");
//   absl::Status s = untar::Untar(**f, "/workdir/src");
//
// Only directories and regular files are extracted; any other kind of entry
// (links, devices, pipes, sockets) and any name that is absolute, holds a
// backslash or climbs with "../" fails the extraction. Files keep the low
// nine permission bits of their entries (before the creation mask) and their
// modification times, clamped to the start of the extraction. Missing parent
// directories are made with mode 0755. One line is logged at the end with
// the counts of files and directories.
#ifndef ZU_INTERNAL_UNTAR_UNTAR_H_
#define ZU_INTERNAL_UNTAR_UNTAR_H_

#include <string>

#include "absl/status/status.h"
#include "runtime/io.h"

namespace untar {

// Extracts the stream r into dir (which must exist). On error, the entries
// before the failing one stay extracted.
absl::Status Untar(rt::Reader& r, const std::string& dir);

}  // namespace untar

#endif  // ZU_INTERNAL_UNTAR_UNTAR_H_
