/*
 * Exercises TXT lookups against a test server and against a UDP socket that stays silent, then
 * hands packets straight to the answer parser. The lookups go through a Resolver given the
 * server's address and a timeout. The parser cases need no socket: they turn a built query into an
 * answer by editing header bytes.
 */
#include "runtime/net/dns.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "runtime/net/testing_dns.h"

namespace rt::net {
namespace {

TEST(DNSTest, LookupTXT) {
  const std::string long_key(600, 'k');  // more than one character string
  testing::TXTServer dns({{"sel._domainkey.zu.example", {"v=DKIM1; p=abc", long_key}}, {"empty.zu.example", {}}});
  ASSERT_FALSE(dns.addr().empty());
  Resolver r({.server = dns.addr(), .timeout = absl::Seconds(5)});
  auto got = r.LookupTXT(Background(), "SEL._domainkey.zu.example.");
  ASSERT_TRUE(got.ok()) << got.status();
  // 600 bytes exceed the 255 a character string can hold (255 + 255 + 90), yet must come back
  // joined as one element.
  EXPECT_EQ(*got, (std::vector<std::string>{"v=DKIM1; p=abc", long_key}));
  got = r.LookupTXT(Background(), "empty.zu.example");
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_TRUE(got->empty());
  got = r.LookupTXT(Background(), "nothing.zu.example");
  EXPECT_TRUE(absl::IsNotFound(got.status())) << got.status();
  EXPECT_EQ(got.status().message(), "lookup nothing.zu.example: no such host");
  EXPECT_FALSE(r.LookupTXT(Background(), "a..b").ok());
}

TEST(DNSTest, NoAnswerTimesOutAndCancels) {
  // A bound UDP port that never answers.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // sa's port is still 0, so the kernel picks a free one, which getsockname reads back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  Resolver r({.server = addr, .timeout = absl::Milliseconds(200)});
  auto got = r.LookupTXT(Background(), "x.zu.example");
  EXPECT_TRUE(absl::IsDeadlineExceeded(got.status())) << got.status();
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // With 30 seconds allowed, only the cancelled context can end this lookup early.
  Resolver slow({.server = addr, .timeout = absl::Seconds(30)});
  EXPECT_EQ(slow.LookupTXT(ctx, "x.zu.example").status().code(), absl::StatusCode::kCancelled);
  ::close(fd);
}

TEST(DNSTest, MalformedAnswers) {
  std::string q = *BuildTXTQuery(7, "a.zu.example");
  std::string ok = q.substr(0, q.size() - 11);  // without the OPT record
  // Low byte of the additional-record count, which must drop to 0 along with the OPT record.
  ok[11] = 0;
  // Response and recursion-desired bits; the next byte sets recursion-available with response code
  // 0.
  ok[2] = '\x81';
  ok[3] = '\x80';
  EXPECT_TRUE(ParseTXTAnswer(7, ok, "a").ok());
  EXPECT_FALSE(ParseTXTAnswer(8, ok, "a").ok());            // another id
  EXPECT_FALSE(ParseTXTAnswer(7, q, "a").ok());             // a question, not an answer
  // 12 header bytes plus 3 of the name: the length 1, "a", and the length of "zu".
  EXPECT_FALSE(ParseTXTAnswer(7, ok.substr(0, 15), "a").ok());  // cut in its question
  std::string one = ok;
  one[7] = 1;  // claims an answer it lacks
  EXPECT_FALSE(ParseTXTAnswer(7, one, "a").ok());
  std::string tc = ok;
  // 0x81 with the truncation bit 0x02 added.
  tc[2] = '\x83';
  EXPECT_EQ(ParseTXTAnswer(7, tc, "a").status().message(), "lookup a: truncated DNS answer");
}

}  // namespace
}  // namespace rt::net
