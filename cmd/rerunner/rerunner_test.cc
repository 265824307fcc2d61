/*
 * Runs Rerunner against loopback HTTP servers and judges it by what is left in the store, by the
 * returned message and by the captured log. Dashboard serves hostdeck on an embedded store and
 * replaces only the failure list; a test seeds it with Fail, points Options at it through Opts,
 * calls Run, and asks Stored what survived. ConflictServer instead answers from a script and
 * counts requests, so that the retries of wipe can be stepped with a fake clock. RerunnerTest
 * lends the tests a key file, a client and the log text.
 */
#include "cmd/rerunner/rerunner.h"

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "app/hostdeck/store.h"
#include "app/hostdeck/testing_env.h"
#include "app/hostdeck/testing_store.h"
#include "app/key/key.h"
#include "gtest/gtest.h"
#include "platform/builderkey/builderkey.h"
#include "runtime/clock.h"
#include "runtime/http/testing_server.h"
#include "runtime/log.h"
#include "runtime/net/conn.h"
#include "runtime/testing_tempdir.h"

namespace rerunner {
namespace {

namespace docdb = platform::docdb;

// Stands both in the store's master key record and in the fixture's key file, so keys that
// Rerunner derives from the file match the ones hostdeck expects. A test that wants a refusal
// points masterkey at another file.
const std::string kMaster = "00112233445566778899aabbccddeeff01234567";

// A full commit hash is forty characters, so H('b') is a valid one and "bbb" is a short form of
// it.
std::string H(char c) { return std::string(40, c); }

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before a Rerunner reads it.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// hostdeck over its embedded store, with a failure list the test sets: the
// clearing and the logs are hostdeck's own.
class Dashboard {
 public:
  Dashboard() {
    docdb::Entity e;
    e.key = key::MasterKeyRecord();
    e.Set("Secret", docdb::Value::String(kMaster));
    // The master key is stored before the server starts, so no request can meet a store without
    // it. The chain stops at the first failure; a constructor cannot return one, so tests assert
    // ok() before going on.
    ok_ = env.ok() && env.db->Put(rt::Background(), e).ok() &&
          env.Start([this](rt::http::ResponseWriter& w, rt::http::Request& r) {
            std::lock_guard<std::mutex> l(mu_);
            if (r.url.Query().Get("mode") != "failures") return rt::http::NotFound(w, r);
            // One entry for each fetch of the list, so Branches() shows how often it was asked for
            // as well as with which branch.
            branches_.push_back(r.url.Query().Get("branch"));
            w.header().Set("Content-Type", "text/plain");
            w.Write(list_).IgnoreError();
          });
  }
  bool ok() const { return ok_; }

  // A failed result of builder at commit c with the log text, listed.
  void Fail(const std::string& builder, char c, const std::string& log) {
    auto hash = hostdeck::PutLog(rt::Background(), *env.db, log);
    ASSERT_TRUE(hash.ok()) << hash.status();
    hostdeck::Result r;
    r.Builder = builder;
    r.Hash = H(c);
    r.LogHash = *hash;
    // A failed assertion returns from Fail before the line is added, so the list does not name a
    // result that was never stored.
    ASSERT_TRUE(env.AddResult(r).ok());
    std::lock_guard<std::mutex> l(mu_);
    // One failure a line: full hash, builder and log URL, parted by spaces. The URL ends in the
    // log hash, which is what the -loghash mode is matched against.
    absl::StrAppend(&list_, H(c), " ", builder, " ", env.base(), "/log/", *hash, "\n");
  }
  // Adds a raw line with no stored result or log behind it, for lists that Fail would not produce.
  void AddLine(const std::string& line) {
    std::lock_guard<std::mutex> l(mu_);
    absl::StrAppend(&list_, line, "\n");
  }
  // Looks in the store and not in list_, because a clearing does not shorten the list the test
  // set. A commit that is not there and a commit without a result of the builder both give false.
  bool Stored(const std::string& builder, char c) {
    std::optional<hostdeck::Commit> commit = hostdeck::testing::StoredCommit(*env.db, H(c));
    return commit && commit->Result(builder, "").has_value();
  }
  std::vector<std::string> Branches() {
    std::lock_guard<std::mutex> l(mu_);
    return branches_;
  }

  hostdeck::testing::Env env;

