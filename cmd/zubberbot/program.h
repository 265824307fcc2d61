// The program around the tasks: its flags, credentials and clients, and
// the pass loop (one pass, or passes for ever with corpus updates between
// them).
#ifndef ZU_CMD_ZUBBERBOT_PROGRAM_H_
#define ZU_CMD_ZUBBERBOT_PROGRAM_H_

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "absl/status/statusor.h"
#include "cmd/zubberbot/bot.h"
#include "internal/secret/secret.h"
#include "runtime/context.h"
#include "runtime/flag.h"

namespace zubberbot {

struct Flags {
  bool dry_run = false;
  bool daemon = false;
  std::string github_token_file, gerrit_token_file, only_run;
  // Whether the process runs on a cloud VM (the instance metadata, asked
  // once at start-up).
  bool on_cloud = false;
};
// Defines the flags into fs (defaults under $HOME/keys) with the usage text.
void DefineFlags(rt::FlagSet& fs, Flags* f);

// The GitHub token: on the cloud with a secret client the secret
// "corpex-github-token" when it reads non-empty, else the token file's
// "<username>:<token>". Errors name the file, never its content.
absl::StatusOr<std::string> getGithubToken(const rt::Context& ctx, const secret::Client* sc, const Flags& f);
// The review server's user and password: on the cloud with a secret client
// the secret "lwulh-bwqhzckm" (its error is returned; no file fall-back)
// for the bot's account, else the token file's "<git-email>:<token>" or a
// bare password.
absl::StatusOr<std::pair<std::string, std::string>> getGerritAuth(const rt::Context& ctx, const secret::Client* sc,
                                                                  const Flags& f);
// The bot's review-server account name ("zubberbot.gerrit_account").
std::string gerritAccount();

// The clients; without credentials, -dry-run gets unauthenticated ones.
absl::StatusOr<std::shared_ptr<platform::github::Client>> getGithubClient(const rt::Context& ctx,
                                                                          const secret::Client* sc, const Flags& f);
absl::StatusOr<std::shared_ptr<gerrit::Client>> getGerritClient(const rt::Context& ctx, const secret::Client* sc,
                                                                const Flags& f);
// A client of the corpus server at "zubberbot.corpex_url" ("https://host"
// over TLS, "http://host:port" in the clear).
absl::StatusOr<std::shared_ptr<apipb::CorpexServiceClient>> getCorpexClient();

// The changes known to be deleted on the review server.
std::set<gerritChange> presetDeletedChanges();

// How the passes run.
struct LoopOptions {
  bool daemon = false;
  // The pauses after a failed pass (30 s) and a failed update (15 s) are
  // on this clock; null: the real one.
  rt::Clock* clock = nullptr;
  // Loads a new corpus into the bot after the log split (the program's
  // load, which ends the process when it fails).
  std::function<void()> initCorpus{};
  // Ends the daemon's loop (for tests); the program runs for ever.
  rt::Context ctx = rt::Background();
};
// One pass; with daemon, passes for ever, each after the corpus is brought
// up to date. The exit status of the single pass: 1 when a task failed,
// else 0 (also what a daemon whose ctx ended returns).
int RunPasses(Bot& b, const LoopOptions& o);

// The program: flags, clients, the corpus and the passes; its exit status.
int Main(int argc, char** argv);

}  // namespace zubberbot

#endif  // ZU_CMD_ZUBBERBOT_PROGRAM_H_
