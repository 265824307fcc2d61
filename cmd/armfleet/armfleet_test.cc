/*
 * Runs armfleet's checking pass against two in-process loopback servers, a fake hosting provider
 * and a fake coordinator, and compares the provider calls, log lines and listing text that come
 * out. The fixture ties the two together: when the provider reports a server as running, its
 * callback registers that server's agent with the coordinator, which the next pass then reads as
 * connected. Most pass tests therefore run a pass, settle the provider so pending state changes
 * finish, clear the recorded calls and run another. Further tests cover the daemon loop, names,
 * record parsing, key files and the real binary's start-up errors.
 */
#include "cmd/armfleet/armfleet.h"

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "gtest/gtest.h"
#include "platform/baremetal/baremetal.h"
#include "platform/builderkey/builderkey.h"
#include "runtime/clock.h"
#include "runtime/http/testing_server.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "runtime/sync.h"
#include "runtime/task.h"
#include "runtime/testing_log.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"

namespace armfleet {
namespace {

using platform::baremetal::LocalProvider;

// Both sides share this key: the fixture's tags are derived from it and Register checks against
// it, so an agent on a newly created server is accepted.
constexpr char kMaster[] = "fleet-master-key";
constexpr char kToken[] = "api-token-1";

// The coordinator's side: "/status/reverse.json" listing the agents that
// registered, each checked against the builder key as the coordinator
// checks it (a wrong key is refused with 412 and never listed).
class Coordinator {
 public:
  Coordinator()
      : srv_([this](rt::http::ResponseWriter& w, rt::http::Request& r) {
          if (r.url.path != "/status/reverse.json") return rt::http::NotFound(w, r);
          bool hold;
          {
            absl::MutexLock lock(&mu_);
            hold = hold_;
          }
          // The flag is copied under the lock, but the wait happens without it. Waiting with mu_
          // held would block Register, Answer and the other accessors for as long as the request
          // is held.
          if (hold) {
            held_.Fire();
            release_.Wait();
          }
          // State is read again after a hold, so an Answer set meanwhile takes effect. A status
          // other than 200 wins over a raw body, and a raw body wins over the generated list.
          absl::MutexLock lock(&mu_);
          if (status_ != 200) return rt::http::Error(w, "down", status_);
          if (!body_.empty()) {
            w.Write(body_).IgnoreError();
            return;
          }
          types::ReverseBuilderStatus st;
          // Each registered name adds one to the host type's count and one entry to its map, so
          // three names should give Connected 3. With nobody registered the loop does not run and
          // the answer carries no entry for the host type.
          for (const auto& name : machines_) {
            auto* h = st.Host(kHostType);
            h->Connected++;
            h->Machines[name] = types::ReverseBuilder{.Name = name, .HostType = kHostType, .Version = "v1"};
          }
          w.header().Set("Content-Type", "application/json");
          w.Write(types::ToJSON(st)).IgnoreError();
        }) {}

  // An agent registering with host type and key; the answer's status.
  int Register(const std::string& name, const std::string& key) {
    absl::MutexLock lock(&mu_);
    if (!platform::builderkey::Valid(kMaster, kHostType, key)) return 412;
    // The names form a set, so an agent that registers again under the same name, as after a
    // reboot, is still listed once.
    machines_.insert(name);
    return 200;
  }
  void Unregister(const std::string& name) {
    absl::MutexLock lock(&mu_);
    machines_.erase(name);
  }
  std::set<std::string> Machines() {
    absl::MutexLock lock(&mu_);
    return machines_;
  }
  // Replaces the generated list until the next call: a status other than 200 is sent as an error,
  // and a non-empty body is sent as it stands, even if it is not valid JSON. Status 200 with an
  // empty body brings the generated list back.
  void Answer(int status, std::string body) {
    absl::MutexLock lock(&mu_);
    status_ = status;
    body_ = std::move(body);
  }
  void Hold() {
    absl::MutexLock lock(&mu_);
    hold_ = true;
  }
  rt::Event& held() { return held_; }
  void Release() { release_.Fire(); }
  std::string base() const { return srv_.base(); }

