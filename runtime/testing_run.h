// Test-only: one run of a program of the build, its output and status.
//
//   auto r = rt::testutil::RunProgram({rt::testutil::Program("runtally"), "-mode", "sync"},
//                                     {"ZU_SETTING_DOCDB_PATH=" + db});
//   EXPECT_EQ(r.code, 1) << r.err;
//
// The child's environment is the given entries, with PATH=/usr/bin:/bin
// when they name no PATH; input is its standard input (empty:
// none). The program runs to its end: a test of a program that may hang
// gives it a context.
#ifndef ZU_RUNTIME_TESTING_RUN_H_
#define ZU_RUNTIME_TESTING_RUN_H_

#include <string>
#include <vector>

#include "runtime/io.h"
#include "runtime/process.h"
#include "runtime/testing_env.h"

namespace rt::testutil {

struct RunResult {
  int code = -1;    // exit status; -1 when it did not exit normally
  int signal = 0;   // the signal that ended it
  std::string out;  // standard output
  std::string err;  // standard error
};

// build/bin/<name>.
inline std::string Program(const std::string& name) { return BinaryDir() + "/bin/" + name; }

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

#endif  // ZU_RUNTIME_TESTING_RUN_H_
