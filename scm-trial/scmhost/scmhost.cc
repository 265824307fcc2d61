/*
 * Turns requests for repositories into downloads from an object store, followed by plain file, CGI
 * or proxy serving. The handler wraps the response writer to note status and size, then tries the
 * TLS page, the overview page and the load step before it hands the request to the route table. A
 * load compares the store's MD5 with the one last unpacked, downloads and checks the archive,
 * unpacks it beside the live tree and renames it into place. Requests share the cache map under
 * one mutex; each entry has its own mutex for a whole load and another for the values the overview
 * shows.
 */
#include "scm-trial/scmhost/scmhost.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "runtime/digest.h"
#include "runtime/format.h"
#include "runtime/hex.h"
#include "runtime/http/cgi.h"
#include "runtime/http/fileserver.h"
#include "runtime/http/reverseproxy.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "runtime/tabwriter.h"
#include "runtime/template/template.h"
#include "scm-trial/scmhost/pages/overview.html.h"

namespace scmhost {

namespace {

// The date form of the Unix date command: "Mon Jan  2 15:04:05 MST 2006".
std::string UnixDate(absl::Time t) { return absl::FormatTime("%a %b %e %H:%M:%S %Z %Y", t, absl::LocalTimeZone()); }

// Midnight UTC on 1 January of year 1. It lies far before the present, so a new cache entry counts
// as expired at its first request.
absl::Time ZeroTime() {
  static const absl::Time t = absl::FromCivil(absl::CivilSecond(1, 1, 1, 0, 0, 0), absl::UTCTimeZone());
  return t;
}

// Used for the remote address, where an empty value would leave the log line without its first
// column.
std::string dashOr(const std::string& s) { return s.empty() ? "-" : s; }

// Records the status and byte count of an answer for the access log and
// passes everything through.
class loggingResponseWriter : public rt::http::ResponseWriter {
 public:
  explicit loggingResponseWriter(rt::http::ResponseWriter& w) : w_(w) {}
  rt::http::Header& header() override { return w_.header(); }
  void WriteHeader(int status) override {
    code = status;
    w_.WriteHeader(status);
  }
  absl::Status Write(std::string_view data) override {
    // The size grows by what the wrapped writer accepted, not by data.size(), so a write that
    // fails halfway adds just the part that went through.
    const int64_t before = w_.written();
    absl::Status st = w_.Write(data);
    size += w_.written() - before;
    return st;
  }
  absl::Status Flush() override { return w_.Flush(); }
  absl::StatusOr<rt::http::TakenConn> TakeOver() override { return w_.TakeOver(); }
  const rt::Event& ClientGone() const override { return w_.ClientGone(); }
  void SetFlushEachWrite(bool on) override { w_.SetFlushEachWrite(on); }
  void Abort() override { w_.Abort(); }
  int status() const override { return w_.status(); }
  int64_t written() const override { return w_.written(); }
  rt::http::ConnOf Connection() const override { return w_.Connection(); }

  // Stays at 200 for a handler that writes a body without calling WriteHeader. Handler() reads
  // both fields once the dispatch has returned.
  int code = 200;
  int64_t size = 0;

 private:
  rt::http::ResponseWriter& w_;
};

// The path of an archive entry under dir, or an error when it climbs out.
absl::StatusOr<std::string> EntryPath(const std::string& dir, const std::string& name) {
  // The parts act as a stack. "a/./b/../c" ends as a, c and gives dir/a/c; "a/../../x" pops a,
  // meets the second ".." with nothing left and is an error. The empty part before a leading slash
  // is dropped, so "/etc/x" becomes dir/etc/x.
  std::vector<std::string> parts;
  for (absl::string_view p : absl::StrSplit(name, '/')) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (parts.empty()) return absl::InvalidArgumentError(absl::StrCat("zip entry ", rt::Quote(name), " leaves ", dir));
      parts.pop_back();
      continue;
    }
    parts.emplace_back(p);
  }
  // Names such as "", "./" or "a/.." come down to dir itself, without a trailing slash.
  if (parts.empty()) return dir;
  return dir + "/" + absl::StrJoin(parts, "/");
}