 private:
  absl::Mutex mu_;
  std::set<std::string> machines_ ABSL_GUARDED_BY(mu_);
  int status_ ABSL_GUARDED_BY(mu_) = 200;
  std::string body_ ABSL_GUARDED_BY(mu_);
  bool hold_ ABSL_GUARDED_BY(mu_) = false;
  rt::Event held_, release_;
  // Declared last so that the lock, the events and the status fields its handler uses are built
  // before the server is, and are destroyed after it.
  rt::testutil::LoopbackServer srv_;
};

// The key a server's container keeper reads from its build-key tag.
std::string KeyFromTags(const std::vector<std::string>& tags) {
  const std::string prefix = absl::StrCat("buildkey_", kHostType, "_");
  for (const std::string& t : tags) {
    if (absl::StartsWith(t, prefix)) return t.substr(prefix.size());
  }
  // Without a matching tag the agent presents an empty key, and Register decides what becomes of
  // it.
  return "";
}

// Member order matters here: provider_ holds a pointer to clock_, api_ is built from provider_'s
// handler and client_ from api_'s address, so each must be declared after what it uses.
class ArmfleetTest : public ::testing::Test {
 protected:
  ArmfleetTest()
      : clock_(absl::FromUnixSeconds(1800000000)),
        provider_({.token = kToken, .clock = &clock_}),
        api_(provider_.Handler()),
        client_(api_.base(), kToken) {
    // A server that runs starts its agent, which registers under the
    // server's name with the key of its tag; one that stops drops off.
    provider_.OnRunning([this](const platform::baremetal::Server& s, bool running) {
      if (!running) return coord_.Unregister(s.Name);
      // The returned status is dropped on purpose of the model: a refused agent shows up simply as
      // a name missing from the coordinator's list.
      coord_.Register(s.Name, KeyFromTags(s.Tags));
    });
    opts_.org = "org-1";
    opts_.image = "img-good";
    opts_.n = 3;
    opts_.staging = true;
    opts_.tags = defaultBuilderTags(kMaster);
    opts_.status_url = coord_.base();
    opts_.coordinator_host = "farmer.test";
    // The pass and the provider share one fake clock, so server ages and time limits move only
    // when a test advances it.
    opts_.clock = &clock_;
    opts_.out = [this](const std::string& s) {
      absl::MutexLock lock(&out_mu_);
      out_ += s;
    };
  }

  absl::Status Pass() { return checkServers(rt::Background(), opts_, client_); }
  std::string Out() {
    absl::MutexLock lock(&out_mu_);
    return out_;
  }
  // The calls other than listings.
  std::vector<platform::baremetal::Call> Changes() {
    std::vector<platform::baremetal::Call> v;
    for (auto& c : provider_.Calls()) {
      if (c.method != "GET") v.push_back(c);
    }
    return v;
  }
  // Dereferences the lookup, so the name must exist at that moment. Tests that delete a server
  // save its id beforehand.
  std::string Id(const std::string& name) { return provider_.ByName(name)->ID; }

