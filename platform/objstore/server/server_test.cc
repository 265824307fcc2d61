/*
 * Runs the public download server inside the test process on a loopback port, over a local store
 * in a temporary directory, and checks its answers as raw HTTP/1.1 text. The fixture stores three
 * objects through the store's own writer, then runs Serve on a thread of its own. Requests go over
 * plain sockets and a small parser splits the replies, so no client library stands between the
 * tests and the status, headers and body. Teardown has to close the server before it joins the
 * thread, because Serve runs until then.
 */
#include "platform/objstore/server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "gtest/gtest.h"
#include "runtime/context.h"
#include "runtime/format.h"
#include "runtime/io.h"
#include "runtime/net/conn.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"

namespace platform::objstore {
namespace {

struct Answer {
  // Stays 0 when the dial fails or the reply has no complete head, so a status check fails instead
  // of passing by accident.
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

class PublicServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_ / "store";
    auto s = OpenLocal(dir_.string());
    ASSERT_TRUE(s.ok());
    store_ = *s;
    Put("zuorg", "zu1.2.linux-amd64.tar.gz", "0123456789", true, "application/octet-stream");
    Put("zuorg", "dir/notes.txt", "hello", true, "text/plain; charset=utf-8");
    Put("zuorg", "private", "secret", false, "");
    srv_ = NewPublicServer(store_);
    auto l = rt::net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l.ok()) << l.status();
    std::string addr = (*l)->Addr();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    // The socket is listening before the thread starts, so a request sent before Serve first
    // accepts waits in the backlog. The lambda is mutable because it moves the listener out of its
    // capture.
    serving_ = std::thread([this, l = std::move(*l)]() mutable { srv_->Serve(std::move(l)).IgnoreError(); });
  }
  void TearDown() override {
    srv_->Close();
    serving_.join();
  }

  // A failed ASSERT here leaves only this helper; the calling test runs on, already marked as
  // failed.
  void Put(const std::string& b, const std::string& n, const std::string& data, bool pub, const std::string& type) {
    WriterOptions o;
    o.public_read = pub;
    o.content_type = type;
    auto w = store_->NewWriter(rt::Background(), b, n, o);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE((*w)->Write(data).ok());
    ASSERT_TRUE((*w)->Close().ok());
  }

  // One request over a fresh connection, read to the server's close.
  Answer Do(const std::string& method, const std::string& path, const std::string& extra = "") {
    Answer a;
    auto conn = rt::net::Dial(rt::Background(), "tcp", "127.0.0.1:" + std::to_string(port_));
    EXPECT_TRUE(conn.ok()) << conn.status();
    if (!conn.ok()) return a;
    // extra holds whole header lines, each with its own CRLF, since the closing header follows it
    // directly. "Connection: close" makes the server end the stream, without which ReadAll below
    // would go on waiting.
    std::string req = absl::StrCat(method, " ", path, " HTTP/1.1\r\nHost: storage.example\r\n", extra,
                                   "Connection: close\r\n\r\n");
    EXPECT_TRUE((*conn)->Write(req).ok());
    std::string raw = rt::ReadAll(**conn).value_or("");
    (*conn)->Close().IgnoreError();
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return a;
    std::vector<std::string> lines = absl::StrSplit(raw.substr(0, end), "\r\n");
    std::vector<std::string> first = absl::StrSplit(lines[0], ' ');
    // "HTTP/1.1 206 Partial Content" splits at spaces, so element 1 is the code.
    if (first.size() > 1) (void)absl::SimpleAtoi(first[1], &a.status);
    for (size_t i = 1; i < lines.size(); i++) {
      // Only the first colon separates name from value, which keeps the time in a Last-Modified
      // value whole. A repeated header keeps its last value.
      size_t c = lines[i].find(':');
      std::string k = lines[i].substr(0, c);
      for (auto& ch : k) ch = static_cast<char>(std::tolower(ch));
      a.headers[k] = std::string(absl::StripAsciiWhitespace(lines[i].substr(c + 1)));
    }
    // Skips the four bytes of the blank line. The rest is taken as it came, with no chunked
    // decoding, so body checks count on replies sent unchunked.
    a.body = raw.substr(end + 4);
    return a;
  }

  // Declared first and so destroyed last, after the store and the server that use the directory.
  rt::testutil::TempDir tmp_{"objstore-server-test-"};
  std::filesystem::path dir_;
  std::shared_ptr<Client> store_;
  std::unique_ptr<rt::http::Server> srv_;
  std::thread serving_;
  int port_ = 0;
};

