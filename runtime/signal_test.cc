#include "runtime/signal.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "gtest/gtest.h"

namespace rt {
namespace {

// Each case runs in a child process of its own (a death test): a signal
// sent to the process must find every thread of it blocking the signals,
// which only a fresh process can promise.

TEST(SignalDeathTest, WaitTakesASignalSentBeforeTheWait) {
  // A stop that comes before anyone waits is kept, not lost and not fatal.
  EXPECT_EXIT(
      {
        BlockStopSignals();
        ::kill(::getpid(), SIGTERM);
        std::_Exit(WaitStopSignal() == SIGTERM ? 3 : 1);
      },
      ::testing::ExitedWithCode(3), "");
}

TEST(SignalDeathTest, OtherSignalsGoToTheirHandlerAndTheWaitGoesOn) {
  EXPECT_EXIT(
      {
        BlockStopSignals({SIGUSR1});
        ::kill(::getpid(), SIGUSR1);
        int others = 0;
        int sig = WaitStopSignal({SIGUSR1}, [&](int s) {
          if (s == SIGUSR1) ++others;
          ::kill(::getpid(), SIGINT);
        });
        std::_Exit(sig == SIGINT && others == 1 ? 4 : 1);
      },
      ::testing::ExitedWithCode(4), "");
}

TEST(SignalDeathTest, StopContextEndsWithTheSignal) {
  EXPECT_EXIT(
      {
        auto stop = StopOnSignal();
        if (!stop.ok()) std::_Exit(1);
        if (stop->ctx().Done() || stop->signal() != 0) std::_Exit(2);
        ::kill(::getpid(), SIGINT);
        stop->ctx().Wait();
        std::_Exit(stop->signal() == SIGINT && !stop->ctx().Err().ok() ? 5 : 1);
      },
      ::testing::ExitedWithCode(5), "");
}

TEST(SignalDeathTest, UnblockedStopSignalEndsTheProcess) {
  EXPECT_EXIT(
      {
        BlockStopSignals();
        UnblockStopSignals();
        ::kill(::getpid(), SIGTERM);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace rt
