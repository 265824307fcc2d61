/*
 * Tests the dashboard client and the work discovery built on it. builderKey is compared with the
 * openssl command line tool, and the DashTest cases drive dash and recordResult against FakeDash,
 * whose handler scripts the answers and which records the request targets; one case runs the real
 * dashboard on its own store instead. FindWorkTest swaps the process-wide builder table for a
 * small one and fills FindWorkConfig with callbacks that record into the fixture, so a findWork
 * pass is judged by the builds it started.
 */
#include "cmd/coordinator/dash.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "absl/strings/match.h"
#include "absl/synchronization/mutex.h"
#include "app/hostdeck/testing_env.h"
#include "app/key/key.h"
#include "cmd/coordinator/testing_dash.h"
#include "cmd/coordinator/discovery.h"
#include "dashboard/builders.h"
#include "repos/repos.h"
#include "runtime/clock.h"
#include "runtime/http/server.h"
#include "runtime/net/conn.h"
#include "runtime/sync.h"
#include "runtime/task.h"
#include "runtime/net/testing_ports.h"
#include "runtime/testing_log.h"

namespace coordinator {
namespace {

namespace http = rt::http;
const std::string kMaster = "0f1e2d3c4b5a69788796a5b4c3d2e1f000112233";
const std::string kRev = "0123456789abcdef0123456789abcdef01234567";
const std::string kSubRev = "89abcdef0123456789abcdef0123456789abcdef";

// Gets the expected key from a second implementation: the HMAC-MD5 of name under key, in hex. The
// result is "" when the pipe cannot be opened. Both arguments are placed between single quotes in
// a shell command, so neither may contain a single quote.
std::string OpenSSLHMAC(const std::string& key, const std::string& name) {
  // printf '%s' writes the name without a newline, which would otherwise become part of the hashed
  // message.
  std::string cmd = "printf '%s' '" + name + "' | openssl dgst -md5 -hmac '" + key + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  char buf[256] = {0};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  // The digest follows the last space. Without a space rfind gives npos, and npos + 1 wraps to 0,
  // so the text is then kept whole.
  std::string out(buf, n);
  // "(stdin)= <hex>\n" or "MD5(stdin)= <hex>\n"
  out = out.substr(out.rfind(' ') + 1);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(BuilderKeyTest, AgreesWithOpenSSL) {
  DashConfig c{.masterKey = kMaster};
  for (const std::string name : {"", "linux-amd64", "host-linux-bookworm", "user-alice"}) {
    std::string want = OpenSSLHMAC(kMaster, name);
    // An MD5 digest has 16 bytes, hence 32 hex digits. Stopping here tells a missing or failing
    // openssl apart from a wrong key.
    ASSERT_EQ(want.size(), 32u) << name;
    EXPECT_EQ(builderKey(c, name), want) << name;
  }
}

TEST(BuilderKeyTest, EmptyMasterKeyEndsTheProcess) {
  DashConfig c;
  // builderKey does not return in this case, so the call has to run in the child process of a
  // death test.
  EXPECT_DEATH(builderKey(c, "linux-amd64"), "No builder master key available");
}

TEST(BuildResultTest, MainAndSubRepository) {
  BuildResult m = buildResultOf({.Name = "linux-amd64", .Rev = kRev}, true, "ok\n", absl::Milliseconds(1500));
  // Pins the exact JSON, field order included: 1500 ms becomes 1500000000 ns, and the empty
  // PackagePath and ZuHash are still written out.
  EXPECT_EQ(rt::json::Marshal(m), "{\"Builder\":\"linux-amd64\",\"PackagePath\":\"\",\"Hash\":\"" + kRev +
                                      "\",\"ZuHash\":\"\",\"OK\":true,\"Log\":\"ok\\n\",\"RunTime\":1500000000}");
  BuildResult s = buildResultOf({.Name = "linux-amd64", .Rev = kRev, .SubName = "net", .SubRev = kSubRev}, false,
                                "", absl::ZeroDuration());
  EXPECT_EQ(s.Hash, kSubRev);
  EXPECT_EQ(s.ZuHash, kRev);
  EXPECT_FALSE(s.PackagePath.empty());
  // Looks just for the name inside the path, as the full import path comes from the repository
  // table.
  EXPECT_NE(s.PackagePath.find("net"), std::string::npos) << s.PackagePath;
}

using testing::FakeDash;

TEST(DashTest, QueryCarriesTheVersionAndSortedNames) {
  FakeDash d([](http::ResponseWriter& w, http::Request&) { w.Write("{\"Builders\":[\"a\"]}").IgnoreError(); });
  DashConfig c{.base = d.base(), .masterKey = kMaster};
  http::Values grid;
  // mode is set before branch, yet the target below must read branch, mode, version, so the order
  // has to come from the names and not from the calls.
  grid.Set("mode", "json");
  grid.Set("branch", "mixed");
  rt::json::Value v;
  ASSERT_TRUE(dash(rt::Background(), c, "GET", "", grid, std::nullopt, &v).ok());
  ASSERT_TRUE(dash(rt::Background(), c, "POST", "result", {}, std::nullopt, &v).ok());
  EXPECT_EQ(d.targets(), (std::vector<std::string>{"/?branch=mixed&mode=json&version=1", "/result?version=1"}));
  // The POST carried no JSON at all and is still typed, because the header does not depend on
  // reqJSON being set.
  EXPECT_EQ(d.types()[1], "text/json");
}

TEST(DashTest, FailuresAndNoKeyInTheirTexts) {
  // Declared before d, so it is destroyed after d and a handler still running during d's
  // destruction can use it.
  rt::Event release;
  FakeDash d([&](http::ResponseWriter& w, http::Request& r) {
    // recordResult sends the builder's name in the query, so the name picks the failure and one
    // server can play all of them.
    std::string b = r.url.Query().Get("builder");
    if (b == "fivehundred") {
      w.WriteHeader(500);
    } else if (b == "garbage") {
      w.Write("<html>no").IgnoreError();
    } else if (b == "refused") {
      w.Write("{\"Response\":null,\"Error\":\"invalid key for builder \\\"refused\\\"\"}").IgnoreError();
    } else if (b == "hang") {
      release.WaitFor(absl::Seconds(10));
    }
  });
  // Nobody listens there.
  const std::string dead = "http://" + rt::testutil::FreeLoopbackAddr() + "/";

  std::vector<std::string> logs;
  absl::Mutex mu;
  rt::log::SetOutput([&](std::string_view line) {
    absl::MutexLock lk(&mu);
    logs.emplace_back(line);
  });
  struct Case {
    std::string builder, base, want;
  } cases[] = {
      {"fivehundred", d.base(), "bad http response: 500 Internal Server Error"},
      {"garbage", d.base(), ""},  // a decoding error
      {"refused", d.base(), "invalid key for builder \"refused\""},
      {"hang", d.base(), ""},  // the time limit
      {"unreachable", dead, ""},
  };
  for (const auto& tc : cases) {
    // 300 ms ends the "hang" case long before the handler's own ten-second wait would.
    DashConfig c{.base = tc.base, .masterKey = kMaster, .timeout = absl::Milliseconds(300)};
    absl::Status s = recordResult(rt::Background(), c, {.Name = tc.builder, .Rev = kRev}, true, "log", absl::Seconds(1));
    EXPECT_FALSE(s.ok()) << tc.builder;
    // An empty want leaves the wording open, since such a text comes from a library; the call must
    // still fail.
    if (!tc.want.empty()) { EXPECT_EQ(s.message(), tc.want) << tc.builder; }
    // The key is computed again so that its value can be searched for as well as the "key=" label;
    // a text could hold the value without the label.
    const std::string key = builderKey(c, tc.builder);
    EXPECT_FALSE(absl::StrContains(s.message(), key)) << tc.builder << ": " << s;
    EXPECT_FALSE(absl::StrContains(s.message(), "key=")) << tc.builder << ": " << s;
  }
  // Lets the handler held by "hang" return now and not after its full ten seconds.
  release.Fire();
  // Detaches the callback before logs and mu, which it holds by reference, go out of scope.
  rt::log::SetOutput(nullptr);
  absl::MutexLock lk(&mu);
  bool sawUnmarshal = false;
  for (const auto& line : logs) {
    if (absl::StrContains(line, "json unmarshal `<html>no`")) sawUnmarshal = true;
    EXPECT_FALSE(absl::StrContains(line, "key=")) << line;
  }
  // Also proves that lines were captured at all; with an empty list the "key=" check in the loop
  // above would pass without testing anything.
  EXPECT_TRUE(sawUnmarshal);
}

TEST(DashTest, DevModePostsNothing) {
  FakeDash d([](http::ResponseWriter& w, http::Request&) { w.Write("{}").IgnoreError(); });
  DashConfig c{.base = d.base(), .masterKey = kMaster, .dev = true};
  EXPECT_TRUE(recordResult(rt::Background(), c, {.Name = "linux-amd64", .Rev = kRev}, true, "", absl::Seconds(1)).ok());
  // This is the check that counts: the handler answers "{}", so a result that was posted would
  // have returned OK as well.
  EXPECT_TRUE(d.targets().empty());
}

// The real results dashboard on its own loopback port and store.
TEST(DashTest, ResultsReachTheDashboard) {
  hostdeck::testing::Env env;
  ASSERT_TRUE(env.ok());
  // The dashboard checks keys against the master key in its store, so the one that c uses is put
  // there first.
  platform::docdb::Entity e;
  e.key = key::MasterKeyRecord();
  e.Set("Secret", platform::docdb::Value::String(kMaster));
  ASSERT_TRUE(env.db->Put(rt::Background(), e).ok());
  ASSERT_TRUE(env.Start([](http::ResponseWriter& w, http::Request&) { w.Write("ui").IgnoreError(); }));
  DashConfig c{.base = env.base() + "/", .masterKey = kMaster};
  ASSERT_TRUE(recordResult(rt::Background(), c, {.Name = "linux-amd64", .Rev = kRev}, true, "all ok\n",
                           absl::Seconds(2))
                  .ok());
  ASSERT_TRUE(recordResult(rt::Background(), c, {.Name = "linux-amd64", .Rev = kRev, .SubName = "net", .SubRev = kSubRev},
                           false, "FAIL\n", absl::Seconds(3))
                  .ok());
  hostdeck::Commit main;
  main.Hash = kRev;
  auto got = env.db->Get(rt::Background(), main.Key());
  ASSERT_TRUE(got.ok()) << got.status();
  ASSERT_TRUE(hostdeck::FromEntity(*got, &main).ok());
  // Two results were posted, but the second names kRev only as its ZuHash, so the main commit
  // holds just the first.
  ASSERT_EQ(main.ResultData.size(), 1u);
  EXPECT_TRUE(absl::StartsWith(main.ResultData[0], "linux-amd64|true|")) << main.ResultData[0];

  // Another master key: the dashboard refuses, and its text is the error.
  DashConfig bad = c;
  bad.masterKey = "another";
  absl::Status s = recordResult(rt::Background(), bad, {.Name = "linux-amd64", .Rev = kRev}, true, "", absl::Seconds(1));
  EXPECT_EQ(s.message(), "invalid key for builder \"linux-amd64\"");
}

// Work discovery against a grid served by a fake dashboard, over a small
// builder table taken from the built-in one.
class FindWorkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table is shared by the whole process, so the full one is kept here and put back in
    // TearDown; otherwise later tests would run with the cut-down one.
    saved_ = dashboard::Builders();
    dashboard::BuilderMap t;
    for (const std::string n : {"linux-amd64", "plan9-386"}) {
      ASSERT_TRUE(saved_.contains(n)) << n;
      t[n] = saved_.at(n);
    }
    // A reverse builder and one more builder of the main repository.
    for (const auto& [n, conf] : saved_) {
      // The first fitting names are taken, whichever the built-in table offers, so the tests refer
      // to them through reverse_ and unlisted_. The contains check keeps linux-amd64 from being
      // chosen as the unlisted builder.
      if (conf->IsTryOnly() || !conf->buildsRepoAtAll("zu", "master", "master") || t.contains(n)) continue;
      std::string& slot = conf->IsReverse() ? reverse_ : unlisted_;
      if (slot.empty()) {
        slot = n;
        t[n] = conf;
      }
    }
    ASSERT_FALSE(reverse_.empty());
    ASSERT_FALSE(unlisted_.empty());
    dashboard::Builders() = t;
  }
  void TearDown() override { dashboard::Builders() = saved_; }

