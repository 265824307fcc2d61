// Downloads a URL into a local file unless the file is already current.
//
//   absl::Status s = httpdl::Download("./taskling.exe", url);
//
// A file is current when its size equals the server's Content-Length and its
// modification time equals the server's Last-Modified (both from a HEAD
// request). A new copy is written to "<file>.tmp", checked (complete length,
// then the caller's verify function), given the server's Last-Modified as its
// modification time and renamed over the file; until then the old file stays
// untouched, so a failed download never leaves a half-written or unchecked
// file under the real name.
//
// Requests have no time limit. Safe to call from several threads for
// different files.
#ifndef ZU_INTERNAL_HTTPDL_HTTPDL_H_
#define ZU_INTERNAL_HTTPDL_HTTPDL_H_

#include <functional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace httpdl {

struct Options {
  // Called with the path of the complete temporary file (closed) before it
  // replaces the file; an error keeps the old file, removes the temporary
  // one and is returned. Not called when the file is current.
  std::function<absl::Status(const std::string& tmp_path)> verify;
};

// Makes file hold the current contents of url.
absl::Status Download(const std::string& file, const std::string& url, const Options& opts = {});

// The URL the requests go to: a "https://" URL on the object store's public
// host (setting "buildenv.objstore_public_host") without a "?" gets "?" and
// now as decimal Unix seconds appended, so caches in between are bypassed;
// every other URL is returned unchanged.
std::string CacheBustedURL(const std::string& url, absl::Time now);

// An HTTP date in RFC 1123 form ("Mon, 02 Jan 2006 15:04:05 GMT"), else RFC
// 850 form ("Monday, 02-Jan-06 15:04:05 GMT"), else C asctime form
// ("Mon Jan  2 15:04:05 2006").
absl::StatusOr<absl::Time> ParseHTTPTime(const std::string& text);

}  // namespace httpdl

#endif  // ZU_INTERNAL_HTTPDL_HTTPDL_H_