// Expects a slash in path: without one, rfind gives npos and the whole string comes back.
std::string Parent(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Unpacks the zip archive at zip into dir (which exists).
absl::Status Unzip(const std::string& zip, const std::string& dir) {
  struct archive* a = archive_read_new();
  // Frees the archive handle on every return below. The error texts belong to that handle, and
  // StrCat copies them before the destructor runs.
  struct Free {
    struct archive* a;
    ~Free() { archive_read_free(a); }
  } free_a{a};
  archive_read_support_format_zip(a);
  if (archive_read_open_filename(a, zip.c_str(), 64 << 10) != ARCHIVE_OK) {
    return absl::DataLossError(absl::StrCat("zip: ", archive_error_string(a)));
  }
  std::vector<char> buf(64 << 10);
  for (;;) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) return absl::OkStatus();
    // A warning still yields a usable entry, so it is let through; any other result ends the
    // unpacking.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return absl::DataLossError(absl::StrCat("zip: ", archive_error_string(a)));
    const char* pn = archive_entry_pathname(e);
    const std::string name = pn ? pn : "";
    // Resolved before anything is created for this entry. Entries ahead of a bad one are already
    // on disk by then, so the caller must unpack into a directory it can throw away.
    auto path = EntryPath(dir, name);
    if (!path.ok()) return path.status();
    // Zip archives mark a directory by a trailing slash in its name, so the name is tested as well
    // as the entry type.
    const bool is_dir = archive_entry_filetype(e) == AE_IFDIR || absl::EndsWith(name, "/");
    if (is_dir) {
      if (absl::Status st = rt::MkdirAll(*path, 0777); !st.ok()) return st;
      continue;
    }
    // An archive may hold "a/b/c.txt" without entries for a and a/b, so the parents are made here.
    if (absl::Status st = rt::MkdirAll(Parent(*path), 0777); !st.ok()) return st;
    auto f = rt::File::Create(*path, 0666);
    if (!f.ok()) return f.status();
    for (;;) {
      la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
      // Any negative count stops the unpacking, even the warning code that is accepted for
      // headers.
      if (n < 0) {
        (*f)->Close().IgnoreError();
        return absl::DataLossError(absl::StrCat("zip: ", name, ": ", archive_error_string(a)));
      }
      if (n == 0) break;
      if (absl::Status st = (*f)->Write(std::string_view(buf.data(), static_cast<size_t>(n))); !st.ok()) {
        (*f)->Close().IgnoreError();
        return st;
      }
    }
    // Checked because a write error can surface as late as the close.
    if (absl::Status st = (*f)->Close(); !st.ok()) return st;
  }
}

// Copies into two writers at once.
class TeeWriter : public rt::Writer {
 public:
  // Keeps references, so both writers must outlive this object.
  TeeWriter(rt::Writer& a, rt::Writer& b) : a_(a), b_(b) {}
  absl::Status Write(std::string_view data) override {
    // The second writer sees a block only after the first has taken it. In load() the digest
    // therefore never covers bytes that the file refused.
    if (absl::Status st = a_.Write(data); !st.ok()) return st;
    return b_.Write(data);
  }

 private:
  rt::Writer &a_, &b_;
};

// Follows symbolic links, and takes any stat failure, including a denied permission, as absence.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// The comparison is exact and case matters, so "Git" is refused. loadAndHandle() tests the first
// path segment with it, and "insecure" and "tls" start no load.
bool isLoadDir(std::string_view dir) {
  for (const char* d : {"auth", "zu", "git", "hg", "svn", "fossil", "bzr"}) {
    if (dir == d) return true;
  }
  return false;
}

// The ranges are ASCII whatever the locale, so the bytes of "é" fail. Dots and slashes fail too,
// which matters because loadAndHandle() passes an accepted name on to become part of object names
// and file paths.
bool validName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
      return false;
    }
  }
  return true;
}

std::string accessLogLine(const std::string& remote_addr, absl::Time start, const std::string& method,
                          const std::string& uri, const std::string& proto, int code, int64_t size,
                          const std::string& referer, const std::string& user_agent, const std::string& host) {
  // The status is padded to three digits, so 5 is logged as 005. Only the address falls back to a
  // dash; an empty referer or user agent shows as a pair of quotes.
  return absl::StrFormat("%s - - [%s] %s %03d %d %s %s %s\n", dashOr(remote_addr),
                         absl::FormatTime("%d/%b/%Y:%H:%M:%S %z", start, absl::LocalTimeZone()),
                         rt::Quote(absl::StrCat(method, " ", uri, " ", proto)), code, size, rt::Quote(referer),
                         rt::Quote(user_agent), rt::Quote(host));
}

const char kHgwebCfg[] = "\n[paths]\n/hg/ = /DIR/hg/*\n";

// The raw string opens with the line break that ends the "#!" line. That line must stay the first
// bytes of the script, or the kernel cannot find the interpreter.
std::string hgwebPy(const std::string& python) {
  return absl::StrCat("#!", python, R"(
# scmhost's Mercurial gateway: publishes the repositories that hgweb.cfg
# (one directory up from the working directory <data>/hg) names, as a CGI
# program.
from mercurial import demandimport; demandimport.enable()
from mercurial.hgweb.hgwebdir_mod import hgwebdir
import mercurial.hgweb.wsgicgi as wsgicgi

wsgicgi.launch(hgwebdir(b'../hgweb.cfg'))
)");
}