  rt::FakeClock clock_;
  LocalProvider provider_;
  rt::testutil::LoopbackServer api_;
  Coordinator coord_;
  Client client_;
  Options opts_;
  absl::Mutex out_mu_;
  std::string out_ ABSL_GUARDED_BY(out_mu_);
};

TEST_F(ArmfleetTest, StagingFleetIsCreatedRegistersAndThenStaysAlone) {
  rt::testutil::LogCapture logs;
  opts_.list = true;
  ASSERT_TRUE(Pass().ok());

  // -list shows the missing servers before the pass creates them.
  EXPECT_EQ(Out(),
            "armfleet-staging-01: NOT_CONNECTED, <no IP>, id=, state=, created=0001-01-01T00:00:00Z, "
            "modified=0001-01-01T00:00:00Z, image=<no Image>\n"
            "armfleet-staging-02: NOT_CONNECTED, <no IP>, id=, state=, created=0001-01-01T00:00:00Z, "
            "modified=0001-01-01T00:00:00Z, image=<no Image>\n"
            "armfleet-staging-03: NOT_CONNECTED, <no IP>, id=, state=, created=0001-01-01T00:00:00Z, "
            "modified=0001-01-01T00:00:00Z, image=<no Image>\n");
  auto calls = Changes();
  // Three creations followed by three power-on actions. The creations all come first, so calls[i]
  // and calls[3 + i] belong to the same server: i = 0 gives calls 0 and 3 for armfleet-staging-01.
  ASSERT_EQ(calls.size(), 6u);
  const std::string tag = defaultBuilderTags(kMaster);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(calls[i].method, "POST");
    EXPECT_EQ(calls[i].path, "/servers");
    EXPECT_EQ(calls[i].body, absl::StrCat("{\"organization\":\"org-1\",\"name\":\"armfleet-staging-0", i + 1,
                                          "\",\"image\":\"img-good\",\"commercial_type\":\"C1\",\"tags\":[\"", tag,
                                          "\",\"staging\"],\"boot_type\":\"bootscript\"}"));
    EXPECT_EQ(calls[i].status, 200);
    // New servers are stopped; the final step powers them on.
    EXPECT_EQ(calls[3 + i].path, "/servers/" + Id(ServerName(i + 1, true)) + "/action");
    EXPECT_EQ(calls[3 + i].body, "{\"action\":\"poweron\"}");
  }
  EXPECT_EQ(logs.Count("created "), 3);
  // The log shows the request, never the key in its tag.
  EXPECT_EQ(logs.Count("sending createServerRequest: "), 3);
  // The request bodies checked above do contain the key, so a zero count here shows that the
  // logged copy of the request was altered, not that the key was never sent.
  EXPECT_EQ(logs.Count(platform::builderkey::Key(kMaster, kHostType)), 0);
  EXPECT_TRUE(logs.Has("buildkey_host-linux-arm-armfleet_REDACTED"));

  // Settling completes the power-ons, which fires the running callback and registers the three
  // agents. Without it the second pass would still find them disconnected.
  provider_.Settle();
  EXPECT_EQ(coord_.Machines(), (std::set<std::string>{"armfleet-staging-01", "armfleet-staging-02",
                                                       "armfleet-staging-03"}));
  provider_.ClearCalls();
  ASSERT_TRUE(Pass().ok());
  EXPECT_TRUE(Changes().empty());
  // The output accumulates over both passes. The first one printed NOT_CONNECTED for this server,
  // so an "ok" line can only come from the second.
  EXPECT_NE(Out().find("armfleet-staging-02: ok, "), std::string::npos);
}

TEST_F(ArmfleetTest, AgentWithAnotherNamesKeyIsRefused) {
  EXPECT_EQ(coord_.Register("x", platform::builderkey::Key(kMaster, "host-linux-amd64")), 412);
  EXPECT_EQ(coord_.Register("x", platform::builderkey::Key(kMaster, kHostType)), 200);
}

TEST_F(ArmfleetTest, WrongImageIsPoweredOffThenDeletedThenRecreated) {
  ASSERT_TRUE(Pass().ok());
  provider_.Settle();
  // Saved now because the server is later deleted and its replacement is looked up under the same
  // name.
  const std::string id = Id("armfleet-staging-02");
  provider_.SetImage(id, "img-old");
  provider_.ClearCalls();

  rt::testutil::LogCapture logs;
  ASSERT_TRUE(Pass().ok());
  EXPECT_TRUE(logs.Has("server armfleet-staging-02, state \"running\", running wrong image img-old (want img-good)"));
  auto calls = Changes();
  // A single call shows that a pass does one step of the replacement: the power-off is sent, while
  // deletion waits until the server is seen stopped.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, "{\"action\":\"poweroff\"}");

  // Stopped now; the next pass deletes it and does not power it on (the
  // powered-off server of the pass before is left off too).
  provider_.Settle();
  provider_.ClearCalls();
  ASSERT_TRUE(Pass().ok());
  calls = Changes();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "DELETE");
  // Deletion goes to a zoned path, unlike creation and the power actions, which use "/servers"
  // directly.
  EXPECT_EQ(calls[0].path, "/instance/v1/zones/fr-par-1/servers/" + id);
  EXPECT_EQ(calls[0].status, 204);
  // The pass that deletes the server still counts it as present in state "stopped", so it creates
  // no replacement. That is left to the following pass, which the next block runs.
  EXPECT_TRUE(logs.Has("server \"armfleet-staging-02\" in state \"stopped\"; not creating"));

