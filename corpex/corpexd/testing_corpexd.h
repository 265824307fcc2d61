// Test-only: a corpexd program that mirrors one project of the
// review-server stand-in (gerrit/standin/standin.h) into its object-store
// log, for the corpus readers' end-to-end tests.
//
//   corpexd::testutil::Following corpexd;
//   ASSERT_TRUE(corpexd.Start(t.path(), srv.URL()).ok());
//   ... a reader with settings zudata.public_log_url = corpexd.logs ...
//
// Start writes a git configuration in dir that sends the repository host
// (corpex.zu_git_host's default) to the stand-in, starts corpexd on a state
// kept under dir and returns once the first poll's records are in the log
// (with a GitHub repository, once its first mirror is done too).
// Not thread-safe.
#ifndef ZU_CORPEX_CORPEXD_TESTING_CORPEXD_H_
#define ZU_CORPEX_CORPEXD_TESTING_CORPEXD_H_

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "runtime/io.h"
#include "runtime/status.h"
#include "runtime/testing_program.h"
#include "settings/settings.h"

namespace corpexd::testutil {

struct Following {
  // The corpexd's environment (HOME, git's configuration, the object store).
  std::map<std::string, std::string> env;
  std::unique_ptr<rt::testutil::Program> proc;
  std::string logs;  // "http://ADDR/logs"
  // Further projects of the stand-in mirrored beside project, and further
  // corpexd arguments (such as "-pubsub", a relay's URL, to be woken by the
  // stand-in's events); set before Start.
  std::vector<std::string> more_projects{};
  std::vector<std::string> extra_args{};

  // Also a GitHub repository ("owner/name") of a GitHub stand-in at
  // github_api, read with a token the stand-in knows.
  struct GitHub {
    std::string repo, api, token;
  };

  absl::Status Start(const std::string& dir, const std::string& review_url, const std::string& project = "zu",
                     const GitHub& github = {}) {
    const std::string host = "zu.source.zu.example";
    RT_RETURN_IF_ERROR(rt::WriteFile(dir + "/gitconfig",
                                     absl::StrCat("[url \"", review_url, "/\"]\n\tinsteadOf = https://", host, "/\n")));
    std::filesystem::create_directories(dir + "/home");
    env = {
        {"HOME", dir + "/home"},
        {"GIT_CONFIG_GLOBAL", dir + "/gitconfig"},
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {settings::EnvName("objstore.dir"), dir + "/store"},
    };
    std::string watched = host + "/" + project;
    for (const std::string& p : more_projects) absl::StrAppend(&watched, ",", host, "/", p);
    std::vector<std::string> argv = {rt::testutil::BinaryPath("corpexd"), "-bucket", "corpus-log/test", "-data-dir",
                                     dir + "/data", "-watch-gerrit", watched, "-listen", "127.0.0.1:0"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    if (!github.repo.empty()) {
      RT_RETURN_IF_ERROR(rt::WriteFile(dir + "/home/.github-issue-token", "bot:" + github.token + "\n", 0600));
      env[settings::EnvName("corpex.github_api_url")] = github.api;
      argv.insert(argv.end(), {"-watch-github", github.repo});
    }
    proc = std::make_unique<rt::testutil::Program>(argv, env);
    if (!proc->started()) return absl::InternalError("corpexd did not start");
    size_t at = 0;
    if (!proc->err.WaitForText("Listening on ", absl::Seconds(60), 0, &at) ||
        !proc->err.WaitForText("\n", absl::Seconds(5), at)) {
      return absl::DeadlineExceededError("corpexd did not listen: " + proc->err.Text());
    }
    const std::string text = proc->err.Text();
    logs = "http://" + text.substr(at, text.find('\n', at) - at) + "/logs";
    if (!proc->err.WaitForText("0 hashes remain", absl::Seconds(60), 0, &at) ||
        !proc->err.WaitForText("wrote record", absl::Seconds(60), at)) {
      return absl::DeadlineExceededError("corpexd logged no first poll: " + proc->err.Text());
    }
    if (!github.repo.empty() &&
        !proc->err.WaitForText("sync github " + github.repo + ": sync = <nil>; sleeping", absl::Seconds(60))) {
      return absl::DeadlineExceededError("corpexd logged no first GitHub poll: " + proc->err.Text());
    }
    return absl::OkStatus();
  }
};

}  // namespace corpexd::testutil

#endif  // ZU_CORPEX_CORPEXD_TESTING_CORPEXD_H_
