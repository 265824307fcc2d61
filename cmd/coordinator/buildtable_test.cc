/*
 * Tests the build table directly and its pages over HTTP. Start puts builds with no scheduler or
 * runner into the table and moves a fake clock one second each time, which gives them a definite
 * age order. Get runs a handler behind a short-lived server and returns the status code and body,
 * so the page tests see the bytes a client would. Builds are then driven by hand, by setting
 * fields, writing output or calling setDone.
 */
#include "cmd/coordinator/buildtable.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "dashboard/builders.h"
#include "gtest/gtest.h"
#include "internal/coordinator/pool/pool.h"
#include "platform/builderkey/builderkey.h"
#include "runtime/clock.h"
#include "runtime/http/client.h"
#include "settings/settings.h"
#include "taskling/testing_server.h"

namespace coordinator {
namespace {

std::shared_ptr<const dashboard::BuildConfig> Builder(const std::string& name) {
  return dashboard::Builders().at(name);
}

class StatusTest : public ::testing::Test {
 protected:

  std::shared_ptr<buildStatus> Start(const std::string& builder, const std::string& rev, std::string subName = "",
                                     std::string subRev = "") {
    buildzu::BuilderRev br{builder, rev, std::move(subName), std::move(subRev)};
    // With no runner given, statusURL takes its development fallback for these builds.
    auto bs = std::make_shared<buildStatus>(br, Builder(builder), &clock_);
    table_.setStatus(br, bs);
    clock_.Advance(absl::Seconds(1));  // distinct start times
    return bs;
  }

  // GET path from a server of the handler.
  std::pair<int, std::string> Get(rt::http::Handler h, const std::string& path) {
    taskling::testing::TestServer srv(std::move(h));
    rt::http::Client c;
    auto r = c.Do(rt::http::NewRequest(rt::Background(), "GET", "http://" + srv.addr() + path));
    // A failed request is reported as status 0 with the error text in place of the body, so a
    // failing comparison can show the cause.
    if (!r.ok()) return {0, std::string(r.status().message())};
    return {(*r)->status_code, (*r)->ReadBody().value_or("")};
  }

  // A handler of the table.
  rt::http::Handler Handler(void (StatusTable::*h)(rt::http::ResponseWriter&, rt::http::Request&)) {
    return [this, h](rt::http::ResponseWriter& w, rt::http::Request& r) { (table_.*h)(w, r); };
  }