  provider_.ClearCalls();
  ASSERT_TRUE(Pass().ok());
  calls = Changes();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, "/servers");
  EXPECT_EQ(calls[1].body, "{\"action\":\"poweron\"}");
  provider_.Settle();
  EXPECT_EQ(provider_.ByName("armfleet-staging-02")->Image_->ID, "img-good");
  // Back to three machines: the power-off had removed this server's agent from the coordinator,
  // and the replacement registered under the same name.
  EXPECT_EQ(coord_.Machines().size(), 3u);
}

TEST_F(ArmfleetTest, DisconnectedRunningServerIsRebootedOnlyWhenOld) {
  opts_.n = 1;
  ASSERT_TRUE(Pass().ok());
  provider_.Settle();
  const std::string id = Id("armfleet-staging-01");
  struct Case {
    absl::Duration age;
    bool reboot;
  };
  // Age is the time since the last modification, and the two cases lie on either side of the
  // limit: 10 minutes is left alone, 20 minutes is rebooted. The first case changes nothing, so
  // the second starts from the same running server.
  for (const Case& c : {Case{absl::Minutes(10), false}, Case{absl::Minutes(20), true}}) {
    coord_.Unregister("armfleet-staging-01");  // its agent stopped
    provider_.SetModified(id, clock_.Now() - c.age);
    provider_.ClearCalls();
    ASSERT_TRUE(Pass().ok());
    auto calls = Changes();
    if (!c.reboot) {
      EXPECT_TRUE(calls.empty()) << c.age;
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].body, "{\"action\":\"reboot\"}");
    provider_.Settle();  // back up, and its agent reconnects
    EXPECT_EQ(coord_.Machines().count("armfleet-staging-01"), 1u);
  }
}

TEST_F(ArmfleetTest, OtherStatesAndPowerOnRules) {
  opts_.staging = false;
  opts_.n = 1;
  platform::baremetal::Server s;
  s.Name = "armfleet-prod-01";
  s.State = "starting";
  s.Image_ = platform::baremetal::Image{.ID = "img-good", .Name = "good"};
  provider_.Add(s);
  // The same record is reused, so these three keep the right image and differ in name only. That
  // leaves the name as the reason why one of them is powered on and the others are not.
  for (const char* name : {"armfleet-prod-07-prep", "armfleet-prod-08-hand", "armfleet-staging-02"}) {
    s.Name = name;
    s.State = "stopped";
    provider_.Add(s);
  }
  rt::testutil::LogCapture logs;
  ASSERT_TRUE(Pass().ok());
  EXPECT_TRUE(logs.Has("server \"armfleet-prod-01\" in state \"starting\"; not creating"));
  auto calls = Changes();
  // Only the staging server is powered on, also by a production pass.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/servers/" + Id("armfleet-staging-02") + "/action");
  EXPECT_TRUE(logs.Has("Powering on armfleet-staging-02 (" + Id("armfleet-staging-02") + ") = <nil>"));
}

