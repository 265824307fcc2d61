// For tests: a terminal program as a person meets it, run by tmux (Debian
// "tmux") on a server of the test's own socket: keys typed into it and its
// screen read back.
//
//   if (!rt::LookPath("tmux").ok()) GTEST_SKIP() << "tmux is not installed";
//   rt::testutil::Terminal t(dir + "/tmux.sock", {"bash", "--norc"}, dir);
//   ASSERT_TRUE(t.Start().ok());
//   t.TypeLine("echo hi-$((1+1))");
//   EXPECT_TRUE(t.WaitFor("hi-2", absl::Seconds(10))) << t.Screen();
//
// The screen tells nobody when it changes: WaitFor asks tmux again every
// 200 ms (a bounded poll of another program). The server is killed when
// the Terminal goes.
#ifndef ZU_RUNTIME_TESTING_TERMINAL_H_
#define ZU_RUNTIME_TESTING_TERMINAL_H_

#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_join.h"
#include "absl/time/time.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "runtime/status.h"
#include "runtime/testing_poll.h"

namespace rt::testutil {

class Terminal {
 public:
  // argv runs in dir on a terminal of 200 columns and 50 lines, with the
  // test's environment and tmux's variables (start it with env -i for
  // another).
  Terminal(std::string socket, std::vector<std::string> argv, std::string dir)
      : socket_(std::move(socket)), argv_(std::move(argv)), dir_(std::move(dir)) {}
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal() {
    if (started_) (void)Tmux({"kill-server"});
  }

  absl::Status Start() {
    std::vector<std::string> args = {"new-session", "-d", "-x", "200", "-y", "50", "-c", dir_};
    std::string command;
    for (const auto& a : argv_) command += (command.empty() ? "" : " ") + ShellQuote(a);
    args.push_back(command);
    absl::Status s = Tmux(args);
    started_ = s.ok();
    if (s.ok()) s = Tmux({"set-option", "-g", "history-limit", "10000"});
    return s;
  }

  // Types text as it stands, then Enter.
  absl::Status TypeLine(const std::string& text) {
    RT_RETURN_IF_ERROR(Tmux({"send-keys", "-t", "0", "-l", text}));
    return Tmux({"send-keys", "-t", "0", "Enter"});
  }

  // The screen and its history, wrapped lines joined; "" once the program
  // has ended and its terminal is gone.
  std::string Screen() {
    std::string out;
    (void)Tmux({"capture-pane", "-p", "-J", "-t", "0", "-S", "-10000"}, &out);
    return out;
  }

  // Whether text appears on the screen (its n-th time, counted from the
  // start of the history) within limit.
  bool WaitFor(const std::string& text, absl::Duration limit, int n = 1) {
    return PollUntil(
        [&] {
          const std::string s = Screen();
          int seen = 0;
          for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + text.size())) seen++;
          return seen >= n;
        },
        limit, absl::Milliseconds(200));
  }

 private:
  static std::string ShellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

  absl::Status Tmux(std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), {"tmux", "-S", socket_});
    rt::Command c(args);
    std::string o;
    absl::Status s = c.CombinedOutput(&o);
    if (out != nullptr) *out = o;
    if (!s.ok()) return absl::Status(s.code(), std::string(s.message()) + ": " + absl::StrJoin(args, " ") + ": " + o);
    return s;
  }

  std::string socket_;
  std::vector<std::string> argv_;
  std::string dir_;
  bool started_ = false;
};

}  // namespace rt::testutil

#endif  // ZU_RUNTIME_TESTING_TERMINAL_H_
