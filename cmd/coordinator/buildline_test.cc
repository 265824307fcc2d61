/*
 * Checks the HTML status line and the text event listing of a build against exact strings. A fake
 * clock fixes every time shown, and overridden settings fix the wiki and review addresses. The
 * table test drives a fresh build through events, setDone or cancelBuild and then renders it at
 * one detail level. The other tests tie the three public wrappers to their levels and check how a
 * live log address is escaped.
 */
#include <functional>
#include <memory>
#include <string>

#include "absl/strings/match.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "cmd/coordinator/buildstate.h"
#include "cmd/coordinator/sched.h"
#include "gtest/gtest.h"
#include "internal/coordinator/pool/testing_pool.h"
#include "runtime/clock.h"
#include "runtime/io.h"
#include "settings/settings.h"

namespace coordinator {
namespace {

const absl::Time kStart = absl::FromUnixSeconds(1767323045);  // 2026-01-02T03:04:05Z

class StatusLineTest : public ::testing::Test {
 protected:
  StatusLineTest() : clock_(kStart) {
    Scheduler::Options o;
    o.clock = &clock_;
    o.poolFor = [this](const dashboard::HostConfig&) { return &pool_; };
    sched_ = std::make_unique<Scheduler>(o);
  }
  // The scheduler holds pointers to clock_ and pool_, so it has to go before them.
  ~StatusLineTest() override { sched_.reset(); }
  std::shared_ptr<buildStatus> NewBuild(buildzu::BuilderRev br, rt::FakeClock& clk) {
    // The build has neither a configuration nor a runner, so methods that read conf, such as
    // getHelpersReadySoon, can't be called on it.
    return std::make_shared<buildStatus>(std::move(br), nullptr, &clk, sched_.get());
  }
  // Four events, a second apart; the second has markup in its name and text.
  static void LogFour(buildStatus& bs, rt::FakeClock& clk) {
    const char* names[] = {"get_taskling", "run_test:a<b", "make_and_test", "done"};
    for (const char* n : names) {
      // The clock moves before each event, so from kStart the four fall on 03:04:06 to 03:04:09.
      clk.Advance(absl::Seconds(1));
      bs.LogEventTime(n, std::string(n) == "run_test:a<b" ? "x&y" : "");
    }
  }

