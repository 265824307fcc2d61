// A program of the tree run by a test: its standard output and error
// recorded, the test's environment passed on without the variables that
// would point it at the test's own state (settings, HOME, the user's cache
// and git configuration) and with the given ones added; killed and waited
// for when the object goes, unless the test waited already.
//
//   rt::testutil::Program p({bin + "/corpexwatch", "-server", url}, {{"HOME", home}});
//   ASSERT_TRUE(p.started());
//   ASSERT_TRUE(p.out.WaitForText("project: "));
//   EXPECT_EQ(p.Wait(), "exit status 0");
//
// RunProgram is the one-shot form for a program given exactly its
// environment (no variable of the test's passes on) and its input:
//
//   auto r = rt::testutil::RunProgram({rt::testutil::BinaryPath("runtally"), "-mode", "sync"},
//                                     {"ZU_SETTING_DOCDB_PATH=" + db});
//   EXPECT_EQ(r.code, 1) << r.err;
#ifndef ZU_RUNTIME_TESTING_PROGRAM_H_
#define ZU_RUNTIME_TESTING_PROGRAM_H_

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "runtime/testing_env.h"
#include "runtime/testing_output.h"
#include "runtime/testing_program.h"

namespace rt::testutil {

// The path of a program the build put in bin/ ($ZU_BINARY_DIR under ctest,
// else beside the test's own directory).
inline std::string BinaryPath(const std::string& name) { return BinaryDir() + "/bin/" + name; }

class Program {
 public:
  Program(std::vector<std::string> argv, const std::map<std::string, std::string>& env) {
    cmd_ = std::make_unique<rt::Command>(std::move(argv));
    std::vector<std::string> e;
    for (const std::string& v : rt::Environ()) {
      bool drop = false;
      for (const char* p : {"ZU_SETTING_", "HOME=", "XDG_CACHE_HOME=", "GIT_CONFIG"}) drop = drop || absl::StartsWith(v, p);
      // A variable given replaces the inherited one (a child reads the first).
      drop = drop || env.count(v.substr(0, v.find('='))) > 0;
      if (!drop) e.push_back(v);
    }
    // An agent a test starts, or one started by a program under test, must
    // not install its outbound firewall on the host (the setting
    // taskling.iptables, empty: not installed).
    if (env.count("ZU_SETTING_TASKLING_IPTABLES") == 0) e.push_back("ZU_SETTING_TASKLING_IPTABLES=");
    for (const auto& [k, v] : env) e.push_back(k + "=" + v);
    cmd_->env = std::move(e);
    cmd_->stdout_writer = &out;
    cmd_->stderr_writer = &err;
    started_ = cmd_->Start().ok();
  }
  ~Program() {
    if (started_ && !waited_) {
      cmd_->Kill().IgnoreError();
      cmd_->Wait().IgnoreError();
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return started_; }
  // Waits for the end: "exit status N", "signal: ...", or the wait's error.
  std::string Wait() {
    waited_ = true;
    auto st = cmd_->Wait();
    return st.ok() ? st->String() : std::string(st.status().message());
  }
  absl::Status Signal(int sig) { return cmd_->Signal(sig); }

  OutputRecorder out, err;

 private:
  std::unique_ptr<rt::Command> cmd_;
  bool started_ = false, waited_ = false;
};

struct RunResult {
  int code = -1;    // exit status; -1 when it did not exit normally
  int signal = 0;   // the signal that ended it
  std::string out;  // standard output
  std::string err;  // standard error (the start's error when it did not start)
};

// Runs argv to its end with the environment env ("KEY=value" entries, plus
// PATH=/usr/bin:/bin when they name no PATH), input on its standard input
// (empty: none) and dir as its working directory (empty: ours). A program
// that may hang gets a ctx, which kills it when it ends.
inline RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                            const std::string& input = "", const std::string& dir = "",
                            const rt::Context& ctx = rt::Background()) {
  rt::Command cmd(argv);
  std::vector<std::string> e;
  bool path = false;
  for (const std::string& v : env) path = path || v.rfind("PATH=", 0) == 0;
  if (!path) e.push_back("PATH=/usr/bin:/bin");
  e.insert(e.end(), env.begin(), env.end());
  cmd.env = e;
  cmd.dir = dir;
  cmd.ctx = ctx;
  rt::StringReader in(input);
  if (!input.empty()) cmd.stdin_reader = &in;
  rt::StringWriter out, err;
  cmd.stdout_writer = &out;
  cmd.stderr_writer = &err;
  RunResult r;
  auto st = cmd.Run();
  if (!st.ok()) {
    r.err = std::string(st.status().message());
    return r;
  }
  if (st->exited) r.code = st->exit_code;
  r.signal = st->signal;
  r.out = out.str();
  r.err = err.str();
  return r;
}

}  // namespace rt::testutil

#endif  // ZU_RUNTIME_TESTING_PROGRAM_H_
