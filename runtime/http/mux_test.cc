/*
 * Checks how ServeMux picks a handler or a redirect, and what Redirect and StatusText produce,
 * without opening a socket. MakeRequest builds a request by hand, the mux or Redirect answers it
 * into a Recorder, and the test then reads back the status, headers and body. The routing cases go
 * through both Find and ServeHTTP, so the reported pattern and the actual answer are checked
 * against each other. A Recorder keeps the state of one answer, so each answer to be checked needs
 * a new one.
 */
#include <string>

#include "gtest/gtest.h"
#include "runtime/http/http.h"

namespace rt::http {
namespace {

// Records what a handler answers.
class Recorder : public ResponseWriter {
 public:
  Header& header() override { return h_; }
  void WriteHeader(int s) override {
    // The first status stays, and 0 means that none has been set yet.
    if (status_ == 0) status_ = s;
  }
  absl::Status Write(std::string_view d) override {
    // A body written without a status implies 200, which is why the pattern handlers below never
    // set one.
    if (status_ == 0) status_ = 200;
    body_.append(d);
    return absl::OkStatus();
  }
  absl::Status Flush() override { return absl::OkStatus(); }
  absl::StatusOr<TakenConn> TakeOver() override { return absl::UnimplementedError("recorder"); }
  const Event& ClientGone() const override { return gone_; }
  void SetFlushEachWrite(bool) override {}
  void Abort() override {}
  int status() const override { return status_; }
  int64_t written() const override { return body_.size(); }
  const std::string& body() const { return body_; }

 private:
  Header h_;
  int status_ = 0;
  std::string body_;
  Event gone_;
};

Request MakeRequest(const std::string& host, const std::string& path, const std::string& query = "",
                    const std::string& method = "GET") {
  Request r;
  r.method = method;
  r.host = host;
  r.url.path = path;
  r.url.raw_query = query;
  // ServeHTTP looks at this field for "*" before it routes, so it is filled in along with the
  // parsed URL.
  r.request_uri = path + (query.empty() ? "" : "?" + query);
  return r;
}

TEST(ServeMux, PatternRules) {
  ServeMux mux;
  for (const char* p : {"/", "/exact", "/tree/", "/tree/deeper/", "/only/", "host.example/", "host.example/h/",
                        "/both", "/both/"}) {
    // Each handler captures its own copy of the pattern and answers with it, so the body tells
    // which entry served the request.
    std::string pat = p;
    mux.Handle(pat, [pat](ResponseWriter& w, Request&) { w.Write(pat).IgnoreError(); });
  }
  struct Case {
    std::string host, path, query;
    std::string pattern;   // matched pattern
    int status;            // answer status
    std::string location;  // for redirects
  } cases[] = {
      {"a.example", "/", "", "/", 200, ""},
      {"a.example", "/exact", "", "/exact", 200, ""},
      {"a.example", "/exact/", "", "/", 200, ""},  // an exact pattern does not cover its subtree
      {"a.example", "/exactly", "", "/", 200, ""},
      {"a.example", "/tree/", "", "/tree/", 200, ""},
      {"a.example", "/tree/x/y", "", "/tree/", 200, ""},
      {"a.example", "/tree/deeper/z", "", "/tree/deeper/", 200, ""},  // longest wins
      {"a.example", "/tree", "", "/tree/", 301, "/tree/"},
      {"a.example", "/only", "q=1", "/only/", 301, "/only/?q=1"},
      {"a.example", "/both", "", "/both", 200, ""},  // exact registered: no redirect
      {"a.example", "/a/../exact", "", "/exact", 301, "/exact"},
      {"a.example", "//tree//x", "", "/tree/", 301, "/tree/x"},
      {"a.example", "/tree/./x/", "k=v", "/tree/", 301, "/tree/x/?k=v"},
      {"host.example", "/", "", "host.example/", 200, ""},
      {"host.example:8080", "/exact", "", "host.example/", 200, ""},  // host patterns win
      {"host.example", "/h/x", "", "host.example/h/", 200, ""},
      {"host.example", "/h", "", "/h/", 301, "/h/"},  // a redirect reports its target path
      {"other.example", "/h/x", "", "/", 200, ""},
  };
  for (const auto& c : cases) {
    Request r = MakeRequest(c.host, c.path, c.query);
    // For a redirect the expected pattern is either the target path, when only a slash was added,
    // or the pattern that the cleaned path matches, as with "//tree//x" and "/tree/".
    auto [h, pattern] = mux.Find(r);
    EXPECT_EQ(pattern, c.pattern) << c.host << c.path;
    Recorder w;
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.status(), c.status) << c.host << c.path;
    // A redirect answers with its own body, so only its Location is compared; other answers must
    // carry the pattern.
    if (c.status == 301) {
      EXPECT_EQ(w.header().Get("Location"), c.location) << c.host << c.path;
    } else {
      EXPECT_EQ(w.body(), c.pattern) << c.host << c.path;
    }
  }
}

TEST(ServeMux, NotFoundAndBadRegistrations) {
  ServeMux mux;
  int first = 0, second = 0;
  mux.Handle("/a", [&](ResponseWriter&, Request&) { ++first; });
  mux.Handle("/a", [&](ResponseWriter&, Request&) { ++second; });  // ignored: the first stays
  mux.Handle("", [](ResponseWriter&, Request&) {});
  // A null pointer makes an empty handler, which Handle refuses, so "/nil" must be answered as not
  // found further down.
  mux.Handle("/nil", nullptr);
  Request r = MakeRequest("x", "/a");
  Recorder w0;
  mux.ServeHTTP(w0, r);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);