  settings::ScopedOverride links_{
      {{"coordinator.builders_wiki_url", "https://wiki.test/B"}, {"pool.review_server_url", "https://rev.test"}}};
  rt::FakeClock clock_;
  pool::testing::AgentPool pool_;
  std::unique_ptr<Scheduler> sched_;
};

TEST_F(StatusLineTest, Renders) {
  const std::string head =
      "<a href='https://wiki.test/B'>linux-amd64</a> rev <a href='https://rev.test/#/q/0123456789abcdef'>01234567</a>";
  const std::string logs = "<a href='https://logs.test/l?a=1&amp;b=%3C2%3E'>";
  // No build here has a machine, so the expected text comes from the same call that htmlStatus
  // makes with a null client.
  const std::string nil = taskling::Describe(nullptr);
  struct Case {
    std::string name;
    buildzu::BuilderRev br;
    std::function<void(buildStatus&, rt::FakeClock&)> setup;
    int detail;
    std::string want;
  } cases[] = {
      {"waiting, one line",
       {"linux-amd64", "0123456789abcdef"},
       [](buildStatus&, rt::FakeClock& clk) { clk.Advance(absl::Seconds(65)); },
       0,
       head + "; " + logs + "waiting_for_machine</a>, 1m5s ago"},
      {"running with its machine, no revision",
       {"linux-amd64", ""},
       [](buildStatus& bs, rt::FakeClock& clk) {
         // Sets the flag alone: the state becomes "running" though bc stays null.
         bs.hasTaskling = 1;
         clk.Advance(absl::Milliseconds(2400));
       },
       0,
       "<a href='https://wiki.test/B'>linux-amd64</a> rev <a href='https://rev.test/#/q/'></a>; " + logs +
           "running</a>, 2s ago"},
      {"sub-repository build that succeeded; age counts from the end",
       {"linux-amd64", "0123456789abcdef", "a&b", "fedcba9876543210"},
       [](buildStatus& bs, rt::FakeClock& clk) {
         // These ten seconds must not show: the age starts at setDone, 65 s before the rendering.
         clk.Advance(absl::Seconds(10));
         bs.setDone(true);
         clk.Advance(absl::Seconds(65));
       },
       0,
       head + " (sub-repo a&amp;b rev <a href='https://rev.test/#/q/fedcba9876543210'>fedcba98</a>); " + logs +
           "succeeded</a>, 1m5s ago"},
      {"failed, truncated: machine and the last three events, escaped",
       {"linux-amd64", "0123456789abcdef"},
       [](buildStatus& bs, rt::FakeClock& clk) {
         // Four events against a limit of three: get_taskling is dropped and "..." stands in its
         // place. As the build is done, no "(now)" line follows.
         LogFour(bs, clk);
         bs.setDone(false);
         clk.Advance(absl::Seconds(3));
       },
       1,
       head + "; " + logs + "<font color='#700000'>failed</font></a>; " + nil + ", 3s ago\n" +
           "...\n"
           "  2026-01-02T03:04:07+00:00 <b>run_test:a&lt;b</b> <i>x&amp;y</i>\n"
           "  2026-01-02T03:04:08+00:00 <b>make_and_test</b> <i></i>\n"
           "  2026-01-02T03:04:09+00:00 <b>done</b> <i></i>\n"},
      // A trybot set's end cancels its builds, the finished ones too: those
      // keep their result.
      {"succeeded, then its set canceled",
       {"linux-amd64", "0123456789abcdef"},
       [](buildStatus& bs, rt::FakeClock& clk) {
         bs.setDone(true);
         // Returns early because done is set, so canceled stays false and the age still counts
         // from setDone.
         bs.cancelBuild();
         clk.Advance(absl::Seconds(2));
       },
       0, head + "; " + logs + "succeeded</a>, 2s ago"},
      {"failed, then its set canceled",
       {"linux-amd64", "0123456789abcdef"},
       [](buildStatus& bs, rt::FakeClock& clk) {
         bs.setDone(false);
         bs.cancelBuild();
         clk.Advance(absl::Seconds(2));
       },
       0, head + "; " + logs + "<font color='#700000'>failed</font></a>, 2s ago"},
      {"canceled, full: every event and the time since the last",
       {"linux-amd64", "0123456789abcdef"},
       [](buildStatus& bs, rt::FakeClock& clk) {
         LogFour(bs, clk);
         bs.cancelBuild();
         // The age is 4 s of events plus 61.5 s, 65.5 s in all, rounded to 1m6s; the "(now)" line
         // counts 61.5 s from the last event alone.
         clk.Advance(absl::Milliseconds(61500));
       },
       2,
       head + "; " + logs + "canceled</a>; " + nil + ", 1m6s ago\n" +
           "  2026-01-02T03:04:06+00:00 <b>get_taskling</b> <i></i>\n"
           "  2026-01-02T03:04:07+00:00 <b>run_test:a&lt;b</b> <i>x&amp;y</i>\n"
           "  2026-01-02T03:04:08+00:00 <b>make_and_test</b> <i></i>\n"
           "  2026-01-02T03:04:09+00:00 <b>done</b> <i></i>\n"
           "  +61.5s (now)\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own clock starting at kStart, or time advanced by one case would shift
    // the timestamps the next expects.
    rt::FakeClock clk(kStart);
    auto bs = NewBuild(c.br, clk);
    {
      // The lock ends with this block because setup and htmlStatus take mu themselves, and
      // absl::Mutex is not reentrant. The fixed logURL keeps the run's own token out of the
      // expected strings, and its & and < exercise the escaping.
      absl::MutexLock l(&bs->mu);
      bs->logURL = "https://logs.test/l?a=1&b=<2>";
    }
    c.setup(*bs, clk);
    EXPECT_EQ(bs->htmlStatus(c.detail), c.want);
  }
}

TEST_F(StatusLineTest, DetailLevelsAndTextEvents) {
  auto bs = NewBuild({"linux-amd64", "abc"}, clock_);
  LogFour(*bs, clock_);
  EXPECT_EQ(bs->HTMLStatusLine(), bs->htmlStatus(0));
  EXPECT_EQ(bs->HTMLStatusTruncated(), bs->htmlStatus(1));
  EXPECT_EQ(bs->HTMLStatus(), bs->htmlStatus(2));
  // Taken only now, since the wrappers above lock mu themselves while writeEventsLocked expects it
  // held.
  absl::MutexLock l(&bs->mu);
  rt::StringWriter w;
  bs->writeEventsLocked(w, 1);
  // The blank after "done" is the separator before an empty text. The clock has not moved since
  // that event, hence +0.0s.
  EXPECT_EQ(w.str(), "...\n  2026-01-02T03:04:09+00:00 done \n   +0.0s (now)\n");
}

TEST_F(StatusLineTest, LiveLogAddressEscapesItsValues) {
  auto bs = NewBuild({"linux&amd64", "a<b"}, clock_);
  std::string line = bs->HTMLStatusLine();
  // With logURL unset the live address is built from the build's values. They are escaped twice
  // over: & in the name becomes %26 for the query, then the separators between parameters become
  // &amp; for the HTML attribute.
  EXPECT_TRUE(absl::StrContains(line, "/temporarylogs?name=linux%26amd64&amp;rev=a%3Cb&amp;st=" + bs->logToken + "'>"))
      << line;
  EXPECT_TRUE(absl::StrContains(line, ">linux&amp;amd64</a> rev <a href='https://rev.test/#/q/a%3Cb'>a&lt;b</a>"))
      << line;
}

}  // namespace
}  // namespace coordinator
