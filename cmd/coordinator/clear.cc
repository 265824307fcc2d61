/*
 * Serves one RPC that clears a builder's result for a hash by turning the call into an HTTP POST
 * to the results dashboard. A call passes its checks in order: the key is taken from the metadata,
 * builder and hash must be non-empty, and only then is a request built from the configured base
 * URL and sent. The HTTP status and JSON body are folded back into a gRPC status, with
 * statusToCode supplying the code for answers other than 200. The handler keeps no state between
 * calls.
 */
#include "cmd/coordinator/clear.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "cmd/coordinator/protos/coordinator.grpc.pb.h"
#include "runtime/format.h"
#include "runtime/http/client.h"
#include "runtime/http/url.h"
#include "runtime/json/json.h"
#include "runtime/log.h"

namespace coordinator {

namespace {

// A forwarded request ends after this long at the latest, also when the
// caller set no deadline.
constexpr absl::Duration kClearTimeout = absl::Minutes(1);

// The dashboard can report a refused clear inside a 200 answer, so Error is read even when the
// HTTP status is good. Response is decoded but not consulted here.
struct clearAnswer {
  std::string Error;
  std::string Response;
};
RT_JSON_RECORD(clearAnswer, Field("Error", &R::Error), Field("Response", &R::Response));

// These strings reach callers as status messages and the tests compare them literally, so a
// changed spelling is a visible change.
const char* codeName(grpc::StatusCode c) {
  switch (c) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

// The message is the code's bare name, so the caller learns only the class of failure while
// details go to the log.
grpc::Status codeOnly(grpc::StatusCode c) { return grpc::Status(c, codeName(c)); }

class gRPCServer final : public protos::Coordinator::Service {
 public:
  gRPCServer(std::string dashboardURL, rt::http::Client* client)
      : dashboardURL_(std::move(dashboardURL)), client_(client) {}

  grpc::Status ClearResults(grpc::ServerContext* ctx, const protos::ClearResultsRequest* req,
                            protos::ClearResultsResponse*) override {
    std::string key;
    // The key is checked first: a call without one gets UNAUTHENTICATED even when builder and hash
    // are empty too.
    if (grpc::Status s = keyFromContext(ctx, &key); !s.ok()) return s;
    const std::string builder = req ? req->builder() : "";
    const std::string hash = req ? req->hash() : "";
    if (builder.empty() || hash.empty()) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Builder and Hash must be provided");
    }
    return clearFromDashboard(ctx, builder, hash, key);
  }

 private:
  // Writes *key only on success; the other returns leave it untouched.
  static grpc::Status keyFromContext(grpc::ServerContext* ctx, std::string* key) {
    if (ctx == nullptr) return codeOnly(grpc::StatusCode::INTERNAL);
    const auto& md = ctx->client_metadata();  // names arrive in lower case
    auto it = md.find("authorization");
    if (it == md.end()) return codeOnly(grpc::StatusCode::UNAUTHENTICATED);
    std::string v(it->second.data(), it->second.size());
    // The prefix "builder " has 8 characters, so a value needs at least 9: "builder k" yields "k",
    // the bare prefix is refused. The match is case-sensitive.
    if (v.size() <= 8 || !absl::StartsWith(v, "builder ")) return codeOnly(grpc::StatusCode::UNAUTHENTICATED);
    *key = v.substr(8);
    return grpc::Status::OK;
  }

  grpc::Status clearFromDashboard(grpc::ServerContext* sctx, const std::string& builder, const std::string& hash,
                                  const std::string& key) const {
    auto u = rt::http::ParseURL(dashboardURL_);
    if (!u.ok()) {
      rt::log::Printf("gRPCServer.ClearResults: Error parsing dashboardURL %s: %s", rt::Quote(dashboardURL_),
                      std::string(u.status().message()));
      return codeOnly(grpc::StatusCode::INTERNAL);
    }
    rt::http::Values q;
    q.Set("builder", builder);
    q.Set("hash", hash);
    q.Set("key", key);
    // The configured URL lends its scheme and host; path, query and fragment are replaced.
    // raw_path is emptied so that an old escaped form can't stand beside the new path.
    u->path = "/clear-results";
    u->raw_path.clear();
    u->raw_query = q.Encode();
    u->fragment.clear();

    // The request ends with the call's deadline, and within kClearTimeout
    // also when the caller set none.
    absl::Time deadline = rt::RealClock().Now() + kClearTimeout;
    // A caller's deadline 10 s away wins over the 60 s limit; one 5 minutes away, or gRPC's
    // infinite default, leaves the 60 s in force.
    if (sctx != nullptr) deadline = std::min(deadline, absl::FromChrono(sctx->deadline()));
    auto [dctx, dcancel] = rt::WithDeadline(rt::Background(), deadline);
    rt::http::Request req = rt::http::NewRequest(dctx, "POST", u->String());
    if (!req.build_error.ok()) {
      // The key travels in the query string and an error text may quote the URL, so queries are
      // stripped before logging.
      rt::log::Printf("gRPCServer.ClearResults: error creating http request: %s",
                      rt::http::StripURLQueries(std::string(req.build_error.message())));
      dcancel();
      return codeOnly(grpc::StatusCode::INTERNAL);
    }
    rt::http::Client& client = client_ ? *client_ : rt::http::DefaultClient();
    auto resp = client.Do(std::move(req));
    if (!resp.ok()) {
      rt::log::Printf("gRPCServer.ClearResults: error performing wipe for %s/%s: %s", rt::Quote(builder),
                      rt::Quote(hash), rt::http::StripURLQueries(std::string(resp.status().message())));
      dcancel();
      return codeOnly(grpc::StatusCode::INTERNAL);
    }
    auto body = (*resp)->ReadBody();
    // Cancelled only after the body is read, because the read still runs under this context.
    dcancel();
    if (!body.ok()) {
      rt::log::Printf("gRPCServer.ClearResults: error reading response body for %s/%s: %s", rt::Quote(builder),
                      rt::Quote(hash), rt::http::StripURLQueries(std::string(body.status().message())));
      return codeOnly(grpc::StatusCode::INTERNAL);
    }
    int code = (*resp)->status_code;
    if (code == 200) {
      // An empty body counts as success and must skip the parser, since empty text is not valid
      // JSON.
      if (body->empty()) return grpc::Status::OK;
      clearAnswer a;
      if (auto s = rt::json::Unmarshal(*body, &a); !s.ok()) {
        rt::log::Printf("gRPCServer.ClearResults: error parsing response body for %s/%s: %s", rt::Quote(builder),
                        rt::Quote(hash), std::string(s.message()));
        return codeOnly(grpc::StatusCode::INTERNAL);
      }
      // ABORTED tells a client that the operation may be tried again; other error texts become
      // FAILED_PRECONDITION. Both pass the dashboard's own text on.
      if (a.Error == "ledgerwell: concurrent transaction") return grpc::Status(grpc::StatusCode::ABORTED, a.Error);
      if (!a.Error.empty()) return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, a.Error);
      return grpc::Status::OK;
    }
    std::string text = (*resp)->status;
    // "403 Forbidden" becomes "Forbidden", as the number is logged beside it; a status without a
    // space is kept whole.
    if (auto sp = text.find(' '); sp != std::string::npos) text = text.substr(sp + 1);
    rt::log::Printf("gRPCServer.ClearResults: bad status from dashboard: %d (%s)", code, rt::Quote(text));
    int c = statusToCode(code);
    return codeOnly(c < 0 ? grpc::StatusCode::INTERNAL : static_cast<grpc::StatusCode>(c));
  }

  const std::string dashboardURL_;
  // Not owned: a client passed in has to outlive the service. When null, the default client is
  // looked up on each call.
  rt::http::Client* client_;
};

}  // namespace

// Plain integers keep the gRPC headers out of clear.h. A 403 gives 7, PERMISSION_DENIED; a 502
// gives -1, which the handler turns into INTERNAL.
int statusToCode(int httpStatus) {
  switch (httpStatus) {
    case 200: return 0;
    case 400: return 3;
    case 401: return 16;
    case 403: return 7;
    case 404: return 5;
    case 409: return 10;
    case 410: return 15;
    case 429: return 8;
    case 500: return 13;
    case 501: return 12;
    case 503: return 14;
    case 504: return 4;
    default: return -1;
  }
}

std::unique_ptr<grpc::Service> newClearResultsService(std::string dashboardURL, rt::http::Client* client) {
  return std::make_unique<gRPCServer>(std::move(dashboardURL), client);
}

}  // namespace coordinator
