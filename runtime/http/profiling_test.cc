#include "runtime/http/profiling.h"

#include <string>

#include "absl/strings/match.h"
#include "gtest/gtest.h"
#include "runtime/http/client.h"
#include "runtime/http/testing_server.h"

namespace rt::http {
namespace {

struct Got {
  int status = 0;
  std::string type, body;
};

Got Fetch(const std::string& url) {
  Got g;
  auto r = DefaultClient().Get(rt::Background(), url);
  if (!r.ok()) return g;
  g.status = (*r)->status_code;
  g.type = (*r)->header.Get("Content-Type");
  g.body = (*r)->ReadBody().value_or("");
  return g;
}

// The pages over a real server: the stacks of the process, this test's own
// frames among them, as text and as escaped HTML; the index links both; other
// paths under the prefix are not found.
TEST(ProfilingPages, ListEveryTaskWithItsStack) {
  ServeMux mux;
  RegisterProfilingPages(mux);
  rt::testutil::LoopbackServer srv(mux.AsHandler());
  ASSERT_FALSE(srv.base().empty());

  Got text = Fetch(srv.base() + kTaskStacksTextPage);
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.type, "text/plain; charset=utf-8");
  EXPECT_TRUE(absl::StrContains(text.body, "ListEveryTaskWithItsStack")) << text.body.substr(0, 2000);

  Got html = Fetch(srv.base() + "/debug/prof/tasks");
  EXPECT_EQ(html.status, 200);
  EXPECT_EQ(html.type, "text/html; charset=utf-8");
  const std::string head = "<html><body><pre>\n", tail = "</pre></body></html>\n";
  ASSERT_TRUE(absl::StartsWith(html.body, head) && absl::EndsWith(html.body, tail)) << html.body.substr(0, 200);
  std::string listing = html.body.substr(head.size(), html.body.size() - head.size() - tail.size());
  EXPECT_TRUE(absl::StrContains(listing, "ListEveryTaskWithItsStack"));
  EXPECT_FALSE(absl::StrContains(listing, "<")) << "the listing is escaped";

  Got index = Fetch(srv.base() + kProfilingPrefix);
  EXPECT_EQ(index.status, 200);
  EXPECT_TRUE(absl::StrContains(index.body, "<a href=\"tasks?text=1\">")) << index.body;
  EXPECT_EQ(Fetch(srv.base() + "/debug/prof/nope").status, 404);
}

}  // namespace
}  // namespace rt::http
