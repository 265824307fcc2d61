// The stand-in's records through their file: what writes made is served
// again by a stand-in started from the saved form, and new records take
// numbers after the saved ones.
#include "platform/github/standin_file.h"

#include <atomic>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "gtest/gtest.h"
#include "platform/github/standin.h"
#include "runtime/http/client.h"
#include "runtime/json/json.h"
#include "runtime/testing_tempdir.h"

namespace platform::github {
namespace {

// The status and body of a request with the token.
std::pair<int, std::string> Call(const std::string& method, const std::string& url, const std::string& body = "") {
  rt::http::Request req = rt::http::NewRequest(rt::Background(), method, url, body);
  req.header.Set("Authorization", "token t-kai");
  auto res = rt::http::DefaultClient().Do(req);
  // A request that gets no response yields status 0, which matches no expected code, and the error
  // text takes the body's place so that a failing check can print it.
  if (!res.ok()) return {0, std::string(res.status().message())};
  return {(*res)->status_code, (*res)->ReadBody().value_or("")};
}

Fixture Sample() {
  Fixture f;
  f.users = {{1, "kai", "Kai Example"}, {2, "ann"}};
  f.tokens["t-kai"] = {"kai", 100};
  Repo r;
  r.owner = "zuorg";
  r.name = "zu";
  r.labels = {{10, "NeedsFix"}, {11, "cla: yes"}};
  r.milestones = {{20, 1, "Zu1.14", false, absl::FromUnixSeconds(1000)}};
  Issue i;
  i.id = 1001;
  i.number = 1;
  i.title = "cmd/zu: a crash";
  i.body = "It crashes.";
  i.user = "ann";
  // This is the milestone's number, not its id 20.
  i.milestone = 1;
  i.created = i.updated = absl::FromUnixSeconds(1000000);
  i.comments = {{500, "ann", "Still there.", i.created, i.created}};
  // The timeline entry goes with the issue's milestone above: the field gives the present state,
  // the event tells how it came about.
  Event e;
  e.id = 600;
  e.event = "milestoned";
  e.actor = "ann";
  e.created = i.created;
  e.milestone = "Zu1.14";
  i.events = {e};
  r.issues = {i};
  f.repos = {r};
  return f;
}

TEST(StandInFile, WritesSurviveARestartThroughTheFile) {
  rt::testutil::TempDir tmp;
  const std::string path = tmp.path() + "/github.json";
  // Atomic because the callback may run on a thread other than the test's.
  std::atomic<int> changes{0};
  std::string first_comments, first_labels, first_url;
  {
    StandIn::Options o;
    o.fixture = Sample();
    o.on_change = [&] { changes++; };
    auto gh = StandIn::Start(std::move(o));
    ASSERT_TRUE(gh.ok()) << gh.status();
    const std::string issue = (*gh)->URL() + "/repos/zuorg/zu/issues/1";
    EXPECT_EQ(Call("POST", issue + "/comments", R"({"body":"@zubberbot please add NeedsFix"})").first, 201);
    EXPECT_EQ(Call("POST", issue + "/labels", R"(["NeedsFix"])").first, 200);
    // One call for the comment and one for the label.
    EXPECT_EQ(changes, 2);
    // A label already there changes nothing, and reads change nothing.
    EXPECT_EQ(Call("POST", issue + "/labels", R"(["NeedsFix"])").first, 200);
    EXPECT_EQ(Call("GET", issue).first, 200);
    EXPECT_EQ(changes, 2);
    first_url = (*gh)->URL();
    first_comments = Call("GET", issue + "/comments").second;
    first_labels = Call("GET", issue + "/labels").second;
    ASSERT_TRUE(WriteFixtureFile(path, (*gh)->Snapshot()).ok());
  }

  // The file holds no token.
  auto fx = ReadFixtureFile(path);
  ASSERT_TRUE(fx.ok()) << fx.status();
  EXPECT_TRUE(fx->tokens.empty());
  // Parsing leaves the map empty, so the token that Call sends is given again before the start.
  fx->tokens["t-kai"] = {"kai", 100};
  StandIn::Options o;
  o.fixture = *fx;
  auto gh = StandIn::Start(std::move(o));
  ASSERT_TRUE(gh.ok()) << gh.status();
  const std::string issue = (*gh)->URL() + "/repos/zuorg/zu/issues/1";
  // The same answers but for the address.
  EXPECT_EQ(Call("GET", issue + "/comments").second, absl::StrReplaceAll(first_comments, {{first_url, (*gh)->URL()}}));
  // Label objects hold just an id and a name, with no address in them, so the bodies compare
  // without replacement.
  EXPECT_EQ(Call("GET", issue + "/labels").second, first_labels);
  auto events = rt::json::Parse(Call("GET", issue + "/events").second);
  ASSERT_TRUE(events.ok());
  std::vector<std::string> kinds;
  for (const auto& e : *events) kinds.push_back(e.find("event")->str());
  // The first event comes from Sample and the other two from the writes before the restart. The
  // repeated label request changed nothing, so "labeled" appears once.
  EXPECT_EQ(kinds, (std::vector<std::string>{"milestoned", "commented", "labeled"})) << rt::json::Marshal(*events);

  // A new comment takes a number after the kept ones.
  auto added = Call("POST", issue + "/comments", R"({"body":"again"})");
  ASSERT_EQ(added.first, 201) << added.second;
  auto all = rt::json::Parse(Call("GET", issue + "/comments").second);
  ASSERT_TRUE(all.ok());
  // Sample's comment 500, the one posted before the restart and the one just added.
  ASSERT_EQ(all->size(), 3u);
  // With no sort or direction asked for, the listing runs from the oldest comment to the newest,
  // so the last element is the new one and the ids must rise along the list.
  EXPECT_GT(all->elems()[2].find("id")->get<int64_t>(), all->elems()[1].find("id")->get<int64_t>());
  EXPECT_GT(all->elems()[1].find("id")->get<int64_t>(), all->elems()[0].find("id")->get<int64_t>());
}

TEST(StandInFile, ABrokenFileIsAnErrorNamingIt) {
  rt::testutil::TempDir tmp;
  const std::string path = tmp.path() + "/github.json";
  // Valid JSON of the wrong shape: users must be a list, so the read succeeds and the parse fails.
  ASSERT_TRUE(rt::WriteFile(path, R"({"users": 3})").ok());
  auto fx = ReadFixtureFile(path);
  ASSERT_FALSE(fx.ok());
  EXPECT_TRUE(absl::StartsWith(fx.status().message(), path + ": ")) << fx.status();
  // A missing file fails earlier, in the read itself; only the failure is checked here, not its
  // text.
  EXPECT_FALSE(ReadFixtureFile(tmp.path() + "/none.json").ok());
}

}  // namespace
}  // namespace platform::github
