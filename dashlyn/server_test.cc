/*
 * Runs the dashboard server end to end: a temporary log server is filled with mutations, the
 * public loader builds a corpus from it, and requests go to the server's handler over loopback
 * HTTP. Each test gets its own store, log, server and client, so changes to the log or static
 * directory don't leak between tests. Request tests read the state built during setup, while the
 * update-loop tests run the loop as a separate task and follow its progress through captured log
 * lines. Those tests must cancel the loop and then log one more mutation, or the final wait would
 * not return.
 */
#include "dashlyn/server.h"

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "absl/strings/match.h"
#include "corpex/corpexd/qcslog/testing_server.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "corpex/zudata/zudata.h"
#include "runtime/clock.h"
#include "gtest/gtest.h"
#include "runtime/gzip.h"
#include "runtime/http/client.h"
#include "runtime/http/testing_server.h"
#include "runtime/io.h"
#include "runtime/net/conn.h"
#include "runtime/task.h"
#include "runtime/testing_env.h"
#include "runtime/testing_log.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"

namespace dashlyn {
namespace {

using rt::testutil::TempDir;

corpexpb::Mutation repoMutation() {
  corpexpb::Mutation m;
  auto* g = m.mutable_github();
  g->set_owner("zuorg");
  g->set_repo("zu");
  auto* l = g->add_labels();
  l->set_id(kHelpWantedLabelID);
  l->set_name("help wanted");
  l = g->add_labels();
  l->set_id(7);
  l->set_name("HelpWanted");  // matched by ID, never by name
  return m;
}

// Logging the same number twice describes the same issue again, since the ID and times derive from
// the number: issue 4 has ID 1004 and seconds 1767225604 both times. The update-loop test uses
// this to add a label to an issue already in the corpus.
corpexpb::Mutation issue(int number, const std::string& title, std::vector<int64_t> labels, bool closed = false,
                         bool pr = false) {
  corpexpb::Mutation m;
  auto* im = m.mutable_github_issue();
  im->set_owner("zuorg");
  im->set_repo("zu");
  im->set_number(number);
  im->set_id(1000 + number);
  im->set_title(title);
  im->mutable_created()->set_seconds(1767225600 + number);
  im->mutable_updated()->set_seconds(1767225600 + number);
  im->set_pull_request(pr);
  // Calling mutable_closed() marks the submessage as present even without a value, so an open
  // issue leaves it untouched.
  if (closed) im->mutable_closed()->set_val(true);
  for (int64_t id : labels) {
    auto* l = im->add_add_label();
    l->set_id(id);
    // Any other ID gets the lookalike name, so issue 5 with label 7 would enter the list if
    // matching went by name.
    l->set_name(id == kHelpWantedLabelID ? "help wanted" : "HelpWanted");
  }
  return m;
}

// A corpus server's log holding the main repository and its issues, the
// corpus loaded from it by the public loader, and the server over it.
class DashlynServer : public ::testing::Test {
 protected:
  // The order matters: the log must be up and its URL in the settings before initCorpus loads, and
  // the help-wanted list is built from the loaded corpus.
  void SetUp() override {
    ASSERT_TRUE(log_->ok());
    url_.emplace("zudata.public_log_url", log_->LogsURL());
    // The first write fails while the static directory does not exist; the fallback then creates
    // it and writes again.
    ASSERT_TRUE(rt::WriteFile(tmp_.path() + "/static/hello.txt", std::string(4000, 'h')).ok() ||
                (rt::MkdirAll(tmp_.path() + "/static").ok() &&
                 rt::WriteFile(tmp_.path() + "/static/hello.txt", std::string(4000, 'h')).ok()));
    // Sits one level above the served directory, where a path escaping through ".." would find it.
    ASSERT_TRUE(rt::WriteFile(tmp_.path() + "/secret.txt", "secret").ok());
    ASSERT_TRUE(rt::WriteFile(tmp_.path() + "/static/favicon.ico", "icon").ok());
    // The issues cover one condition each: 1 and 2 qualify, 3 is closed, 4 has no label, 5 has the
    // wrong label ID, and 6 is a pull request with a deeper prefix. The list is therefore 1, 2 and
    // 6.
    for (const auto& m : {repoMutation(), issue(1, "net/mail: parse groups", {kHelpWantedLabelID}),
                          issue(2, "cmd/vet: report x", {kHelpWantedLabelID}),
                          issue(3, "net/mail: closed one", {kHelpWantedLabelID}, true),
                          issue(4, "net/http: not labelled", {}), issue(5, "no prefix here", {7}),
                          issue(6, "net/mail/internal: a pull request", {kHelpWantedLabelID}, false, true)}) {
      ASSERT_TRUE(log_->log().Log(m).ok());
    }
    // Flushing puts these mutations in the store, so they survive the tests that restart the log
    // server over the same directory.
    ASSERT_TRUE(log_->log().Flush(rt::Context()).ok());
    srv_ = std::make_unique<server>(server::Options{
        .staticDir = tmp_.path() + "/static/", .templateDir = rt::testutil::SourceDir() + "/dashlyn/templates", .reloadTmpls = false, .load = {},
        .clock = nullptr, .seed = 1});
    ASSERT_TRUE(srv_->initCorpus(rt::Context()).ok());
    srv_->updateHelpWantedIssues();
    web_ = std::make_unique<rt::testutil::LoopbackServer>(srv_->AsHandler());
  }