  // startBuild records the start and also marks the build as running, so a later pass sees it
  // through isBuilding until the test clears running_. The callbacks hold this, so the config must
  // not outlive the fixture.
  FindWorkConfig Config(const std::string& base) {
    FindWorkConfig c;
    c.dash = DashConfig{.base = base, .masterKey = kMaster};
    c.startBuild = [this](const buildzu::BuilderRev& br, const commitDetail& d) {
      absl::MutexLock l(&mu_);
      started_.push_back(builderRevText(br) + " " + d.CommitTime + " " + d.Branch);
      running_.push_back(br);
      return absl::OkStatus();
    };
    c.isBuilding = [this](const buildzu::BuilderRev& br) {
      absl::MutexLock l(&mu_);
      return std::find(running_.begin(), running_.end(), br) != running_.end();
    };
    c.numCurrentBuilds = [this] {
      absl::MutexLock l(&mu_);
      return static_cast<int>(running_.size());
    };
    c.snapshotExists = [this](const rt::Context&, const buildzu::BuilderRev& br) {
      absl::MutexLock l(&mu_);
      snapshotAsks_.push_back(builderRevText(br));
      return snapshots_;
    };
    c.reverseCanBuild = [](const std::string&) { return false; };
    return c;
  }
  // Returns the starts since the last call and clears them, so each check sees only its own pass.
  // Sorting frees the expectations from the order in which builds were started.
  std::vector<std::string> Started() {
    absl::MutexLock l(&mu_);
    auto s = started_;
    started_.clear();
    std::sort(s.begin(), s.end());
    return s;
  }

