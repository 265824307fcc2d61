/*
 * Download asks for the headers with HEAD and stops there if the local file matches them;
 * otherwise it fetches the body with GET into a temporary file, which replaces the real one by
 * rename as the last step. The modification time set on the file is what the next call compares
 * with the server's, so the two halves depend on each other.
 */
#include "internal/httpdl/httpdl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "buildenv/buildenv.h"
#include "runtime/context.h"
#include "runtime/format.h"
#include "runtime/http/client.h"
#include "runtime/http/http.h"
#include "runtime/io.h"

namespace httpdl {
namespace {

struct FileInfo {
  bool regular = false;
  int64_t size = 0;
  absl::Time mtime;
};

absl::StatusOr<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return rt::ErrnoError(errno, "stat " + path);
  FileInfo fi;
  fi.regular = S_ISREG(st.st_mode);
  fi.size = st.st_size;
  fi.mtime = absl::TimeFromTimespec(st.st_mtim);
  return fi;
}

// The file is current when its size and modification time match the HEAD
// answer's Content-Length and Last-Modified.
bool IsCurrent(const std::string& file, const rt::http::Response& head) {
  auto fi = Stat(file);
  // A missing file or a directory is not an error here, just not current, so the download goes
  // ahead.
  if (!fi.ok() || !fi->regular) return false;
  std::string lm = head.header.Get("Last-Modified");
  std::string cl = head.header.Get("Content-Length");
  // Without both headers nothing can be compared, and the file is fetched again.
  if (lm.empty() || cl.empty()) return false;
  int64_t n = 0;
  if (!absl::SimpleAtoi(cl, &n) || n != fi->size) return false;
  auto t = ParseHTTPTime(lm);
  // Exact equality works because HTTP dates have whole seconds and SetTimes stored such a date.
  return t.ok() && *t == fi->mtime;
}

absl::Status SetTimes(const std::string& path, absl::Time t) {
  struct timespec ts[2];
  // Sets the access time and the modification time alike.
  ts[0] = ts[1] = absl::ToTimespec(t);
  if (::utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0) return rt::ErrnoError(errno, "chtimes " + path);
  return absl::OkStatus();
}

// Counts the bytes passed to the file.
class CountingWriter : public rt::Writer {
 public:
  explicit CountingWriter(rt::Writer& w) : w_(w) {}
  absl::Status Write(std::string_view data) override {
    absl::Status s = w_.Write(data);
    // Counts only writes that succeeded, so n() can be held against the announced length.
    if (s.ok()) n_ += static_cast<int64_t>(data.size());
    return s;
  }
  int64_t n() const { return n_; }

 private:
  rt::Writer& w_;
  int64_t n_ = 0;
};

// Writes the GET answer's body to tmp and checks that all of it arrived.
absl::Status WriteBody(rt::http::Response& resp, const std::string& url, const std::string& file,
                       const std::string& tmp) {
  auto f = rt::File::OpenFile(tmp, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!f.ok()) return f.status();
  CountingWriter cw(**f);
  auto copied = rt::Copy(cw, *resp.body);
  resp.body->Close().IgnoreError();
  if (!copied.ok()) {
    (*f)->Close().IgnoreError();
    return absl::UnknownError(absl::StrFormat("error copying %s to %s: %s", url, file, copied.status().message()));
  }
  // A negative content_length means the length is unknown, and the check is skipped. With 100
  // announced and 60 written, the error reads "after 60 of 100 bytes".
  if (resp.content_length >= 0 && cw.n() != resp.content_length) {
    (*f)->Close().IgnoreError();
    return absl::DataLossError(absl::StrFormat("error copying %s to %s: unexpected EOF after %d of %d bytes", url,
                                               file, cw.n(), resp.content_length));
  }
  // Closing can still report a failed write, so its status decides the result.
  return (*f)->Close();
}

}  // namespace

std::string CacheBustedURL(const std::string& url, absl::Time now) {
  // The slash after the host keeps longer host names with the same beginning from matching. At
  // Unix second 1700000000, a matching ".../a" becomes ".../a?1700000000", while ".../a?x=1" stays
  // as it is.
  if (absl::StartsWith(url, "https://" + buildenv::ObjStorePublicHost() + "/") && !absl::StrContains(url, "?")) {
    return absl::StrCat(url, "?", absl::ToUnixSeconds(now));
  }
  return url;
}

absl::StatusOr<absl::Time> ParseHTTPTime(const std::string& text) {
  static const char* const kLayouts[] = {
      "%a, %d %b %Y %H:%M:%S GMT",   // RFC 1123
      "%A, %d-%b-%y %H:%M:%S GMT",   // RFC 850
      "%a %b %e %H:%M:%S %Y",        // asctime
  };
  // The first layout that fits wins. GMT is matched as plain text, so the zone comes from the UTC
  // argument.
  for (const char* layout : kLayouts) {
    absl::Time t;
    std::string err;
    if (absl::ParseTime(layout, text, absl::UTCTimeZone(), &t, &err)) return t;
  }
  return absl::InvalidArgumentError(absl::StrCat("parsing time ", rt::Quote(text), ": not an HTTP date"));
}

absl::Status Download(const std::string& file, const std::string& url_in, const Options& opts) {
  // Computed once, so that HEAD and GET ask for the same URL even if the second changes between
  // them.
  const std::string url = CacheBustedURL(url_in, absl::Now());
  rt::http::Client& client = rt::http::DefaultClient();

  auto head = client.Do(rt::http::NewRequest(rt::Background(), "HEAD", url));
  if (!head.ok()) return head.status();
  (*head)->body->Close().IgnoreError();
  if ((*head)->status_code != 200) {
    return absl::UnknownError(
        absl::StrFormat("HTTP response of %s was %s (after HEAD request)", url, (*head)->status));
  }
  if (IsCurrent(file, **head)) return absl::OkStatus();

  auto resp = client.Get(rt::Background(), url);
  if (!resp.ok()) return resp.status();
  if ((*resp)->status_code != 200) {
    (*resp)->body->Close().IgnoreError();
    return absl::UnknownError(absl::StrFormat("HTTP status code of %s was %s", url, (*resp)->status));
  }
  // Taken from the GET answer, not the HEAD one, so the time belongs to the body being saved. It
  // is parsed before anything is written, because a file without this time could not be recognised
  // as current later.
  std::string lm_text = (*resp)->header.Get("Last-Modified");
  auto lm = ParseHTTPTime(lm_text);
  if (!lm.ok()) {
    (*resp)->body->Close().IgnoreError();
    return absl::InvalidArgumentError(absl::StrFormat("invalid or missing Last-Modified header %s: %s",
                                                      rt::Quote(lm_text), lm.status().message()));
  }

  // The old file stays in place until the new copy is complete and checked.
  const std::string tmp = file + ".tmp";
  ::unlink(tmp.c_str());
  // Each step runs only if those before it succeeded. The time is set after the body is written,
  // since writing would change it, and before the rename, which keeps it. The temporary file sits
  // beside the real one, so the rename stays within one directory.
  absl::Status s = WriteBody(**resp, url, file, tmp);
  if (s.ok() && opts.verify) s = opts.verify(tmp);
  if (s.ok()) s = SetTimes(tmp, *lm);
  if (s.ok() && std::rename(tmp.c_str(), file.c_str()) != 0) {
    s = rt::ErrnoError(errno, "rename " + tmp + " " + file);
  }
  // Covers a failure in any step above, including the rename itself; the first error is the one
  // returned.
  if (!s.ok()) ::unlink(tmp.c_str());
  return s;
}

}  // namespace httpdl