  struct Answer {
    int status = 0;
    rt::http::Header header;
    std::string body;
  };
  Answer get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {},
             const std::string& method = "GET", const std::string& body = "") {
    auto req = rt::http::NewRequest(rt::Background(), method, web_->base() + path, body);
    for (const auto& [k, v] : headers) req.header.Set(k, v);
    auto resp = client_.Do(std::move(req));
    EXPECT_TRUE(resp.ok()) << resp.status();
    // EXPECT_TRUE does not stop the function, so a failed request returns here with status 0
    // instead of reading a missing response.
    if (!resp.ok()) return {};
    Answer a{.status = (*resp)->status_code, .header = (*resp)->header, .body = ""};
    a.body = *(*resp)->ReadBody();
    return a;
  }
  // The raw answer to a request head written by hand (paths the client
  // would clean).
  std::string raw(const std::string& head) {
    auto c = rt::net::Dial(rt::Background(), "tcp", web_->base().substr(7));
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return "";
    EXPECT_TRUE((*c)->Write(head).ok());
    // Reads until the server closes the connection, so each handwritten head must send
    // "Connection: close". The answer is capped at 1 MiB.
    auto all = rt::ReadAllAtMost(**c, 1 << 20);
    return all.ok() ? *all : "";
  }

  // Declared first because the environment and log initializers below use its path. Members are
  // destroyed in reverse order, so the web server goes before the server it calls, and the
  // directory goes last.
  TempDir tmp_;
  rt::testutil::ScopedEnv env_{{{"XDG_CACHE_HOME", tmp_.path() + "/cache"}}};
  std::unique_ptr<qcslog::testing::LogServer> log_ = std::make_unique<qcslog::testing::LogServer>(tmp_.path() + "/store");
  std::optional<settings::ScopedOverride> url_;
  std::unique_ptr<server> srv_;
  std::unique_ptr<rt::testutil::LoopbackServer> web_;
  // With no redirects followed, tests see the 3xx status and Location themselves, and no request
  // goes out to the hosts named there.
  rt::http::Client client_{rt::http::ClientOptions{.max_redirects = 0}};
};

TEST_F(DashlynServer, HelpWantedByLabelID) {
  std::set<int32_t> ids;
  for (const auto& i : srv_->helpWanted()) ids.insert(i.id);
  EXPECT_EQ(ids, (std::set<int32_t>{1, 2, 6}));  // open, labelled by ID; pull requests too
  // A package matches its own prefix and those beneath it, so "net/mail" also offers issue 6,
  // titled "net/mail/internal". An empty element matches everything, which is why "cmd/vet," with
  // its trailing comma offers all three. With no match the answer is the bare tracker link:
  // "net/http" fits issue 4, but that one is not labelled.
  const struct {
    std::string path;
    std::set<std::string> want;
  } cases[] = {
      {"/helpmenow?pkg=net/mail", {"https://zu.example/issue/1", "https://zu.example/issue/6"}},
      {"/surpriseme?pkg=net/mail,cmd/vet",
       {"https://zu.example/issue/1", "https://zu.example/issue/2", "https://zu.example/issue/6"}},
      {"/helpmenow?pkg=", {"https://zu.example/issue/1", "https://zu.example/issue/2", "https://zu.example/issue/6"}},
      {"/helpmenow?pkg=cmd/vet,", {"https://zu.example/issue/1", "https://zu.example/issue/2", "https://zu.example/issue/6"}},
      {"/helpmenow?pkg=crypto", {"https://zu.example/issue/"}},
      {"/surpriseme?pkg=net/http", {"https://zu.example/issue/"}},
  };
  for (const auto& c : cases) {
    // The choice is random, so each path is asked twelve times; every answer must be in the set,
    // but not every member has to turn up.
    for (int k = 0; k < 12; ++k) {
      auto a = get(c.path);
      EXPECT_EQ(a.status, 303) << c.path;
      EXPECT_EQ(c.want.count(a.header.Get("Location")), 1u) << c.path << " -> " << a.header.Get("Location");
    }
  }
}

TEST_F(DashlynServer, SmallRoutes) {
  // Status 308 makes a client repeat the POST with its body. Under "/dir/" the first element is
  // the repository and the rest the path, without its trailing slash: "tools/cmd/" becomes
  // "tools/tree/master/cmd". A Referer on the review host switches the target from GitHub to that
  // host's own browser.
  const struct {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string location;
  } cases[] = {
      {"POST", "/owners/", {}, 308, "/owners"},
      {"POST", "/owners/x/y", {}, 308, "/owners"},
      {"GET", "/dir", {}, 301, "/dir/"},
      {"GET", "/dir/tools", {}, 302, "https://github.com/zuorg/tools/tree/master/"},
      {"GET", "/dir/tools/cmd/", {}, 302, "https://github.com/zuorg/tools/tree/master/cmd"},
      {"GET", "/dir/x", {{"Referer", "https://zu-review.review.example/c/123"}}, 302,
       "https://zu.review.example/x/+/master/"},
  };
  for (const auto& c : cases) {
    auto a = get(c.path, c.headers, c.method, c.method == "POST" ? "{}" : "");
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.header.Get("Location"), c.location) << c.path;
    EXPECT_EQ(a.header.Get("Strict-Transport-Security"), "") << c.path;  // plain HTTP
  }
  auto h = get("/healthz");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "ok");
  auto f = get("/favicon.ico");
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.header.Get("Content-Type"), "image/x-icon");
  EXPECT_EQ(f.body, "icon");
  auto o = get("/owners", {}, "POST", R"({"payload":{"paths":["zu/src/net/mail/x.zu"]}})");
  EXPECT_EQ(o.status, 200);
  // The match ends just inside the first array element, so it requires at least one primary owner
  // for the path without depending on who that is.
  EXPECT_NE(o.body.find("\"zu/src/net/mail/x.zu\":{\"primary\":[{"), std::string::npos) << o.body;
  EXPECT_EQ(get("/nothing.txt").status, 404);
}

