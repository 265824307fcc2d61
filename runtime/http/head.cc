/*
 * Builds HTTP/1.1 head text by appending to strings. RequestHead starts from RequestLine, adds the
 * fields through AppendHeaderFields and closes with the empty line; names are checked and dropped,
 * values are rewritten.
 */
#include "runtime/http/head.h"

#include <algorithm>

#include "absl/strings/str_cat.h"

namespace rt::http {

bool ValidHeaderKey(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  return true;
}

std::string CleanHeaderValue(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes are replaced one for one, so the length holds: "a\r\nb" becomes "a", two spaces, "b".
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

void AppendHeaderFields(std::string* out, const Header& h, const std::vector<std::string>& skip) {
  for (const auto& [k, vs] : h.map()) {
    // The skip comparison is exact, case included.
    if (!ValidHeaderKey(k) || std::find(skip.begin(), skip.end(), k) != skip.end()) continue;
    for (const auto& v : vs) absl::StrAppend(out, k, ": ", CleanHeaderValue(v), "\r\n");
  }
}

std::string RequestLine(std::string_view method, std::string_view target, std::string_view host) {
  return absl::StrCat(CleanHeaderValue(method), " ", CleanHeaderValue(target), " HTTP/1.1\r\nHost: ",
                      CleanHeaderValue(host), "\r\n");
}

std::string RequestHead(std::string_view method, std::string_view target, std::string_view host,
                        const Header& header) {
  std::string out = RequestLine(method, target, host);
  // RequestLine has already written Host; without the skip, a Host in header would be sent twice.
  AppendHeaderFields(&out, header, {"Host"});
  out += "\r\n";
  return out;
}

}  // namespace rt::http