// The clock is taken from opts_, since the parameter has been moved from by then; this needs opts_
// to be declared before clock_. A clock given by the caller is held by reference and must outlive
// the server.
Server::Server(Options opts) : opts_(std::move(opts)), clock_(opts_.clock ? *opts_.clock : rt::RealClock()) {}

absl::StatusOr<std::unique_ptr<Server>> Server::New(Options opts) {
  if (!opts.store) return absl::InvalidArgumentError("scmhost: no object store");
  std::unique_ptr<Server> s(new Server(std::move(opts)));
  if (absl::Status st = s->setUpHandlers(); !st.ok()) return st;
  return s;
}

absl::Status Server::setUpHandlers() {
  const std::string& data = opts_.data_dir;
  // For "zu", a request for /zu/t/a.txt loses "/zu/" and is looked up as t/a.txt under <data>/zu.
  auto serveDir = [&](const std::string& d) {
    return rt::http::StripPrefix("/" + d + "/", rt::http::FileServer(data + "/" + d));
  };
  mux_.Handle("/zu/", serveDir("zu"));

  // git: git's own HTTP service, run as a CGI program over <data>/git.
  rt::MkdirAll(data + "/git", 0777).IgnoreError();
  auto git = rt::LookPath("git");
  if (!git.ok()) return git.status();
  // The project root is the data directory itself, because the empty CGI root leaves "/git/" in
  // the path: /git/r/info/refs is then found at <data>/git/r/info/refs. Without
  // GIT_HTTP_EXPORT_ALL, git refuses repositories that lack its export marker file.
  mux_.Handle("/git/", rt::http::CGIHandler{.path = *git,
                                            .args = {"http-backend"},
                                            .dir = data + "/git",
                                            .env = {"GIT_PROJECT_ROOT=" + rt::http::CleanPath(data),
                                                    "GIT_HTTP_EXPORT_ALL=1"},
                                            .root = ""}
                           .AsHandler());

  // Mercurial: its web application, run as a CGI program over <data>/hg.
  // Written anew each time, so that the mode is the one given.
  ::unlink((data + "/hgweb.py").c_str());
  // Unlike a missing git, this does not fail the start: the other routes work without Python.
  if (::access(opts_.python_path.c_str(), X_OK) != 0) {
    rt::log::Printf("hgweb.py names the interpreter %s, which cannot be run: %s; Mercurial requests will fail",
                    opts_.python_path, std::strerror(errno));
  }
  if (absl::Status st = rt::WriteFile(data + "/hgweb.py", hgwebPy(opts_.python_path), 0777); !st.ok()) return st;
  ::unlink((data + "/hgweb.cfg").c_str());
  if (absl::Status st = rt::WriteFile(data + "/hgweb.cfg", absl::StrReplaceAll(kHgwebCfg, {{"DIR", data}}), 0777);
      !st.ok()) {
    return st;
  }
  rt::MkdirAll(data + "/hg", 0777).IgnoreError();
  // The empty root keeps "/hg/" in the path the script sees, and that is the prefix hgweb.cfg maps
  // to the repositories.
  mux_.Handle("/hg/", rt::http::CGIHandler{.path = data + "/hgweb.py", .args = {}, .dir = data + "/hg", .env = {},
                                           .root = ""}
                          .AsHandler());

  // These requests pass the load step as well, so a loaded tree is in place under <data>/svn
  // before the request is forwarded.
  mux_.Handle("/svn/", rt::http::SingleHostReverseProxy(opts_.svn_target));
  mux_.Handle("/fossil/", [this](rt::http::ResponseWriter& w, rt::http::Request& r) { fossilDispatch(w, r); });
  mux_.Handle("/bzr/", serveDir("bzr"));
  mux_.Handle("/insecure/", [](rt::http::ResponseWriter& w, rt::http::Request& r) {
    // The same request over plain HTTP, without the "/insecure" prefix.
    std::string path = r.url.EscapedPath();
    // 9 is the length of "/insecure", so "/insecure/git/r" becomes "/git/r". The escaped form of
    // the path is used to carry percent escapes over into the new URL.
    if (absl::StartsWith(path, "/insecure")) path = path.substr(9);
    std::string target = absl::StrCat("http://", r.host, path);
    if (!r.url.raw_query.empty()) absl::StrAppend(&target, "?", r.url.raw_query);
    rt::http::Redirect(w, r, target, 301);
  });
  mux_.Handle("/auth/", newAuthHandler(data + "/auth"));
  return absl::OkStatus();
}