TEST_F(ArmfleetTest, ListAllPrintsEveryServerAndChangesNothing) {
  // "zeta" is added before "alpha" but printed after it, so the listing is ordered by name and not
  // by the provider's order.
  platform::baremetal::Server s;
  s.Name = "zeta";
  s.State = "stopped";
  s.PublicIP = platform::baremetal::IP{.ID = "ip1", .Address = "192.0.2.7"};
  s.Image_ = platform::baremetal::Image{.ID = "img-x", .Name = "x"};
  // 250 milliseconds past the second are printed as ".25Z": trailing zeros are dropped, and a
  // whole second, as in the modification date below, has no fraction at all.
  s.CreationDate.t = absl::FromUnixMillis(1700000000250);
  s.ModificationDate.t = absl::FromUnixSeconds(1700000100);
  s.ID = "id-z";
  provider_.Add(s);
  s = {};
  s.Name = "alpha";
  s.ID = "id-a";
  s.State = "running";
  provider_.Add(s);
  opts_.list_all = true;
  ASSERT_TRUE(Pass().ok());
  EXPECT_EQ(Out(),
            "alpha: <no IP>, id=id-a, state=running, created=0001-01-01T00:00:00Z, modified=0001-01-01T00:00:00Z, "
            "image=<no Image>\n"
            "zeta: 192.0.2.7, id=id-z, state=stopped, created=2023-11-14T22:13:20.25Z, "
            "modified=2023-11-14T22:15:00Z, image=img-x\n");
  EXPECT_TRUE(Changes().empty());
  // One provider call in total: the pass stops after its first listing.
  EXPECT_EQ(provider_.Calls().size(), 1u);
}

TEST_F(ArmfleetTest, EmptyTagTextGivesOneEmptyTag) {
  opts_.staging = false;
  opts_.n = 1;
  opts_.tags = "";
  // The two optional fields are set here and so appear in the request. The staging test leaves
  // them unset and expects a body without "enable_ipv6" and "bootscript".
  opts_.ipv6 = true;
  opts_.bootscript = "bs-1";
  ASSERT_TRUE(Pass().ok());
  auto calls = Changes();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].body,
            "{\"organization\":\"org-1\",\"name\":\"armfleet-prod-01\",\"image\":\"img-good\","
            "\"commercial_type\":\"C1\",\"tags\":[\"\"],\"enable_ipv6\":true,\"boot_type\":\"bootscript\","
            "\"bootscript\":\"bs-1\"}");
}

TEST_F(ArmfleetTest, FatalAnswers) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string want;
  };
  const std::string status = coord_.base() + "/status/reverse.json";
  std::vector<Case> cases = {
      {"101 servers", [&] { provider_.SetTotalCount(101); },
       "results (101) don't fit in one page (100) and pagination isn't implemented"},
      {"provider 500", [&] { provider_.FailWith(500, "oops"); }, "failed to get Server list: 500 Internal Server Error"},
      {"provider garbage", [&] { provider_.FailWith(200, "<html>"); }, ""},
      {"coordinator 503", [&] { coord_.Answer(503, ""); }, "getting " + status + ": 503 Service Unavailable"},
      {"coordinator garbage", [&] { coord_.Answer(200, "{\"HostTypes\": 7"); }, "reading " + status + ": "},
  };
  for (const Case& c : cases) {
    // Clears what the previous case arranged, since the overrides persist. This has to come before
    // arrange(), or it would undo the case's own failure.
    provider_.SetTotalCount(-1);
    provider_.FailWith(0, "");
    coord_.Answer(200, "");
    c.arrange();
    provider_.ClearCalls();
    absl::Status st = Pass();
    EXPECT_FALSE(st.ok()) << c.what;
    EXPECT_TRUE(absl::StartsWith(st.message(), c.want)) << c.what << ": " << st;
    EXPECT_TRUE(Changes().empty()) << c.what;
  }
  // A wrong token is refused like any other status.
  Client bad(api_.base(), "other");
  // The coordinator still gives the last case's broken JSON, so the expected message also shows
  // that a failed server listing is reported ahead of a coordinator error.
  provider_.FailWith(0, "");
  EXPECT_EQ(checkServers(rt::Background(), opts_, bad).message(), "failed to get Server list: 401 Unauthorized");
}

TEST_F(ArmfleetTest, RefusedCreationIsLoggedAndThePassGoesOn) {
  provider_.FailCreateWith(409, "{\"message\":\"quota\"}");
  rt::testutil::LogCapture logs;
  // The pass succeeds although each of its three creations is refused. Trouble with one server is
  // logged, whereas a failed listing, as in FatalAnswers, ends the pass.
  ASSERT_TRUE(Pass().ok());
  for (int i = 1; i <= 3; i++) {
    EXPECT_TRUE(logs.Has(absl::StrCat("creating number ", i, ", 409 Conflict: {\"message\":\"quota\"}")));
  }
}

