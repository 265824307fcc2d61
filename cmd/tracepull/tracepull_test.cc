/*
 * Runs the downloader end to end against a loopback HTTP server and checks the tree it leaves on
 * disk. Fixture tests store JSON pages and log bodies with Set, call Run on a temporary directory,
 * then compare files, link targets and request counts. Run moves the process into its target
 * directory, so tests that call it repeatedly return to the saved directory in between. The last
 * two tests call the naming and cache-directory helpers directly and need no server.
 */
#include "cmd/tracepull/tracepull.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "runtime/http/testing_server.h"
#include "runtime/process.h"
#include "runtime/task.h"
#include "runtime/io.h"
#include "runtime/testing_tempdir.h"

namespace tracepull {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A dashboard that serves fixed JSON pages and logs, and counts requests.
class FakeDashboard {
 public:
  // Content and counters share one key: "/?page=0" becomes "page0", while any other request uses
  // its path, such as "/log/aaaa".
  FakeDashboard()
      : srv_([this](rt::http::ResponseWriter& w, rt::http::Request& r) {
      std::string key = r.url.path == "/" ? "page" + r.url.Query().Get("page") : r.url.path;
      std::string body;
      bool found = false;
      {
        std::lock_guard<std::mutex> l(mu_);
        // Counted before the lookup, so requests that end in a 404 show up in Hits as well.
        hits_[key]++;
        if (auto it = content_.find(key); it != content_.end()) {
          body = it->second;
          found = true;
        }
      }
      // A page that was never set is answered as an empty one, so a test sets just the pages it
      // cares about and the walk still ends.
      if (!found && key.rfind("page", 0) == 0) {
        body = R"({"builders":[],"revisions":null})";
        found = true;
      }
      // The 404 carries a text body on purpose: a downloader that ignored the status would have
      // something to save as a log.
      if (!found) {
        w.WriteHeader(404);
        w.Write("no such log\n").IgnoreError();
        return;
      }
      w.Write(body).IgnoreError();
    }) {}
  void Set(const std::string& key, const std::string& body) {
    std::lock_guard<std::mutex> l(mu_);
    content_[key] = body;
  }
  int Hits(const std::string& key) {
    std::lock_guard<std::mutex> l(mu_);
    return hits_[key];
  }
  const std::string& base() const { return srv_.base(); }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> content_;
  std::map<std::string, int> hits_;
  rt::testutil::LoopbackServer srv_;  // last: stops before the maps go
};

// Restores the working directory that Run changes.
class TracepullTest : public ::testing::Test {
 protected:
  void SetUp() override { old_ = fs::current_path(); }
  // TearDown runs before the fixture's members are destroyed, so the process has left dir_ by the
  // time dir_ goes.
  void TearDown() override { fs::current_path(old_); }
  Options Opts() {
    Options o;
    o.dir = dir_.path();
    o.dashboard = dash_.base();
    return o;
  }
  std::string Log(const std::string& hash) { return dash_.base() + "/log/" + hash; }

