/*
 * Checks the mirroring of a git repository from its first clone through fetch, push, status text
 * and archive requests, using real git commands on repositories in a temporary directory. The
 * fixtures build on one another: an upstream with a work tree, then a cache directory, fake clock
 * and shared State, then a loopback HTTP server over the same mux. Ages in the status text come
 * from the fake clock. Tests that run the loop or the retry helper as a task must therefore wait
 * until a timer is pending before they advance it, or the advance comes too early to end the
 * pause.
 */
#include "cmd/reposync/repo.h"

#include <filesystem>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "cmd/reposync/testing_sh.h"
#include "gtest/gtest.h"
#include "runtime/http/client.h"
#include "runtime/http/testing_server.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "runtime/task.h"
#include "runtime/testing_clock.h"
#include "runtime/testing_log.h"
#include "runtime/testing_tempdir.h"

namespace reposync {
namespace {

using rt::testutil::LogCapture;
using rt::testutil::TempDir;
using testutil::Sh;


// An upstream bare repository "net" with one commit on master, pushed
// from a work tree.
struct Upstream {
  // Must stay the first member: bare and work are built from its path, and members are initialised
  // in the order they are declared.
  TempDir t;
  std::string bare = t.path() + "/up/net", work = t.path() + "/work";
  Upstream() {
    Sh({"git", "init", "-q", "--bare", "-b", "master", bare});
    Sh({"git", "init", "-q", "-b", "master", work});
    Commit("README", "one\n");
  }
  // Writes one file, commits it and pushes it to the bare repository, then returns the new
  // commit's hash so that a test can ask for it or compare it. The body must differ from what the
  // file already holds, since git refuses a commit without changes.
  std::string Commit(const std::string& file, const std::string& body) {
    // Makes the parents of a nested path such as src/fmt/print.zu. For README the parent is the
    // work tree itself, which is already there.
    std::filesystem::create_directories(std::filesystem::path(work + "/" + file).parent_path());
    EXPECT_TRUE(rt::WriteFile(work + "/" + file, body).ok());
    Sh({"git", "add", "-A"}, work);
    Sh({"git", "commit", "-q", "-m", "change " + file}, work);
    Sh({"git", "push", "-q", bare, "master"}, work);
    return Sh({"git", "rev-parse", "HEAD"}, work);
  }
};

class RepoTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(cache_); }
  // Lists the status entries oldest first. foreachDesc hands out the newest first, so inserting
  // each one at the front turns the order round, and front() is then the first thing the
  // repository did.
  std::vector<std::string> Statuses(Repo& r) {
    std::vector<std::string> out;
    r.status().foreachDesc([&](const std::string& s, absl::Time) { out.insert(out.begin(), s); });
    return out;
  }
  // The order of these members matters: cache_ is built from up_, and st_ takes cache_ and the
  // addresses of mux_ and clock_. Destruction runs the other way, so st_ goes before the objects
  // it points to.
  Upstream up_;
  std::string cache_ = up_.t.path() + "/cache";
  rt::http::SyncServeMux mux_;
  rt::FakeClock clock_;
  State st_{cache_, &mux_, &clock_};
};