TEST_F(ArmfleetTest, UnknownMachineIsLogged) {
  // The key is valid, so the coordinator accepts and lists the machine. It is the name that
  // matches no server of the fleet.
  coord_.Register("someone-else", platform::builderkey::Key(kMaster, kHostType));
  rt::testutil::LogCapture logs;
  ASSERT_TRUE(Pass().ok());
  EXPECT_TRUE(logs.Has("Machine connected to farmer.test is unknown to armfleet: someone-else; ignoring"));
}

TEST_F(ArmfleetTest, PassOverFiveMinutesTimesOut) {
  rt::Event timedOut;
  opts_.on_timeout = [&] { timedOut.Fire(); };
  coord_.Hold();
  absl::Status st;
  rt::TaskGroup g;
  ASSERT_TRUE(g.Spawn([&] { st = Pass(); }).ok());
  // Advancing the clock is only meaningful once the pass is under way and its timer is waiting, so
  // the test first waits for the held request and then for the timer.
  coord_.held().Wait();
  ASSERT_TRUE(clock_.WaitForPending(1));
  // Checks the limit to the second: at 4 minutes 59 seconds nothing has fired, and the last second
  // reaches 5 minutes.
  clock_.Advance(absl::Minutes(5) - absl::Seconds(1));
  EXPECT_FALSE(timedOut.Fired());
  clock_.Advance(absl::Seconds(1));
  timedOut.Wait();
  // The coordinator's handler stays blocked until released. The task must then be joined before
  // returning, because it writes to st and uses the fixture.
  coord_.Release();
  g.Wait();
}

TEST_F(ArmfleetTest, DaemonRepeatsPasses) {
  opts_.daemon = true;
  opts_.fix_interval = absl::Seconds(5);
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  absl::Status st;
  rt::TaskGroup g;
  ASSERT_TRUE(g.Spawn([&, c = ctx] { st = armfleet::Run(c, opts_, client_); }).ok());
  auto listings = [&] {
    int n = 0;
    for (auto& c : provider_.Calls()) n += c.method == "GET";
    return n;
  };
  for (int pass = 1; pass <= 3; pass++) {
    ASSERT_TRUE(clock_.WaitForPendingWithin(1, absl::Seconds(5)));  // the pause after the pass
    // Each pass lists the servers twice, so the total is 2, 4 and 6 after passes one to three.
    // Advancing by exactly fix_interval ends the pause and lets the next pass begin.
    EXPECT_EQ(listings(), 2 * pass);
    clock_.Advance(absl::Seconds(5));
  }
  // Cancelling is how this loop is ended, and Run reports it as a kCancelled status rather than as
  // success.
  cancel();
  g.Wait();
  EXPECT_EQ(st.code(), absl::StatusCode::kCancelled);
}

TEST(ArmfleetNames, NamesAndTags) {
  EXPECT_EQ(ServerName(1, false), "armfleet-prod-01");
  EXPECT_EQ(ServerName(50, false), "armfleet-prod-50");
  // Numbers are padded to two digits but not cut, so 120 keeps all three.
  EXPECT_EQ(ServerName(120, false), "armfleet-prod-120");
  EXPECT_EQ(ServerName(5, true), "armfleet-staging-05");
  std::string t = defaultBuilderTags("k");
  // 33 characters of prefix, "buildkey_", the host type and "_" (9 + 23 + 1), followed by a
  // 32-character key.
  ASSERT_EQ(t.size(), 33u + 32u);
  EXPECT_TRUE(absl::StartsWith(t, "buildkey_host-linux-arm-armfleet_"));
  EXPECT_EQ(t.substr(33), platform::builderkey::Key("k", kHostType));
}

