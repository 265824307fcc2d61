// The head of an HTTP/1.1 message as it goes on the wire: the field lines of
// a header block, and a client's request line. The server's answers and every
// request written by hand onto a connection (an upgrade, a pick-up, a CONNECT)
// go through these, so a value is cleaned the same way wherever it is sent.
//
//   conn->Write(rt::http::RequestHead("GET", "/reverse", "", header));
//
// The rules: a field whose name is empty or holds a control byte, a space, a
// byte above 0x7e or ':' is left out; in a value, in the method, target and
// host, every CR and LF becomes a space, so nothing a caller passes can end a
// line early, add a field or start another message. Callers that want such
// input refused rather than cleaned check it first (Client::Do does).
// All functions here are pure and may run at once from any thread.
#ifndef ZU_RUNTIME_HTTP_HEAD_H_
#define ZU_RUNTIME_HTTP_HEAD_H_

#include <string>
#include <string_view>
#include <vector>

#include "runtime/http/header.h"

namespace rt::http {

// Whether name may stand as a field name on the wire (see above).
bool ValidHeaderKey(std::string_view name);
// text with each CR and LF turned into a space.
std::string CleanHeaderValue(std::string_view text);

// Appends "Name: value\r\n" to *out for every value of h, names in h's
// order and each name's values in theirs. Names in skip (canonical form, as
// h keeps them) and names that are not valid are left out.
void AppendHeaderFields(std::string* out, const Header& h, const std::vector<std::string>& skip = {});

// "METHOD TARGET HTTP/1.1\r\nHost: HOST\r\n": a request line and the Host
// field (empty host: "Host: \r\n"), for a caller that adds fields of its own.
std::string RequestLine(std::string_view method, std::string_view target, std::string_view host);
// A whole request head without a body: RequestLine, header's fields (a
// "Host" among them is left out: host is the one sent) and the empty line.
std::string RequestHead(std::string_view method, std::string_view target, std::string_view host,
                        const Header& header);

}  // namespace rt::http

#endif  // ZU_RUNTIME_HTTP_HEAD_H_