void Server::fossilDispatch(rt::http::ResponseWriter& w, rt::http::Request& r) {
  // Relies on the route for the "/fossil/" prefix. "/fossil/f1/timeline" leaves "f1/timeline" and
  // the name f1; without a further slash the whole rest is the name. The repository is then
  // <data>/fossil/f1/f1.fossil.
  std::string rest = r.url.path.substr(std::string("/fossil/").size());
  const std::string name = rest.substr(0, rest.find('/'));
  const std::string repo = rt::http::CleanPath(absl::StrCat(opts_.data_dir, "/fossil/", name, "/", name, ".fossil"));
  if (!Exists(repo)) {
    w.WriteHeader(404);
    return;
  }
  const std::string script = repo + ".cgi";
  // The script lies inside the live tree, so a reload that replaces the tree removes it and the
  // next request writes it again.
  if (!Exists(script)) {
    rt::WriteFile(script, absl::StrCat("#!", opts_.fossil_path, "\nrepository: ", repo, "\n"), 0777).IgnoreError();
  }
  // With this root, "/fossil/f1/timeline" reaches fossil as script name "/fossil/f1" and path info
  // "/timeline".
  rt::http::CGIHandler h{.path = script, .args = {}, .dir = opts_.data_dir + "/fossil", .env = {},
                         .root = "/fossil/" + name};
  h.ServeHTTP(w, r);
}

