/*
 * These tests feed hand-built HTTP/2 frames to a Guard and check how many client bytes it lets
 * through, when it stops, with which error code, and how many streams it still counts as open.
 * Client bytes must begin with the connection preface, so each guard's first input carries it,
 * except in the one case that sends something else on purpose. Where resets are counted, a
 * FakeClock stands still unless a test advances it, which makes the reset allowance exact. The
 * last test checks the layout of the GOAWAY frame by itself.
 */
#include "runtime/grpc/h2guard.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "runtime/clock.h"
#include "runtime/grpc/testing_h2.h"

namespace rt::grpcutil::h2 {
namespace {

using testutil::Frame;

// The payload is the four-byte error code that RST_STREAM carries, here zero.
std::string Rst(uint32_t stream) { return Frame(kRstStream, 0, stream, std::string(4, '\0')); }
// Without END_STREAM the stream stays open until a reset or the server ends it. The payload is not
// a real header block, since the guard goes by frame headers alone.
std::string Open(uint32_t stream) { return Frame(kHeaders, kEndHeaders, stream, "hdrs"); }

struct Step {
  bool from_server = false;
  std::string bytes;
};

// The client's and the server's frames in order, each fed whole and again
// a byte at a time (frame headers split across reads).
TEST(H2Guard, FollowsTheFramesAndStopsAtTheFirstPastALimit) {
  const std::string preface(kHTTP2Preface);
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool stopped;
    uint32_t code;
    size_t open;  // streams open at the end
  };
  // Limits here are three streams, 100 header bytes and five resets. A block's length adds up over
  // its frames: 60 + 30 passes, and the last 30 makes 120 and stops the guard, while 60 + 40 is
  // exactly 100 and still allowed. The stream of the oversized block counts as open, but a fourth
  // stream past the limit does not. Resets count even for streams that were never opened.
  std::vector<Case> cases = {
      {"a call and its answer", {{false, preface + Open(1)}, {true, Frame(kHeaders, kEndHeaders | kEndStream, 1, "t")}},
       false, kNoError, 0},
      {"trailers on an open stream open nothing",
       {{false, preface + Open(1) + Open(3) + Open(3) + Open(3)}}, false, kNoError, 2},
      {"the server's DATA with END_STREAM and its RST_STREAM end streams",
       {{false, preface + Open(1) + Open(3) + Open(5)},
        {true, Frame(kData, kEndStream, 1, "x") + Rst(3)},
        {false, Open(7) + Open(9)}},
       false, kNoError, 3},
      {"a fourth stream past three", {{false, preface + Open(1) + Open(3) + Open(5) + Open(7)}}, true,
       kProtocolError, 3},
      {"the client's resets free streams", {{false, preface + Open(1) + Open(3) + Open(5) + Rst(1) + Open(7)}},
       false, kNoError, 3},
      {"a header block over 100 bytes across CONTINUATION",
       {{false, preface + Frame(kHeaders, 0, 1, std::string(60, 'h')) + Frame(kContinuation, 0, 1, std::string(30, 'c')) +
                    Frame(kContinuation, kEndHeaders, 1, std::string(30, 'c'))}},
       true, kEnhanceYourCalm, 1},
      {"blocks of 100 bytes each are fine",
       {{false, preface + Frame(kHeaders, 0, 1, std::string(60, 'h')) +
                    Frame(kContinuation, kEndHeaders, 1, std::string(40, 'c')) +
                    Frame(kHeaders, 0, 3, std::string(50, 'h')) + Frame(kContinuation, kEndHeaders, 3, std::string(50, 'c'))}},
       false, kNoError, 2},
      {"a DATA payload that looks like frames is not read as frames",
       {{false, preface + Open(1) + Frame(kData, 0, 1, Open(3) + Open(5) + Open(7) + Open(9))}}, false, kNoError, 1},
      {"a sixth reset at once", {{false, preface + Rst(1) + Rst(3) + Rst(5) + Rst(7) + Rst(9) + Rst(11)}}, true,
       kEnhanceYourCalm, 0},
      {"bytes that are not the preface", {{false, "GET / HTTP/1.1\r\n\r\n"}}, true, kProtocolError, 0},
  };
  for (const Case& c : cases) {
    for (bool bytewise : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bytewise ? ", a byte at a time" : ""));
      FakeClock clock;
      Limits l;
      l.max_concurrent_streams = 3;
      l.reset_window = absl::Seconds(1);
      l.max_header_block = 100;
      l.max_resets = 5;
      l.clock = &clock;
      Guard g(l);
      bool cut = false;
      for (const Step& s : c.steps) {
        std::vector<std::string_view> parts;
        if (bytewise) {
          // The substr is taken on a view, so each part points into s.bytes; std::string's own
          // substr would leave views of dead temporaries.
          for (size_t i = 0; i < s.bytes.size(); i++) parts.push_back(std::string_view(s.bytes).substr(i, 1));
        } else {
          parts.push_back(s.bytes);
        }
        for (std::string_view p : parts) {
          if (s.from_server) {
            g.FromServer(p);
          } else if (g.FromClient(p) < p.size()) {
            // Feeding goes on after the cut, as later parts must not undo the stop.
            cut = true;
          }
        }
      }
      Guard::Stop st = g.Stopped();
      EXPECT_EQ(st.stopped, c.stopped) << st.why;
      EXPECT_EQ(cut, c.stopped);
      EXPECT_EQ(st.code, c.code);
      EXPECT_EQ(g.OpenStreams(), c.open);
      EXPECT_TRUE(g.ServerBetweenFrames());
    }
  }
}

