// A client of one cluster's core API (version v1), bound to the namespace
// "default": pods (create and wait until running, status, log, list,
// delete), nodes, and the endpoints of a service with a connection to one.
//
//   auto c = kubernetes::NewClient("https://10.0.0.2", httpClient);
//   auto status = (*c)->RunLongLivedPod(ctx, pod);   // blocks until Running
//   (*c)->DeletePod(rt::Background(), "taskling-x");
//
// Every request is sent with the caller's context through the HTTP client
// given at creation (whose transport holds the cluster's TLS settings); no
// operation retries. A Client is immutable and may be used by any number of
// tasks at once.
#ifndef ZU_KUBERNETES_CLIENT_H_
#define ZU_KUBERNETES_CLIENT_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "platform/kubeapi/api/types.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/net/conn.h"

namespace rt::http {
class Client;
}  // namespace rt::http

namespace kubernetes {

// One reachable address of a service.
struct Endpoint {
  std::string IP;
  int Port = 0;
  std::string PortName{};  // "" when unnamed
  std::string Protocol{};  // "TCP" when the API gave none
};

class Client {
 public:
  struct Options {
    // Times the status poll of RunLongLivedPod; null: the real clock.
    rt::Clock* clock = nullptr;
    absl::Duration poll = absl::Seconds(5);
  };

  // The API root: base URL (one trailing "/" dropped) + "/api/v1".
  const std::string& endpointURL() const { return endpoint_url_; }
  const std::string& ns() const { return namespace_; }

  // POSTs the pod (answer 201 required), then reads its status at once and
  // every 5 s until it is Running (returned), Succeeded or Failed ("pod
  // entered phase %q"). A status read's error is returned unchanged. When
  // ctx ends while waiting, the pod is deleted by a task of its own and
  // ctx's error returned. A pod that was created is otherwise left to the
  // caller.
  absl::StatusOr<api::PodStatus> RunLongLivedPod(const rt::Context& ctx, const api::Pod& pod) const;
  // Every pod of the namespace.
  absl::StatusOr<std::vector<api::Pod>> GetPods(const rt::Context& ctx) const;
  // Every node of the cluster.
  absl::StatusOr<std::vector<api::Node>> GetNodes(const rt::Context& ctx) const;
  // The service's endpoints whose port is named portName (every port when
  // portName is empty); an empty list is not an error.
  absl::StatusOr<std::vector<Endpoint>> GetServiceEndpoints(const rt::Context& ctx, const std::string& service,
                                                            const std::string& portName) const;
  // Deletes the pod without a grace period; a missing pod is an HTTP error.
  absl::Status DeletePod(const rt::Context& ctx, const std::string& name) const;
  absl::StatusOr<api::PodStatus> PodStatus(const rt::Context& ctx, const std::string& name) const;
  // The container's output as the API server returns it.
  absl::StatusOr<std::string> PodLog(const rt::Context& ctx, const std::string& name) const;
  // A connection to one of the service's endpoints (portName as for
  // GetServiceEndpoints), picked at random.
  absl::StatusOr<rt::net::ConnPtr> DialServicePort(const rt::Context& ctx, const std::string& service,
                                                   const std::string& portName) const;

 private:
  friend absl::StatusOr<std::shared_ptr<Client>> NewClient(const std::string& baseURL,
                                                           std::shared_ptr<rt::http::Client> httpClient,
                                                           Options opts);
  Client() = default;
  std::string nsEndpoint() const { return endpoint_url_ + "/namespaces/" + namespace_ + "/"; }
  // A body-less request; status 200 decodes the body into *dst (when set).
  template <typename T>
  absl::Status do_(const rt::Context& ctx, const std::string& method, const std::string& url, T* dst) const;

  std::shared_ptr<rt::http::Client> http_client_;
  std::string endpoint_url_;
  std::string namespace_ = "default";
  Options opts_;
};

// A client of the cluster whose API server is at baseURL. Fails only when
// the URL does not parse ("failed to parse URL %q: %v"); sends nothing.
absl::StatusOr<std::shared_ptr<Client>> NewClient(const std::string& baseURL,
                                                  std::shared_ptr<rt::http::Client> httpClient,
                                                  Client::Options opts = {});

}  // namespace kubernetes

#endif  // ZU_KUBERNETES_CLIENT_H_
