// A stand-in for the download host and the download site that release's
// upload mode talks to, on one loopback server over an object store.
//
// The host answers HEAD "/zu/<name>" with 404 until its edge cache holds the
// object: after `misses` probes of that name, or at once for every object
// once "POST /kick" arrived (the edge-kick command: curl -s -X POST <kick>).
// Only public objects of the bucket are ever served. The site takes
// "POST /dl/upload?key=..&user=..", refuses a wrong key with 403, and keeps
// each record's body and the raw query.
//
//   release::testutil::DownloadStandIn dl(store, "zuorg", "sekrit");
//   settings::ScopedOverride s({{"release.download_host", dl.URL()}, {"release.download_site", dl.URL()}});
#ifndef ZU_CMD_RELEASE_TESTING_DLSITE_H_
#define ZU_CMD_RELEASE_TESTING_DLSITE_H_

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "platform/objstore/objstore.h"
#include "runtime/http/http.h"
#include "runtime/http/server.h"
#include "runtime/net/conn.h"

namespace release::testutil {

class DownloadStandIn {
 public:
  DownloadStandIn(std::shared_ptr<platform::objstore::Client> store, std::string bucket, std::string key,
                  int misses = 2)
      : store_(std::move(store)), bucket_(std::move(bucket)), key_(std::move(key)), misses_(misses) {
    srv_ = std::make_unique<rt::http::Server>(
        [this](rt::http::ResponseWriter& w, rt::http::Request& r) { Serve(w, r); });
    auto l = rt::net::Listen("tcp", "127.0.0.1:0");
    if (!l.ok()) return;
    url_ = absl::StrCat("http://", (*l)->Addr());
    serving_ = std::thread([this, l = std::move(*l)]() mutable { srv_->Serve(std::move(l)).IgnoreError(); });
  }
  ~DownloadStandIn() {
    srv_->Close();
    if (serving_.joinable()) serving_.join();
  }

  std::string URL() const { return url_; }
  std::string KickURL() const { return url_ + "/kick"; }
  std::vector<std::string> Records() const {
    absl::MutexLock l(&mu_);
    return records_;
  }
  std::vector<std::string> Queries() const {
    absl::MutexLock l(&mu_);
    return queries_;
  }
  int Probes(const std::string& name) const {
    absl::MutexLock l(&mu_);
    auto it = probes_.find(name);
    return it == probes_.end() ? 0 : it->second;
  }

 private:
  void Serve(rt::http::ResponseWriter& w, rt::http::Request& r) {
    const std::string path = r.url.path;
    if (r.method == "POST" && path == "/kick") {
      absl::MutexLock l(&mu_);
      kicked_ = true;
      w.WriteHeader(204);
      return;
    }
    if (r.method == "HEAD" && absl::StartsWith(path, "/zu/")) {
      const std::string name = path.substr(4);
      bool cached;
      {
        absl::MutexLock l(&mu_);
        cached = kicked_ || ++probes_[name] > misses_;
        if (kicked_) ++probes_[name];
      }
      auto a = store_->Attrs(r.ctx, bucket_, name);
      if (!cached || !a.ok() || !a->public_read) {
        w.WriteHeader(404);
        return;
      }
      w.header().Set("Content-Length", absl::StrCat(a->size));
      w.WriteHeader(200);
      return;
    }
    if (r.method == "POST" && path == "/dl/upload") {
      auto body = r.body != nullptr ? rt::ReadAllAtMost(*r.body, 1 << 20) : absl::StatusOr<std::string>("");
      if (r.url.raw_query.find("key=") != 0 || r.FormValue("key") != key_ || r.FormValue("user").empty()) {
        rt::http::Error(w, "bad key", 403);
        return;
      }
      absl::MutexLock l(&mu_);
      queries_.push_back(r.url.raw_query);
      records_.push_back(body.ok() ? *body : "");
      return;
    }
    rt::http::Error(w, "not found", 404);
  }

  std::shared_ptr<platform::objstore::Client> store_;
  const std::string bucket_, key_;
  const int misses_;
  std::string url_;
  std::unique_ptr<rt::http::Server> srv_;
  std::thread serving_;
  mutable absl::Mutex mu_;
  bool kicked_ ABSL_GUARDED_BY(mu_) = false;
  std::map<std::string, int> probes_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> records_ ABSL_GUARDED_BY(mu_), queries_ ABSL_GUARDED_BY(mu_);
};

}  // namespace release::testutil

#endif  // ZU_CMD_RELEASE_TESTING_DLSITE_H_