// Starts the same mirror several times over one cache directory. Each start sees what the one
// before left on disk, so the steps cannot be reordered.
TEST_F(RepoTest, ClonesThenReusesAndAddsTheDestinationOnce) {
  const std::string gh = up_.t.path() + "/gh.git";
  Sh({"git", "init", "-q", "--bare", gh});
  LogCapture logs;
  auto r = Repo::NewRepo(&st_, up_.bare, gh);
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ((*r)->name(), "net");
  // The cache directory is still empty here. A missing FETCH_HEAD is what marks a directory as not
  // reusable.
  EXPECT_TRUE(logs.Has("net: not reusing git dir; no FETCH_HEAD at " + cache_ + "/net"));
  EXPECT_EQ(Statuses(**r), (std::vector<std::string>{"need clone; removing cache root", "running fresh git clone --mirror",
                                                     "cloned", "adding dest remote", "added dest remote"}));
  // One cycle: fetched and pushed.
  ASSERT_TRUE((*r)->fetch(rt::Context()).ok());
  ASSERT_TRUE((*r)->push(rt::Context()).ok());
  // The destination began as an empty bare repository, so a matching master can only have come
  // from the push.
  EXPECT_EQ(Sh({"git", "--git-dir", gh, "rev-parse", "master"}), Sh({"git", "rev-parse", "HEAD"}, up_.work));

  // Started again on the same directory: reused and fetched, and its
  // "dest" section is not repeated.
  auto again = Repo::NewRepo(&st_, up_.bare, gh);
  ASSERT_TRUE(again.ok()) << again.status();
  // A new Repo begins with an empty status list. The single entry shows that neither the clone nor
  // the adding of the remote was repeated.
  EXPECT_EQ(Statuses(**again), std::vector<std::string>{"reusing git dir; running git fetch"});
  std::string config = *rt::ReadFile(cache_ + "/net/config");
  size_t n = 0;
  // The search resumes one character after each hit, so a second section in the config would raise
  // n to 2.
  for (size_t at = config.find("[remote \"dest\"]"); at != std::string::npos; at = config.find("[remote \"dest\"]", at + 1)) n++;
  EXPECT_EQ(n, 1u) << config;

  // Another destination: the directory is wiped and cloned again.
  LogCapture logs2;
  auto other = Repo::NewRepo(&st_, up_.bare, up_.t.path() + "/other.git");
  ASSERT_TRUE(other.ok()) << other.status();
  EXPECT_TRUE(logs2.Has("net: found dest of \"" + gh + "\", which doesn't equal sought \"" + up_.t.path() + "/other.git\""));
  EXPECT_TRUE(logs2.Has("net: not reusing old repo: remote \"dest\" URL doesn't match"));
  // The first entry is the same as for a fresh clone, which shows that the old directory was given
  // up and not repaired.
  EXPECT_EQ(Statuses(**other).front(), "need clone; removing cache root");

  // A source that cannot be cloned fails.
  auto bad = Repo::NewRepo(&st_, up_.t.path() + "/missing", "");
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(absl::StartsWith(bad.status().message(), "cloning " + up_.t.path() + "/missing: ")) << bad.status();
}

// Walks the status line through its states by recording results with setErr and moving the clock
// by hand, without running the loop. Each expected age is a sum of the advances before it, so
// changing one step shifts the later ones.
TEST_F(RepoTest, StatusLineRules) {
  auto r = Repo::NewRepo(&st_, up_.bare, "");
  ASSERT_TRUE(r.ok()) << r.status();
  Repo& repo = **r;
  EXPECT_EQ(repo.statusLine(), "ok; starting up, no report yet");
  clock_.Advance(absl::Minutes(5) + absl::Seconds(1));
  // One second past five minutes with nothing recorded turns "starting up" into a suspected hang.
  // The age is counted from the start.
  EXPECT_EQ(repo.statusLine(), "hung; hang at start-up? no report since start 5m1s ago");
  repo.setErr(absl::UnknownError("boom"));
  clock_.Advance(absl::Seconds(30));
  // No success has been recorded yet, hence "always failing". The 30s runs from the recorded error
  // and not from the start, which is 5m31s back.
  EXPECT_EQ(repo.statusLine(), "broken; permanently? always failing, for 30s");
  repo.setErr(absl::OkStatus());
  EXPECT_EQ(repo.statusLine(), "ok; recent failure 30s ago");
  // Healthy cycles every 5 minutes: the failure is recent for an hour.
  for (int i = 0; i < 6; i++) {
    clock_.Advance(absl::Minutes(5));
    repo.setErr(absl::OkStatus());
  }
  // The 30s before the first success plus six steps of five minutes make 30m30s.
  EXPECT_EQ(repo.statusLine(), "ok; recent failure 30m30s ago");
  for (int i = 0; i < 6; i++) {
    clock_.Advance(absl::Minutes(5));
    repo.setErr(absl::OkStatus());
  }
  clock_.Advance(absl::Seconds(30));
  // After twelve steps the failure is 60m30s old, and these 30 seconds make it 61m. That is past
  // the hour, so it is no longer mentioned.
  EXPECT_EQ(repo.statusLine(), "ok");
  clock_.Advance(absl::Minutes(6));
  // The last success came before the 30s and 6m advances, hence 6m30s of silence.
  EXPECT_EQ(repo.statusLine(), "hung? no activity since last success 6m30s ago");
  repo.setErr(absl::UnknownError("again"));
  clock_.Advance(absl::Seconds(2));
  // With an earlier success on record, the age runs from that success: 6m30s plus 2s. The error
  // itself is only two seconds old.
  EXPECT_EQ(repo.statusLine(), "broken for 6m32s");
}

