// The RPC service on the port of the HTTP routes.
//
// A connection that speaks HTTP/2 (TLS with ALPN "h2", or plain bytes
// opening with the HTTP/2 preface) is handed to the grpc++ server whole:
// its bytes reach the server through one end of a non-blocking socket pair
// (grpc::AddInsecureChannelFromFd), and two tasks copy between the
// connection and the other end. Every other connection is served by the
// HTTP server.
//
//   grpc::ServerBuilder b; b.RegisterService(&svc); auto rpc = b.BuildAndStart();
//   rt::http::Server web(mux.AsHandler());
//   rt::grpcutil::Serve(ctx, std::move(listener), web, rpc.get(), tls_config);
#ifndef ZU_RUNTIME_GRPC_SERVE_H_
#define ZU_RUNTIME_GRPC_SERVE_H_

#include <memory>
#include <string_view>

#include "absl/status/status.h"
#include "runtime/context.h"
#include "runtime/http/server.h"
#include "runtime/net/conn.h"
#include "runtime/net/tls.h"

namespace grpc {
class Server;
}

namespace rt::grpcutil {

inline constexpr std::string_view kHTTP2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Hands conn to server (see above). Returns once the copying tasks run;
// they close conn when both directions have ended.
absl::Status HandOff(grpc::Server* server, net::ConnPtr conn);

// Accepts from l until it fails or ctx ends (which closes l) and serves
// each connection on a task of its own: over TLS with the protocols "h2"
// and "http/1.1" when tls is set, else plain. HTTP/2 goes to rpc, the rest
// to web, which must outlive the connections. Returns the accept error
// (ctx's error once it ended).
absl::Status Serve(const Context& ctx, std::shared_ptr<net::Listener> l, http::Server& web, grpc::Server* rpc,
                   std::shared_ptr<const tls::Config> tls = nullptr);

}  // namespace rt::grpcutil

#endif  // ZU_RUNTIME_GRPC_SERVE_H_
