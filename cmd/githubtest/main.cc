// githubtest: the GitHub stand-in as a program, for running the farm on one
// machine. It serves, on a loopback address, GitHub's REST API for the
// fixture repository "zuorg/zu" (issues, pull requests, labels, milestones,
// comments and events; see platform/github/standin.h) and its git side over
// smart HTTP at /zuorg/zu.git (fetch and push, anonymous).
//
//   githubtest -listen=127.0.0.1:8167 -dir=build/state/githubtest -seed-git=http://127.0.0.1:8150/zu
//   curl -H "Authorization: token $(cat TOKEN_FILE)" http://127.0.0.1:8167/repos/zuorg/zu/issues
//
// On its first start it seeds DIR: the git side, a copy of -seed-git (the
// review server's project) with the branch of the fixture's "cla: yes" pull
// request, then the records, in DIR/github.json. A later start serves what
// that file holds: every write (a new issue, pull request, comment, label)
// is kept there as it is answered, so nothing is seeded twice and nothing
// written is lost.
//
// Two accounts have tokens, each when its file is set: the bot
// ("zubot"; githubtest.bot_token_file), which the bots and the corpus server
// use, and a developer ("kailindqvist"; githubtest.developer_token_file).
// With githubtest.webhook_url every write is delivered there as a webhook,
// signed with the secret in githubtest.webhook_secret_file (HTTPS with the
// roots of githubtest.webhook_roots_file).
#include <filesystem>
#include <string>

#include "absl/strings/ascii.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "cmd/githubtest/fixture.h"
#include "platform/github/standin.h"
#include "platform/github/standin_file.h"
#include "runtime/flag.h"
#include "runtime/format.h"
#include "runtime/init.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/signal.h"
#include "runtime/status.h"
#include "settings/settings.h"

namespace {

settings::String kBotTokenFile("githubtest.bot_token_file", "",
                               "file holding the bot's token (account zubot); empty: no such token");
settings::String kDeveloperTokenFile("githubtest.developer_token_file", "",
                                     "file holding the developer's token (account kailindqvist); empty: no such token");
settings::String kWebhookURL("githubtest.webhook_url", "", "where each write is delivered as a webhook; empty: nowhere");
settings::String kWebhookSecretFile("githubtest.webhook_secret_file", "", "file holding the webhooks' signing secret");
settings::String kWebhookRootsFile("githubtest.webhook_roots_file", "",
                                   "PEM trust roots of an https webhook URL; empty: the system's");

// The trimmed content of the file named by setting s; "" when it is not set.
std::string Secret(const settings::String& s, const char* what) {
  if (s.Get().empty()) return "";
  absl::StatusOr<std::string> text = rt::ReadFile(s.Get());
  // The content is a secret: errors name the file only.
  if (!text.ok()) rt::log::Fatalf("the %s: %s", what, text.status().message());
  std::string v(absl::StripAsciiWhitespace(*text));
  if (v.empty()) rt::log::Fatalf("the %s: %s is empty", what, s.Get());
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  std::string listen, dir, seed;
  rt::FlagSet fs("githubtest");
  fs.String(&listen, "listen", "127.0.0.1:8167", "listen address (loopback)");
  fs.String(&dir, "dir", "build/state/githubtest", "state directory: the records and the git side");
  fs.String(&seed, "seed-git", "http://127.0.0.1:8150/zu", "git URL the fixture repository's git side is copied from on the first start");
  fs.Parse(argc, argv);
  if (fs.NArg() != 0) {
    std::fprintf(stderr, "githubtest: unexpected argument %s\n", rt::Quote(fs.Arg(0)).c_str());
    return 2;
  }
  rt::BlockStopSignals();

  std::error_code ec;
  std::filesystem::create_directories(dir + "/git/zuorg", ec);
  if (ec) rt::log::Fatalf("mkdir %s: %s", dir, ec.message());
  dir = std::filesystem::absolute(dir).string();
  const std::string records = dir + "/github.json", git = dir + "/git/zuorg/zu.git";

  // The records are written last: a seed cut short is made again whole.
  platform::github::Fixture fx;
  if (std::filesystem::exists(records, ec)) {
    absl::StatusOr<platform::github::Fixture> read = platform::github::ReadFixtureFile(records);
    if (!read.ok()) rt::log::Fatalf("%s", read.status().message());
    fx = std::move(*read);
  } else {
    rt::FatalIfError("seeding the git side from " + seed, githubtest::SeedGit(seed, git));
    fx = githubtest::FarmFixture(absl::Now(), git);
    rt::FatalIfError("seeding the records", platform::github::WriteFixtureFile(records, fx));
    rt::log::Printf("seeded zuorg/zu in %s", dir);
  }
  if (std::string t = Secret(kBotTokenFile, "bot's token"); !t.empty()) fx.tokens[t] = {githubtest::kBotLogin, 100000};
  if (std::string t = Secret(kDeveloperTokenFile, "developer's token"); !t.empty()) {
    fx.tokens[t] = {githubtest::kDeveloperLogin, 5000};
  }

  platform::github::StandIn::Options o;
  o.fixture = std::move(fx);
  o.listen = listen;
  o.webhook_url = kWebhookURL.Get();
  if (!o.webhook_url.empty()) o.webhook_secret = Secret(kWebhookSecretFile, "webhook secret");
  if (!kWebhookRootsFile.Get().empty()) {
    absl::StatusOr<std::string> roots = rt::ReadFile(kWebhookRootsFile.Get());
    if (!roots.ok()) rt::log::Fatalf("the webhooks' roots: %s", roots.status().message());
    o.webhook_roots_pem = *roots;
  }
  // Each write is kept before its webhook goes out; one writer at a time,
  // so the file ends with the newest records.
  absl::Mutex save_mu;
  platform::github::StandIn* served = nullptr;
  o.on_change = [&] {
    absl::MutexLock l(&save_mu);
    if (served == nullptr) return;
    if (absl::Status s = platform::github::WriteFixtureFile(records, served->Snapshot()); !s.ok()) {
      rt::log::Printf("keeping the records: %s", s.message());
    }
  };
  auto gh = platform::github::StandIn::Start(std::move(o));
  if (!gh.ok()) rt::log::Fatalf("listening on %s: %s", listen, gh.status().message());
  {
    absl::MutexLock l(&save_mu);
    served = gh->get();
  }
  rt::log::Printf("serving zuorg/zu on %s", (*gh)->URL());
  const int sig = rt::WaitStopSignal();
  rt::log::Printf("signal %d: stopping", sig);
  {
    absl::MutexLock l(&save_mu);
    served = nullptr;
  }
  gh->reset();
  return 0;
}
