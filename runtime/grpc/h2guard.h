// HTTP/2 framing as the hand-off sees it: the frame header codec, and the
// guard that follows one connection's frames in both directions and tells
// when the client has gone past a limit (serve.h lists them). Internal to
// runtime/grpc and its tests.
#ifndef ZU_RUNTIME_GRPC_H2GUARD_H_
#define ZU_RUNTIME_GRPC_H2GUARD_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "runtime/grpc/serve.h"

namespace rt::grpcutil::h2 {

enum FrameType : uint8_t {
  kData = 0x0,
  kHeaders = 0x1,
  kPriority = 0x2,
  kRstStream = 0x3,
  kSettings = 0x4,
  kPushPromise = 0x5,
  kPing = 0x6,
  kGoAway = 0x7,
  kWindowUpdate = 0x8,
  kContinuation = 0x9,
};
inline constexpr uint8_t kEndStream = 0x1;  // DATA, HEADERS
inline constexpr uint8_t kAck = 0x1;        // SETTINGS, PING
inline constexpr uint8_t kEndHeaders = 0x4;  // HEADERS, CONTINUATION

enum ErrorCode : uint32_t {
  kNoError = 0x0,
  kProtocolError = 0x1,
  kRefusedStream = 0x7,
  kCancel = 0x8,
  kEnhanceYourCalm = 0xb,
};
inline constexpr uint16_t kSettingsMaxConcurrentStreams = 0x3;

inline constexpr size_t kFrameHeaderSize = 9;

struct FrameHeader {
  uint32_t length = 0;  // of the payload, 24 bits
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;  // 31 bits
};

// p holds kFrameHeaderSize bytes.
FrameHeader ParseFrameHeader(const char* p);
// Appends a frame: its header, then payload.
void AppendFrame(std::string* out, uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload);
std::string GoAwayFrame(uint32_t last_stream, uint32_t code);

// Follows one connection's frames. FromClient and FromServer each take the
// bytes of one direction in order; they may run at the same time (one
// caller per direction). Once the client has broken a limit the guard is
// stopped: FromClient passes nothing more and Stopped() says why.
class Guard {
 public:
  // The client's bytes begin with the connection preface.
  explicit Guard(const Limits& limits);
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // How many leading bytes of data may go on to the server: all of them,
  // or fewer once a frame breaks a limit (the guard is stopped then; the
  // bytes cut may include the first bytes of that frame's header, never its
  // payload).
  size_t FromClient(std::string_view data);
  // Notes the server's frames (the streams it ends); all of data may go on.
  void FromServer(std::string_view data);

  struct Stop {
    bool stopped = false;
    uint32_t code = kNoError;
    std::string why;
  };
  Stop Stopped() const;
  // Stops the guard from outside (the idle limit); no-op once stopped.
  void StopWith(uint32_t code, std::string why);
  // Whether the server's bytes so far end at a frame boundary (a frame of
  // our own may be put after them).
  bool ServerBetweenFrames() const;
  // The highest stream the client opened (for GOAWAY).
  uint32_t LastStream() const;
  size_t OpenStreams() const;

 private:
  // Splits one direction's bytes into frames; not shared between them.
  struct Reader {
    size_t preface_left = 0;
    char head[kFrameHeaderSize];
    size_t head_have = 0;
    uint32_t payload_left = 0;
    bool at_boundary() const { return preface_left == 0 && head_have == 0 && payload_left == 0; }
  };
  // Walks data's frames for r, calling on(header) as each frame header is
  // whole: the bytes before the header on refused, or all of data.
  template <typename F>
  static size_t Walk(Reader& r, std::string_view data, F&& on);
  // Checks one client frame; false (and stopped) past a limit.
  bool ClientFrame(const FrameHeader& h) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void ServerFrame(const FrameHeader& h) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void StopLocked(uint32_t code, std::string why) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const Limits limits_;
  Clock& clock_;
  mutable absl::Mutex mu_;
  Reader client_ ABSL_GUARDED_BY(mu_);
  size_t preface_checked_ ABSL_GUARDED_BY(mu_) = 0;
  Reader server_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<uint32_t, absl::Time> open_ ABSL_GUARDED_BY(mu_);  // stream: opened at
  uint32_t last_stream_ ABSL_GUARDED_BY(mu_) = 0;
  bool in_block_ ABSL_GUARDED_BY(mu_) = false;
  uint64_t block_bytes_ ABSL_GUARDED_BY(mu_) = 0;
  double reset_tokens_ ABSL_GUARDED_BY(mu_);
  absl::Time reset_refilled_ ABSL_GUARDED_BY(mu_);
  Stop stop_ ABSL_GUARDED_BY(mu_);
};

}  // namespace rt::grpcutil::h2

#endif  // ZU_RUNTIME_GRPC_H2GUARD_H_