rt::http::Handler Server::Handler() {
  return [this](rt::http::ResponseWriter& w, rt::http::Request& r) {
    loggingResponseWriter lw(w);
    const absl::Time start = absl::Now();
    bool failed = false;
    try {
      loadAndHandle(lw, r);
    } catch (...) {
      failed = true;
    }
    // 999 is no HTTP status. It marks the failed handler in the log and is not sent to the client.
    if (failed) lw.code = 999;
    const std::string line =
        accessLogLine(r.remote_addr, start, r.method, r.request_uri, r.proto, lw.code, lw.size,
                      r.header.Get("Referer"), r.header.Get("User-Agent"), r.host);
    if (opts_.access_log) {
      // Called from whichever task serves the request, so the function must cope with several
      // calls at once.
      opts_.access_log(line);
    } else {
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    // A handler that failed abnormally leaves its answer abandoned.
    if (failed) w.Abort();
  };
}

void Server::loadAndHandle(rt::http::ResponseWriter& w, rt::http::Request& r) {
  const std::string& path = r.url.path;
  // Tested before the recorder runs, so views of the debug page are not recorded themselves.
  if (path == "/tls" && opts_.tls_page) return opts_.tls_page(w, r);
  if (opts_.tls_log) opts_.tls_log(w, r);
  if (path == "/") return overview(w, r);
  // "/git/r/x" splits into "", "git", "r", "x". "/git/" gives an empty third part, which
  // validName() refuses, so it goes to the route table without a load.
  std::vector<std::string> parts = absl::StrSplit(path, '/');
  if (parts.size() >= 3 && parts[0].empty() && isLoadDir(parts[1]) && validName(parts[2])) {
    const rt::http::Values q = r.url.Query();
    const bool force = q.Get("scmhost-force-reload") == "1" || q.Get("zu-get") == "1";
    // Nothing is returned on failure: the route then serves the older tree if there is one, or
    // answers as for a missing file.
    loadFS(parts[1], parts[2], force);
  }
  mux_.ServeHTTP(w, r);
}

void Server::loadFS(const std::string& dir, const std::string& name, bool force) {
  const std::string key = dir + "/" + name;
  if (absl::Status st = rt::MkdirAll(opts_.data_dir + "/" + dir, 0777); !st.ok()) {
    rt::log::Printf("%s: %s", key, st.message());
    return;
  }
  std::shared_ptr<cacheEntry> e;
  {
    absl::MutexLock lock(&cache_mu_);
    // The map's mutex covers just the lookup and the insertion. The shared pointer is copied out
    // so that a long load of one repository does not hold up requests for others. Names the store
    // does not have get an entry too.
    auto& slot = cache_[key];
    if (!slot) {
      slot = std::make_shared<cacheEntry>();
      absl::MutexLock l(&slot->mu);
      slot->expire = ZeroTime();
      absl::MutexLock s(&slot->shown_mu);
      slot->shown_expire = ZeroTime();
    }
    e = slot;
  }
  // Simultaneous requests for one repository queue here. The clock is read after the wait, so
  // those that waited find the new expiry time and return without a load of their own.
  absl::MutexLock lock(&e->mu);
  const absl::Time now = clock_.Now();
  if (!force && now < e->expire) return;
  // Moved before any network access: a failing load is not retried before
  // then unless forced.
  e->expire = now + kCacheLifetime;
  {
    absl::MutexLock s(&e->shown_mu);
    e->shown_expire = e->expire;
  }
  if (absl::Status st = load(dir, name, *e); !st.ok()) rt::log::Printf("%s: %s", key, st.message());
}

absl::Status Server::load(const std::string& dir, const std::string& name, cacheEntry& e) {
  const rt::Context ctx = rt::Background();
  const std::string object = dir + "/" + name + ".zip";
  auto attrs = opts_.store->Attrs(ctx, opts_.bucket, object);
  if (!attrs.ok()) return attrs.status();
  // A new entry has an empty digest, so the first request after a restart downloads the archive
  // even if its tree is still on disk.
  if (attrs->md5 == e.md5) return absl::OkStatus();

  const std::string base = opts_.data_dir + "/" + dir;
  const std::string zip = base + "/" + name + ".zip";
  auto reader = opts_.store->NewReader(ctx, opts_.bucket, object);
  if (!reader.ok()) return reader.status();
  struct CloseReader {
    rt::ReadCloser& r;
    ~CloseReader() { r.Close().IgnoreError(); }
  } close_reader{**reader};
  {
    auto f = rt::File::Create(zip, 0666);
    if (!f.ok()) return f.status();
    rt::Hasher h(rt::DigestKind::kMD5);
    // Hashes the bytes while they are written, so the archive need not be read back for the check.
    TeeWriter tee(**f, h);
    auto n = rt::Copy(tee, **reader);
    // Closed before either status is looked at, so a failed copy does not leave the file open; the
    // copy's error is the one reported.
    absl::Status closed = (*f)->Close();
    if (!n.ok()) return n.status();
    if (!closed.ok()) return closed;
    const std::string sum = h.Sum();
    if (attrs->md5 != sum) {
      return absl::DataLossError(
          absl::StrFormat("load: unexpected md5 %s != %s", rt::HexEncode(sum), rt::HexEncode(attrs->md5)));
    }
    const std::string unpack = base + "/_" + name;
    const std::string live = base + "/" + name;
    // Clears what an earlier failed unpack left behind, as mkdir needs the name to be free.
    if (absl::Status st = rt::RemoveAll(unpack); !st.ok()) return st;
    if (::mkdir(unpack.c_str(), 0777) != 0) return rt::ErrnoError(errno, "mkdir " + unpack);
    if (absl::Status st = Unzip(zip, unpack); !st.ok()) return st;
    // Reached only after a full unpack. The old tree has to go first because rename cannot replace
    // a directory that has files in it.
    if (absl::Status st = rt::RemoveAll(live); !st.ok()) return st;
    if (::rename(unpack.c_str(), live.c_str()) != 0) return rt::ErrnoError(errno, "rename " + unpack + " " + live);
    // Recorded last: a failure further up leaves the old digest, and the next attempt tries the
    // whole load again.
    e.md5 = sum;
    absl::MutexLock s(&e.shown_mu);
    e.shown_md5 = sum;
  }
  return absl::OkStatus();
}

void Server::overview(rt::http::ResponseWriter& w, rt::http::Request&) {
  static const rt::tmpl::BuiltIn tmpl("overview.html", zu_embedded::scm_trial_scmhost_pages_overview_html);
  std::vector<std::string> lines;
  {
    absl::MutexLock lock(&cache_mu_);
    for (const auto& [key, e] : cache_) {
      // Takes shown_mu and not mu, which a running load may hold for a long time.
      absl::MutexLock s(&e->shown_mu);
      lines.push_back(absl::StrCat(key, "\t", rt::HexEncode(e->shown_md5), "\t", UnixDate(e->shown_expire), "\n"));
    }
  }
  std::sort(lines.begin(), lines.end());
  rt::TabWriter tw(1, 8, 1, '\t');
  for (const std::string& l : lines) tw.Write(l);
  auto page = tmpl.Render(rt::tmpl::Value::Record({{"Host", opts_.public_host},
                                                   {"Date", UnixDate(clock_.Now())},
                                                   {"Build", opts_.build_info},
                                                   {"Cache", tw.Flush()}}));
  // The page is rendered in full before anything is written, so a template error can still be
  // answered with 500.
  if (!page.ok()) return rt::http::Error(w, std::string(page.status().message()), 500);
  w.Write(*page).IgnoreError();
}

}  // namespace scmhost
