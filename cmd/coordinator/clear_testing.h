// Test-only: one ClearResults call as an RPC client makes it, with a
// builder key and an empty request (which the service refuses with
// INVALID_ARGUMENT "Builder and Hash must be provided" once the call has
// reached it).
#ifndef ZU_CMD_COORDINATOR_CLEAR_TESTING_H_
#define ZU_CMD_COORDINATOR_CLEAR_TESTING_H_

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>

#include "cmd/coordinator/protos/coordinator.grpc.pb.h"

namespace coordinator::testing {

// The call's status; the call gives up after 20 s.
inline grpc::Status ClearNothing(const std::shared_ptr<grpc::Channel>& ch) {
  auto stub = protos::Coordinator::NewStub(ch);
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  cc.AddMetadata("authorization", "builder k");
  protos::ClearResultsRequest req;
  protos::ClearResultsResponse resp;
  return stub->ClearResults(&cc, req, &resp);
}

}  // namespace coordinator::testing

#endif  // ZU_CMD_COORDINATOR_CLEAR_TESTING_H_
