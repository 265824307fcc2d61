// Test-only: hostdeck's handler on a loopback server over a fresh embedded
// store, and a client that reads whole answers.
#ifndef ZU_APP_HOSTDECK_TESTING_ENV_H_
#define ZU_APP_HOSTDECK_TESTING_ENV_H_

#include <filesystem>
#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "app/hostdeck/app.h"
#include "app/hostdeck/store.h"
#include "platform/docdb/docdb.h"
#include "runtime/http/client.h"
#include "runtime/http/server.h"
#include "runtime/net/conn.h"
#include "runtime/task.h"
#include "runtime/testing_tempdir.h"

namespace hostdeck::testing {

// Ties a store, an App and a loopback server together for one test. Check ok() first, then call
// Start, then Do; base() is empty until Start has got its listener. The destructor stops the
// server.
class Env {
 public:
  // Makes the temporary directory and the store; ok() tells whether it worked.
  Env() {
    std::filesystem::create_directories(dir / "static");
    auto c = platform::docdb::OpenLocal((dir / "db.sqlite").string(), "proj");
    if (c.ok()) db = std::move(*c);
    // App borrows both the store and the key, so they must outlive the handler. When the store did
    // not open this is null, which ok() reports.
    app.ledgerwellClient = db.get();
    app.theKey = &key;
    app.staticDir = (dir / "static").string();
    app.faviconURL = "https://zu.example/favicon.ico";
    app.publicBaseURL = "https://build.zu.example";
  }
  // The server stops before the store goes, because handlers still running use it through app.
  ~Env() {
    Stop();
    db.reset();
  }
  bool ok() const { return db != nullptr; }

  // Serves NewHandler(app, ..., ui) on 127.0.0.1; base() is its URL.
  bool Start(rt::http::Handler ui) {
    srv = std::make_unique<rt::http::Server>(NewHandler(app, mux, std::move(ui)));
    // Port 0 lets the system pick a free port, so tests can run side by side; Addr() then gives
    // the real one.
    auto l = rt::net::Listen("tcp", "127.0.0.1:0");
    if (!l.ok()) return false;
    base_ = "http://" + (*l)->Addr();
    // The listener is moved into a shared pointer that the task holds, while the server is only
    // borrowed; Stop must therefore wait for the task before srv goes away.
    return serving.Spawn([s = srv.get(), lp = std::shared_ptr<rt::net::Listener>(std::move(*l))] {
      s->ServeShared(lp).IgnoreError();
    }).ok();
  }
  // Close makes the serving task return and Wait joins it, in that order; waiting first would
  // block. Without a Start there is no server to close.
  void Stop() {
    if (srv) srv->Close();
    serving.Wait();
  }
  const std::string& base() const { return base_; }

  // When no response came, status stays 0 and err says why.
  struct Answer {
    int status = 0;
    std::string body;
    rt::http::Header header;
    absl::Status err;
  };
  Answer Do(const std::string& method, const std::string& path, const std::string& body = "",
            const std::string& content_type = "") {
    // An empty path asks for the base URL itself; path is appended as given, so it brings its own
    // leading "/" and query.
    rt::http::Request req = rt::http::NewRequest(rt::Background(), method, base_ + path, body);
    if (!content_type.empty()) req.header.Set("Content-Type", content_type);
    Answer a;
    auto resp = client.Do(std::move(req));
    if (!resp.ok()) {
      a.err = resp.status();
      return a;
    }
    a.status = (*resp)->status_code;
    a.header = (*resp)->header;
    auto b = (*resp)->ReadBody();
    if (b.ok()) a.body = *b;
    return a;
  }

  // Merges r into its commit as the result handler does.
  absl::Status AddResult(const Result& r) {
    return db->RunInTransaction(rt::Background(), [&](platform::docdb::Transaction& tx) {
      Commit c;
      c.PackagePath = r.PackagePath;
      c.Hash = r.Hash;
      return c.AddResult(tx, r);
    });
  }

  rt::testutil::TempDir tmp{"hostdeck-test-"};
  // Initialized from tmp, so it has to stay declared after it.
  std::filesystem::path dir{tmp.path()};
  std::unique_ptr<platform::docdb::Client> db;
  key::Key key;
  App app;
  rt::http::ServeMux mux;
  std::unique_ptr<rt::http::Server> srv;
  rt::TaskGroup serving;
  rt::http::Client client{[] {
    rt::http::ClientOptions o;
    o.max_redirects = 0;
    return o;
  }()};

 private:
  std::string base_;
};

}  // namespace hostdeck::testing

#endif  // ZU_APP_HOSTDECK_TESTING_ENV_H_
