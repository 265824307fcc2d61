// The typed client of the coordinator's RPC service "protos.Coordinator",
// over a gRPC client connection that the program makes and shares. No state
// of its own, no retries, no logging.
//
// ClearResults returns the (empty) response, or the call's error with its
// RPC status code (absl codes and gRPC codes have the same numbers) and the
// server's message. The call lasts as long as ctx allows: ctx's deadline
// becomes the call's deadline and ctx's end cancels it; a context that has
// already ended gives its own error without a call. Each metadata pair is
// sent with the call (the builder key goes as "authorization").
//
// Include the messages from "cmd/coordinator/protos/coordinator.pb.h" (in
// .cc files only). Safe for use by many tasks at once.
#ifndef ZU_CMD_COORDINATOR_PROTOS_CLIENT_H_
#define ZU_CMD_COORDINATOR_PROTOS_CLIENT_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "runtime/context.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace protos {

class ClearResultsRequest;
class ClearResultsResponse;

using Metadata = std::vector<std::pair<std::string, std::string>>;

class CoordinatorClient {
 public:
  virtual ~CoordinatorClient() = default;
  // "/protos.Coordinator/ClearResults"
  virtual absl::StatusOr<std::unique_ptr<ClearResultsResponse>> ClearResults(const rt::Context& ctx,
                                                                             const ClearResultsRequest& req,
                                                                             const Metadata& md = {}) = 0;
};

// Wraps cc; makes no call.
std::unique_ptr<CoordinatorClient> NewCoordinatorClient(std::shared_ptr<grpc::Channel> cc);

// A connection to addr over TLS. The server's certificate is verified
// against the system's roots, except for an address that begins with
// "localhost:", whose certificate is taken as it is (a development
// coordinator's). Nothing is dialled until the first call.
absl::StatusOr<std::shared_ptr<grpc::Channel>> DialTLS(const std::string& addr);

}  // namespace protos

#endif  // ZU_CMD_COORDINATOR_PROTOS_CLIENT_H_