// After 53 additions the newest 50 would be s4 to s53. The listing stops one short of that, at s5,
// which makes 53 - 5 + 1 = 49 entries.
TEST(ReposyncRing, KeepsTheNewest50AndListsTheNewest49) {
  rt::FakeClock clock;
  statusRing ring(clock);
  std::vector<std::string> seen;
  ring.foreachDesc([&](const std::string& s, absl::Time) { seen.push_back(s); });
  EXPECT_TRUE(seen.empty());
  for (int i = 1; i <= 53; i++) {
    ring.add(absl::StrCat("s", i));
    clock.Advance(absl::Seconds(1));
  }
  ring.foreachDesc([&](const std::string& s, absl::Time) { seen.push_back(s); });
  ASSERT_EQ(seen.size(), 49u);
  EXPECT_EQ(seen.front(), "s53");
  EXPECT_EQ(seen.back(), "s5");
}

TEST(ReposyncTry, ThreeFailuresPauseFiveThenTenSeconds) {
  rt::FakeClock clock;
  std::vector<absl::Time> at;
  absl::Status got;
  rt::TaskGroup g;
  // try_ blocks on the fake clock between attempts, so it runs as a task while the test's own
  // thread moves the time.
  ASSERT_TRUE(g.Spawn([&] {
    got = try_(rt::Context(), clock, 3, [&](int k) {
      at.push_back(clock.Now());
      return absl::UnknownError(absl::StrCat("attempt ", k));
    });
  }).ok());
  // The pause has to be registered with the clock before the time moves. An advance made earlier
  // would not count towards it, and the task would go on waiting.
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(absl::Seconds(5));
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(absl::Seconds(10));
  // Once the task has ended, got and at can be read without a lock.
  g.Wait();
  // Attempts are numbered from 1, and the error returned is that of the last one.
  EXPECT_EQ(got, absl::UnknownError("attempt 3"));
  ASSERT_EQ(at.size(), 3u);
  EXPECT_EQ(at[1] - at[0], absl::Seconds(5));
  EXPECT_EQ(at[2] - at[1], absl::Seconds(10));
}

