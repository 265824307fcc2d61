// Test-only: corpexd run as a leader that follows one project of a
// review-server stand-in into its object-store log, in a directory of the
// test's, with the environment its readers are started with.
//
//   corpex::testutil::Corpexd corpexd(tmp, review->URL());
//   ASSERT_TRUE(corpexd.Start()) << corpexd.Log();
//   ... corpexd.LogsURL() ...        // "http://127.0.0.1:PORT/logs", for zudata.public_log_url
//
// The project "zu.source.zu.example/zu" is fetched from the stand-in's "/zu"
// (git's "insteadOf" in a global configuration of the directory's own).
#ifndef ZU_CORPEX_TESTING_CORPEXD_H_
#define ZU_CORPEX_TESTING_CORPEXD_H_

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "runtime/io.h"
#include "runtime/testing_program.h"
#include "settings/settings.h"

namespace corpex::testutil {

class Corpexd {
 public:
  // dir: the directory corpexd and its readers keep their state in.
  // review: the stand-in's base URL. extra: arguments added (such as
  // "-pubsub", review, to be woken by its events).
  Corpexd(std::string dir, std::string review, std::vector<std::string> extra = {})
      : dir_(std::move(dir)), review_(std::move(review)), extra_(std::move(extra)) {}

  // The environment of corpexd, and of the readers of its log besides the
  // log's address: HOME, the git configuration, the object store's directory.
  std::map<std::string, std::string> Env() const {
    return {{"HOME", dir_ + "/home"},
            {"GIT_CONFIG_GLOBAL", dir_ + "/gitconfig"},
            {"GIT_CONFIG_NOSYSTEM", "1"},
            {settings::EnvName("objstore.dir"), dir_ + "/store"}};
  }

  // Starts corpexd and waits until it listens and has written its first
  // poll of the project into the log.
  bool Start() {
    std::filesystem::create_directories(dir_ + "/home");
    if (!rt::WriteFile(dir_ + "/gitconfig",
                       absl::StrCat("[url \"", review_, "/\"]\n\tinsteadOf = https://zu.source.zu.example/\n"))
             .ok()) {
      return false;
    }
    std::vector<std::string> argv = {rt::testutil::BinaryPath("corpexd"), "-bucket", "corpus-log/test", "-data-dir",
                                     dir_ + "/data", "-watch-gerrit", "zu.source.zu.example/zu", "-listen",
                                     "127.0.0.1:0"};
    argv.insert(argv.end(), extra_.begin(), extra_.end());
    p_ = std::make_unique<rt::testutil::Program>(argv, Env());
    if (!p_->started()) return false;
    size_t at = 0;
    if (!p_->err.WaitForText("Listening on ", absl::Seconds(60), 0, &at)) return false;
    if (!p_->err.WaitForText("\n", absl::Seconds(5), at)) return false;
    const std::string text = p_->err.Text();
    addr_ = text.substr(at, text.find('\n', at) - at);
    if (!p_->err.WaitForText("0 hashes remain", absl::Seconds(60), 0, &at)) return false;
    return p_->err.WaitForText("wrote record", absl::Seconds(60), at);
  }

  // "127.0.0.1:PORT" and its "/logs" URL.
  const std::string& Addr() const { return addr_; }
  std::string LogsURL() const { return "http://" + addr_ + "/logs"; }
  // What corpexd has written to standard error so far.
  std::string Log() const { return p_ ? p_->err.Text() : ""; }
  rt::testutil::Program& program() { return *p_; }

 private:
  std::string dir_, review_;
  std::vector<std::string> extra_;
  std::string addr_;
  std::unique_ptr<rt::testutil::Program> p_;
};

}  // namespace corpex::testutil

#endif  // ZU_CORPEX_TESTING_CORPEXD_H_
