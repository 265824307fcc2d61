#include "runtime/grpc/h2guard.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"

namespace rt::grpcutil::h2 {

FrameHeader ParseFrameHeader(const char* p) {
  auto b = [p](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
  FrameHeader h;
  h.length = (b(0) << 16) | (b(1) << 8) | b(2);
  h.type = static_cast<uint8_t>(b(3));
  h.flags = static_cast<uint8_t>(b(4));
  h.stream = ((b(5) << 24) | (b(6) << 16) | (b(7) << 8) | b(8)) & 0x7fffffffu;
  return h;
}

namespace {
void Append32(std::string* out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out->push_back(static_cast<char>((v >> s) & 0xff));
}
}  // namespace

void AppendFrame(std::string* out, uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  const uint32_t n = static_cast<uint32_t>(payload.size());
  out->push_back(static_cast<char>((n >> 16) & 0xff));
  out->push_back(static_cast<char>((n >> 8) & 0xff));
  out->push_back(static_cast<char>(n & 0xff));
  out->push_back(static_cast<char>(type));
  out->push_back(static_cast<char>(flags));
  Append32(out, stream & 0x7fffffffu);
  out->append(payload.data(), payload.size());
}

std::string GoAwayFrame(uint32_t last_stream, uint32_t code) {
  std::string payload;
  Append32(&payload, last_stream & 0x7fffffffu);
  Append32(&payload, code);
  std::string out;
  AppendFrame(&out, kGoAway, 0, 0, payload);
  return out;
}

Guard::Guard(const Limits& limits)
    : limits_(limits),
      clock_(limits.clock ? *limits.clock : RealClock()),
      reset_tokens_(limits.max_resets),
      reset_refilled_(clock_.Now()) {
  client_.preface_left = kHTTP2Preface.size();
}

template <typename F>
size_t Guard::Walk(Reader& r, std::string_view data, F&& on) {
  size_t i = 0;
  while (i < data.size()) {
    if (r.payload_left > 0) {
      size_t n = std::min<size_t>(r.payload_left, data.size() - i);
      r.payload_left -= static_cast<uint32_t>(n);
      i += n;
      continue;
    }
    const size_t start = i;
    size_t n = std::min(kFrameHeaderSize - r.head_have, data.size() - i);
    std::copy_n(data.data() + i, n, r.head + r.head_have);
    r.head_have += n;
    i += n;
    if (r.head_have < kFrameHeaderSize) break;
    r.head_have = 0;
    FrameHeader h = ParseFrameHeader(r.head);
    if (!on(h)) return start;
    r.payload_left = h.length;
  }
  return data.size();
}

size_t Guard::FromClient(std::string_view data) {
  absl::MutexLock l(&mu_);
  if (stop_.stopped) return 0;
  size_t i = 0;
  if (client_.preface_left > 0) {
    size_t n = std::min(client_.preface_left, data.size());
    if (data.substr(0, n) != kHTTP2Preface.substr(preface_checked_, n)) {
      StopLocked(kProtocolError, "no connection preface");
      return 0;
    }
    preface_checked_ += n;
    client_.preface_left -= n;
    i = n;
  }
  return i + Walk(client_, data.substr(i), [this](const FrameHeader& h) ABSL_NO_THREAD_SAFETY_ANALYSIS {
           return ClientFrame(h);
         });
}

bool Guard::ClientFrame(const FrameHeader& h) {
  switch (h.type) {
    case kHeaders:
      if (h.stream % 2 == 1 && h.stream > last_stream_) {
        if (open_.size() >= limits_.max_concurrent_streams) {
          StopLocked(kProtocolError, absl::StrCat("more than ", limits_.max_concurrent_streams, " streams open"));
          return false;
        }
        last_stream_ = h.stream;
        open_[h.stream] = clock_.Now();
      }
      in_block_ = (h.flags & kEndHeaders) == 0;
      block_bytes_ = h.length;
      break;
    case kContinuation:
      if (!in_block_) break;  // the server refuses it
      block_bytes_ += h.length;
      if (h.flags & kEndHeaders) in_block_ = false;
      break;
    case kRstStream: {
      const absl::Time now = clock_.Now();
      auto it = open_.find(h.stream);
      // Cancelling a call that has run a while is what clients do; only
      // resets soon after the open (or of streams not open) are counted.
      const bool settled = it != open_.end() && now - it->second >= limits_.reset_free_after;
      if (it != open_.end()) open_.erase(it);
      if (settled) break;
      if (limits_.reset_window > absl::ZeroDuration()) {
        reset_tokens_ = std::min<double>(
            limits_.max_resets,
            reset_tokens_ + limits_.max_resets * absl::FDivDuration(now - reset_refilled_, limits_.reset_window));
      }
      reset_refilled_ = now;
      if (reset_tokens_ < 1) {
        StopLocked(kEnhanceYourCalm, absl::StrCat("more than ", limits_.max_resets, " stream resets in ",
                                                  absl::FormatDuration(limits_.reset_window)));
        return false;
      }
      reset_tokens_ -= 1;
      break;
    }
    default:
      break;
  }
  if ((h.type == kHeaders || h.type == kContinuation) && block_bytes_ > limits_.max_header_block) {
    StopLocked(kEnhanceYourCalm, absl::StrCat("header block over ", limits_.max_header_block, " bytes"));
    return false;
  }
  return true;
}

void Guard::FromServer(std::string_view data) {
  absl::MutexLock l(&mu_);
  Walk(server_, data, [this](const FrameHeader& h) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    ServerFrame(h);
    return true;
  });
}

void Guard::ServerFrame(const FrameHeader& h) {
  if (h.type == kRstStream || ((h.type == kHeaders || h.type == kData) && (h.flags & kEndStream))) {
    open_.erase(h.stream);
  }
}

void Guard::StopLocked(uint32_t code, std::string why) {
  if (stop_.stopped) return;
  stop_.stopped = true;
  stop_.code = code;
  stop_.why = std::move(why);
}

void Guard::StopWith(uint32_t code, std::string why) {
  absl::MutexLock l(&mu_);
  StopLocked(code, std::move(why));
}

Guard::Stop Guard::Stopped() const {
  absl::MutexLock l(&mu_);
  return stop_;
}

bool Guard::ServerBetweenFrames() const {
  absl::MutexLock l(&mu_);
  return server_.at_boundary();
}

uint32_t Guard::LastStream() const {
  absl::MutexLock l(&mu_);
  return last_stream_;
}

size_t Guard::OpenStreams() const {
  absl::MutexLock l(&mu_);
  return open_.size();
}

}  // namespace rt::grpcutil::h2