  fs::path old_;
  rt::testutil::TempDir dir_{"tracepull-test-"};
  FakeDashboard dash_;
  rt::http::Client client_;
};

TEST_F(TracepullTest, SavesRevisionsAndSharesIdenticalLogs) {
  // Results match builders by position: linux-amd64 is "ok", while linux-386 and windows both
  // point at log aaaa. The second revision belongs to the repo "tools" and must be passed over.
  dash_.Set("page0", absl::StrCat(R"({"builders":["linux-amd64","linux-386","windows"],"revisions":[)",
                                  R"({"repo":"zu","revision":"0123456789abcdef","date":"2026-03-04T05:06:07+02:00",)",
                                  R"("results":["ok",")", Log("aaaa"), R"(",")", Log("aaaa"), R"("]},)",
                                  R"({"repo":"tools","revision":"fedcba9876","date":"2026-03-04T05:06:07Z",)",
                                  R"("results":[")", Log("bbbb"), R"(","",""]}]})"));
  dash_.Set("/log/aaaa", "the failure\n");
  ASSERT_TRUE(tracepull::Run(Opts(), &client_).ok());

  // The name keeps the clock time as written, 05:06:07, and not the UTC time 03:06:07 that the
  // +02:00 offset would give.
  fs::path rev = fs::path(dir_.path()) / "rev" / "2026-03-04T05:06:07-0123456";
  EXPECT_EQ(ReadFile(fs::path(dir_.path()) / "log" / "aaaa"), "the failure\n");
  // The target is relative to the revision's directory, two levels below the root, so the tree can
  // be moved as a whole.
  EXPECT_EQ(fs::read_symlink(rev / "linux-386"), "../../log/aaaa");
  EXPECT_EQ(ReadFile(rev / "windows"), "the failure\n");
  EXPECT_FALSE(fs::exists(rev / "linux-amd64"));
  EXPECT_EQ(ReadFile(rev / ".builders.json"), "[\"linux-amd64\",\"linux-386\",\"windows\"]\n");
  EXPECT_NE(ReadFile(rev / ".rev.json").find("\"revision\":\"0123456789abcdef\""), std::string::npos);
  EXPECT_EQ(dash_.Hits("/log/aaaa"), 1);
  EXPECT_EQ(dash_.Hits("/log/bbbb"), 0);  // another repository's revision
  EXPECT_EQ(dash_.Hits("page1"), 1);      // the empty page ends the walk

  // A second run fetches no log again and keeps the links.
  fs::remove(rev / ".rev.json");
  fs::current_path(old_);
  ASSERT_TRUE(tracepull::Run(Opts(), &client_).ok());
  EXPECT_EQ(dash_.Hits("/log/aaaa"), 1);
  // The record was deleted before this run, so its presence shows that the second run wrote it
  // again.
  EXPECT_TRUE(fs::exists(rev / ".rev.json"));
  EXPECT_EQ(fs::read_symlink(rev / "windows"), "../../log/aaaa");
}

TEST_F(TracepullTest, LimitCountsEveryRevision) {
  dash_.Set("page0", absl::StrCat(R"({"builders":["b"],"revisions":[)",
                                  R"({"repo":"zu","revision":"1111111aaa","date":"2026-01-01T00:00:00Z","results":[")",
                                  Log("one"), R"("]},)",
                                  R"({"repo":"zu","revision":"2222222bbb","date":"2026-01-01T00:00:00Z","results":[")",
                                  Log("two"), R"("]}]})"));
  dash_.Set("/log/one", "1");
  dash_.Set("/log/two", "2");
  Options o = Opts();
  // Both revisions match the repo, but the first uses up the limit of 1: log two is not requested,
  // and neither is the next page.
  o.n = 1;
  ASSERT_TRUE(tracepull::Run(o, &client_).ok());
  EXPECT_EQ(dash_.Hits("/log/one"), 1);
  EXPECT_EQ(dash_.Hits("/log/two"), 0);
  EXPECT_EQ(dash_.Hits("page1"), 0);
}

TEST_F(TracepullTest, ErrorPageIsNeverSavedAsALog) {
  dash_.Set("page0", absl::StrCat(R"({"builders":["b"],"revisions":[)",
                                  R"({"repo":"zu","revision":"1111111aaa","date":"2026-01-01T00:00:00Z","results":[")",
                                  Log("gone"), R"("]}]})"));
  absl::Status s = tracepull::Run(Opts(), &client_);
  EXPECT_NE(s.message().find("error fetching log: "), std::string::npos) << s;
  // A leftover file would count as already downloaded and block the later fetch tested below.
  EXPECT_FALSE(fs::exists(fs::path(dir_.path()) / "log" / "gone"));
  // Once the log is served, a later run fetches it.
  dash_.Set("/log/gone", "late");
  fs::current_path(old_);
  ASSERT_TRUE(tracepull::Run(Opts(), &client_).ok());
  EXPECT_EQ(ReadFile(fs::path(dir_.path()) / "log" / "gone"), "late");
}