TEST_F(RepoTest, LoopWaitsFiveMinutesOrForOneWakeUpAndRetriesFailures) {
  auto r = Repo::NewRepo(&st_, up_.bare, "");
  ASSERT_TRUE(r.ok()) << r.status();
  Repo& repo = **r;
  auto [ctx, cancel] = rt::WithCancel(rt::Context());
  // Two wake-ups while busy end one wait only. They come before the loop's
  // first fetch, so both find it busy: sent while it waits, the first would
  // end the wait before the second came.
  Tickle(*st_.repoTickler("net"));
  Tickle(*st_.repoTickler("net"));
  rt::TaskGroup g;
  // The closure gets its own copy of ctx by an init-capture, because C++17 does not let a lambda
  // capture a structured binding directly.
  ASSERT_TRUE(g.Spawn([&, ctx = ctx] { repo.Loop(ctx); }).ok());
  // The counts are running totals since the Repo was made, which is why "waiting" is awaited as 1,
  // 2 and 3 in turn.
  auto waitFor = [&](const std::string& s, int count) { return repo.status().awaitCount(s, count, absl::Seconds(30)); };
  ASSERT_TRUE(waitFor("waiting", 1));
  EXPECT_EQ(repo.statusLine(), "ok");
  // The clock has not moved yet, so what ended the first wait was a wake-up sent before the loop
  // began.
  ASSERT_TRUE(waitFor("got update tickle", 1));
  ASSERT_TRUE(waitFor("waiting", 2));
  // The loop reports "waiting" as a status, but the advance also needs its five-minute timer to be
  // pending on the clock.
  ASSERT_TRUE(clock_.WaitForPending(1));
  clock_.Advance(absl::Minutes(5));
  ASSERT_TRUE(waitFor("poll timer fired", 1));
  ASSERT_TRUE(waitFor("waiting", 3));
  int tickles = 0;
  for (const std::string& x : Statuses(repo)) tickles += x == "got update tickle";
  EXPECT_EQ(tickles, 1);

  // The upstream goes away: three attempts, then a failed cycle.
  std::filesystem::rename(up_.bare, up_.bare + ".gone");
  Tickle(*st_.repoTickler("net"));
  // The pauses between the three attempts are 5 and then 10 seconds, the same as in the try_ test.
  // The wait is bounded because a real git process has to fail before each pause begins.
  ASSERT_TRUE(clock_.WaitForPendingWithin(1, absl::Seconds(5)));
  clock_.Advance(absl::Seconds(5));
  ASSERT_TRUE(clock_.WaitForPendingWithin(1, absl::Seconds(10)));
  clock_.Advance(absl::Seconds(10));
  ASSERT_TRUE(waitFor("git fetch failed", 1));
  // The loop records the error, then pauses ten seconds before the next cycle.
  ASSERT_TRUE(clock_.WaitForPendingWithin(1, absl::Seconds(10)));
  std::vector<std::string> s = Statuses(repo);
  // The four newest entries are the end of the failed cycle. The first attempt carries no number
  // in its text.
  std::vector<std::string> tail(s.end() - 4, s.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"running git fetch origin", "running git fetch origin, attempt 2",
                                            "running git fetch origin, attempt 3", "git fetch failed"}));
  // Earlier cycles succeeded, so the line says "broken for" and not "permanently".
  EXPECT_TRUE(absl::StartsWith(repo.statusLine(), "broken for ")) << repo.statusLine();
  // The loop runs until its context ends, so without the cancel the wait below would not return.
  cancel();
  g.Wait();
}

// Serves one mirrored repository over HTTP, with the same two kinds of route that the server
// registers: the project's archive at its own path, and everything else through handleRoot.
class EndpointTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    auto r = Repo::NewRepo(&st_, up_.bare, "");
    ASSERT_TRUE(r.ok()) << r.status();
    repo_ = *r;
    st_.AddRepo(repo_);
    // The handler holds its own shared_ptr, so the repository lives for as long as the route does.
    mux_.Handle("/net.tar.gz", [r = repo_](rt::http::ResponseWriter& w, rt::http::Request& q) { r->ServeHTTP(w, q); });
    mux_.Handle("/", [this](rt::http::ResponseWriter& w, rt::http::Request& q) { st_.handleRoot(w, q); });
  }
  // Gives null when the exchange itself fails, after recording a test failure. An HTTP error
  // status is still a response and is returned like any other.
  std::unique_ptr<rt::http::Response> Do(const std::string& method, const std::string& path) {
    auto res = rt::http::DefaultClient().Do(rt::http::NewRequest(rt::Context(), method, srv_.base() + path));
    EXPECT_TRUE(res.ok()) << res.status();
    return res.ok() ? std::move(*res) : nullptr;
  }
  std::shared_ptr<Repo> repo_;
  // Declared last so that it is destroyed first, while repo_, the mux and the state used by its
  // handlers still exist.
  rt::testutil::LoopbackServer srv_{mux_.AsHandler()};
};

