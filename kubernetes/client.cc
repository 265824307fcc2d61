/*
 * Talks to a Kubernetes API server over HTTP with JSON bodies: it creates, polls, reads and
 * deletes pods, lists pods and nodes, and connects to a port of a service. Requests go to URLs
 * below the "/api/v1" base set by NewClient and take one of two paths. Operations on a single pod
 * use Send and judge the status themselves; the listing calls use do_, which wants status 200 and
 * decodes the body. RunLongLivedPod is built on PodStatus, and DialServicePort on
 * GetServiceEndpoints.
 */
#include "kubernetes/client.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "runtime/chan.h"
#include "runtime/format.h"
#include "runtime/http/client.h"
#include "runtime/http/url.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/log.h"
#include "runtime/random.h"
#include "runtime/status.h"
#include "runtime/task.h"

namespace kubernetes {
namespace {

// A send failure after ctx ended is ctx's error.
absl::Status SendError(const rt::Context& ctx, const absl::Status& s) {
  if (!ctx.Err().ok()) return ctx.Err();
  return s;
}

// The separator gives the two forms of the text: ": " yields "http error: 404 DELETE ..." and a
// space yields "http error 404 GET ...".
absl::Status HTTPError(const std::string& sep, int code, const std::string& method, const std::string& url,
                       const std::string& body) {
  return absl::UnknownError(absl::StrCat("http error", sep, code, " ", method, " ", rt::Quote(url), ": ",
                                         rt::Quote(body)));
}

// One request of the pod operations: the answer's status and body, or the
// error texts of the API ("failed to create request: <M> %q : ...",
// "failed to make request: <M> %q: ...", "<readErr> <M> %q: ...").
struct Answer {
  int status = 0;
  std::string body;
};
// Returns an Answer for any HTTP status, since success differs by operation: 201 for a create, 200
// for the others. Only a request that cannot be built, sent or read to its end is an error here.
absl::StatusOr<Answer> Send(rt::http::Client& hc, const rt::Context& ctx, const std::string& method,
                            const std::string& url, std::string body, const std::string& readErr) {
  rt::http::Request req = rt::http::NewRequest(ctx, method, url, std::move(body));
  if (!req.build_error.ok()) {
    return absl::InvalidArgumentError(absl::StrCat("failed to create request: ", method, " ", rt::Quote(url), " : ",
                                                   req.build_error.message()));
  }
  auto res = hc.Do(std::move(req));
  if (!res.ok()) {
    // Comes first so that a caller sees its own cancellation or deadline and not an unreachable
    // server.
    if (!ctx.Err().ok()) return ctx.Err();
    return absl::UnavailableError(
        absl::StrCat("failed to make request: ", method, " ", rt::Quote(url), ": ", res.status().message()));
  }
  auto text = (*res)->ReadBody();
  if (!text.ok()) {
    return absl::UnavailableError(
        absl::StrCat(readErr, " ", method, " ", rt::Quote(url), ": ", text.status().message()));
  }
  return Answer{(*res)->status_code, *std::move(text)};
}

// A random index below n.
size_t RandIndex(size_t n) {
  std::string b = rt::RandomBytes(8);
  uint64_t v = 0;
  std::memcpy(&v, b.data(), sizeof v);
  // n must not be 0, as the remainder would be undefined; DialServicePort returns on an empty list
  // before it gets here.
  return static_cast<size_t>(v % n);
}

}  // namespace

absl::StatusOr<std::shared_ptr<Client>> NewClient(const std::string& baseURL,
                                                  std::shared_ptr<rt::http::Client> httpClient,
                                                  Client::Options opts) {
  auto u = rt::http::ParseURL(baseURL);
  if (!u.ok()) {
    return absl::InvalidArgumentError(
        absl::StrCat("failed to parse URL ", rt::Quote(baseURL), ": ", u.status().message()));
  }
  std::string s = u->String();
  // Without this a base that ends in "/" would give "//api/v1".
  if (absl::EndsWith(s, "/")) s.pop_back();
  std::shared_ptr<Client> c(new Client());
  c->http_client_ = std::move(httpClient);
  c->endpoint_url_ = s + "/api/v1";
  c->opts_ = opts;
  // RunLongLivedPod dereferences the clock when it waits, so it must not stay null.
  if (c->opts_.clock == nullptr) c->opts_.clock = &rt::RealClock();
  return c;
}

template <typename T>
absl::Status Client::do_(const rt::Context& ctx, const std::string& method, const std::string& url,
                         T* dst) const {
  rt::http::Request req = rt::http::NewRequest(ctx, method, url);
  if (!req.build_error.ok()) return req.build_error;
  auto res = http_client_->Do(std::move(req));
  if (!res.ok()) return SendError(ctx, res.status());
  // Read before the status is checked, because the error for a status other than 200 quotes the
  // body. If the body cannot be read, that error still reports the status and leaves the text
  // empty.
  auto body = (*res)->ReadBody();
  if ((*res)->status_code != 200) {
    return absl::UnknownError(
        absl::StrCat(method, " ", url, ": ", (*res)->status, ", ", body.ok() ? *body : std::string()));
  }
  if (!body.ok()) return body.status();
  // A null dst means the caller wants only success or failure, so the body is not decoded.
  if (dst == nullptr) return absl::OkStatus();
  return rt::json::Unmarshal(*body, dst);
}

// Creates the pod, then asks for its status until the phase is Running, pausing opts_.poll between
// tries. An error from PodStatus or a final phase ends the loop at once; the pod is deleted here
// only when ctx ends during the pause.
absl::StatusOr<api::PodStatus> Client::RunLongLivedPod(const rt::Context& ctx, const api::Pod& pod) const {
  const std::string body = rt::json::Marshal(pod) + "\n";
  const std::string url = nsEndpoint() + "pods";
  RT_ASSIGN_OR_RETURN(Answer ans, Send(*http_client_, ctx, "POST", url, body, "failed to read request body for"));
  if (ans.status != 201) return HTTPError(": ", ans.status, "POST", url, ans.body);
  api::Pod made;
  if (absl::Status s = rt::json::Unmarshal(ans.body, &made); !s.ok()) {
    return absl::InvalidArgumentError(absl::StrCat("failed to decode pod resources: ", s.message()));
  }
  // Taken from the answer and not from the argument, since the server may generate the name.
  const std::string name = made.ObjectMeta.Name;
  for (;;) {
    RT_ASSIGN_OR_RETURN(api::PodStatus st, PodStatus(ctx, name));
    if (st.Phase == api::kPodRunning) return st;
    // These phases are final, so the pod can no longer reach Running and polling on would not end.
    if (st.Phase == api::kPodSucceeded || st.Phase == api::kPodFailed) {
      return absl::FailedPreconditionError(absl::StrCat("pod entered phase ", rt::Quote(st.Phase)));
    }
    // An unknown phase, or the empty one of a null answer, is logged and polled again like
    // Pending.
    if (st.Phase != api::kPodPending) {
      rt::log::Printf("RunLongLivedPod poll loop: pod %s in unexpected phase %s; sleeping", rt::Quote(name),
                      rt::Quote(st.Phase));
    }
    bool ended = false;
    // Returns at whichever comes first, the end of ctx or the poll interval. The interval runs on
    // the clock from the options, so a substitute clock controls the pace of the loop.
    rt::Select().Done(ctx, [&] { ended = true; }).After(opts_.poll, [] {}, *opts_.clock).Wait();
    // The task works on a copy of the client because it may outlive this object, and uses the
    // background context because ctx has already ended.
    if (ended) {
      // The pod is of no use to anyone now; delete it in the background.
      Client copy = *this;
      (void)rt::Spawn([copy, name] { copy.DeletePod(rt::Background(), name).IgnoreError(); });
      return ctx.Err();
    }
  }
}

absl::StatusOr<std::vector<api::Pod>> Client::GetPods(const rt::Context& ctx) const {
  api::PodList list;
  RT_RETURN_IF_ERROR(do_(ctx, "GET", nsEndpoint() + "pods", &list));
  return std::move(list.Items);
}

absl::StatusOr<std::vector<api::Node>> Client::GetNodes(const rt::Context& ctx) const {
  api::NodeList list;
  // Nodes belong to no namespace, so the URL starts from the plain base and not from nsEndpoint().
  RT_RETURN_IF_ERROR(do_(ctx, "GET", endpoint_url_ + "/nodes", &list));
  return std::move(list.Items);
}

absl::StatusOr<std::vector<Endpoint>> Client::GetServiceEndpoints(const rt::Context& ctx,
                                                                  const std::string& service,
                                                                  const std::string& portName) const {
  api::Endpoints eps;
  RT_RETURN_IF_ERROR(do_(ctx, "GET", nsEndpoint() + "endpoints/" + service, &eps));
  std::vector<Endpoint> out;
  // Each subset stands for every pairing of its ports and addresses: two matching ports and three
  // addresses give six endpoints. An empty portName matches all ports, and a missing protocol
  // becomes TCP, the Kubernetes default.
  for (const auto& ss : eps.Subsets) {
    for (const auto& port : ss.Ports) {
      if (!portName.empty() && port.Name != portName) continue;
      for (const auto& addr : ss.Addresses) {
        out.push_back(Endpoint{addr.IP, port.Port, port.Name, port.Protocol.empty() ? "TCP" : port.Protocol});
      }
    }
  }
  return out;
}

absl::Status Client::DeletePod(const rt::Context& ctx, const std::string& name) const {
  const std::string url = nsEndpoint() + "pods/" + name;
  // A grace period of 0 asks for the pod to be removed at once, without the usual time to shut
  // down.
  RT_ASSIGN_OR_RETURN(Answer ans, Send(*http_client_, ctx, "DELETE", url, R"({"gracePeriodSeconds":0})",
                                       "failed to read response body:"));
  if (ans.status != 200) return HTTPError(": ", ans.status, "DELETE", url, ans.body);
  return absl::OkStatus();
}

absl::StatusOr<api::PodStatus> Client::PodStatus(const rt::Context& ctx, const std::string& name) const {
  const std::string url = nsEndpoint() + "pods/" + name;
  RT_ASSIGN_OR_RETURN(Answer ans, Send(*http_client_, ctx, "GET", url, "", "failed to read request body for"));
  if (ans.status != 200) return HTTPError(" ", ans.status, "GET", url, ans.body);
  // A null answer decodes to no pod: its status is the empty one.
  api::Pod pod;
  if (absl::Status s = rt::json::Unmarshal(ans.body, &pod); !s.ok()) {
    return absl::InvalidArgumentError(absl::StrCat("failed to decode pod resources: ", s.message()));
  }
  return pod.Status;
}

absl::StatusOr<std::string> Client::PodLog(const rt::Context& ctx, const std::string& name) const {
  const std::string url = nsEndpoint() + "pods/" + name + "/log";
  RT_ASSIGN_OR_RETURN(Answer ans, Send(*http_client_, ctx, "GET", url, "", "failed to read response body:"));
  if (ans.status != 200) return HTTPError(" ", ans.status, "GET", url, ans.body);
  // The log is plain text and is returned as received, without JSON decoding.
  return ans.body;
}

absl::StatusOr<rt::net::ConnPtr> Client::DialServicePort(const rt::Context& ctx, const std::string& service,
                                                         const std::string& portName) const {
  RT_ASSIGN_OR_RETURN(std::vector<Endpoint> eps, GetServiceEndpoints(ctx, service, portName));
  if (eps.empty()) return absl::NotFoundError(absl::StrCat("no endpoints found for service ", rt::Quote(service)));
  // Without a port name all endpoints must share one, or the random choice below could connect to
  // a different kind of port each time. A mix of "http" and "metrics" fails, while ports that all
  // have no name pass. Comparing with the first entry is enough to find a mix.
  if (portName.empty()) {
    for (const auto& e : eps) {
      if (e.PortName != eps[0].PortName) {
        return absl::FailedPreconditionError(absl::StrCat(
            "unspecified port name for DialServicePort is ambiguous for service ", rt::Quote(service), " (mix of ",
            rt::Quote(eps[0].PortName), ", ", rt::Quote(e.PortName), ", ...)"));
      }
    }
  }
  const Endpoint& e = eps[RandIndex(eps.size())];
  // An IPv6 address contains colons itself, so brackets keep it apart from the port.
  std::string host = absl::StrContains(e.IP, ":") ? "[" + e.IP + "]" : e.IP;
  // The API writes protocols in capitals, and Dial is given the lower-case form, such as "tcp".
  return rt::net::Dial(ctx, absl::AsciiStrToLower(e.Protocol), absl::StrCat(host, ":", e.Port));
}

}  // namespace kubernetes