TEST_F(PublicServerTest, GetAndHeadOfPublicObjects) {
  Answer g = Do("GET", "/zuorg/zu1.2.linux-amd64.tar.gz");
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, "0123456789");
  EXPECT_EQ(g.headers["content-length"], "10");
  // The quotes belong to the entity tag itself, so they are part of the expected value.
  EXPECT_EQ(g.headers["etag"], "\"781e5e245d69b566979b86e28d23f2c7\"");
  EXPECT_FALSE(g.headers["last-modified"].empty());
  Answer h = Do("HEAD", "/zuorg/zu1.2.linux-amd64.tar.gz");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.headers["content-length"], "10");
  EXPECT_EQ(h.body, "");
  Answer t = Do("GET", "/zuorg/dir/notes.txt");
  EXPECT_EQ(t.body, "hello");
  EXPECT_EQ(t.headers["content-type"], "text/plain; charset=utf-8");

  // A private object is told apart from a missing one, while an unknown bucket and a path without
  // an object name both count as missing.
  EXPECT_EQ(Do("GET", "/zuorg/private").status, 403);
  EXPECT_EQ(Do("GET", "/zuorg/missing").status, 404);
  EXPECT_EQ(Do("GET", "/nobucket/x").status, 404);
  EXPECT_EQ(Do("GET", "/zuorg").status, 404);
  EXPECT_EQ(Do("PUT", "/zuorg/dir/notes.txt").status, 405);
}

// The object has 10 bytes, at offsets 0 to 9, and both ends of a range are inclusive: 2-4 is three
// bytes. A suffix of 3 starts at 10 - 3 = 7, an end of 100 is cut to 9, and a start of 10 lies
// past the last byte, hence 416. Two ranges at once are answered with the whole object.
TEST_F(PublicServerTest, RangesAndConditions) {
  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  } cases[] = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=0-1,4-5", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    Answer a = Do("GET", "/zuorg/zu1.2.linux-amd64.tar.gz", "Range: " + c.range + "\r\n");
    EXPECT_EQ(a.status, c.status) << c.range;
    if (c.status != 416) { EXPECT_EQ(a.body, c.body) << c.range; }
    // Indexing the map yields an empty string for an absent header, which is what the 200 row
    // expects.
    EXPECT_EQ(a.headers["content-range"], c.content_range) << c.range;
  }
  Answer first = Do("GET", "/zuorg/zu1.2.linux-amd64.tar.gz");
  std::string etag = first.headers["etag"], mod = first.headers["last-modified"];
  EXPECT_EQ(Do("GET", "/zuorg/zu1.2.linux-amd64.tar.gz", "If-None-Match: " + etag + "\r\n").status, 304);
  EXPECT_EQ(Do("GET", "/zuorg/zu1.2.linux-amd64.tar.gz", "If-Modified-Since: " + mod + "\r\n").status, 304);
  EXPECT_EQ(Do("GET", "/zuorg/zu1.2.linux-amd64.tar.gz", "If-None-Match: \"other\"\r\n").status, 200);
  // A range against a changed object serves the whole new one.
  Put("zuorg", "zu1.2.linux-amd64.tar.gz", "abcdefghij", true, "");
  // The new contents are also 10 bytes long, but their tag differs from the one sent, so the range
  // is dropped; a match would have given 206 and "ab".
  Answer a = Do("GET", "/zuorg/zu1.2.linux-amd64.tar.gz", "Range: bytes=0-1\r\nIf-Range: " + etag + "\r\n");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "abcdefghij");
}

// Hostile heads: a field too large for the parser's store is answered with
// 431 and the server goes on serving; a connection that never completes a
// head is closed after the header-read deadline.
TEST_F(PublicServerTest, OversizedFieldsAndSilentConnections) {
  const std::string big(70000, 'x');
  // The cases are two oversized values in headers the server interprets, an oversized field name,
  // and a value of 1000 << 10 = 1,024,000 bytes in an unrelated field.
  for (const std::string& extra : {"Range: bytes=" + big + "\r\n", "If-None-Match: " + big + "\r\n",
                                   big + ": 1\r\n", "X: " + std::string(1000 << 10, 'y') + "\r\n"}) {
    EXPECT_EQ(Do("GET", "/zuorg/dir/notes.txt", extra).status, 431) << extra.substr(0, 20);
    EXPECT_EQ(Do("GET", "/zuorg/dir/notes.txt").body, "hello");
  }

  // The override ends with the lambda, so the setting has to be read while the server is being
  // built. This is a second server; the fixture's keeps its own deadline.
  auto srv = [this] {
    settings::ScopedOverride timeout("objstore.read_header_timeout", "200ms");
    return NewPublicServer(store_);
  }();
  auto l = rt::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.status();
  std::string addr = (*l)->Addr();
  std::thread serving([&srv, l = std::move(*l)]() mutable { srv->Serve(std::move(l)).IgnoreError(); });
  // One client sends nothing at all; the other sends a request line and a field but not the blank
  // line that would end the head.
  for (const std::string& sent : {std::string(), std::string("GET /zuorg/dir/notes.txt HTTP/1.1\r\nHost: x\r\n")}) {
    auto c = rt::net::Dial(rt::Background(), "tcp", addr);
    ASSERT_TRUE(c.ok()) << c.status();
    if (!sent.empty()) { ASSERT_TRUE((*c)->Write(sent).ok()); }
    (*c)->SetReadDeadline(absl::Now() + absl::Seconds(20)).IgnoreError();
    char b;
    // A close by the server reads as OK with 0 bytes. The 20 second deadline is far beyond the
    // server's 200ms, so a connection left open fails the check instead of hanging the test.
    auto n = (*c)->Read(&b, 1);
    EXPECT_TRUE(n.ok() && *n == 0) << "connection left open after sending " << rt::Quote(sent);
  }
  srv->Close();
  serving.join();
}

}  // namespace
}  // namespace platform::objstore
