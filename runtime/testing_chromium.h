// For tests: a page loaded by headless Chromium (Debian "chromium"), its
// DOM after the scripts ran (--dump-dom) or a screenshot (--screenshot=...).
//
//   if (!rt::LookPath("chromium").ok()) GTEST_SKIP() << "chromium is not installed";
//   std::string dom;
//   ASSERT_TRUE(rt::testutil::Chromium(dir + "/profile", {"--dump-dom", url}, &dom).ok());
//
// The profile directory is the test's own; the browser makes no background
// requests and is killed after 90 s.
#ifndef ZU_RUNTIME_TESTING_CHROMIUM_H_
#define ZU_RUNTIME_TESTING_CHROMIUM_H_

#include <unistd.h>

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "runtime/context.h"
#include "runtime/io.h"
#include "runtime/process.h"

namespace rt::testutil {

// Runs chromium headless with args; its standard output goes to *out, and
// a failure carries its standard error.
inline absl::Status Chromium(const std::string& profile, const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> argv = {"chromium",       "--headless",     "--disable-gpu",
                                   "--no-first-run", "--disable-sync", "--disable-background-networking",
                                   "--disable-component-update", "--user-data-dir=" + profile};
  if (geteuid() == 0) argv.push_back("--no-sandbox");
  argv.insert(argv.end(), args.begin(), args.end());
  rt::Command cmd(argv);
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::Seconds(90));
  cmd.ctx = ctx;
  rt::StringWriter err;
  cmd.stderr_writer = &err;
  absl::Status s = cmd.Output(out);
  cancel();
  if (!s.ok()) return absl::Status(s.code(), absl::StrCat(s.message(), ": ", err.str()));
  return s;
}

// How many times part occurs in s (elements of a dumped DOM).
inline int Occurrences(const std::string& s, const std::string& part) {
  int n = 0;
  for (size_t i = s.find(part); i != std::string::npos; i = s.find(part, i + 1)) ++n;
  return n;
}

// A screenshot of url in a window of size ("1200,900"): the PNG's bytes.
// When keepDir is not empty the PNG is also written there as name (for a
// look at what a test saw).
inline absl::StatusOr<std::string> Screenshot(const std::string& profile, const std::string& url,
                                              const std::string& size, const std::string& keepDir = "",
                                              const std::string& name = "") {
  const std::string shot = profile + ".screenshot.png";
  std::string out;
  if (absl::Status s = Chromium(profile, {"--screenshot=" + shot, "--window-size=" + size, url}, &out); !s.ok()) {
    return s;
  }
  absl::StatusOr<std::string> png = rt::ReadFile(shot);
  if (png.ok() && !keepDir.empty()) {
    if (absl::Status s = rt::WriteFile(keepDir + "/" + name, *png); !s.ok()) return s;
  }
  return png;
}

}  // namespace rt::testutil

#endif  // ZU_RUNTIME_TESTING_CHROMIUM_H_