TEST_F(TracepullTest, UnsafeNamesAreSkipped) {
  // Each column fails in its own way: "../x" and ".." are bad builder names, and "b" is a good
  // name whose log URL ends in "..". The second revision has ".." as its hash.
  dash_.Set("page0", absl::StrCat(R"({"builders":["../x","b",".."],"revisions":[)",
                                  R"({"repo":"zu","revision":"3333333ccc","date":"2026-01-01T00:00:00Z","results":[")",
                                  Log("l1"), R"(",")", dash_.base(), R"(/log/..",")", Log("l1"), R"("]},)",
                                  R"({"repo":"zu","revision":"..","date":"2026-01-01T00:00:00Z","results":[")",
                                  Log("l1"), R"("]}]})"));
  dash_.Set("/log/l1", "x");
  ASSERT_TRUE(tracepull::Run(Opts(), &client_).ok());
  fs::path rev = fs::path(dir_.path()) / "rev";
  int dirs = 0;
  for (const auto& e : fs::directory_iterator(rev)) {
    ++dirs;
    int entries = 0;
    for ([[maybe_unused]] const auto& f : fs::directory_iterator(e.path())) ++entries;
    EXPECT_EQ(entries, 2) << e.path();  // the two JSON files only
  }
  // Revision 3333333ccc still gets its directory; the one named ".." gets none.
  EXPECT_EQ(dirs, 1);
  EXPECT_FALSE(fs::exists(fs::path(dir_.path()) / "x"));
}

TEST_F(TracepullTest, RunErrors) {
  // A -dir that is missing is made; one that cannot be is an error.
  Options o = Opts();
  o.dir = dir_.path() + "/missing/logs";
  EXPECT_TRUE(tracepull::Run(o, &client_).ok());
  fs::current_path(old_);
  EXPECT_TRUE(fs::is_directory(dir_.path() + "/missing/logs/log"));
  // A plain file stands where a parent directory is needed, so creating anything below it must
  // fail.
  ASSERT_TRUE(rt::WriteFile(dir_.path() + "/file", "").ok());
  o.dir = dir_.path() + "/file/logs";
  EXPECT_NE(tracepull::Run(o, &client_).message().find("mkdir"), std::string::npos);
  fs::current_path(old_);

  o = Opts();
  o.repo = "no-such-project";
  EXPECT_EQ(tracepull::Run(o, &client_).message(), "unknown repo no-such-project");
  fs::current_path(old_);

  dash_.Set("page0", R"({"builders":[],"revisions":[{"repo":"zu","revision":"abc","date":"yesterday"}]})");
  EXPECT_NE(tracepull::Run(Opts(), &client_).message().find("malformed revision date: "), std::string::npos);
  fs::current_path(old_);

  dash_.Set("page0", "<html>");
  EXPECT_NE(tracepull::Run(Opts(), &client_).message().find("error unmarshalling result: "), std::string::npos);
}

TEST(RevToDirTest, ClockTimeOfTheTextAndShortHash) {
  // In UTC this moment is 06:04:05 on 3 November; the expected names keep 2 November, 23:04:05.
  auto t = parseRevDate("2026-11-02T23:04:05-07:00");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(revToDir("abcdef0123", *t), "2026-11-02T23:04:05-abcdef0");
  EXPECT_EQ(revToDir("abc", *t), "2026-11-02T23:04:05-abc");
  EXPECT_FALSE(parseRevDate("2026-11-02 23:04:05").ok());
}

TEST(XdgCacheDirTest, Fallbacks) {
  // The environment belongs to the whole process, so the old values are kept and put back at the
  // end.
  const std::string old_xdg = rt::Getenv("XDG_CACHE_HOME"), old_home = rt::Getenv("HOME");
  ::setenv("XDG_CACHE_HOME", "/x/cache", 1);
  EXPECT_EQ(xdgCacheDir(), "/x/cache");
  ::unsetenv("XDG_CACHE_HOME");
  ::setenv("HOME", "/h", 1);
  EXPECT_EQ(xdgCacheDir(), "/h/.cache");
  ::setenv("HOME", "", 1);
  std::string got = xdgCacheDir();
  // With HOME empty the base depends on the machine, so just the 7-character ending "/.cache" is
  // checked, with at least one character before it.
  EXPECT_TRUE(got.size() > 7 && got.substr(got.size() - 7) == "/.cache") << got;
  // Skipped when there was no old value, which leaves the variable unset instead of set to empty.
  if (!old_xdg.empty()) ::setenv("XDG_CACHE_HOME", old_xdg.c_str(), 1);
  ::setenv("HOME", old_home.c_str(), 1);
}

}  // namespace
}  // namespace tracepull
