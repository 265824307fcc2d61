// The program around the bot: its flags, credentials and clients, the
// cookie file, the corpus update loop and the greeting page.
#ifndef ZU_CMD_VANNABOT_PROGRAM_H_
#define ZU_CMD_VANNABOT_PROGRAM_H_

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "absl/status/statusor.h"
#include "cmd/vannabot/bot.h"
#include "internal/secret/secret.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/flag.h"
#include "runtime/http/http.h"

namespace vannabot {

struct Flags {
  std::string listen, autocert_bucket, workdir;
  std::string github_token_file, gerrit_token_file, gitcookies_file;
  bool dry_run = false;
};
// Defines the flags (defaults under home's ".vannabot") with their usage.
void DefineFlags(rt::FlagSet& fs, Flags* f, const std::string& home);

// The secret store, present only on the cloud.
using SecretClient = const secret::Client*;

// The GitHub token: the secret "corpex-github-token" on the cloud (a failed
// read falls back to the file), else the token file's trimmed content.
absl::StatusOr<std::string> githubToken(const rt::Context& ctx, SecretClient sc, const Flags& f);
// The review user name and password: the secret "lwulh-bwqhzckm" on the
// cloud, else (or when it reads empty) the token file: "<user>:<token>", or
// a bare token for the default user.
absl::StatusOr<std::pair<std::string, std::string>> gerritAuth(const rt::Context& ctx, SecretClient sc,
                                                               const Flags& f);
absl::StatusOr<std::shared_ptr<platform::github::Client>> githubClient(const rt::Context& ctx, SecretClient sc,
                                                                       const Flags& f);
absl::StatusOr<std::shared_ptr<gerrit::Client>> gerritClient(const rt::Context& ctx, SecretClient sc,
                                                             const Flags& f);
// Writes -gitcookies-file (0600) from the secret "crtfcicr-ywfblltngn";
// nothing without the flag, an error off the cloud.
absl::Status writeCookiesFile(const rt::Context& ctx, SecretClient sc, const Flags& f);

// The greeting page, on every path.
void handleIndex(rt::http::ResponseWriter& w, rt::http::Request& r);

struct LoopOptions {
  rt::Clock* clock = nullptr;     // the 15 s pause after a failed update; null: the real one
  std::function<void()> initCorpus{};  // loads a new corpus after a log split
  rt::Context ctx = rt::Background();  // ends the loop (tests); the program's never ends
};
// Passes for ever, each followed by a corpus update under the bot lock.
void corpusUpdateLoop(Bot& b, const LoopOptions& o);

int Main(int argc, char** argv);

}  // namespace vannabot

#endif  // ZU_CMD_VANNABOT_PROGRAM_H_
