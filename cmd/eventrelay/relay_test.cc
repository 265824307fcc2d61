/*
 * Tests the relay through its HTTP endpoints and, where order or trimming matters, by calling it
 * directly. Most tests drive a fake clock, so stamps, time-outs and the trim by age are exact and
 * need no real waiting. Tests of live polls first wait until the polls are registered and publish
 * only then, since a poll arriving late could be answered from the buffer instead. The webhook
 * tests run a TLS server and use curl and openssl as an independent sender and signer, then look
 * at the answers, the log and the buffer.
 */
#include "cmd/eventrelay/relay.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/ascii.h"
#include "gtest/gtest.h"
#include "runtime/http/client.h"
#include "runtime/http/server.h"
#include "runtime/http/testing_server.h"
#include "runtime/json/json.h"
#include "runtime/net/testing_certs.h"
#include "runtime/process.h"
#include "runtime/task.h"
#include "runtime/testing_clock.h"
#include "runtime/testing_log.h"
#include "runtime/testing_threads.h"

namespace eventrelay {
namespace {

using pubsubtypes::Event;

// The number n goes into IssueNumber, by which the tests recognise the event in an answer.
Event GitHubEvent(int n) {
  Event e;
  e.GitHub = std::make_shared<pubsubtypes::GitHubEvent>();
  e.GitHub->Action = "opened";
  e.GitHub->RepoOwner = "zu";
  e.GitHub->Repo = "zu";
  e.GitHub->IssueNumber = n;
  return e;
}

struct Answer {
  // Stays 0 when the request itself failed, so a check for a real status code catches that too.
  int status = 0;
  std::string type, body;
};

Answer Get(const std::string& url, const std::string& method = "GET") {
  rt::http::Request req = rt::http::NewRequest(rt::Background(), method, url);
  auto res = rt::http::DefaultClient().Do(req);
  if (!res.ok()) return {};
  Answer a;
  a.status = (*res)->status_code;
  a.type = (*res)->header.Get("Content-Type");
  a.body = (*res)->ReadBody().value_or("");
  return a;
}

// A failed parse is reported but does not stop the test; the caller gets an event whose GitHub may
// be null, hence the null checks before its fields are read.
Event Decode(const std::string& body) {
  Event e;
  EXPECT_TRUE(rt::json::Unmarshal(body, &e).ok()) << body;
  return e;
}

// A relay on a fake clock behind a loopback server.
struct Fixture {
  rt::FakeClock* clock = rt::testutil::NewLastingFakeClock();
  // The relay and the mux are declared before the server, so the server is destroyed first, while
  // its handlers can still reach them.
  Relay relay{{.webhook_secret = "s3cret", .clock = clock}};
  rt::http::ServeMux mux;
  std::unique_ptr<rt::testutil::LoopbackServer> srv;
  Fixture() {
    relay.Routes(mux);
    srv = std::make_unique<rt::testutil::LoopbackServer>(mux.AsHandler());
  }
  std::string URL(const std::string& path) const { return srv->base() + path; }
  // Waits until n long polls are in the waiting set.
  bool WaitWaiting(size_t n) { return relay.AwaitWaiting(n, absl::Seconds(30)); }
};

TEST(RelayTest, EventJSONForm) {
  // The fraction is 123456700 ns, so the expected text ends in .1234567Z: trailing zeros are
  // dropped.
  rt::FakeClock clock(absl::FromUnixNanos(1700000000123456700));
  Relay relay({.webhook_secret = "", .clock = &clock});
  rt::http::ServeMux mux;
  relay.Routes(mux);
  rt::testutil::LoopbackServer srv(mux.AsHandler());
  Event e;
  e.Gerrit = std::make_shared<pubsubtypes::GerritEvent>();
  e.Gerrit->URL = "https://zu-review.example/c/zu/+/5";
  relay.Publish(e);
  Answer a = Get(srv.base() + "/recent");
  EXPECT_EQ(a.type, "application/json; charset=utf-8");
  // Empty strings inside the Gerrit part are written out, while the GitHub part and the time-out
  // flag, both unset, do not appear.
  EXPECT_EQ(a.body, "[\n{\n\t\"Time\": \"2023-11-14T22:13:20.1234567Z\",\n\t\"Gerrit\": {\n\t\t\"URL\": "
                    "\"https://zu-review.example/c/zu/+/5\",\n\t\t\"Project\": \"\",\n\t\t\"CommitHash\": \"\"\n\t}\n}"
                    "\n]\n");
}

TEST(RelayTest, WaitEventFromBufferAndLive) {
  Fixture f;
  absl::Time t0 = f.clock->Now();
  f.relay.Publish(GitHubEvent(1));
  // Puts the two stamps a full second apart, at t0 and t0+1s.
  f.clock->Advance(absl::Seconds(1));
  f.relay.Publish(GitHubEvent(2));

  // An older after gets the oldest newer event, not the newest.
  Answer a = Get(f.URL("/waitevent?after=" + rt::json::FormatTime(t0 - absl::Seconds(1))));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.type, "application/json; charset=utf-8");
  Event e1 = Decode(a.body);
  ASSERT_NE(e1.GitHub, nullptr);
  EXPECT_EQ(e1.GitHub->IssueNumber, 1);
  // Asking after the first event's own stamp must skip that event, because the comparison is
  // strict. This is how a client walks through the buffer.
  Event e2 = Decode(Get(f.URL("/waitevent?after=" + rt::json::FormatTime(e1.Time))).body);
  ASSERT_NE(e2.GitHub, nullptr);
  EXPECT_EQ(e2.GitHub->IssueNumber, 2);

