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

struct Options {
  // Removed from the front of each entry name that has it ("zu/": an entry
  // "zu/bin/x" lands at dir/bin/x, "zu/" alone stands for dir itself).
  std::string strip_prefix{};
  // Modification times later than the start of the extraction are set to it.
  bool clamp_mtimes = true;
  // The summary line at the end.
  bool log_summary = true;
  // The text before the quoted name of an entry whose name is refused.
  std::string invalid_name_message = "tar contained invalid name error";
};

// Extracts the stream r into dir (which must exist). On error, the entries
// before the failing one stay extracted.
absl::Status Untar(rt::Reader& r, const std::string& dir);
absl::Status Untar(rt::Reader& r, const std::string& dir, const Options& opts);

// True for an entry name that may be extracted: non-empty, no backslash, not
// absolute, no "../".
bool ValidRelPath(const std::string& p);

}  // namespace untar

#endif  // ZU_INTERNAL_UNTAR_UNTAR_H_
