/*
 * Pins the exact bytes that RequestHead, RequestLine and AppendHeaderFields produce, then checks
 * over a live connection how a server reads them. The first test compares strings from a table.
 * The second dials a loopback server, writes a head built from a hostile value and looks at what
 * the handler recorded. That record is shared with the handler under a mutex and compared once the
 * server is destroyed.
 */
#include "runtime/http/head.h"

#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "gtest/gtest.h"
#include "runtime/http/client.h"
#include "runtime/http/testing_server.h"
#include "runtime/net/conn.h"

namespace rt::http {
namespace {

TEST(RequestHeadTest, Forms) {
  Header h;
  h.Add("X-Zu-Host-Type", "host-linux");
  h.Add("X-Multi", "one");
  h.Add("X-Multi", "two");
  // RequestHead writes its own Host line from its host argument, so this value must not show up in
  // its output.
  h.Add("Host", "not-this-one");
  h.Add("Bad Name", "dropped");
  h.Add("Bad:Name", "dropped");
  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"fields in key order, each value on its line, no second Host, bad names left out",
       RequestHead("GET", "/reverse", "", h),
       "GET /reverse HTTP/1.1\r\nHost: \r\nX-Multi: one\r\nX-Multi: two\r\nX-Zu-Host-Type: host-linux\r\n\r\n"},
      {"no fields", RequestHead("CONNECT", "db:5432", "db:5432", Header()),
       "CONNECT db:5432 HTTP/1.1\r\nHost: db:5432\r\n\r\n"},
      {"line breaks in target and host become spaces",
       RequestHead("GET", "/a\r\nX-Evil: 1", "h\nX: y", Header()),
       "GET /a  X-Evil: 1 HTTP/1.1\r\nHost: h X: y\r\n\r\n"},
      {"request line alone", RequestLine("POST", "/connect-ssh", "agent"),
       "POST /connect-ssh HTTP/1.1\r\nHost: agent\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // The listed names are left out and the two bad names are dropped here too, so of five distinct
  // names one line remains.
  std::string out;
  AppendHeaderFields(&out, h, {"X-Multi", "Host"});
  EXPECT_EQ(out, "X-Zu-Host-Type: host-linux\r\n");
}

// A value that tries to add a field or a second request reaches a real
// server as one request whose field holds the whole value.
TEST(RequestHeadTest, HostileValueStaysOneField) {
  absl::Mutex mu;
  std::vector<std::string> seen;  // guarded by mu: "path|X-User|X-Evil" per request
  {
    testutil::LoopbackServer srv([&](ResponseWriter& w, Request& r) {
      {
        absl::MutexLock l(&mu);
        seen.push_back(r.url.path + "|" + r.header.Get("X-User") + "|" + r.header.Get("X-Evil"));
      }
      w.header().Set("Connection", "close");
      w.WriteHeader(204);
    });
    ASSERT_FALSE(srv.base().empty());
    auto c = net::Dial(Background(), "tcp", srv.base().substr(std::string("http://").size()));
    ASSERT_TRUE(c.ok()) << c.status();
    Header h;
    h.Set("X-User", "ada\r\nX-Evil: 1\r\n\r\nGET /second HTTP/1.1\r\nHost: x");
    ASSERT_TRUE((*c)->Write(RequestHead("GET", "/first", "", h)).ok());
    auto resp = ReadResponse(Background(), *c, "GET");
    ASSERT_TRUE(resp.ok()) << resp.status();
    EXPECT_EQ((*resp)->status_code, 204);
    (*c)->Close().IgnoreError();
  }  // the server has finished every request once it is gone
  absl::MutexLock l(&mu);
  // Each CR and each LF became one space, so the two line breaks after "1" leave four. A single
  // entry rules out a second request, and nothing after the last bar means X-Evil was not read as
  // a field.
  EXPECT_EQ(seen, (std::vector<std::string>{"/first|ada  X-Evil: 1    GET /second HTTP/1.1  Host: x|"}));
}

}  // namespace
}  // namespace rt::http