  // Two polls without after both get the next event; a third with the
  // same after later gets it from the buffer.
  std::vector<Answer> live(2);
  {
    rt::TaskGroup g;
    for (Answer& l : live) ASSERT_TRUE(g.Spawn([&] { l = Get(f.URL("/waitevent")); }).ok());
    // Event 3 will be stamped 1 ns past the standing clock, so a poll coming after the publish
    // would find it in the buffer and the live path would go untested.
    ASSERT_TRUE(f.WaitWaiting(2));
    f.relay.Publish(GitHubEvent(3));
    g.Wait();
  }
  EXPECT_EQ(f.relay.NumWaiting(), 0u);
  for (const Answer& l : live) {
    ASSERT_EQ(l.status, 200);
    EXPECT_EQ(Decode(l.body).GitHub->IssueNumber, 3);
    // The JSON is rendered once per event, so both polls, and the buffered answer below, carry
    // identical bytes.
    EXPECT_EQ(l.body, live[0].body);
  }
  EXPECT_EQ(Get(f.URL("/waitevent?after=" + rt::json::FormatTime(e2.Time))).body, live[0].body);
}

TEST(RelayTest, WaitEventTimesOutWithStampedEvent) {
  Fixture f;
  Answer a;
  rt::TaskGroup g;
  ASSERT_TRUE(g.Spawn([&] { a = Get(f.URL("/waitevent")); }).ok());
  ASSERT_TRUE(f.WaitWaiting(1));
  // A poll enters the waiting set before it parks with its deadline. Advancing the clock between
  // the two would set the deadline 30 seconds after the new time, and the request would never time
  // out.
  ASSERT_TRUE(f.clock->WaitForPending(1));
  f.clock->Advance(Relay::kLongPoll);
  g.Wait();
  EXPECT_EQ(a.status, 200);
  // The stamp is the clock's time after the advance, taken when the answer is made and not when
  // the poll began.
  EXPECT_EQ(a.body, absl::StrCat("{\n\t\"Time\": \"", rt::json::FormatTime(f.clock->Now()),
                                 "\",\n\t\"LongPollTimeout\": true\n}"));
  // A time-out leaves no trace: its event is not buffered and its channel is out of the set.
  EXPECT_EQ(f.relay.NumRecent(), 0u);
  EXPECT_EQ(f.relay.NumWaiting(), 0u);
}

// Waiting long polls hold no thread each (an unauthenticated client could
// otherwise take the machine's thread ids); the next event answers them all.
TEST(RelayTest, WaitingPollsHoldNoThread) {
  Fixture f;
  // Dial takes host and port, so the scheme is cut off.
  const std::string addr = f.URL("").substr(std::string("http://").size());
  EXPECT_EQ(Get(f.URL("/recent")).status, 200);  // the server's tasks are there
  // A running process cannot get down to zero threads, so this serves to let the count settle and
  // to take it as the baseline.
  const int base = rt::testutil::AwaitThreadsAtMost(0, absl::Milliseconds(100));
  constexpr int kPolls = 64;
  std::vector<rt::net::ConnPtr> polls;
  for (int i = 0; i < kPolls; ++i) {
    auto c = rt::net::Dial(rt::Background(), "tcp", addr);
    ASSERT_TRUE(c.ok()) << c.status();
    ASSERT_TRUE((*c)->Write("GET /waitevent HTTP/1.1\r\nHost: relay\r\n\r\n").ok());
    polls.push_back(*c);
  }
  ASSERT_TRUE(f.WaitWaiting(kPolls));
  // Four threads of slack absorb unrelated ones; 64 polls holding a thread each would lie far
  // above that.
  EXPECT_LE(rt::testutil::AwaitThreadsAtMost(base + 4, absl::Seconds(10)), base + 4);
  f.relay.Publish(GitHubEvent(7));
  // The answers are read one after another on this thread, each from its own connection.
  for (auto& c : polls) {
    auto res = rt::http::ReadResponse(rt::Background(), c, "GET");
    ASSERT_TRUE(res.ok()) << res.status();
    auto body = (*res)->ReadBody();
    ASSERT_TRUE(body.ok());
    ASSERT_NE(Decode(*body).GitHub, nullptr);
    EXPECT_EQ(Decode(*body).GitHub->IssueNumber, 7);
  }
  EXPECT_EQ(f.relay.NumWaiting(), 0u);
}

TEST(RelayTest, BadRequests) {
  Fixture f;
  // A request with the method and path must give exactly this status and body.
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  // The handlers pass the message without a newline; the error answer ends with one.
  const std::string bad_after = "the 'after' parameter is not in the RFC 3339 format with nanoseconds\n";
  for (const Case& c : std::vector<Case>{
           {"POST", "/waitevent", 400, "requires GET\n"},
           {"GET", "/waitevent?after=yesterday", 400, bad_after},
           {"GET", "/waitevent?after=2026-01-02", 400, bad_after},
           {"GET", "/recent?after=12:00", 400, bad_after},
           {"GET", "/nothing", 404, "404 page not found\n"},
           {"POST", "/github-webhook", 400, "HTTPS required\n"},
       }) {
    Answer a = Get(f.URL(c.path), c.method);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(a.body, c.body) << c.method << " " << c.path;
  }
  // The parameter is parsed before the poll registers, so a refused request never enters the
  // waiting set.
  EXPECT_EQ(f.relay.NumWaiting(), 0u);
  Answer root = Get(f.URL("/"));
  EXPECT_EQ(root.status, 200);
  EXPECT_NE(root.body.find("/waitevent"), std::string::npos);
  EXPECT_NE(root.body.find("recent events, without long-polling."), std::string::npos);
}

TEST(RelayTest, RecentOrderAndAfter) {
  Fixture f;
  // With no events the opening and closing lines still leave a valid, empty JSON array.
  EXPECT_EQ(Get(f.URL("/recent")).body, "[\n\n]\n");
  std::vector<absl::Time> times;
  for (int i = 1; i <= 3; i++) {
    f.relay.Publish(GitHubEvent(i));
    // The clock moves on a second after each publish, so no stamp has to be pushed forward and
    // each equals the clock's reading here.
    times.push_back(f.clock->Now());
    f.clock->Advance(absl::Seconds(1));
  }
  // Fetches the list and returns the issue numbers in the order served.
  auto numbers = [&](const std::string& q) {
    std::string body = Get(f.URL("/recent" + q)).body;
    rt::json::Value v = *rt::json::Parse(body);
    std::vector<int64_t> out;
    for (const rt::json::Value& e : v) out.push_back(e.find("GitHub")->find("IssueNumber")->get<int64_t>());
    return out;
  };
  EXPECT_EQ(numbers(""), (std::vector<int64_t>{3, 2, 1}));
  // The bound is inclusive: the stamp of event 2 still returns event 2. One nanosecond past the
  // stamp of event 3, as below, returns nothing.
  EXPECT_EQ(numbers("?after=" + rt::json::FormatTime(times[1])), (std::vector<int64_t>{3, 2}));
  EXPECT_EQ(numbers("?after=" + rt::json::FormatTime(times[2] + absl::Nanoseconds(1))), std::vector<int64_t>{});
}

// Racing publishes are stamped in the order they are appended, so a poll
// resuming after each answer sees every event exactly once.
TEST(RelayTest, ConcurrentPublishesAreSeenInOrder) {
  // Default options mean the real clock, so the four tasks race for stamps that may well coincide
  // before the relay separates them.
  Relay relay({});
  // Far above kMaxRecent, yet nothing is trimmed, because all the events are younger than an hour.
  constexpr int kN = 400;
  rt::TaskGroup g;
  for (int t = 0; t < 4; t++) {
    ASSERT_TRUE(g.Spawn([&, t] {
      for (int i = 0; i < kN / 4; i++) relay.Publish(GitHubEvent(t * 1000 + i));
    }).ok());
  }
  g.Wait();
  // Older than every stamp, so the walk starts at the oldest event.
  absl::Time after = absl::InfinitePast();
  int seen = 0;
  for (;;) {
    auto ch = std::make_shared<WaitChan>(1);
    // The returned wake-up is not needed: with no publisher left, the event is either in ch now or
    // never comes.
    relay.Register(ch, after);
    std::optional<EventPtr> got;
    if (!ch->TryRecv(&got)) {
      // An empty channel means that Register put ch into the waiting set, so it is taken out
      // before the loop ends.
      relay.Unregister(ch);
      break;
    }
    // Strictly growing stamps rule out seeing an event twice; the final count of 400 then rules
    // out a missed one.
    ASSERT_GT((*got)->e.Time, after);
    after = (*got)->e.Time;
    seen++;
  }
  EXPECT_EQ(seen, kN);
}

TEST(RelayTest, TrimKeepsBusyHour) {
  rt::FakeClock clock;
  Relay relay({.webhook_secret = "", .clock = &clock});
  // The stamps run from T to T+50ns. The 51st event passes the size limit but not the age limit.
  for (int i = 0; i < 51; i++) relay.Publish(GitHubEvent(i));  // all in one instant
  EXPECT_EQ(relay.NumRecent(), 51u);  // the 51st trims nothing: all are young
  clock.Advance(absl::Minutes(30));
  for (int i = 0; i < 10; i++) relay.Publish(GitHubEvent(100 + i));
  EXPECT_EQ(relay.NumRecent(), 61u);
  // The first 51 are now more than an hour old (those of one instant are
  // stamped a nanosecond apart).
  clock.Advance(absl::Minutes(30) + absl::Seconds(1));
  // The clock is at T+1h+1s, so the horizon is T+1s and the first 51 events lie before it: 62 - 51
  // = 11 remain.
  relay.Publish(GitHubEvent(200));
  EXPECT_EQ(relay.NumRecent(), 11u);  // fewer than 50 remain
  // With 12 events the size limit is not passed, so age is not looked at.
  relay.Publish(GitHubEvent(201));
  EXPECT_EQ(relay.NumRecent(), 12u);
}

// Webhooks over TLS, posted by curl and signed by openssl.
class WebhookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping leaves the server unset, and TearDown still runs, which is why it checks srv_
    // before closing it.
    if (!pki_.Init()) GTEST_SKIP() << "no openssl tool";
    auto cert = pki_.Issue("relay", {"IP:127.0.0.1"});
    ASSERT_FALSE(cert.cert_pem.empty());
    // curl takes its trusted CA from a file, so the test CA is written out for it.
    ASSERT_TRUE(rt::WriteFile(pki_.dir + "/ca-bundle.pem", pki_.ca_pem).ok());
    relay_.Routes(mux_);
    rt::http::ServerOptions o;
    auto tls = std::make_shared<rt::tls::Config>();
    tls->certificates.push_back(cert);
    o.tls = tls;
    srv_ = std::make_unique<rt::http::Server>(mux_.AsHandler(), o);
    auto l = rt::net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    base_ = "https://" + (*l)->Addr();
    ASSERT_TRUE(serving_.Spawn([this, lp = std::shared_ptr<rt::net::Listener>(std::move(*l))] {
      srv_->ServeShared(lp).IgnoreError();
    }).ok());
  }
  void TearDown() override {
    // Ends the serving task, which the wait below depends on.
    if (srv_) srv_->Close();
    serving_.Wait();
  }
  // openssl's HMAC of body under key ("sha1" or "sha256"), in hex.
  std::string Sign(const std::string& alg, const std::string& key, const std::string& body) {
    std::string file = pki_.dir + "/body";
    EXPECT_TRUE(rt::WriteFile(file, body).ok());
    // The -r form prints the digest first and then a space and the file name, so the text up to
    // the first space is the hex.
    rt::Command c({"openssl", "dgst", "-" + alg, "-hmac", key, "-r", file});
    std::string out;
    EXPECT_TRUE(c.Output(&out).ok());
    return out.substr(0, out.find(' '));
  }
  // curl's POST of body with the signature header (none when empty);
  // the status code and body.
  std::pair<int, std::string> Post(const std::string& sig, const std::string& body) {
    std::string file = pki_.dir + "/post";
    EXPECT_TRUE(rt::WriteFile(file, body).ok());
    // The -w format adds a newline and the status code after the body. The data is sent as binary
    // so that its bytes stay exactly those that were signed.
    std::vector<std::string> argv = {"curl", "-sS", "--cacert", pki_.dir + "/ca-bundle.pem", "-w", "\n%{http_code}",
                                     "-H", "Content-Type: application/json", "--data-binary", "@" + file};
    if (!sig.empty()) argv.insert(argv.end(), {"-H", "X-Hub-Signature: " + sig});
    argv.push_back(base_ + "/github-webhook");
    rt::Command c(argv);
    std::string out;
    EXPECT_TRUE(c.Output(&out).ok()) << out;
    // The last newline is the one curl added, even if the body has its own. Output of "\n200"
    // splits into an empty body and the code 200.
    size_t nl = out.rfind('\n');
    return {std::atoi(out.substr(nl + 1).c_str()), out.substr(0, nl)};
  }

  rt::tls::testing::TestPKI pki_;
  // No clock is given, so stamps here come from the real one.
  Relay relay_{{.webhook_secret = "s3cret"}};
  rt::http::ServeMux mux_;
  std::unique_ptr<rt::http::Server> srv_;
  rt::TaskGroup serving_;
  std::string base_;
};