 private:
  bool ok_ = false;
  std::mutex mu_;
  std::string list_;
  std::vector<std::string> branches_;
};

// Holds what the tests share. The log sink captures this fixture, so TearDown must take it out
// before the members it writes to are destroyed.
class RerunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt::log::SetOutput([this](std::string_view line) {
      std::lock_guard<std::mutex> l(log_mu_);
      log_ += line;
    });
    // Ends in a newline as an edited file would; the Keys test also covers a file without one.
    WriteFile(master_, kMaster + "\n");
  }
  void TearDown() override { rt::log::SetOutput(nullptr); }
  // Sets only the key file and the address. The branch stays "master", and knownBuilder stays
  // null, so builder names are not checked unless a test sets it.
  Options Opts(const Dashboard& d) {
    Options o;
    o.masterkey = master_;
    o.builderPrefix = d.env.base();
    return o;
  }
  std::string Logged() {
    std::lock_guard<std::mutex> l(log_mu_);
    return log_;
  }

  rt::testutil::TempDir tmp_{"rerunner-test-"};
  // Must stay below tmp_: members are initialized in the order they are declared, and this path is
  // built from tmp_.
  std::string master_ = tmp_.path() + "/master.key";
  rt::http::Client client_;
  std::mutex log_mu_;
  std::string log_;
};

// A log of n lines counting the last: Lines(3, "x") is "line\nline\nx\n". The length matters
// because isFlaky takes a short log as flaky whatever it says.
std::string Lines(int n, const std::string& last) {
  std::string s;
  for (int i = 0; i < n - 1; ++i) s += "line\n";
  return s + last + "\n";
}

