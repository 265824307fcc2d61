/*
 * Maps a request path to a file or directory below a root and answers with the file, a redirect or
 * a list of entries. FileServer cleans the path, looks it up with stat and picks the branch;
 * ServeFileAt and ServeDirList write the answer. StripPrefix wraps another handler and shortens
 * the path it sees, which is why the redirects here are relative. The handlers own their root or
 * prefix and keep nothing between requests.
 */
#include "runtime/http/fileserver.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/time/time.h"
#include "runtime/http/pages.h"
#include "runtime/io.h"

namespace rt::http {

namespace {

void ServeDirList(ResponseWriter& w, const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat st;
      // stat follows links, so a link to a directory gets the slash too; an entry whose stat fails
      // is still listed, as a plain name.
      if (::stat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) n += "/";
      names.push_back(n);
    }
    ::closedir(d);
  } else {
    Error(w, "Error reading directory", 500);
    return;
  }
  // readdir promises no order. The slash is already on and counts: "a.txt" sorts before "a/".
  std::sort(names.begin(), names.end());
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  rt::tmpl::List entries;
  for (const std::string& n : names) {
    const bool is_dir = absl::EndsWith(n, "/");
    // The slash comes off before escaping and goes back after, so it stays a path separator.
    std::string href = PathEscape(is_dir ? n.substr(0, n.size() - 1) : n) + (is_dir ? "/" : "");
    // A name with a colon reads as a scheme ("javascript:x"): made a path.
    if (href.find(':') != std::string::npos) href = "./" + href;
    entries.push_back(rt::tmpl::Value::Record({{"Href", href}, {"Name", n}}));
  }
  WritePage(w, "dirlist.html", rt::tmpl::Value(std::move(entries)));
}

void ServeFileAt(ResponseWriter& w, Request& r, const std::string& file, const struct stat& st) {
  auto f = File::Open(file);
  if (!f.ok()) {
    if (absl::IsNotFound(f.status())) return NotFound(w, r);
    Error(w, "403 Forbidden", 403);
    return;
  }
  absl::Time mod = absl::FromUnixNanos(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  ServeContent(w, r, file, mod, **f, st.st_size);
  (*f)->Close().IgnoreError();
}

}  // namespace

Handler FileServer(std::string root) {
  return [root = std::move(root)](ResponseWriter& w, Request& r) {
    std::string upath = r.url.path;
    // StripPrefix may leave no leading slash: "/static/a.css" without "/static/" is "a.css", which
    // would join root "/srv" as "/srva.css".
    if (!absl::StartsWith(upath, "/")) upath = "/" + upath;
    const std::string clean = CleanPath(upath);
    const std::string full = root + clean;
    struct stat st;
    if (::stat(full.c_str(), &st) != 0) return NotFound(w, r);
    if (S_ISDIR(st.st_mode)) {
      // From "/docs" the relative target "docs/" resolves to "/docs/"; without the final slash,
      // the links of a listing would resolve against the parent.
      if (!absl::EndsWith(r.url.path, "/")) {
        std::string base = r.url.path.substr(r.url.path.rfind('/') + 1);
        std::string target = PathEscape(base) + "/";
        if (!r.url.raw_query.empty()) target += "?" + r.url.raw_query;
        // Relative to the directory itself, whatever prefix was stripped.
        w.header().Set("Location", target);
        w.WriteHeader(301);
        return;
      }
      struct stat ist;
      std::string index = full + "index.html";
      if (::stat(index.c_str(), &ist) == 0 && S_ISREG(ist.st_mode)) return ServeFileAt(w, r, index, ist);
      return ServeDirList(w, full);
    }
    // A file asked for with a final slash, or ".../index.html": the
    // canonical form.
    if (absl::EndsWith(r.url.path, "/index.html") || absl::EndsWith(r.url.path, "/")) {
      // From "/docs/index.html", "./" resolves to "/docs/", so an index has one address.
      w.header().Set("Location", absl::EndsWith(r.url.path, "/index.html")
                                     ? std::string("./")
                                     : "../" + PathEscape(clean.substr(clean.rfind('/') + 1)));
      w.WriteHeader(301);
      return;
    }
    ServeFileAt(w, r, full, st);
  };
}

Handler StripPrefix(std::string prefix, Handler h) {
  return [prefix = std::move(prefix), h = std::move(h)](ResponseWriter& w, Request& r) {
    if (!absl::StartsWith(r.url.path, prefix)) return NotFound(w, r);
    std::string saved = r.url.path, saved_raw = r.url.raw_path;
    r.url.path = r.url.path.substr(prefix.size());
    // The raw form still spells the full path and would contradict the shortened one.
    r.url.raw_path.clear();
    h(w, r);
    r.url.path = saved;
    r.url.raw_path = saved_raw;
  };
}

}  // namespace rt::http