TEST_F(WebhookTest, SignedDeliveriesBecomeEvents) {
  rt::testutil::LogCapture log;
  const std::string issue =
      R"({"action":"labeled","repository":{"full_name":"zu/zu","private":false},"issue":{"url":"u","number":7}})";
  const std::string pr = R"({"action":"opened","repository":{"full_name":"zu/net"},"pull_request":{"number":9}})";
  std::string sig256 = Sign("sha256", "s3cret", issue);
  // SHA-256 gives 32 bytes, hence 64 hex digits; another length would mean that the openssl output
  // was cut wrongly.
  ASSERT_EQ(sig256.size(), 64u);
  EXPECT_EQ(Post("sha256=" + sig256, issue), (std::pair<int, std::string>{200, ""}));
  // Covers the second algorithm together with upper-case hex, which must verify like lower case.
  EXPECT_EQ(Post("sha1=" + absl::AsciiStrToUpper(Sign("sha1", "s3cret", pr)), pr).first, 200);
  EXPECT_EQ(log.Count("github verified webhook"), 2);

  ASSERT_EQ(relay_.NumRecent(), 2u);
  auto ch = std::make_shared<WaitChan>(1);
  // The oldest event comes first, so this is the issue delivery and not the pull request.
  relay_.Register(ch, absl::InfinitePast());
  std::optional<EventPtr> first;
  ASSERT_TRUE(ch->TryRecv(&first));
  ASSERT_NE((*first)->e.GitHub, nullptr);
  EXPECT_EQ((*first)->e.GitHub->Action, "labeled");
  EXPECT_EQ((*first)->e.GitHub->RepoOwner, "zu");
  EXPECT_EQ((*first)->e.GitHub->Repo, "zu");
  EXPECT_EQ((*first)->e.GitHub->IssueNumber, 7);
  EXPECT_EQ((*first)->e.GitHub->PullRequestNumber, 0);
  // A number left at zero is omitted from the JSON, not written as 0.
  EXPECT_EQ((*first)->json.find("PullRequestNumber"), std::string::npos);
  EXPECT_EQ(log.Count("s3cret"), 0);
}