// Returns the failure as text so that the caller's comparison prints it. Output is limited to 16
// MiB.
std::string gunzip(const std::string& z) {
  rt::StringReader in(z);
  rt::GzipReader gz(&in);
  auto out = rt::ReadAllAtMost(gz, 1 << 24);
  return out.ok() ? *out : "gunzip failed: " + std::string(out.status().message());
}

TEST_F(DashlynServer, GzipBodies) {
  // Any mention of gzip asks for it, "q=0" included.
  auto a = get("/hello.txt", {{"Accept-Encoding", "gzip;q=0"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(gunzip(a.body), std::string(4000, 'h'));
  // The client hands over the body still compressed, so its size shows that the 4000 repeated
  // bytes shrank on the wire.
  EXPECT_LT(a.body.size(), 200u);
  // A range of the plain file is answered whole under gzip.
  a = get("/hello.txt", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-9"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(gunzip(a.body), std::string(4000, 'h'));
  // Without gzip the range holds.
  a = get("/hello.txt", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.body, std::string(10, 'h'));
  // Redirects and JSON go through the compressor too.
  a = get("/owners/", {{"Accept-Encoding", "gzip"}}, "POST", "{}");
  EXPECT_EQ(a.status, 308);
  EXPECT_EQ(a.header.Get("Content-Encoding"), "gzip");
  a = get("/healthz", {{"Accept-Encoding", "gzip"}});
  // Even a two-byte body is compressed; there is no minimum size.
  EXPECT_EQ(gunzip(a.body), "ok");
  // Answers without a body get none: HEAD, 304.
  std::string head = raw("HEAD /hello.txt HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n");
  EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
  // The answer must end at the blank line after the headers. Closing a gzip stream with nothing
  // written still emits a header and trailer, which would show up here as stray bytes.
  EXPECT_TRUE(absl::EndsWith(head, "\r\n\r\n")) << head;
  auto lm = get("/hello.txt").header.Get("Last-Modified");
  ASSERT_FALSE(lm.empty());
  std::string nm = raw("GET /hello.txt HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\nIf-Modified-Since: " + lm +
                       "\r\nConnection: close\r\n\r\n");
  EXPECT_NE(nm.find("HTTP/1.1 304"), std::string::npos) << nm;
  EXPECT_TRUE(absl::EndsWith(nm, "\r\n\r\n")) << nm;
}

TEST_F(DashlynServer, StaticFilesStayInsideTheDirectory) {
  for (std::string target : {"/../secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt", "/%2e%2e%2fsecret.txt",
                                    "/.%2e/secret.txt", "/x/..%2f..%2fsecret.txt"}) {
    std::string a = raw("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // Two checks cover both framings: a chunked body has a line break after its data, while a body
    // sent with a length ends the answer directly. The status is left open, and a "secret.txt"
    // echoed in a header trips neither check.
    EXPECT_EQ(a.find("secret\r\n"), std::string::npos) << target;
    EXPECT_EQ(absl::EndsWith(a, "secret"), false) << target << "\n" << a;
  }
}

// The loop takes what the log gains: an issue labelled afterwards is
// offered after the next pass.
TEST_F(DashlynServer, UpdateLoopFollowsTheLog) {
  rt::testutil::LogCapture logs;
  auto ctx = rt::WithCancel(rt::Background());
  rt::TaskGroup g;
  ASSERT_TRUE(g.Spawn([&] { srv_->corpusUpdateLoop(ctx.first); }).ok());
  // Waiting for the first pass to start ensures the loop is already running when the new label is
  // logged.
  ASSERT_TRUE(logs.WaitFor("Updating help wanted issues ..."));
  ASSERT_TRUE(log_->log().Log(issue(4, "net/http: now labelled", {kHelpWantedLabelID})).ok());
  ASSERT_TRUE(log_->log().Flush(rt::Context()).ok());
  // The corpus logs this once the pass's help-wanted list is rebuilt.
  ASSERT_TRUE(logs.WaitForCount("Updating data from log", 2));
  std::set<int32_t> ids;
  for (const auto& i : srv_->helpWanted()) ids.insert(i.id);
  EXPECT_EQ(ids.count(4), 1u);
  // Issue 4 is the sole candidate for this package, so the random choice has one possible result.
  EXPECT_EQ(get("/helpmenow?pkg=net/http").header.Get("Location"), "https://zu.example/issue/4");
  // Cancelling comes first so that the mutation wakes a loop whose context has ended; in the other
  // order it could go back to waiting.
  ctx.second();
  ASSERT_TRUE(log_->log().Log(issue(8, "wake", {})).ok());  // ends the waiting pass
  ASSERT_TRUE(log_->log().Flush(rt::Context()).ok());
  g.Wait();
}

// corpexd restarted without the tail it had not stored: the loop reloads
// and keeps serving.
TEST_F(DashlynServer, SplitLogReloads) {
  rt::testutil::LogCapture logs;
  // Left unflushed on purpose: the corpus reads issue 9 from the running log, but the store does
  // not have it after the restart.
  ASSERT_TRUE(log_->log().Log(issue(9, "net/mail: never stored", {kHelpWantedLabelID})).ok());
  ASSERT_TRUE(srv_->initCorpus(rt::Context()).ok());  // has seen issue 9
  const std::string addr = log_->Addr();
  // The old server must be gone before the new one is built, since both use the same address and
  // store. A plain assignment would construct the new one first.
  log_.reset();
  log_ = std::make_unique<qcslog::testing::LogServer>(tmp_.path() + "/store", qcslog::Options{}, addr);
  ASSERT_TRUE(log_->ok());
  ASSERT_TRUE(log_->log().Log(issue(10, "cmd/vet: after the restart", {kHelpWantedLabelID})).ok());
  ASSERT_TRUE(log_->log().Flush(rt::Context()).ok());
  auto ctx = rt::WithCancel(rt::Background());
  rt::TaskGroup g;
  ASSERT_TRUE(g.Spawn([&] { srv_->corpusUpdateLoop(ctx.first); }).ok());
  ASSERT_TRUE(logs.WaitFor("Corpus out of sync. Re-fetching corpus."));
  // The corpus logs this once the pass's help-wanted list is rebuilt.
  ASSERT_TRUE(logs.WaitForCount("Updating data from log", 2));
  std::set<int32_t> ids;
  for (const auto& i : srv_->helpWanted()) ids.insert(i.id);
  // Issue 9 missing and issue 10 present shows that the corpus was loaded afresh from the
  // restarted log, not patched onto the old one.
  EXPECT_EQ(ids, (std::set<int32_t>{1, 2, 6, 10}));
  EXPECT_EQ(get("/healthz").body, "ok");
  ctx.second();
  ASSERT_TRUE(log_->log().Log(issue(11, "wake", {})).ok());
  ASSERT_TRUE(log_->log().Flush(rt::Context()).ok());
  g.Wait();
}

// A reload after the split that fails is tried again after the pause (the
// corpus that split must not be updated again), and serving goes on.
TEST_F(DashlynServer, FailedReloadIsRetried) {
  rt::testutil::LogCapture logs;
  rt::FakeClock clock;
  // Atomic because the loader runs both on the test's thread and in the loop's task.
  std::atomic<int> loads{0};
  srv_ = std::make_unique<server>(server::Options{
      .staticDir = tmp_.path() + "/static/", .templateDir = rt::testutil::SourceDir() + "/dashlyn/templates", .reloadTmpls = false,
      .load = [&](const rt::Context& ctx) -> absl::StatusOr<std::shared_ptr<corpex::Corpus>> {
        // Load 1 is this test's initCorpus, load 2 the reload after the split, which fails, and
        // load 3 the retry. The load during setup belonged to the previous server and is not
        // counted.
        if (++loads == 2) return absl::UnavailableError("corpus server down");
        return zudata::Get(ctx);
      },
      .clock = &clock, .seed = 1});
  ASSERT_TRUE(log_->log().Log(issue(9, "net/mail: never stored", {kHelpWantedLabelID})).ok());
  ASSERT_TRUE(srv_->initCorpus(rt::Context()).ok());
  const std::string addr = log_->Addr();
  log_.reset();
  log_ = std::make_unique<qcslog::testing::LogServer>(tmp_.path() + "/store", qcslog::Options{}, addr);
  ASSERT_TRUE(log_->ok());
  ASSERT_TRUE(log_->log().Log(issue(10, "cmd/vet: after the restart", {kHelpWantedLabelID})).ok());
  ASSERT_TRUE(log_->log().Flush(rt::Context()).ok());
  auto ctx = rt::WithCancel(rt::Background());
  rt::TaskGroup g;
  ASSERT_TRUE(g.Spawn([&] { srv_->corpusUpdateLoop(ctx.first); }).ok());
  ASSERT_TRUE(logs.WaitFor("Re-fetching corpus: zudata.Get: corpus server down; retrying in 15s"));
  // The loop must already be waiting on the fake clock; advancing earlier would leave its
  // 15-second pause to start afterwards and never expire.
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(absl::Seconds(15));
  ASSERT_TRUE(logs.WaitForCount("Updating data from log", 2));
  EXPECT_EQ(loads.load(), 3);
  std::set<int32_t> ids;
  for (const auto& i : srv_->helpWanted()) ids.insert(i.id);
  EXPECT_EQ(ids, (std::set<int32_t>{1, 2, 6, 10}));
  ctx.second();
  ASSERT_TRUE(log_->log().Log(issue(11, "wake", {})).ok());
  ASSERT_TRUE(log_->log().Flush(rt::Context()).ok());
  g.Wait();
}

}  // namespace
}  // namespace dashlyn
