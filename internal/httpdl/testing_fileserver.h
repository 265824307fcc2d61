// Test helper: a loopback HTTP server of named files with controllable
// faults, counting the HEAD and GET requests it answers. Header-only; for
// tests.
#ifndef ZU_INTERNAL_HTTPDL_TESTING_FILESERVER_H_
#define ZU_INTERNAL_HTTPDL_TESTING_FILESERVER_H_

#include <map>
#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "runtime/http/http.h"
#include "runtime/http/server.h"
#include "runtime/net/conn.h"
#include "runtime/task.h"
#include "runtime/status.h"

namespace httpdl::testing {

// The test's thread and the server's handlers both use the file map, the counters and the request
// log, so mu_ guards them. Put affects requests that look up the path afterwards; one that has
// already copied its File finishes with the old one.
class FileServer {
 public:
  struct File {
    std::string body{};
    absl::Time modified = absl::FromUnixSeconds(1600000000);
    bool no_last_modified = false;  // GET answers without Last-Modified
    int64_t truncate_to = -1;       // GET announces the whole length, sends this many bytes
    int status = 200;
  };

  FileServer() {
    srv_ = std::make_unique<rt::http::Server>([this](rt::http::ResponseWriter& w, rt::http::Request& r) {
      Serve(w, r);
    });
    // Port 0 lets the system pick a free port, and Addr then tells which. Listening starts before
    // the task does, so a client may connect as soon as the constructor returns.
    auto l = rt::net::Listen("tcp", "127.0.0.1:0");
    addr_ = (*l)->Addr();
    std::shared_ptr<rt::net::Listener> lp(std::move(*l));
    rt::http::Server* s = srv_.get();
    rt::FatalIfError("starting a task", tasks_.Spawn([s, lp] {
      s->ServeShared(lp).IgnoreError();
    }));
  }
  ~FileServer() {
    // Close makes ServeShared return; without it Wait would block. Both happen here, while the
    // members that Serve uses still exist.
    srv_->Close();
    tasks_.Wait();
  }

  void Put(const std::string& path, File f) {
    absl::MutexLock l(&mu_);
    files_[path] = std::move(f);
  }
  void Remove(const std::string& path) {
    absl::MutexLock l(&mu_);
    files_.erase(path);
  }
  // Nothing is inserted between address and path, so path must begin with "/".
  std::string URL(const std::string& path) const { return "http://" + addr_ + path; }
  const std::string& addr() const { return addr_; }
  int heads() const {
    absl::MutexLock l(&mu_);
    return heads_;
  }
  int gets() const {
    absl::MutexLock l(&mu_);
    return gets_;
  }
  // Request targets in arrival order, as "HEAD /x?1" lines.
  std::vector<std::string> requests() const {
    absl::MutexLock l(&mu_);
    return requests_;
  }

 private:
  static std::string HTTPDate(absl::Time t) {
    return absl::FormatTime("%a, %d %b %Y %H:%M:%S GMT", t, absl::UTCTimeZone());
  }

  void Serve(rt::http::ResponseWriter& w, rt::http::Request& r) {
    File f;
    {
      absl::MutexLock l(&mu_);
      // The log keeps the query, while the lookup below uses the path alone: "/x?1" is logged in
      // full and served from "/x". Requests for unknown paths are logged and counted too.
      requests_.push_back(r.method + " " + r.request_uri);
      if (r.method == "HEAD") ++heads_;
      if (r.method == "GET") ++gets_;
      auto it = files_.find(r.url.path);
      if (it == files_.end()) {
        rt::http::NotFound(w, r);
        return;
      }
      // Works on a copy, so the answer is written without holding the lock.
      f = it->second;
    }
    if (f.status != 200) {
      rt::http::Error(w, rt::http::StatusText(f.status), f.status);
      return;
    }
    // The length is that of the whole body, before any cut: with 100 bytes and truncate_to 40, the
    // client is promised 100 and gets 40.
    w.header().Set("Content-Length", absl::StrCat(f.body.size()));
    if (r.method == "HEAD" || !f.no_last_modified) w.header().Set("Last-Modified", HTTPDate(f.modified));
    w.WriteHeader(200);
    if (r.method == "HEAD") return;
    std::string body = f.body;
    if (f.truncate_to >= 0) body.resize(f.truncate_to);
    w.Write(body).IgnoreError();
  }

  mutable absl::Mutex mu_;
  std::map<std::string, File> files_;
  int heads_ = 0, gets_ = 0;
  std::vector<std::string> requests_;
  std::unique_ptr<rt::http::Server> srv_;
  std::string addr_;
  rt::TaskGroup tasks_;
};

}  // namespace httpdl::testing

#endif  // ZU_INTERNAL_HTTPDL_TESTING_FILESERVER_H_