TEST_F(WebhookTest, BadDeliveriesPublishNothing) {
  const std::string ok = R"({"action":"opened","repository":{"full_name":"zu/zu"},"issue":{"number":1}})";
  const std::string sig = "sha256=" + Sign("sha256", "s3cret", ok);
  struct Case {
    // The log member is a piece of text that the delivery must log exactly once; since refusals
    // look the same to the sender, it shows which check stopped it.
    std::string name, sig, body, log;
  };
  // The JSON around the filler adds 13 bytes, so the body is just over the limit.
  std::string big = R"({"action":")" + std::string(Relay::kMaxWebhookBody, 'x') + R"("})";
  std::string three = R"({"repository":{"full_name":"a/b/c"},"issue":{"number":1}})";
  // A valid signature and repository but neither an issue nor a pull request: verified and logged,
  // yet not published. The next body has the issue but no repository.
  std::string push = R"({"ref":"refs/heads/master","repository":{"full_name":"zu/zu"}})";
  std::string norepo = R"({"action":"opened","issue":{"number":1}})";
  for (const Case& c : std::vector<Case>{
           {"no header", "", ok, "Bad signature header: \"\""},
           {"no =", "sha256", ok, "Bad signature header: \"sha256\""},
           {"md5", "md5=" + Sign("md5", "s3cret", ok), ok, "Unsupported hash algorithm: \"md5\""},
           {"not hex", "sha256=zz", ok, "encoding/hex: invalid byte"},
           {"wrong key", "sha256=" + Sign("sha256", "other", ok), ok, "signature mismatch: got "},
           {"short", sig.substr(0, sig.size() - 2), ok, "signature mismatch"},
           {"too big", "sha256=" + Sign("sha256", "s3cret", big), big, "larger than 5242880 bytes"},
           {"not json", "sha256=" + Sign("sha256", "s3cret", "{x"), "{x", "error unmarshalling payload: "},
           {"three parts", "sha256=" + Sign("sha256", "s3cret", three), three, "bogus repository name \"a/b/c\""},
           {"push", "sha256=" + Sign("sha256", "s3cret", push), push, "github verified webhook"},
           {"no repository", "sha256=" + Sign("sha256", "s3cret", norepo), norepo, "github verified webhook"},
       }) {
    // A new capture per case keeps lines logged by earlier cases out of the count.
    rt::testutil::LogCapture log;
    // The sender gets an empty 200 in every case, the same as for an accepted delivery.
    EXPECT_EQ(Post(c.sig, c.body), (std::pair<int, std::string>{200, ""})) << c.name;
    EXPECT_EQ(log.Count(c.log), 1) << c.name;
    EXPECT_EQ(relay_.NumRecent(), 0u) << c.name;
  }
  {
    rt::testutil::LogCapture log;
    std::string wrong = "sha256=" + Sign("sha256", "other", ok);
    Post(wrong, ok);
    // The received signature is named in upper case; the expected one never.
    EXPECT_EQ(log.Count(absl::AsciiStrToUpper(wrong.substr(7))), 1);
    // Dropping the 7 characters of "sha256=" leaves the bare hex, which is looked for in both
    // cases of its letters.
    EXPECT_EQ(log.Count(sig.substr(7)), 0);
    EXPECT_EQ(log.Count(absl::AsciiStrToUpper(sig.substr(7))), 0);
  }
  // The body and signature that the cases altered are accepted unchanged, so the refusals above
  // came from the alterations.
  EXPECT_EQ(Post(sig, ok).first, 200);
  EXPECT_EQ(relay_.NumRecent(), 1u);
}

}  // namespace
}  // namespace eventrelay
