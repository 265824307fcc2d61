// The RPC service on the port of the HTTP routes.
//
// A connection that speaks HTTP/2 (TLS with ALPN "h2", or plain bytes
// opening with the HTTP/2 preface) is handed to the grpc++ server whole:
// its bytes reach the server through one end of a non-blocking socket pair
// (grpc::AddInsecureChannelFromFd), and the hand-off copies between the
// connection and the other end. Every other connection is served by the
// HTTP server.
//
//   grpc::ServerBuilder b; rt::grpcutil::ApplyServerLimits(b);
//   b.RegisterService(&svc); auto rpc = b.BuildAndStart();
//   rt::http::Server web(mux.AsHandler());
//   rt::grpcutil::Serve(ctx, std::move(listener), web, rpc.get(), tls_config);
//
// Limits. The grpc++ of this system enforces few HTTP/2 limits by itself, so
// the hand-off, which sees every frame header as the bytes pass (after TLS),
// enforces them per connection (Limits, below):
//   - a header block (HEADERS and its CONTINUATION frames, as sent, that is
//     compressed) of at most max_header_block bytes;
//   - at most max_concurrent_streams streams open at once; the same number
//     is advertised in the server's SETTINGS by ApplyServerLimits. A stream
//     is open from the client's HEADERS until the server ends it (END_STREAM)
//     or either side resets it;
//   - at most max_resets RST_STREAM frames from the client per reset_window
//     (a bucket refilled at that rate) for streams it opened less than
//     reset_free_after before (or never), against open-and-cancel floods;
//   - a connection with no open stream for idle_timeout is closed (GOAWAY
//     with NO_ERROR), as is one whose first bytes are not the preface.
// A client past a limit gets GOAWAY (PROTOCOL_ERROR for streams beyond the
// advertised number and a bad preface, ENHANCE_YOUR_CALM for the others)
// when the server's side of the connection is between frames, then a
// closed connection: grpc++'s side is shut at once, so it lets go of the
// connection's streams and buffers; the bytes the client still sends are
// read and dropped for a second or a MiB (so that it reads the GOAWAY rather
// than a reset) before the close. The frame that broke the limit is not passed on.
//
// Threads. Copying runs only when there is something to copy: the server's
// end of the pair (net::WatchFD) and the client's connection
// (Conn::NotifyReadable) wait in the runtime's poller; each copy step
// runs on a pooled task. Where the Conn cannot be parked, one task per
// connection reads from it (the copying the other way still holds none).
// Neither side is read from while the other has not taken the last bytes
// read (at most 32 KiB wait per direction). An HTTP/1.1 connection goes to
// the routes' server by http::Server::Adopt: parked between its requests,
// under that server's cap on connections.
#ifndef ZU_RUNTIME_GRPC_SERVE_H_
#define ZU_RUNTIME_GRPC_SERVE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/http/server.h"
#include "runtime/net/conn.h"
#include "runtime/net/tls.h"

namespace grpc {
class Server;
class ServerBuilder;
}  // namespace grpc

namespace rt::grpcutil {

inline constexpr std::string_view kHTTP2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The HTTP/2 limits of one handed-off connection (see above). The defaults
// leave room for every client of the tree.
struct Limits {
  // The bytes of one header block, over HEADERS and CONTINUATION frames.
  uint32_t max_header_block = 64 << 10;
  // Streams open at once; advertised in SETTINGS.
  uint32_t max_concurrent_streams = 100;
  // Stream resets by the client: max_resets at once, refilled at
  // max_resets per reset_window. A reset of a stream open for
  // reset_free_after or longer (a call cancelled after it ran a while) is
  // not counted. (grpc++ here keeps memory for every stream opened and
  // reset on a connection that then goes: a burst of 200 such resets a
  // connection, over TLS, cost hundreds of MB across reconnects; 20 cost
  // next to nothing.)
  uint32_t max_resets = 20;
  absl::Duration reset_window = absl::Milliseconds(100);
  absl::Duration reset_free_after = absl::Seconds(1);
  // A connection with no open stream this long is closed.
  absl::Duration idle_timeout = absl::Minutes(5);
  // A write to the client that takes longer than this ends the connection.
  absl::Duration write_timeout = absl::Minutes(2);
  // Time source of the idle limit and the reset bucket; null: RealClock().
  Clock* clock = nullptr;
};

// Sets the server-side arguments of builder that carry limits: the
// advertised concurrent streams, the metadata size grpc++ accepts (the
// header block limit) and its own idle limit (kept just beyond the
// hand-off's, for connections that reach the server by another way). Every
// grpc::ServerBuilder of the tree calls this before BuildAndStart.
void ApplyServerLimits(grpc::ServerBuilder& builder, const Limits& limits = Limits());

// Hands conn to server (see above) with limits. Returns once the copying
// runs; the hand-off closes conn when both directions have ended. done, if
// set, runs once after that (on any thread), also when HandOff fails.
absl::Status HandOff(grpc::Server* server, net::ConnPtr conn, const Limits& limits = Limits(),
                     std::function<void()> done = nullptr);

struct ServeOptions {
  Limits limits;
  // Handed-off connections at once; past it a new HTTP/2 connection gets
  // GOAWAY (ENHANCE_YOUR_CALM) and is closed, with a log line at most every
  // 10 seconds. Each takes three descriptors.
  int max_handed_off = 2048;
  // Connections still showing their protocol (sniffing, TLS handshake) at
  // once; past it a new connection closes the one that has waited longest
  // (logged as above), so that silent connections do not keep out clients
  // that speak. Each holds a descriptor and, over TLS, a handshake's state
  // (a few KiB); where a connection cannot be parked, also a task. Room for
  // the connections that arrive while handshakes take their round trips: a
  // coordinator's reverse fleet dials a fresh connection for many of its
  // health checks (over a thousand a second at 15,000 machines).
  int max_sorting = 2048;
  // How long a new connection may take to show which protocol it speaks.
  absl::Duration sniff_timeout = absl::Seconds(30);
};

// Accepts from l until it fails or ctx ends (which closes l) and serves
// each connection: over TLS with the protocols "h2" and "http/1.1" when tls
// is set, else plain. HTTP/2 goes to rpc (HandOff with opts.limits), the
// rest to web, which must outlive the connections. Returns the accept error
// (ctx's error once it ended).
absl::Status Serve(const Context& ctx, std::shared_ptr<net::Listener> l, http::Server& web, grpc::Server* rpc,
                   std::shared_ptr<const tls::Config> tls = nullptr, const ServeOptions& opts = ServeOptions());

}  // namespace rt::grpcutil

#endif  // ZU_RUNTIME_GRPC_SERVE_H_
