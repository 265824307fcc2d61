// The message parsers of the server and the client (Beast's, included only
// from .cc files).
//
// Beast's field store keeps each name and value behind 16-bit offsets and
// throws std::length_error for a field of 64 KiB or more, from deep inside
// the read of a head or of a chunked body's trailer. These parsers check the
// field first and end the read with bhttp::error::header_limit instead, the
// same error as an oversized head: the server answers it with 431, the
// client returns it as a malformed answer. No read of a head or trailer can
// throw past its caller.
#ifndef ZU_RUNTIME_HTTP_PARSER_IMPL_H_
#define ZU_RUNTIME_HTTP_PARSER_IMPL_H_

#include <cstddef>
#include <cstdint>
#include <limits>

#include "runtime/http/beast_impl.h"

namespace rt::http::internal {

// The longest field name or value the field store holds (its offsets are
// 16 bits and count two separator bytes).
inline constexpr size_t kMaxFieldBytes = std::numeric_limits<std::uint16_t>::max() - 2;

template <bool isRequest>
class LimitedParser : public boost::beast::http::parser<isRequest, boost::beast::http::buffer_body> {
 public:
  LimitedParser() = default;

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::system::error_code& ec) override {
    if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    this->get().insert(name, name_string, value);
  }
};

using RequestParser = LimitedParser<true>;
using ResponseParser = LimitedParser<false>;

}  // namespace rt::http::internal

#endif  // ZU_RUNTIME_HTTP_PARSER_IMPL_H_
