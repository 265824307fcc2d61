// Serves the public objects of an object store over HTTP(S), as the
// store's public download host does: GET and HEAD of "/<bucket>/<object>",
// with Content-Length, Content-Type, ETag (the MD5), Last-Modified,
// conditional requests and single byte ranges. Objects without the public
// flag answer 403, missing ones 404.
#ifndef ZU_PLATFORM_OBJSTORE_SERVER_SERVER_H_
#define ZU_PLATFORM_OBJSTORE_SERVER_SERVER_H_

#include <memory>
#include <string>

#include "platform/objstore/objstore.h"
#include "runtime/http/http.h"
#include "runtime/http/server.h"

namespace platform::objstore {

// The handler; it holds store for as long as it lives.
rt::http::Handler PublicHandler(std::shared_ptr<Client> store);

// A server of PublicHandler (plain HTTP, or TLS when opts.tls is set); the
// caller runs Serve/ListenAndServe on it. Unless opts sets one, the
// header-read deadline is the "objstore.read_header_timeout" setting.
std::unique_ptr<rt::http::Server> NewPublicServer(std::shared_ptr<Client> store, rt::http::ServerOptions opts = {});

}  // namespace platform::objstore

#endif  // ZU_PLATFORM_OBJSTORE_SERVER_SERVER_H_
