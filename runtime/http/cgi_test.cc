/*
 * Tests the CGI gateway end to end: real shell scripts run behind a loopback server and are
 * reached through the HTTP client. Serve writes a script and starts a server for it, and Do sends
 * one request and returns the answer. The scripts print what they were given, so the answer shows
 * the environment, the arguments and the input.
 */
#include "runtime/http/cgi.h"

#include <string>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "runtime/http/client.h"
#include "runtime/http/testing_server.h"
#include "runtime/io.h"
#include "runtime/testing_tempdir.h"

namespace rt::http {
namespace {

class CGITest : public ::testing::Test {
 protected:
  // A CGI program made of a shell script, mounted at /cgi/.
  void Serve(const std::string& script, std::vector<std::string> env = {}) {
    // The mode 0755 makes the script executable; without it the program could not be started.
    ASSERT_TRUE(WriteFile(tmp_ / "prog", "#!/bin/sh\n" + script, 0755).ok());
    CGIHandler h{.path = tmp_ / "prog", .args = {"arg1"}, .dir = tmp_.path(), .env = std::move(env), .root = "/cgi"};
    // Replaces any earlier server, so a test can call Serve once per case. The handler keeps its
    // own copy of h, which ends with this function.
    srv_ = std::make_unique<testutil::LoopbackServer>(h.AsHandler());
  }
  std::unique_ptr<Response> Do(const std::string& method, const std::string& path, const std::string& body = "") {
    ClientOptions o;
    // Redirects are not followed, so the 302 itself can be checked.
    o.max_redirects = 0;
    Client c(o);
    auto r = c.Do(NewRequest(Background(), method, srv_->base() + path, body));
    EXPECT_TRUE(r.ok()) << r.status();
    return r.ok() ? std::move(*r) : nullptr;
  }
  // Declared before srv_, so the server is destroyed before the directory that holds its program.
  testutil::TempDir tmp_{"cgi-test-"};
  std::unique_ptr<testutil::LoopbackServer> srv_;
};

TEST_F(CGITest, MetaVariablesBodyAndHead) {
  Serve(
      "printf 'Status: 201 Made\\r\\nX-A: 1\\r\\nContent-Type: text/plain\\r\\n\\r\\n'\n"
      "echo \"$1|$REQUEST_METHOD|$SCRIPT_NAME|$PATH_INFO|$QUERY_STRING|$CONTENT_LENGTH|$GATEWAY_INTERFACE|$EXTRA|"
      "$HTTP_X_TEST|$(pwd)\"\ncat\n",
      {"EXTRA=e"});
  ClientOptions o;
  Client c(o);
  // "the body" is 8 bytes long, which is the CONTENT_LENGTH expected below. The script's cat then
  // copies it after the echoed line.
  Request req = NewRequest(Background(), "POST", srv_->base() + "/cgi/a/b?q=1", "the body");
  req.header.Set("X-Test", "t");
  auto r = c.Do(std::move(req));
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ((*r)->status_code, 201);
  EXPECT_EQ((*r)->header.Get("X-A"), "1");
  EXPECT_EQ(*(*r)->ReadBody(), absl::StrCat("arg1|POST|/cgi|/a/b|q=1|8|CGI/1.1|e|t|", tmp_.path(), "\nthe body"));
}

// The first script prints text that never forms a head and the second prints nothing; both must
// end in 500. A lone "Location" is a valid head and must give 302.
TEST_F(CGITest, BrokenProgramsGet500) {
  struct Case {
    const char* what;
    std::string script;
    int code;
  };
  const Case cases[] = {
      {"no head", "echo just text\n", 500},
      {"nothing", "exit 3\n", 500},
      {"location only", "printf 'Location: /elsewhere\\r\\n\\r\\n'\n", 302},
  };
  for (const Case& c : cases) {
    Serve(c.script);
    auto r = Do("GET", "/cgi/x");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status_code, c.code) << c.what;
  }
  // A program that cannot be started.
  CGIHandler h{.path = tmp_ / "missing", .args = {}, .dir = "", .env = {}, .root = ""};
  // Here the run itself fails before there is any output, so the 500 comes from the other error
  // branch of ServeHTTP.
  srv_ = std::make_unique<testutil::LoopbackServer>(h.AsHandler());
  auto r = Do("GET", "/x");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->status_code, 500);
}

}  // namespace
}  // namespace rt::http