  Recorder w;
  // No "/" pattern is registered here, so nothing catches the path and Find reports an empty
  // pattern.
  Request missing = MakeRequest("x", "/nil");
  auto [h, pattern] = mux.Find(missing);
  EXPECT_EQ(pattern, "");
  mux.ServeHTTP(w, missing);
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
  EXPECT_EQ(w.header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header().Get("X-Content-Type-Options"), "nosniff");

  Recorder star;
  // The path is left empty because the "*" check answers before any lookup.
  Request opts = MakeRequest("x", "");
  opts.request_uri = "*";
  mux.ServeHTTP(star, opts);
  EXPECT_EQ(star.status(), 400);
}

TEST(Redirect, ResolvesRelativeTargets) {
  struct Case {
    std::string req_path, target, method, location;
    bool html_body;
  } cases[] = {
      {"/a/b/c", "d", "GET", "/a/b/d", true},
      {"/a/b/c", "../d/", "GET", "/a/d/", true},
      {"/a/b/", "./x?y=1", "GET", "/a/b/x?y=1", true},
      {"/a", "/abs/path", "POST", "/abs/path", false},
      {"/a", "https://other.example/x", "GET", "https://other.example/x", true},
  };
  // Relative targets resolve against the directory of the request path: for "/a/b/c", "../d/"
  // drops "c", climbs from "/a/b/" to "/a/" and gives "/a/d/". The POST case expects no body,
  // while the GET cases expect a short HTML one.
  for (const auto& c : cases) {
    Recorder w;
    Request r = MakeRequest("h", c.req_path, "", c.method);
    Redirect(w, r, c.target, 302);
    EXPECT_EQ(w.status(), 302);
    EXPECT_EQ(w.header().Get("Location"), c.location) << c.target;
    EXPECT_EQ(!w.body().empty(), c.html_body) << c.target;
  }
  Recorder w;
  Request r = MakeRequest("h", "/", "");
  Redirect(w, r, "/x?a=<b>", 301);
  // The target appears inside HTML, so its angle brackets must come out escaped.
  EXPECT_EQ(w.body(), "<a href=\"/x?a=&lt;b&gt;\">Moved Permanently</a>.\n");
  EXPECT_EQ(w.header().Get("Content-Type"), "text/html; charset=utf-8");
}

TEST(StatusText, KnownAndUnknown) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(503), "Service Unavailable");
  // A code without a known text gives an empty string, not an error.
  EXPECT_EQ(StatusText(299), "");
}

}  // namespace
}  // namespace rt::http
