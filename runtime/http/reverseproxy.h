// A reverse proxy to one server: every request is sent to the target base
// URL with its path appended to the target's path and its query kept, the
// client's Host passed on, hop-by-hop fields dropped and
// "X-Forwarded-For" extended; the answer (status, fields, body) is relayed
// as it streams. A target that cannot be reached gives 502 Bad Gateway.
#ifndef ZU_RUNTIME_HTTP_REVERSEPROXY_H_
#define ZU_RUNTIME_HTTP_REVERSEPROXY_H_

#include <memory>
#include <string>

#include "runtime/http/client.h"
#include "runtime/http/http.h"

namespace rt::http {

// target: "http://127.0.0.1:8888/". The client (null: a client of the
// proxy's own that follows no redirects) must outlive the handler.
Handler SingleHostReverseProxy(const std::string& target, Client* client = nullptr);

}  // namespace rt::http

#endif  // ZU_RUNTIME_HTTP_REVERSEPROXY_H_
