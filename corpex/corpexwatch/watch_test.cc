#include "corpex/corpexwatch/watch.h"

#include <string>

#include "corpex/corpexd/qcslog/testing_server.h"
#include "gtest/gtest.h"
#include "runtime/net/testing_ports.h"
#include "runtime/task.h"
#include "runtime/testing_clock.h"
#include "runtime/testing_log.h"
#include "runtime/testing_output.h"
#include "runtime/testing_tempdir.h"

namespace corpexwatch {
namespace {

using rt::testutil::LogCapture;

// Watch in a task of its own, until the test ends.
class Watching {
 public:
  Watching(const std::string& server, corpex::NetSourceOptions o) {
    auto [ctx, cancel] = rt::WithCancel(rt::Context());
    cancel_ = cancel;
    EXPECT_TRUE(g_.Spawn([this, ctx, server, o] { err_ = Watch(ctx, server, out, o); }).ok());
  }
  ~Watching() {
    cancel_();
    g_.Wait();
  }
  rt::testutil::OutputRecorder out;

 private:
  std::function<void()> cancel_;
  rt::TaskGroup g_;
  absl::Status err_;
};

TEST(Corpexwatch, AnUnreachableServerIsRetriedEveryFiveSeconds) {
  rt::FakeClock clock;
  corpex::NetSourceOptions o;
  o.clock = &clock;
  LogCapture logs;
  Watching w("http://" + rt::testutil::FreeLoopbackAddr() + "/logs", o);
  // Each failure is logged, then the next listing waits 5 seconds.
  for (int i = 1; i <= 3; i++) {
    ASSERT_TRUE(clock.WaitForPending(1));
    EXPECT_EQ(logs.Count("# ignoring err: "), i);
    clock.Advance(absl::Seconds(5));
  }
  EXPECT_EQ(w.out.Text(), "");
}

TEST(Corpexwatch, PrintsAppendedMutationsAndRestartsFromTheThenEnd) {
  rt::testutil::TempDir t;
  qcslog::testing::LogServer srv(t.path());
  ASSERT_TRUE(srv.ok());
  srv.Project("before");
  rt::FakeClock clock;
  corpex::NetSourceOptions o = srv.SourceOptions();
  o.clock = &clock;
  LogCapture logs;
  Watching w(srv.LogsURL(), o);
  // Listening, and the tick armed: what comes now is new.
  ASSERT_TRUE(clock.WaitForPending(1));
  srv.Project("h/a");
  ASSERT_TRUE(w.out.WaitForText("project: \"h/a\""));
  EXPECT_EQ(w.out.Text(), "\ngerrit {\n  project: \"h/a\"\n}\n");

  // A failed download ends the follower; it starts again a second later
  // from the end of the log as it then stands.
  srv.FailNext("/logs/0");
  srv.Project("h/lost");
  clock.Advance(absl::Seconds(1));
  ASSERT_TRUE(logs.WaitFor("tail error: "));
  EXPECT_TRUE(logs.Has("; restarting"));
  srv.Project("h/also-lost");
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(absl::Seconds(1));
  ASSERT_TRUE(clock.WaitForPending(1));
  srv.Project("h/b");
  ASSERT_TRUE(w.out.WaitForText("project: \"h/b\""));
  EXPECT_EQ(w.out.Text(), "\ngerrit {\n  project: \"h/a\"\n}\n\ngerrit {\n  project: \"h/b\"\n}\n");
}

}  // namespace
}  // namespace corpexwatch
