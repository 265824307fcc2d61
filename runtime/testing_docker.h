// Test-only: a stand-in docker command.
//
//   ASSERT_TRUE(dockertest::WriteFakeDocker(dir + "/bin", R"(
//   run) echo "c0ffee"; exit 0;;
//   )").ok());
//
// The script appends each call's arguments, joined by tabs, as one line to
// the file "log" in the directory named by $FAKE_DOCKER_DIR, then answers
// by the test's branches of a shell `case "$1" in ... esac` (the
// subcommand); a call no branch takes exits 0 without output.
#ifndef ZU_RUNTIME_TESTING_DOCKER_H_
#define ZU_RUNTIME_TESTING_DOCKER_H_

#include <string>

#include "absl/status/status.h"
#include "runtime/io.h"

namespace dockertest {

// Writes the script as bin_dir/docker (mode 0755).
inline absl::Status WriteFakeDocker(const std::string& bin_dir, const std::string& answers) {
  std::string script = R"(#!/bin/sh
d="$FAKE_DOCKER_DIR"
first=1
for a in "$@"; do
  if [ $first = 1 ]; then first=0; else printf '\t' >> "$d/log"; fi
  printf '%s' "$a" >> "$d/log"
done
printf '\n' >> "$d/log"
case "$1" in
)";
  script += answers;
  if (!answers.empty() && answers.back() != '\n') script += "\n";
  script += "esac\nexit 0\n";
  return rt::WriteFile(bin_dir + "/docker", script, 0755);
}

}  // namespace dockertest

#endif  // ZU_RUNTIME_TESTING_DOCKER_H_
