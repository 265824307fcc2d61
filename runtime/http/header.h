// HTTP header maps with canonical keys ("content-type" -> "Content-Type").
#ifndef ZU_RUNTIME_HTTP_HEADER_H_
#define ZU_RUNTIME_HTTP_HEADER_H_

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace rt::http {

std::string CanonicalHeaderKey(const std::string& key);

class Header {
 public:
  std::string Get(const std::string& key) const;  // first value or ""
  void Set(const std::string& key, const std::string& value);
  void Add(const std::string& key, const std::string& value);
  void Del(const std::string& key);
  bool Has(const std::string& key) const;
  std::vector<std::string> Values(const std::string& key) const;
  // Canonical key -> values, in key order.
  const std::map<std::string, std::vector<std::string>>& map() const { return m_; }
  bool empty() const { return m_.empty(); }
  void clear() { m_.clear(); }

 private:
  std::map<std::string, std::vector<std::string>> m_;
};

// The head of a CGI program's output: header lines up to the first empty
// line ("\r\n\r\n", else "\n\n"), then the body. A "Status" field
// ("404 Not Found") gives status (200 without one, 500 when it does not start
// with a number) and is not kept in header; lines without a colon are
// skipped; of repeated fields the last one counts.
struct CGIHead {
  int status = 200;
  Header header;
  size_t body_offset = 0;  // where the body starts in the output
};
// InvalidArgumentError "no header" when the output has no empty line.
absl::StatusOr<CGIHead> ParseCGIHead(std::string_view out);

// A MIME header block (RFC 5322 fields, as in mail): "Name: value" lines
// with CRLF (or LF) ends up to the first empty line or the end of block;
// a line starting with a space or tab continues the field before it (the
// line break is dropped, the rest joined). Values are trimmed of spaces
// and tabs; repeated fields keep every value in order. InvalidArgumentError
// "malformed MIME header line: ..." for a line without a colon, a field
// name with a space or control byte, or a continuation before any field.
absl::StatusOr<Header> ParseMIMEHeader(std::string_view block);

}  // namespace rt::http

#endif  // ZU_RUNTIME_HTTP_HEADER_H_