TEST_F(EndpointTest, ArchivesOfAnyRevisionAndTheirErrors) {
  // A commit the mirror has not fetched yet is fetched first.
  const std::string rev = up_.Commit("src/fmt/print.zu", "x\n");
  auto res = Do("GET", "/net.tar.gz?rev=" + rev);
  ASSERT_EQ(res->status_code, 200);
  EXPECT_EQ(res->header.Get("Content-Type"), "application/x-compressed");
  std::string tgz = *res->ReadBody();
  EXPECT_EQ(res->header.Get("Content-Length"), absl::StrCat(tgz.size()));
  ASSERT_TRUE(rt::WriteFile(up_.t.path() + "/a.tgz", tgz).ok());
  // README comes from the fixture's first commit. The new file is listed with each of its parent
  // directories.
  EXPECT_EQ(Sh({"tar", "tzf", up_.t.path() + "/a.tgz"}), "README\nsrc/\nsrc/fmt/\nsrc/fmt/print.zu");

  auto head = Do("HEAD", "/net.tar.gz?rev=master");
  EXPECT_EQ(head->status_code, 200);
  // A HEAD request reports the archive's length but sends no body.
  EXPECT_NE(head->header.Get("Content-Length"), "");
  EXPECT_EQ(*head->ReadBody(), "");

  // The refusals fall into three groups: 400 for a wrong method or for a revision that is absent,
  // empty or shaped like an option, 500 for a well-formed hash that git cannot find, and 404 for
  // unknown paths. Only the last two carry a body.
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"POST", "/net.tar.gz?rev=master", 400, ""},
      {"POST", "/debug/watcher/net", 400, ""},
      {"GET", "/net.tar.gz", 400, ""},
      {"GET", "/net.tar.gz?rev=", 400, ""},
      // An option in place of a revision never reaches git.
      {"GET", "/net.tar.gz?rev=--output=" + up_.t.path() + "/written", 400, ""},
      {"GET", "/net.tar.gz?rev=" + std::string(40, 'e'), 500, "exit status 128\n"},
      {"GET", "/other.tar.gz?rev=master", 404, "404 page not found\n"},
      {"GET", "/nothing/here", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = Do(c.method, c.path);
    EXPECT_EQ(r->status_code, c.status);
    EXPECT_EQ(*r->ReadBody(), c.body);
  }
  // git archive would have created this file had the option been passed on to it.
  EXPECT_FALSE(std::filesystem::exists(up_.t.path() + "/written"));
}

