// A client that writes raw HTTP/2 frames, for tests and benchmarks of the
// RPC port's limits (floods that no well-behaved client sends).
//
//   auto c = rt::grpcutil::testutil::RawH2::Dial(addr, nullptr);   // preface + SETTINGS sent
//   (*c)->conn->Write(Frame(h2::kHeaders, h2::kEndHeaders, 1, RequestBlock("/pkg.Svc/Method")));
//   absl::StatusOr<uint32_t> code = (*c)->GoAwayThenClose();
#ifndef ZU_RUNTIME_GRPC_TESTING_H2_H_
#define ZU_RUNTIME_GRPC_TESTING_H2_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/clock.h"
#include "runtime/grpc/h2guard.h"
#include "runtime/grpc/serve.h"
#include "runtime/net/conn.h"
#include "runtime/net/tls.h"
#include "runtime/status.h"

namespace rt::grpcutil::testutil {

// An HPACK integer with a prefix of prefix_bits, its first byte or-ed with first.
inline void AppendHpackInt(std::string* out, uint8_t first, int prefix_bits, uint64_t v) {
  const uint64_t max = (1u << prefix_bits) - 1;
  if (v < max) {
    out->push_back(static_cast<char>(first | v));
    return;
  }
  out->push_back(static_cast<char>(first | max));
  v -= max;
  while (v >= 128) {
    out->push_back(static_cast<char>((v % 128) + 128));
    v /= 128;
  }
  out->push_back(static_cast<char>(v));
}

// A header field as a literal not indexed, with a new name (no Huffman).
inline void AppendHeader(std::string* out, std::string_view name, std::string_view value) {
  out->push_back(0);
  AppendHpackInt(out, 0, 7, name.size());
  out->append(name.data(), name.size());
  AppendHpackInt(out, 0, 7, value.size());
  out->append(value.data(), value.size());
}

// The header block of a gRPC request to path.
inline std::string RequestBlock(std::string_view path) {
  std::string b;
  AppendHeader(&b, ":method", "POST");
  AppendHeader(&b, ":scheme", "http");
  AppendHeader(&b, ":path", path);
  AppendHeader(&b, ":authority", "x");
  AppendHeader(&b, "content-type", "application/grpc");
  AppendHeader(&b, "te", "trailers");
  return b;
}

inline std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  h2::AppendFrame(&f, type, flags, stream, payload);
  return f;
}

struct RawFrame {
  h2::FrameHeader h;
  std::string payload;
};

inline uint32_t Get32(const std::string& s, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// One client connection. Reading (Next and the calls on it) and writing
// (through conn) may run on two threads at once.
class RawH2 {
 public:
  // Dials addr, over TLS with ALPN "h2" when tls is set (its next_protos
  // are replaced), and sends the preface and an empty SETTINGS.
  static absl::StatusOr<std::unique_ptr<RawH2>> Dial(const std::string& addr, const tls::Config* tls,
                                                     absl::Duration timeout = absl::Seconds(10)) {
    auto [ctx, cancel] = WithTimeout(Context(), timeout);
    net::ConnPtr c;
    if (tls) {
      tls::Config cc = *tls;
      cc.next_protos = {"h2"};
      RT_ASSIGN_OR_RETURN(auto t, tls::Dial(ctx, "tcp", addr, cc));
      c = t;
    } else {
      RT_ASSIGN_OR_RETURN(c, net::Dial(ctx, "tcp", addr));
    }
    cancel();
    auto r = std::make_unique<RawH2>();
    r->conn = c;
    c->SetWriteDeadline(absl::Now() + timeout).IgnoreError();
    RT_RETURN_IF_ERROR(c->Write(std::string(kHTTP2Preface) + Frame(h2::kSettings, 0, 0, "")));
    c->SetWriteDeadline(absl::InfiniteFuture()).IgnoreError();
    return r;
  }

  // The next frame; an error at the end of the connection (OutOfRange) or
  // after limit (DeadlineExceeded).
  absl::StatusOr<RawFrame> Next(absl::Duration limit = absl::Seconds(20)) {
    conn->SetReadDeadline(absl::Now() + limit).IgnoreError();
    RT_RETURN_IF_ERROR(Fill(h2::kFrameHeaderSize));
    RawFrame f;
    f.h = h2::ParseFrameHeader(buf_.data());
    RT_RETURN_IF_ERROR(Fill(h2::kFrameHeaderSize + f.h.length));
    f.payload = buf_.substr(h2::kFrameHeaderSize, f.h.length);
    buf_.erase(0, h2::kFrameHeaderSize + f.h.length);
    return f;
  }

  // Reads until the server's GOAWAY and then the end of the connection:
  // the GOAWAY's error code. DeadlineExceeded while the connection stays
  // open past limit; FailedPrecondition when it ends without GOAWAY.
  absl::StatusOr<uint32_t> GoAwayThenClose(absl::Duration limit = absl::Seconds(20)) {
    std::optional<uint32_t> code;
    const absl::Time end = absl::Now() + limit;
    while (true) {
      auto f = Next(end - absl::Now());
      if (!f.ok()) {
        if (absl::IsDeadlineExceeded(f.status())) return absl::DeadlineExceededError("still open");
        if (!code) return absl::FailedPreconditionError("closed without GOAWAY: " + f.status().ToString());
        return *code;
      }
      if (f->h.type == h2::kGoAway && f->payload.size() >= 8) code = Get32(f->payload, 4);
    }
  }

  // A value of the first SETTINGS the server sends; nullopt when it does
  // not say.
  std::optional<uint32_t> Setting(uint16_t id) {
    while (true) {
      auto f = Next();
      if (!f.ok()) return std::nullopt;
      if (f->h.type != h2::kSettings || (f->h.flags & h2::kAck)) continue;
      for (size_t i = 0; i + 6 <= f->payload.size(); i += 6) {
        const auto* p = reinterpret_cast<const unsigned char*>(f->payload.data() + i);
        if (((p[0] << 8) | p[1]) == id) return Get32(f->payload, i + 2);
      }
      return std::nullopt;
    }
  }

  // Sends PING and reads until its ACK; false when the connection ends or
  // limit passes first.
  bool Ping(absl::Duration limit) {
    if (!conn->Write(Frame(h2::kPing, 0, 0, "zuping!!")).ok()) return false;
    const absl::Time end = absl::Now() + limit;
    while (true) {
      auto f = Next(end - absl::Now());
      if (!f.ok()) return false;
      if (f->h.type == h2::kPing && (f->h.flags & h2::kAck)) return true;
    }
  }

  net::ConnPtr conn;

 private:
  absl::Status Fill(size_t n) {
    while (buf_.size() < n) {
      char b[16 << 10];
      RT_ASSIGN_OR_RETURN(size_t got, conn->Read(b, sizeof b));
      if (got == 0) return absl::OutOfRangeError("end of connection");
      buf_.append(b, got);
    }
    return absl::OkStatus();
  }

  std::string buf_;
};

}  // namespace rt::grpcutil::testutil

#endif  // ZU_RUNTIME_GRPC_TESTING_H2_H_