// Four results tell the modes apart: linux@a and windows@b are long and hold "needle", linux@b is
// a single line, and windows@a is three lines long. The text modes thus pick the first pair and
// the flaky mode the second, while a builder narrows either pair.
TEST_F(RerunnerTest, ModesClearTheSelectedResults) {
  struct Case {
    std::string name;
    std::function<void(Options&)> set;
    std::vector<std::string> cleared;  // "builder@c"
  };
  const std::string kNotFlaky = Lines(30, "error: exit status 1");
  std::vector<Case> cases = {
      {"builder", [](Options& o) { o.builder = "linux"; }, {"linux@a", "linux@b"}},
      {"builder and short hash", [](Options& o) { o.builder = "linux"; o.hash = "bbb"; }, {"linux@b"}},
      {"builder and full hash", [](Options& o) { o.builder = "windows"; o.hash = H('b'); }, {"windows@b"}},
      {"substr", [](Options& o) { o.substr = "needle"; }, {"linux@a", "windows@b"}},
      {"substr of one builder", [](Options& o) { o.substr = "needle"; o.builder = "windows"; }, {"windows@b"}},
      {"flaky", [](Options& o) { o.redoFlaky = true; }, {"linux@b", "windows@a"}},
      {"substr wins over flaky", [](Options& o) { o.substr = "needle"; o.redoFlaky = true; }, {"linux@a", "windows@b"}},
      {"loghash wins", [](Options& o) { o.loghash = "LOGHASH"; o.substr = "needle"; o.redoFlaky = true; }, {"windows@a"}},
      {"prefix with trailing slash", [](Options& o) { o.builder = "linux"; o.builderPrefix += "/"; }, {"linux@a", "linux@b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own dashboard, since the results cleared by one would be gone for the
    // next.
    Dashboard d;
    ASSERT_TRUE(d.ok());
    d.Fail("linux", 'a', Lines(30, "found the needle"));
    d.Fail("linux", 'b', "exit status 2\n");
    d.Fail("windows", 'a', Lines(3, "No space left on device"));
    d.Fail("windows", 'b', kNotFlaky + "needle\n");
    Options o = Opts(d);
    c.set(o);
    // "LOGHASH" is only a marker: the table is built before any log is stored, so the real hash
    // can be filled in only here.
    if (o.loghash == "LOGHASH") {
      // The prefix of windows@a's log hash: the last element of its URL.
      auto h = hostdeck::PutLog(rt::Background(), *d.env.db, Lines(3, "No space left on device"));
      // Relies on PutLog giving equal texts the same hash, so storing the log again yields the
      // hash that Fail listed.
      ASSERT_TRUE(h.ok());
      o.loghash = h->substr(0, 6);
    }
    Rerunner r(o, &client_);
    // The second Run is evaluated only when the assertion fails, to print its status; a passing
    // case runs once.
    ASSERT_TRUE(r.Run().ok()) << r.Run();
    std::vector<std::string> cleared;
    // The vectors are compared in order, so the cleared lists in the table must go by builder
    // first and then by commit, as these loops do.
    for (const char* b : {"linux", "windows"}) {
      for (char commit : {'a', 'b'}) {
        if (!d.Stored(b, commit)) cleared.push_back(absl::StrCat(b, "@", std::string(1, commit)));
      }
    }
    EXPECT_EQ(cleared, c.cleared);
  }
  // The log gathers over all cases, so this line may come from any of them that ran in flaky mode.
  EXPECT_TRUE(absl::StrContains(Logged(), "Restarting flaky {Builder:linux Hash:" + H('b') + " LogURL:http://"))
      << Logged();
}

// A builder the farm does not know is an error that names it, in every mode
// that takes -builder, and nothing is cleared; a run that clears says what it
// cleared, and one that finds nothing to clear says so.
TEST_F(RerunnerTest, UnknownBuildersFailAndClearsAreReported) {
  Dashboard d;
  ASSERT_TRUE(d.ok());
  d.Fail("linux", 'a', "exit status 2\n");
  for (auto set : std::vector<std::function<void(Options&)>>{[](Options& o) { o.builder = "linuks"; },
                                                              [](Options& o) { o.builder = "linuks"; o.hash = H('a'); },
                                                              [](Options& o) { o.builder = "linuks"; o.redoFlaky = true; },
                                                              [](Options& o) { o.builder = "linuks"; o.substr = "x"; }}) {
    Options o = Opts(d);
    set(o);
    o.knownBuilder = [](const std::string& b) { return b == "linux" || b == "windows"; };
    Rerunner r(o, &client_);
    // The same message is expected with a hash, with -redo-flaky and with -substr, so the name has
    // to be checked whichever mode is chosen.
    EXPECT_EQ(r.Run().message(), "unknown builder \"linuks\"");
  }
  EXPECT_TRUE(d.Stored("linux", 'a'));

  Options o = Opts(d);
  o.builder = "windows";
  o.knownBuilder = [](const std::string& b) { return b == "linux" || b == "windows"; };
  // A known builder with no listed failure is a success, told from a real clearing only by the
  // log.
  ASSERT_TRUE(Rerunner(o, &client_).Run().ok());
  EXPECT_TRUE(absl::StrContains(Logged(), "No failures of windows on master to clear")) << Logged();
  o.builder = "linux";
  ASSERT_TRUE(Rerunner(o, &client_).Run().ok());
  EXPECT_TRUE(absl::StrContains(Logged(), "Cleared the result of linux at " + H('a'))) << Logged();
  EXPECT_FALSE(d.Stored("linux", 'a'));
}

TEST_F(RerunnerTest, BranchSelectsTheFailureListInEveryMode) {
  for (auto set : std::vector<std::function<void(Options&)>>{[](Options& o) { o.builder = "linux"; },
                                                              [](Options& o) { o.substr = "x"; },
                                                              [](Options& o) { o.loghash = "ab"; }}) {
    Dashboard d;
    ASSERT_TRUE(d.ok());
    Options o = Opts(d);
    o.branch = "release-branch.zu1.21";
    set(o);
    // The list of this dashboard is empty, so each mode ends well with nothing to clear, after
    // exactly one fetch.
    ASSERT_TRUE(Rerunner(o, &client_).Run().ok());
    EXPECT_EQ(d.Branches(), std::vector<std::string>{"release-branch.zu1.21"});
  }
}

TEST_F(RerunnerTest, Errors) {
  Dashboard d;
  ASSERT_TRUE(d.ok());
  d.Fail("linux", 'a', "exit status 1\n");
  // A failure whose log is not stored: the flaky run further down must fetch it and fail there.
  d.AddLine(absl::StrCat(H('c'), " linux ", d.env.base(), "/log/no-such-log"));
  // Four words instead of the three fields of a failure. The runs below still reach their own
  // errors, so such a line must not end a run.
  d.AddLine("a line of two");
  auto run = [&](const std::function<void(Options&)>& set) {
    Options o = Opts(d);
    set(o);
    // Copied into a string because message() is a view into the status, which is destroyed at the
    // end of this statement.
    return std::string(Rerunner(o, &client_).Run().message());
  };
  EXPECT_EQ(run([](Options&) {}), "Missing -builder, -redo-flaky, -substr, or -loghash flag.");
  EXPECT_EQ(run([](Options& o) { o.builder = "linux"; o.hash = "fff"; }),
            "invalid hash \"fff\"; failed to finds its full hash. Not a recent failure?");
  // The hash is quoted in the message: the control character becomes \x01, while & and < stay as
  // they are.
  EXPECT_EQ(run([](Options& o) { o.builder = "linux"; o.hash = "f&<\x01"; }),
            "invalid hash \"f&<\\x01\"; failed to finds its full hash. Not a recent failure?");
  // The master key file is missing and key is empty, so no source of a key is left. In the next
  // check key is set but cannot be read, which gives a different error.
  EXPECT_EQ(run([&](Options& o) { o.builder = "linux"; o.hash = H('a'); o.masterkey = tmp_.path() + "/none"; }),
            "No --key specified for builder linux");
  EXPECT_TRUE(absl::StartsWith(run([&](Options& o) {
                o.builder = "linux";
                o.hash = H('a');
                o.masterkey = "";
                o.key = tmp_.path() + "/none";
              }),
                               "Error reading builder key linux: "));
  // A key hostdeck refuses: its error, without the key.
  const std::string wrong = tmp_.path() + "/wrong.key";
  WriteFile(wrong, "not-the-master");
  std::string e = run([&](Options& o) { o.builder = "linux"; o.hash = H('a'); o.masterkey = wrong; });
  EXPECT_TRUE(absl::StartsWith(e, "Dashboard error: ")) << e;
  // Looks for the key derived from the wrong master key, since that is what was sent and could be
  // echoed in the error.
  EXPECT_FALSE(absl::StrContains(e, platform::builderkey::Key("not-the-master", "linux")));
  EXPECT_TRUE(d.Stored("linux", 'a'));
  // An error page in place of a log is an error, never a flaky log.
  e = run([](Options& o) { o.redoFlaky = true; o.builder = "linux"; });
  EXPECT_TRUE(absl::StartsWith(e, absl::StrCat("Error fetching ", d.env.base(), "/log/no-such-log: 500"))) << e;
  EXPECT_FALSE(d.Stored("linux", 'c'));
  // Unreachable dashboard.
  e = run([](Options& o) { o.builder = "linux"; o.builderPrefix = "http://127.0.0.1:1"; });
  // The wording of a refused connection depends on the system, so only the presence of an error is
  // checked.
  EXPECT_FALSE(e.empty());
  // A clearing that cannot reach it: the error names the request without the
  // master key, which stands escaped in the URL.
  const std::string odd = tmp_.path() + "/odd.key";
  // The characters +, / and = change when escaped in a URL, but "s3cr" does not, so searching for
  // it finds the key in raw and escaped form alike.
  WriteFile(odd, "s3cr+t/k=y\n");
  e = run([&](Options& o) {
    o.builder = "linux";
    // With a full hash the run gets to the clearing without the failure list, whose fetch would
    // otherwise fail first at this address.
    o.hash = H('a');
    o.masterkey = odd;
    o.sendmaster = true;
    o.builderPrefix = "http://127.0.0.1:1";
  });
  EXPECT_TRUE(absl::StrContains(e, "http://127.0.0.1:1/clear-results")) << e;
  EXPECT_FALSE(absl::StrContains(e, "s3cr")) << e;
}

TEST_F(RerunnerTest, Keys) {
  const std::string bare = tmp_.path() + "/bare.key";
  WriteFile(bare, kMaster);
  const std::string keyFile = tmp_.path() + "/builder.key";
  WriteFile(keyFile, " k3y\n");
  Options o;
  // The key must come out the same with and without a newline at the end of the file. With
  // sendmaster off it is derived for the builder; with it on, it is the master key itself.
  for (const std::string& m : {master_, bare}) {
    o.masterkey = m;
    o.sendmaster = false;
    EXPECT_EQ(Rerunner(o, &client_).builderKey("linux").value(), platform::builderkey::Key(kMaster, "linux"));
    o.sendmaster = true;
    EXPECT_EQ(Rerunner(o, &client_).builderKey("linux").value(), kMaster);
  }
  // With a master key file that cannot be read, builderKey falls back to the key file and trims
  // it: " k3y\n" gives "k3y". builderKeyFromMaster has no such fallback and returns nothing.
  o.masterkey = tmp_.path() + "/none";
  o.key = keyFile;
  EXPECT_EQ(Rerunner(o, &client_).builderKey("linux").value(), "k3y");
  EXPECT_FALSE(Rerunner(o, &client_).builderKeyFromMaster("linux").has_value());
}

TEST(IsFlakyTest, Table) {
  struct Case {
    std::string log;
    bool flaky;
  };
  // Pairs that differ in one thing fix the rules: the same last line is flaky in 19 lines but not
  // in 30, and among the 30-line logs only those holding a known phrase are flaky.
  const std::vector<Case> cases = {
      {"one line", true},
      {"\n\n  two lines  \n\n\n", true},
      {"exit status 1\nmore\nmore\nmore\n", true},
      {"timed out after 5m\nx\ny\nz\n", true},
      {Lines(30, "error: exit status 1"), false},
      {Lines(19, "error: exit status 1"), true},
      {Lines(30, "ok: build/cmd/link: exit status 1"), true},
      {Lines(30, "Failed to schedule \"x\""), true},
      {Lines(30, "fatal: destination path 'a' already exists and is not an empty directory."), true},
      {Lines(30, "fatal: destination path 'a' is bad"), false},
      {Lines(30, "FAIL: TestThing"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(isFlaky(c.log), c.flaky) << c.log;
  // Pins the size of the list, so adding or dropping a phrase must be matched here.
  EXPECT_EQ(flakePhrases.size(), 23u);
}

// A dashboard whose clearing meets conflicting transactions.
class ConflictServer {
 public:
  explicit ConflictServer(int conflicts)
      : conflicts_(conflicts), srv_([this](rt::http::ResponseWriter& w, rt::http::Request&) {
      std::lock_guard<std::mutex> l(mu_);
      // Counted before the comparison, so with conflicts_ at 2 the first and second requests get
      // the error and the third succeeds.
      ++posts_;
      w.header().Set("Content-Type", "application/json");
      w.Write(posts_ <= conflicts_ ? R"({"Response":null,"Error":"ledgerwell: concurrent transaction"})"
                                   : R"({"Response":null,"Error":""})")
          .IgnoreError();
        }) {}
  int Posts() {
    std::lock_guard<std::mutex> l(mu_);
    return posts_;
  }
  const std::string& base() const { return srv_.base(); }

 private:
  int conflicts_;
  std::mutex mu_;
  int posts_ = 0;
  // Declared last, so the count and the mutex exist before the handler can run and outlive the
  // server on destruction.
  rt::testutil::LoopbackServer srv_;
};

TEST_F(RerunnerTest, ConflictsAreRetriedTenTimes) {
  for (int conflicts : {2, 10}) {
    SCOPED_TRACE(conflicts);
    ConflictServer srv(conflicts);
    rt::FakeClock clock;
    Options o;
    o.masterkey = master_;
    o.builderPrefix = srv.base();
    Rerunner r(o, &client_, clock);
    absl::Status got;
    // wipe blocks on the fake clock between calls, so it needs a thread of its own while the test
    // moves the time.
    std::thread t([&] { got = r.wipe("linux", H('a')); });
    for (int i = 0; i < std::min(conflicts, 10); ++i) {
      // Waits until wipe is really sleeping. Time advanced before that would not count for the new
      // sleep, and the thread would never wake. With ten conflicts there are ten waits, so one
      // follows the last failed call too.
      ASSERT_TRUE(clock.WaitForPending(1));
      clock.Advance(absl::Seconds(1));
    }
    // got is written by the other thread and may be read only after the join.
    t.join();
    if (conflicts < 10) {
      EXPECT_TRUE(got.ok()) << got;
      EXPECT_EQ(srv.Posts(), conflicts + 1);
    } else {
      EXPECT_EQ(got.message(), "Too many ledgerwell transaction issues wiping linux " + H('a'));
      EXPECT_EQ(srv.Posts(), 10);
    }
  }
  EXPECT_TRUE(absl::StrContains(Logged(), "Concurrent ledgerwell transaction wiping linux " + H('a') +
                                              ": retrying in 1 second"));
}

}  // namespace
}  // namespace rerunner
