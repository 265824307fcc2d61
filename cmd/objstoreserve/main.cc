// Serves the public objects of the embedded object store over HTTP, or
// HTTPS with -tls-cert and -tls-key: the local stand-in for the object
// store's public download host.
//
//   objstoreserve [-listen 127.0.0.1:8090] [-dir DIR] [-tls-cert F -tls-key F]
#include <memory>
#include <string>

#include "platform/objstore/objstore.h"
#include "platform/objstore/server/server.h"
#include "runtime/flag.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/net/conn.h"
#include "runtime/net/tls.h"
#include "settings/settings.h"
#include "runtime/init.h"

// Supplies the default of -listen, so an address given on the command line takes precedence over
// the setting.
static settings::Address kListen("objstore.public_listen", "127.0.0.1:8090",
                                 "address on which the public objects of the embedded object store are served");

int main(int argc, char** argv) {
  rt::InitProcess();
  rt::FlagSet flags("objstoreserve");
  std::string listen, dir, cert, key;
  flags.String(&listen, "listen", kListen.Get(), "address to listen on");
  flags.String(&dir, "dir", platform::objstore::LocalDir(), "data directory of the embedded object store");
  flags.String(&cert, "tls-cert", "", "PEM certificate file; with -tls-key, serve HTTPS");
  flags.String(&key, "tls-key", "", "PEM private key file");
  flags.Parse(argc, argv);

  // Opened before the port is taken, so a bad directory ends the program without it ever having
  // listened.
  auto store = platform::objstore::OpenLocal(dir);
  if (!store.ok()) rt::log::Fatalf("opening %s: %s", dir, std::string(store.status().message()));
  rt::http::ServerOptions opts;
  // Either flag is enough to enter this branch, and every way through it ends in Fatalf or in a
  // TLS configuration. Giving just one of the two therefore cannot lead to plain HTTP by accident.
  if (!cert.empty() || !key.empty()) {
    auto c = rt::ReadFile(cert);
    auto k = rt::ReadFile(key);
    // When both files fail to read, the certificate's error is the one reported.
    if (!c.ok() || !k.ok()) rt::log::Fatalf("reading -tls-cert/-tls-key: %s", std::string((c.ok() ? k.status() : c.status()).message()));
    auto pair = rt::tls::LoadX509KeyPair(*c, *k);
    if (!pair.ok()) rt::log::Fatalf("loading key pair: %s", std::string(pair.status().message()));
    auto cfg = std::make_shared<rt::tls::Config>();
    cfg->certificates.push_back(*pair);
    opts.tls = cfg;
  }
  auto l = rt::net::Listen("tcp", listen);
  if (!l.ok()) rt::log::Fatalf("listen %s: %s", listen, std::string(l.status().message()));
  // The address comes from the listener rather than from the flag, so the line reports what was
  // actually bound.
  rt::log::Printf("serving public objects of %s on %s", dir, (*l)->Addr());
  auto srv = platform::objstore::NewPublicServer(*store, opts);
  // Serve takes over the listener and holds the main thread. Any return from it, whatever the
  // status, is logged as fatal.
  absl::Status s = srv->Serve(*std::move(l));
  rt::log::Fatalf("serving: %s", std::string(s.message()));
}