TEST(ArmfleetRecords, DatesAndNulls) {
  platform::baremetal::ServerList list;
  ASSERT_TRUE(rt::json::Unmarshal(R"({"servers":[
      {"name":"a","public_ip":null,"image":null,"creation_date":null,"modification_date":""},
      {"name":"b","public_ip":{"id":"i","address":"198.51.100.1"},"image":{"id":"im","name":"n"},
       "creation_date":"0000-00-00T00:00:00Z","modification_date":"2024-02-03T04:05:06.5+01:00"}]})",
                                  &list)
                  .ok());
  ASSERT_EQ(list.servers.size(), 2u);
  const auto& a = list.servers[0];
  const auto& b = list.servers[1];
  EXPECT_EQ(platform::baremetal::FormatIP(a.PublicIP), "<no IP>");
  EXPECT_EQ(platform::baremetal::FormatImage(a.Image_), "<no Image>");
  // Null, an empty string and the all-zero date are each accepted and give the same zero time, so
  // one odd date does not make the whole listing fail.
  EXPECT_EQ(a.CreationDate.String(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(a.ModificationDate.String(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(platform::baremetal::FormatIP(b.PublicIP), "198.51.100.1");
  EXPECT_EQ(platform::baremetal::FormatImage(b.Image_), "im");
  EXPECT_EQ(b.CreationDate.String(), "0001-01-01T00:00:00Z");
  // Times are printed in UTC: 04:05:06.5 at offset +01:00 becomes 03:05:06.5Z.
  EXPECT_EQ(b.ModificationDate.String(), "2024-02-03T03:05:06.5Z");
}

TEST(ArmfleetFiles, TokenAndMasterKey) {
  rt::testutil::TempDir tmp("armfleet-test-");
  auto missing = readToken("", tmp.path(), "Ask the admins.");
  EXPECT_EQ(missing.status().message(),
            "No --token flag specified and token file " + tmp / "zu-armfleet.token" + " does not exist. Ask the admins.");
  // The flag wins without the file being needed, as no token file exists yet at this point.
  EXPECT_EQ(*readToken("flagtok", tmp.path(), ""), "flagtok");
  ASSERT_TRUE(rt::WriteFile(tmp / "zu-armfleet.token", "  filetok\n", 0600).ok());
  // Surrounding blanks and the newline are stripped, so a file written with an editor or echo
  // works.
  EXPECT_EQ(*readToken("", tmp.path(), ""), "filetok");
  EXPECT_FALSE(readMasterKey(tmp.path()).ok());
  ASSERT_TRUE(rt::WriteFile(tmp / "zubuilder-master.key", "mk\n", 0600).ok());
  EXPECT_EQ(*readMasterKey(tmp.path()), "mk");
}

}  // namespace
}  // namespace armfleet

namespace armfleet {
namespace {

// The program's start-up failures, each its one fatal line and status 1.
TEST(ArmfleetProgram, StartupFailures) {
  rt::testutil::TempDir tmp("armfleet-prog-");
  const std::string bin = rt::testutil::BinaryPath("armfleet");
  const std::vector<std::string> cloud = {"ZU_SETTING_METADATA_ON_CLOUD=true", "ZU_SETTING_METADATA_PROJECT_ID=zu-test",
                                          "ZU_SETTING_SECRETSTORE_DIR=" + tmp / "secrets", "HOME=" + tmp.path()};
  struct Case {
    std::vector<std::string> args;
    bool on_cloud;
    std::string want;
  };
  // The directory is empty, so each case stops at the first thing it needs. With -list-all both
  // files are missing, but the master key is named because it is read before the token.
  const std::vector<Case> cases = {
      {{}, false, "unable to create secret client "},
      {{"-token-dir", tmp.path()}, true, "No --token flag specified and token file " + tmp / "zu-armfleet.token"},
      {{"-staging"}, true, "unable to retrieve master key "},
      {{"-list-all", "-token-dir", tmp.path()}, true, "zubuilder-master.key"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {bin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    rt::Command cmd(argv);
    cmd.env = c.on_cloud ? cloud : std::vector<std::string>{"HOME=" + tmp.path()};
    rt::StringWriter err;
    cmd.stderr_writer = &err;
    auto st = cmd.Run();
    // Run succeeding means that the program was started and waited for; its failure is in
    // exit_code, checked separately.
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->exit_code, 1) << c.want;
    EXPECT_NE(err.str().find(c.want), std::string::npos) << err.str();
  }
}

}  // namespace
}  // namespace armfleet
