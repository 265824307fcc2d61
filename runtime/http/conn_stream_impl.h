// A Beast SyncReadStream/SyncWriteStream over a net::Conn, shared by the
// HTTP server and client. Included only from their .cc files (it brings in
// Asio and Beast headers).
//
// A failed Read or Write of the Conn surfaces to Beast as
// asio::error::operation_aborted; the Conn's own status is kept so that the
// caller can report it in its own words (last_error, TakeError). EOF is
// asio::error::eof. The Conn is not owned and must outlive the stream.
#ifndef ZU_RUNTIME_HTTP_CONN_STREAM_IMPL_H_
#define ZU_RUNTIME_HTTP_CONN_STREAM_IMPL_H_

#include <cstddef>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "absl/status/status.h"
#include "runtime/net/conn.h"

namespace rt::http::internal {

class ConnStream {
 public:
  explicit ConnStream(net::Conn* c) : c_(c) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto r = c_->Read(static_cast<char*>(b.data()), b.size());
      if (!r.ok()) {
        err_ = r.status();
        ec = boost::asio::error::operation_aborted;
        return 0;
      }
      if (*r == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      return *r;
    }
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    size_t n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      auto s = c_->Write(std::string_view(static_cast<const char*>(b.data()), b.size()));
      if (!s.ok()) {
        err_ = s;
        ec = boost::asio::error::operation_aborted;
        return n;
      }
      n += b.size();
    }
    return n;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // The Conn error behind the last failed call (OK when none).
  const absl::Status& last_error() const { return err_; }
  // The same, cleared.
  absl::Status TakeError() {
    absl::Status s = err_;
    err_ = absl::OkStatus();
    return s;
  }

 private:
  net::Conn* c_;
  absl::Status err_;
};

}  // namespace rt::http::internal

#endif  // ZU_RUNTIME_HTTP_CONN_STREAM_IMPL_H_
