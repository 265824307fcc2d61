// The corpus server's log endpoints for tests and benchmarks of its
// readers: a QCSLog over a bucket of the embedded object store, with
// "/logs" and "/logs/N" served on loopback, and the store's public download
// host (over TLS, the address the index names for completed segments) as
// the network source expects it. Every request is recorded with the bytes
// its body carried, and a path can be made to fail.
//
//   qcslog::testing::LogServer srv(dir);
//   srv.Project("h/a");                                 // appends a mutation
//   auto src = corpex::NewNetworkMutationSource(srv.LogsURL(), cache, srv.SourceOptions());
//
// While it lives it overrides the setting "qcslog.objstore_public_host".
// Thread-safe.
#ifndef ZU_CORPEX_CORPEXD_QCSLOG_TESTING_SERVER_H_
#define ZU_CORPEX_CORPEXD_QCSLOG_TESTING_SERVER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "corpex/corpexd/qcslog/qcslog.h"
#include "corpex/netsource.h"
#include "runtime/http/client.h"

namespace qcslog::testing {

class LogServer {
 public:
  // The store lives in dir; the log is bucket "corpus-log". The log
  // endpoints listen on listen (a loopback address; port 0: any), so a
  // test can start a server again where a reader knows it.
  explicit LogServer(const std::string& dir, Options opts = {}, const std::string& listen = "127.0.0.1:0");
  ~LogServer();
  LogServer(const LogServer&) = delete;
  LogServer& operator=(const LogServer&) = delete;

  // False when a server could not start (the test should stop).
  bool ok() const { return ok_; }
  QCSLog& log() { return *log_; }
  // "http://127.0.0.1:PORT/logs", and "127.0.0.1:PORT".
  std::string LogsURL() const { return base_ + "/logs"; }
  std::string Addr() const { return base_.substr(sizeof("http://") - 1); }
  // A client that trusts the public host's certificate, and the network
  // source's options with it.
  rt::http::Client* client() { return client_.get(); }
  corpex::NetSourceOptions SourceOptions() {
    corpex::NetSourceOptions o;
    o.client = client_.get();
    return o;
  }
  // The CA of the public host's certificate (for a program's SSL_CERT_FILE).
  const std::string& CAPem() const;

  // Appends a mutation whose Gerrit part names the project key.
  void Project(const std::string& key);

  // The request targets so far ("/logs", "/logs/0", "/corpus-log/0000.<sha>.mutlog"),
  // and the body bytes sent for them; each call empties the record.
  std::vector<std::string> Take();
  int64_t TakeBytes();
  // The next n requests whose path begins with prefix answer 500.
  void FailNext(const std::string& prefix, int n = 1);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<QCSLog> log_;
  std::unique_ptr<rt::http::Client> client_;
  std::string base_;
  bool ok_ = false;
};

}  // namespace qcslog::testing

#endif  // ZU_CORPEX_CORPEXD_QCSLOG_TESTING_SERVER_H_