  dashboard::BuilderMap saved_;
  std::string reverse_, unlisted_;
  absl::Mutex mu_;
  std::vector<std::string> started_, snapshotAsks_;
  std::vector<buildzu::BuilderRev> running_;
  bool snapshots_ = false;
};

const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kN1 = "1111111111111111111111111111111111111111";
const std::string kN0 = "0000000000000000000000000000000000000000";

// results is pasted between the brackets as it is, so the caller writes JSON strings:
// "\"ok\",\"\"" makes one finished cell and one empty cell. The cells must follow the order of the
// grid's builders.
std::string Row(const std::string& repo, const std::string& rev, const std::string& zuRev, const std::string& date,
                const std::string& branch, const std::string& results) {
  return absl::StrCat("{\"repo\":\"", repo, "\",\"revision\":\"", rev, "\",\"zuRevision\":\"", zuRev,
                      "\",\"date\":\"", date, "\",\"branch\":\"", branch, "\",\"zuBranch\":\"master\",\"results\":[",
                      results, "]}");
}

TEST_F(FindWorkTest, EmptyCellsBecomeBuilds) {
  // Cells stand for linux-amd64, plan9-386, gone-builder and the reverse builder, in that order.
  // In the kB row linux-amd64 is already "ok", so nothing starts there, and as kB is not on master
  // the unlisted builder does not get it either.
  const std::string grid = absl::StrCat(
      "{\"builders\":[\"linux-amd64\",\"plan9-386\",\"gone-builder\",\"", reverse_, "\"],\"revisions\":[",
      Row("zu", kA, "", "2026-12-01T10:00:00Z", "master", "\"\",\"\",\"\",\"\""), ",",
      Row("zu", kB, "", "2026-11-01T10:00:00Z", "release-branch.zu1.21", "\"ok\",\"\",\"\",\"ok\""), ",",
      Row("net", kN1, kA, "2026-12-02T10:00:00Z", "master", "\"\",\"\",\"\",\"ok\""), ",",
      Row("net", kN0, kA, "2026-11-30T10:00:00Z", "master", "\"\",\"\",\"\",\"ok\""), ",",
      Row(repos::Project(repos::Role::kRPCReview), kN0, kA, "2026-11-30T10:00:00Z", "master", "\"\",\"\",\"\",\"\""),
      ",", Row("no-such-repo", kN0, kA, "2026-11-30T10:00:00Z", "master", "\"\",\"\",\"\",\"\""), "]}");
  FakeDash d([&](http::ResponseWriter& w, http::Request&) { w.Write(grid).IgnoreError(); });
  FindWorkConfig c = Config(d.base());
  ASSERT_TRUE(findWork(rt::Background(), c).ok());
  // The first net row waits for its snapshot; the later one starts at
  // once and takes the later commit time of the two revisions; the try-only,
  // unknown and busy reverse builders get nothing; the unlisted builder gets
  // the master revision of the main repository only.
  std::vector<std::string> want = {
      "{" + unlisted_ + " " + kA + "  } 2026-12-01T10:00:00Z master",
      "{linux-amd64 " + kA + "  } 2026-12-01T10:00:00Z master",
      "{linux-amd64 " + kA + " net " + kN0 + "} 2026-12-01T10:00:00Z master",
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Started(), want);
  // One question is enough: main repository rows need no snapshot, and kN0 is not the first net
  // row.
  EXPECT_EQ(snapshotAsks_, std::vector<std::string>{"{linux-amd64 " + kA + " net " + kN1 + "}"});
  EXPECT_EQ(d.targets(), std::vector<std::string>{"/?branch=mixed&mode=json&version=1"});

  // A second pass starts nothing that runs already; the snapshot is there now.
  snapshots_ = true;
  ASSERT_TRUE(findWork(rt::Background(), c).ok());
  // Here the sub-repository's own date wins, as 2026-12-02 is later than the 2026-12-01 of kA.
  EXPECT_EQ(Started(), std::vector<std::string>{"{linux-amd64 " + kA + " net " + kN1 + "} 2026-12-02T10:00:00Z master"});

  // A build that was skipped for a missing required commit is not started
  // again.
  running_.clear();
  c.wasSkipped = [&](const buildzu::BuilderRev& br) { return br.Name == "linux-amd64" && !br.IsSubrepo(); };
  ASSERT_TRUE(findWork(rt::Background(), c).ok());
  // An empty SubName and SubRev leave two spaces before the brace, so this prefix matches the main
  // repository build and not the net builds, which may start again.
  for (const auto& s : Started()) EXPECT_FALSE(absl::StartsWith(s, "{linux-amd64 " + kA + "  }")) << s;
  c.wasSkipped = nullptr;

  // With the limit reached nothing starts.
  running_.clear();
  c.maxBuilds = 0;
  c.numCurrentBuilds = [] { return 5; };
  // Equal counts as reached: five running builds against a limit of five leave no room.
  c.maxBuilds = 5;
  ASSERT_TRUE(findWork(rt::Background(), c).ok());
  EXPECT_TRUE(Started().empty());
}

TEST_F(FindWorkTest, BadGrids) {
  // The handler holds answer and status by reference, so each step below changes the server's
  // reply by assigning to them.
  std::string answer;
  int status = 200;
  FakeDash d([&](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(status);
    w.Write(answer).IgnoreError();
  });
  FindWorkConfig c = Config(d.base());
  // There is one builder, so the first row with its single cell is valid and the second, with two
  // cells, is not.
  answer = "{\"builders\":[\"linux-amd64\"],\"revisions\":[" +
           Row("zu", kA, "", "2026-12-01T10:00:00Z", "master", "\"\"") + "," +
           Row("zu", kB, "", "2026-12-01T10:00:00Z", "master", "\"\",\"\"") + "]}";
  absl::Status s = findWork(rt::Background(), c);
  EXPECT_EQ(s.message(), "bogus JSON response from dashboard: results is too long.");
  // Items of the rows before the bad one were handed on.
  EXPECT_EQ(Started().size(), 1u);
  answer = "not json";
  EXPECT_FALSE(findWork(rt::Background(), c).ok());
  status = 500;
  // The body is still not JSON, but the status is looked at first, so the error speaks of the
  // status and not of decoding.
  s = findWork(rt::Background(), c);
  EXPECT_EQ(s.message(), "bad http response: 500 Internal Server Error");
  EXPECT_TRUE(Started().empty());
}

TEST_F(FindWorkTest, SkipLinesAreLimitedOnTheConfigsClock) {
  // Two lines of each kind at once, then one a period of its own clock.
  rt::FakeClock clock;
  // addWorkDetail is called directly and does not use c.dash, so this address is not contacted.
  FindWorkConfig c = Config("http://127.0.0.1:1");
  // Without staging the "may not build" line is not written at all.
  c.staging = true;
  c.unknownBuilderLimiter = std::make_shared<rt::TokenBucket>(kUnknownBuilderLogInterval, kDiscoveryLogBurst, clock);
  c.mayNotBuildLimiter = std::make_shared<rt::TokenBucket>(kMayNotBuildLogInterval, kDiscoveryLogBurst, clock);
  c.isBuilding = [](const buildzu::BuilderRev&) { return false; };
  c.numCurrentBuilds = [] { return 1; };
  c.maxBuilds = 1;  // every known builder may not build now
  rt::testutil::LogCapture log;
  const buildzu::BuilderRev unknown{.Name = "gone-builder", .Rev = kA};
  const buildzu::BuilderRev busy{.Name = "linux-amd64", .Rev = kA};
  // Four rounds meet a burst of two, so the last two rounds write no line of either kind.
  for (int i = 0; i < 4; i++) {
    addWorkDetail(c, unknown, commitDetail{});
    addWorkDetail(c, busy, commitDetail{});
  }
  EXPECT_EQ(log.Count("unknown builder"), 2);
  EXPECT_EQ(log.Count("may not build"), 2);
  // Refills one token for "may not build". The interval for unknown builders is longer, so that
  // bucket has no whole token yet and its count stays at 2.
  clock.Advance(kMayNotBuildLogInterval);
  addWorkDetail(c, unknown, commitDetail{});
  addWorkDetail(c, busy, commitDetail{});
  EXPECT_EQ(log.Count("unknown builder"), 2);
  EXPECT_EQ(log.Count("may not build"), 3);
  // Counted from the start, more than one full interval has now passed for unknown builders, so
  // their third line gets through.
  clock.Advance(kUnknownBuilderLogInterval);
  addWorkDetail(c, unknown, commitDetail{});
  EXPECT_EQ(log.Count("unknown builder"), 3);
}

}  // namespace
}  // namespace coordinator
