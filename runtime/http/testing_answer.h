// Test and benchmark helper: reads answers off a raw keep-alive connection,
// for load generators that bypass the client to measure the server alone.
#ifndef ZU_RUNTIME_HTTP_TESTING_ANSWER_H_
#define ZU_RUNTIME_HTTP_TESTING_ANSWER_H_

#include <cstdlib>
#include <string>

#include "absl/strings/match.h"
#include "runtime/net/conn.h"

namespace rt::http::testutil {

// Reads one answer with a Content-Length body from c, keeping what follows
// it in buf for the next call. Returns the answer's status code, or 0 when
// the connection fails or ends first or the head is not of that form.
inline int ReadAnswer(rt::net::Conn& c, std::string& buf) {
  char tmp[8192];
  for (;;) {
    size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      if (!absl::StartsWith(buf, "HTTP/1.1 ") || buf.size() < 12) return 0;
      int code = std::atoi(buf.substr(9, 3).c_str());
      size_t at = buf.find("Content-Length: ");
      if (at == std::string::npos || at > end) return 0;
      size_t cl = std::strtoul(buf.c_str() + at + 16, nullptr, 10);
      while (buf.size() < end + 4 + cl) {
        auto n = c.Read(tmp, sizeof tmp);
        if (!n.ok() || *n == 0) return 0;
        buf.append(tmp, *n);
      }
      buf.erase(0, end + 4 + cl);
      return code;
    }
    auto n = c.Read(tmp, sizeof tmp);
    if (!n.ok() || *n == 0) return 0;
    buf.append(tmp, *n);
  }
}

}  // namespace rt::http::testutil

#endif  // ZU_RUNTIME_HTTP_TESTING_ANSWER_H_