// The client stopped at a frame passes the bytes before it, none of it.
TEST(H2Guard, PassesWhatCameBeforeTheFrameThatBrokeALimit) {
  Limits l;
  l.max_concurrent_streams = 1;
  Guard g(l);
  const std::string ok = std::string(kHTTP2Preface) + Open(1);
  const std::string all = ok + Open(3) + Open(5);
  // The cut falls exactly before stream 3's header, because the whole input came in one call.
  EXPECT_EQ(g.FromClient(all), ok.size());
  EXPECT_EQ(g.FromClient(Open(7)), 0u);
  // The refused stream 3 is not recorded, so a GOAWAY would name stream 1.
  EXPECT_EQ(g.LastStream(), 1u);
}

// Resets refill at max_resets per window.
TEST(H2Guard, ResetsRefillOverTime) {
  FakeClock clock;
  Limits l;
  l.max_resets = 4;
  l.reset_window = absl::Seconds(1);
  l.clock = &clock;
  Guard g(l);
  std::string four = std::string(kHTTP2Preface) + Rst(1) + Rst(3) + Rst(5) + Rst(7);
  ASSERT_EQ(g.FromClient(four), four.size());
  clock.Advance(absl::Milliseconds(500));  // two more
  // Half of a one-second window gives back half of four resets, so these two pass and the next one
  // fails.
  ASSERT_EQ(g.FromClient(Rst(9) + Rst(11)), 2 * Rst(9).size());
  EXPECT_LT(g.FromClient(Rst(13)), Rst(13).size());
  EXPECT_EQ(g.Stopped().code, kEnhanceYourCalm);
}

// Calls cancelled after they ran a while are not counted, however many.
TEST(H2Guard, ResetsOfSettledStreamsAreFree) {
  FakeClock clock;
  Limits l;
  l.max_resets = 4;
  l.reset_free_after = absl::Seconds(1);
  l.clock = &clock;
  Guard g(l);
  std::string open = std::string(kHTTP2Preface), reset;
  // Ten streams, odd ids as clients use, well over the four resets allowed.
  for (uint32_t id = 1; id <= 19; id += 2) {
    open += Open(id);
    reset += Rst(id);
  }
  ASSERT_EQ(g.FromClient(open), open.size());
  // An age of exactly reset_free_after already counts as settled.
  clock.Advance(absl::Seconds(1));
  EXPECT_EQ(g.FromClient(reset), reset.size());
  EXPECT_FALSE(g.Stopped().stopped);
  EXPECT_EQ(g.OpenStreams(), 0u);
  // Freshly opened ones count again.
  std::string fresh;
  // Six resets at age zero, since the clock does not move between opening and resetting.
  for (uint32_t id = 21; id <= 31; id += 2) fresh += Open(id) + Rst(id);
  EXPECT_LT(g.FromClient(fresh), fresh.size());
  EXPECT_EQ(g.Stopped().code, kEnhanceYourCalm);
}

TEST(H2Guard, GoAwayFrame) {
  std::string f = GoAwayFrame(7, kEnhanceYourCalm);
  // An ASSERT, because the reads below need all 17 bytes: the header, then two four-byte fields.
  ASSERT_EQ(f.size(), kFrameHeaderSize + 8);
  FrameHeader h = ParseFrameHeader(f.data());
  EXPECT_EQ(h.type, kGoAway);
  EXPECT_EQ(h.length, 8u);
  // GOAWAY concerns the whole connection, hence stream 0; the last stream's id is in the payload,
  // at offset 9, with the code after it at 13.
  EXPECT_EQ(h.stream, 0u);
  EXPECT_EQ(testutil::Get32(f, 9), 7u);
  EXPECT_EQ(testutil::Get32(f, 13), kEnhanceYourCalm);
}

}  // namespace
}  // namespace rt::grpcutil::h2
