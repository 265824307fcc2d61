// The ClearResults RPC service: checks a call's form and forwards it, with
// the caller's builder key, to the results dashboard's "/clear-results";
// the dashboard's answer becomes the call's status.
#ifndef ZU_CMD_COORDINATOR_CLEAR_H_
#define ZU_CMD_COORDINATOR_CLEAR_H_

#include <memory>
#include <string>

namespace grpc {
class Service;
}  // namespace grpc

namespace rt::http {
class Client;
}  // namespace rt::http

namespace coordinator {

// The RPC code (the gRPC standard's number) for a dashboard answer's HTTP
// status; -1 when the table has no row for it.
int statusToCode(int httpStatus);

// The service forwarding to the dashboard at dashboardURL. client null: the
// process's default HTTP client.
std::unique_ptr<grpc::Service> newClearResultsService(std::string dashboardURL, rt::http::Client* client = nullptr);

}  // namespace coordinator

#endif  // ZU_CMD_COORDINATOR_CLEAR_H_
