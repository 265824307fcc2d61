// The corpus readers against a running corpexd: a leader that follows the
// stand-in review server's project (woken through the event relay, which the
// stand-in tells of every push) into its object-store log. corpexwatch prints what each push adds,
// and zustats loads the log through the per-user cache and reports.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "cmd/eventrelay/testing_relay.h"
#include "corpex/testing_corpexd.h"
#include "corpex/testing_review_repo.h"
#include "gerrit/standin/standin.h"
#include "gtest/gtest.h"
#include "runtime/http/client.h"
#include "runtime/http/testing_server.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "runtime/testing_output.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"

namespace {

std::string Git(const std::vector<std::string>& args, const std::string& dir) {
  static corpex::testutil::Git git;
  return git.Run(dir, args);
}

using rt::testutil::Program;

std::string Binary(const std::string& name) { return rt::testutil::BinaryPath(name); }

TEST(CorpexReadersE2E, WatchAndStatsAgainstARunningCorpexd) {
  rt::testutil::TempDir t;
  // The project: a bare repository the review server takes pushes into,
  // with a work tree to push from.
  const std::string bare = t.path() + "/zu.git", work = t.path() + "/work";
  Git({"init", "-q", "--bare", "-b", "master", bare}, t.path());
  Git({"init", "-q", "-b", "master", work}, t.path());
  ASSERT_TRUE(rt::WriteFile(work + "/README", "one\n").ok());
  Git({"add", "-A"}, work);
  Git({"commit", "-q", "-m", "first"}, work);
  Git({"push", "-q", bare, "master"}, work);
  // Two review changes, each touching a file of its own and README.
  corpex::testutil::ReviewRepo changes(bare);
  changes.PatchSet(7, 1, "seven\n");
  changes.PatchSet(8, 1, "eight\n");
  // The event relay, told of each push by the review server.
  eventrelay::testing::LoopbackRelay relay;
  auto review = gerrit::gerrittest::Server::Start({.on_event = relay.GerritHook()});
  ASSERT_TRUE(review.ok()) << review.status();
  (*review)->SetGitRepo("zu", bare, /*push=*/true);
  corpex::testutil::Corpexd corpexd(t.path(), (*review)->URL(), {"-pubsub", relay.URL()});
  // Its first poll of the project is in the log: its commit, then its refs.
  ASSERT_TRUE(corpexd.Start()) << corpexd.Log();
  const std::map<std::string, std::string> env = corpexd.Env();
  const std::string addr = corpexd.Addr();
  const std::string logs = corpexd.LogsURL();

  // corpexwatch reaches corpexd through a proxy that shows its requests:
  // once it long-polls, it has taken the log's end.
  rt::testutil::OutputRecorder asked;
  rt::testutil::LoopbackServer proxy([&](rt::http::ResponseWriter& w, rt::http::Request& r) {
    asked.Write(r.url.RequestURI() + "\n").IgnoreError();
    rt::http::Request up = rt::http::NewRequest(r.ctx, r.method, "http://" + addr + r.url.RequestURI());
    if (std::string range = r.header.Get("Range"); !range.empty()) up.header.Set("Range", range);
    auto res = rt::http::DefaultClient().Do(std::move(up));
    if (!res.ok()) return rt::http::Error(w, res.status().ToString(), 502);
    w.WriteHeader((*res)->status_code);
    rt::Copy(w, *(*res)->body).IgnoreError();
  });
  Program watch({Binary("corpexwatch"), "-server", proxy.base() + "/logs"}, env);
  ASSERT_TRUE(watch.started());
  ASSERT_TRUE(asked.WaitForText("/logs?waitsizenot=", absl::Seconds(60))) << asked.Text() << watch.err.Text();

  // A push: the event wakes corpexd's poller, which logs the new commit and
  // ref; corpexwatch prints them as they are appended.
  std::filesystem::create_directories(work + "/zu");
  ASSERT_TRUE(rt::WriteFile(work + "/zu/fmt.zu", "two\n").ok());
  Git({"add", "-A"}, work);
  Git({"commit", "-q", "-m", "fmt: a second file"}, work);
  const std::string head = Git({"rev-parse", "HEAD"}, work).substr(0, 40);
  Git({"push", "-q", (*review)->URL() + "/zu", "master"}, work);
  ASSERT_TRUE(watch.out.WaitForText(head, absl::Seconds(60))) << watch.out.Text() << watch.err.Text() << corpexd.Log();
  EXPECT_TRUE(absl::StartsWith(watch.out.Text(), "\ngerrit {\n  project: \"zu.source.zu.example/zu\"\n")) << watch.out.Text();
  EXPECT_FALSE(absl::StrContains(watch.out.Text(), "\"first\\n\"")) << "printed what was logged before it started";

  // zustats loads the log through the user's cache and reports.
  std::map<std::string, std::string> statsEnv = env;
  statsEnv["XDG_CACHE_HOME"] = t.path() + "/cache";
  statsEnv[settings::EnvName("zudata.public_log_url")] = logs;
  Program stats({Binary("zustats"), "-time-load", "-modified-files", "3"}, statsEnv);
  EXPECT_EQ(stats.Wait(), "exit status 0") << stats.err.Text();
  EXPECT_TRUE(absl::StrContains(stats.err.Text(), "Loaded data in ")) << stats.err.Text();
  EXPECT_TRUE(absl::StrContains(stats.err.Text(), " MB")) << stats.err.Text();
  const std::string report = stats.out.Text();
  EXPECT_TRUE(report == "     2 README\n     1 f7\n     1 f8\n" || report == "     2 README\n     1 f8\n     1 f7\n")
      << report;
  EXPECT_TRUE(std::filesystem::exists(t.path() + "/cache/zuorg-corpex/0000.growing.mutlog"));

  // Bad usage.
  Program bad({Binary("corpexwatch"), "extra"}, env);
  EXPECT_EQ(bad.Wait(), "exit status 2");
}

}  // namespace