// An anonymous archive request never moves or makes a ref of the mirror:
// a refspec is refused, and a revision the mirror lacks is fetched into no
// ref; the request's revision is logged quoted.
TEST_F(EndpointTest, ArchiveRequestsLeaveTheMirrorsRefsAlone) {
  const std::string old = Sh({"git", "rev-parse", "HEAD"}, up_.work);
  // The release branch is put at the first commit and master then moves on, so a master set from
  // the release branch would show up in the ref listing.
  Sh({"git", "push", "-q", up_.bare, "HEAD:refs/heads/release-branch.zu1.21"}, up_.work);
  const std::string master = up_.Commit("NEWS", "two\n");
  ASSERT_TRUE(repo_->fetch(rt::Context()).ok());
  auto refs = [&] { return Sh({"git", "--git-dir", repo_->root(), "for-each-ref"}); };
  const std::string before = refs();
  // Makes sure that the baseline really has master at the NEWS commit; otherwise the later
  // comparisons would prove little.
  ASSERT_TRUE(absl::StrContains(before, master + " commit\trefs/heads/master")) << before;

  // Percent escapes stand for characters with a meaning in URLs: %2B is a plus sign, %7B and %7D
  // are braces and %20 is a space. The first entry is thus a forced refspec that would move
  // master. "master~1" and "a..b" are valid git syntax, yet they are refused too.
  for (const char* attack : {"%2Brefs/heads/release-branch.zu1.21:refs/heads/master",
                             "refs/heads/release-branch.zu1.21:refs/heads/made", "master:made", "master~1",
                             "HEAD@%7B1%7D", "a..b", "refs/heads/.hidden", "x.lock", "with%20space"}) {
    SCOPED_TRACE(attack);
    auto r = Do("GET", std::string("/net.tar.gz?rev=") + attack);
    EXPECT_EQ(r->status_code, 400);
  }
  EXPECT_EQ(refs(), before);

  // A branch made at the origin after the clone: archived from the commit
  // it names there, with no local branch for it.
  Sh({"git", "push", "-q", up_.bare, "HEAD~1:refs/heads/later"}, up_.work);
  LogCapture logs;
  // The first two name a branch pushed after the last fetch, by its short and its full name. The
  // third is a hash that the mirror already holds.
  for (const std::string& rev : {std::string("later"), std::string("refs/heads/later"), old}) {
    SCOPED_TRACE(rev);
    auto r = Do("GET", "/net.tar.gz?rev=" + rev);
    ASSERT_EQ(r->status_code, 200) << *r->ReadBody();
    ASSERT_TRUE(rt::WriteFile(up_.t.path() + "/later.tgz", *r->ReadBody()).ok());
    // All three revisions name the first commit, which has no NEWS file yet.
    EXPECT_EQ(Sh({"tar", "tzf", up_.t.path() + "/later.tgz"}), "README");
  }
  EXPECT_TRUE(logs.Has("net: attempting to fetch missing revision \"later\" from origin"));
  EXPECT_EQ(refs(), before);
  auto missing = Do("GET", "/net.tar.gz?rev=nosuch");
  // The name is well formed, so it gets past the check that answers 400 and fails when the origin
  // is asked for it.
  EXPECT_EQ(missing->status_code, 500);
  EXPECT_TRUE(logs.Has("net: error fetching revision \"nosuch\": no revision \"nosuch\" at origin"));
  EXPECT_EQ(refs(), before);
}

TEST_F(EndpointTest, StatusListAndPage) {
  // Both paths give the same list, for POST as well as GET, whereas a POST to a single
  // repository's page is answered with 400.
  for (const char* p : {"/", "/debug/watcher/"}) {
    for (const char* m : {"GET", "POST"}) {
      auto res = Do(m, p);
      EXPECT_EQ(res->status_code, 200);
      EXPECT_EQ(res->header.Get("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(*res->ReadBody(),
                "<html><body><pre><a href='/debug/watcher/net'>net</a> - ok; starting up, no report yet\n</pre></body></html>");
    }
  }
  clock_.Advance(absl::Milliseconds(1600));
  auto res = Do("GET", "/debug/watcher/net");
  EXPECT_EQ(res->header.Get("Content-Type"), "text/html");
  std::string page = *res->ReadBody();
  EXPECT_TRUE(absl::StartsWith(page, "<html><head><title>watcher: net</title><body><h1>watcher status for repo: &#34;net&#34;</h1>\n<pre>\n")) << page;
  // The clone was recorded 1.6 seconds ago on the fake clock, and the page shows that age rounded
  // to 2s.
  EXPECT_TRUE(absl::StrContains(page, "   2s ago               cloned\n")) << page;
  EXPECT_TRUE(absl::EndsWith(page, "\n</pre></body></html>")) << page;
}

TEST(ReposyncNames, UnusableAndClashingDirectoriesAreRefused) {
  rt::http::SyncServeMux mux;
  State st("/cache", &mux);
  // Joined to the cache directory, these names would mean the cache directory itself or its
  // parent, not a directory of the project's own.
  for (const char* bad : {"", ".", ".."}) EXPECT_FALSE(st.ClaimName(bad, std::string("x/") + bad).ok()) << bad;
  EXPECT_TRUE(st.ClaimName("net", "net").ok());
  // A second claim by the same project is accepted. Only a different project with the same last
  // path element clashes, since both would use /cache/net.
  EXPECT_TRUE(st.ClaimName("net", "net").ok());
  absl::Status clash = st.ClaimName("net", "other/net");
  EXPECT_EQ(clash.code(), absl::StatusCode::kAlreadyExists) << clash;
}

}  // namespace
}  // namespace reposync