  rt::FakeClock clock_;
  StatusTable table_;
};

TEST_F(StatusTest, RingKeepsThirtyFinishedBuilds) {
  std::vector<std::shared_ptr<buildStatus>> all;
  // One build more than the ring holds: rev0 to rev30 are 31 builds, so finishing rev30 drops rev0
  // and leaves rev1 as the oldest.
  for (int i = 0; i < 31; ++i) {
    auto bs = Start("linux-amd64", absl::StrCat("rev", i));
    all.push_back(bs);
    // A build is itself a BuilderRev, so it can serve as its own key.
    table_.markDone(*bs);
  }
  EXPECT_EQ(table_.numCurrentBuilds(), 0);
  EXPECT_EQ(table_.getStatus({"linux-amd64", "rev0"}, ""), nullptr);  // pushed out by the 31st
  EXPECT_EQ(table_.getStatus({"linux-amd64", "rev1"}, ""), all[1]);
  EXPECT_EQ(table_.getStatus({"linux-amd64", "rev30"}, all[30]->identityText()), all[30]);
  table_.markDone({"linux-amd64", "not-running"});  // nothing
}

TEST_F(StatusTest, IdentityTextPicksTheRightRun) {
  auto old = Start("linux-amd64", "abc");
  table_.markDone(*old);
  auto cur = Start("linux-amd64", "abc");  // a new run of the same identity
  buildzu::BuilderRev br{"linux-amd64", "abc"};
  // Both runs have the same key, one running and one in the ring; without an identity text the
  // running one wins.
  EXPECT_EQ(table_.getStatus(br, ""), cur);
  EXPECT_EQ(table_.getStatus(br, old->identityText()), old);
  EXPECT_EQ(table_.getStatus(br, cur->identityText()), cur);
  // A text that fits neither run gives null, although the revision itself is known.
  EXPECT_EQ(table_.getStatus(br, "0xnothing"), nullptr);
  EXPECT_TRUE(table_.isBuilding(br));
}

TEST_F(StatusTest, CancelsTheNewestPostSubmitBuildOfTheHostType) {
  EXPECT_FALSE(table_.cancelOnePostSubmitBuildWithHostType("host-linux-stretch"));
  auto older = Start("linux-amd64", "a");
  auto newer = Start("linux-amd64", "b");
  // Started last of the three, so it would be the one cancelled if the choice went by start time
  // alone.
  auto other = Start("linux-arm", "c");  // another host type
  ASSERT_TRUE(table_.cancelOnePostSubmitBuildWithHostType("host-linux-stretch"));
  // Waiting on the context is needed because the call may return before the spawned cancel has
  // run; checking Done at once would race with it.
  newer->ctx.Wait();  // cancelled in a task of its own
  EXPECT_FALSE(older->ctx.Done());
  EXPECT_FALSE(other->ctx.Done());
}

TEST_F(StatusTest, PostSubmitActiveJSON) {
  EXPECT_EQ(Get(Handler(&StatusTable::handlePostSubmitActiveJSON), "/").second, "null\n");
  auto waiting = Start("linux-amd64", "aaa");  // no machine yet: not listed
  auto main = Start("linux-amd64", "bbb");
  // Set by hand in place of getting a machine, which is what makes the build appear in the list.
  main->hasTaskling = 1;
  auto sub = Start("linux-amd64", "ccc", "net", "ddd");
  sub->hasTaskling = 1;
  auto list = table_.activePostSubmitBuilds();
  ASSERT_EQ(list.size(), 2u);
  // The list follows hash map order, so each entry is recognised by its commit and not by its
  // position.
  for (const auto& a : list) {
    if (a.Commit == "bbb") {
      EXPECT_EQ(a.ZuCommit, "");
    } else {
      EXPECT_EQ(a.Commit, "ddd");
      EXPECT_EQ(a.ZuCommit, "ccc");
      EXPECT_TRUE(absl::StrContains(a.StatusURL, "subName=net&subRev=ddd")) << a.StatusURL;
    }
    EXPECT_TRUE(absl::StrContains(a.StatusURL, "/temporarylogs?name=linux-amd64&rev=")) << a.StatusURL;
  }
  std::string body = Get(Handler(&StatusTable::handlePostSubmitActiveJSON), "/").second;
  EXPECT_TRUE(absl::StrContains(body, "\"zuCommit\":\"ccc\"")) << body;
  EXPECT_TRUE(absl::EndsWith(body, "]\n"));
}

TEST_F(StatusTest, LogPage) {
  EXPECT_EQ(Get(Handler(&StatusTable::handleLogs), "/temporarylogs?name=linux-amd64&rev=zzz"),
            (std::pair<int, std::string>{404, "404 page not found\n"}));

  auto bs = Start("linux-amd64", "abc");
  // Written before any make event, so the first page below must leave this line out, while the
  // nostream page must show it.
  ASSERT_TRUE(bs->Write("compiling...\n").ok());
  auto [code, text] = Get(Handler(&StatusTable::handleLogs), "/temporarylogs?name=linux-amd64&rev=abc");
  EXPECT_EQ(code, 200);
  EXPECT_TRUE(absl::StartsWith(text, "  builder: linux-amd64\n      rev: abc\n taskling: (nil *taskling.Client)\n"))
      << text;
  EXPECT_TRUE(absl::StrContains(text, "   status: still running\n"));
  EXPECT_TRUE(absl::EndsWith(text, "\nBuild log:\n\n\n(taskling still starting; no live streaming. reload manually to see status)\n"))
      << text;

  auto [c2, nostream] = Get(Handler(&StatusTable::handleLogs), "/temporarylogs?name=linux-amd64&rev=abc&nostream=1");
  EXPECT_TRUE(absl::EndsWith(nostream, "(live streaming disabled; reload manually to see status)\ncompiling...\n"))
      << nostream;

  // Streaming: what is written while the page is open arrives, and the page
  // ends with the log.
  bs->LogEventTime("make_and_test");
  // The writer runs alongside the request, and the final check holds in either order: a page
  // opened early streams both lines, and one opened after setDone gets the same lines from the
  // finished log.
  std::thread writer([bs] {
    bs->Write("more\n").IgnoreError();
    bs->setDone(true);
  });
  auto [c3, streamed] = Get(Handler(&StatusTable::handleLogs), "/temporarylogs?name=linux-amd64&rev=abc");
  writer.join();
  EXPECT_TRUE(absl::StrContains(streamed, "\nEvents:\n")) << streamed;
  EXPECT_TRUE(absl::StrContains(streamed, "make_and_test"));
  EXPECT_TRUE(absl::EndsWith(streamed, "compiling...\nmore\n")) << streamed;
}

TEST_F(StatusTest, DebugStacksRefuseRemotePeersWithoutTheKey) {
  auto fromRemote = [](std::string auth_pw) {
    return [auth_pw](rt::http::ResponseWriter& w, rt::http::Request& r) {
      // The test server's real peer is on loopback and would be let in without a key, so the
      // address is replaced by a remote one.
      r.remote_addr = "203.0.113.9:4000";
      // An empty password means that no credentials are sent at all, which tests a different
      // refusal from a wrong password.
      if (!auth_pw.empty()) r.SetBasicAuth("debug", auth_pw);
      handleDebugZuroutines("mk", w, r);
    };
  };
  EXPECT_EQ(Get(fromRemote(""), "/debug/zuroutines").first, 403);
  EXPECT_EQ(Get(fromRemote("wrong"), "/debug/zuroutines").first, 403);
  // The key is derived from the same master key and user name that the handler checks, so this
  // remote caller is let in.
  auto ok = Get(fromRemote(platform::builderkey::Key("mk", "debug")), "/debug/zuroutines");
  EXPECT_EQ(ok.first, 200);
  EXPECT_TRUE(absl::StrContains(ok.second, "thread ")) << ok.second.substr(0, 200);
  EXPECT_LE(allThreadStacks(100).size(), 100u);
}

// The builders page starts with the head every page shares, and a dashboard
// link that holds HTML's special characters stays inside its attribute.
TEST_F(StatusTest, BuildersPageHeadEscapesTheDashboardLink) {
  settings::Set("coordinator.dashboard_link", "https://d.example/?a=1&b=\"><script>x</script>");
  // Taken while the setting is in force, since the head contains the link and is compared with the
  // served page below.
  const std::string head = pageHead();
  auto page = Get(handleBuilders, "/builders");
  // Settings are shared by the whole process, so the link is removed before other tests can see
  // it.
  settings::Unset("coordinator.dashboard_link");
  EXPECT_EQ(page.first, 200);
  EXPECT_TRUE(absl::StartsWith(page.second, head)) << page.second.substr(0, 400);
  // In the attribute the ampersand becomes &amp; while the quote and angle brackets are
  // percent-encoded, the quote as %22, so the value cannot end the attribute early.
  EXPECT_TRUE(absl::StrContains(
      head, "<a href=\"https://d.example/?a=1&amp;b=%22%3E%3Cscript%3Ex%3C/script%3E\">Dashboard</a>"))
      << head;
  EXPECT_FALSE(absl::StrContains(page.second, "<script>")) << page.second.substr(0, 400);
  EXPECT_TRUE(absl::StrContains(page.second, "<h2 id='builders'>Defined Builders</h2>"));
}

}  // namespace
}  // namespace coordinator
