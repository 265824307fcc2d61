/*
 * Turns flags and stored credentials into a ready Bot and drives its passes. Main parses the
 * flags, finds out whether it runs on the cloud, and only then builds the clients, because the
 * credential getters choose between secret store and token file by that answer. Missing
 * credentials stop the program, except in a dry run, which goes on unauthenticated. The corpus is
 * loaded last and handed to RunPasses together with the function that loads it, so that the daemon
 * can replace a corpus whose log has split.
 */
#include "cmd/zubberbot/program.h"

#include <grpcpp/grpcpp.h>

#include <cstdio>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "corpex/githubpoll.h"
#include "corpex/zudata/zudata.h"
#include "dashlyn/owners/owners.h"
#include "platform/metadata/metadata.h"
#include "runtime/format.h"
#include "runtime/http/url.h"
#include "runtime/init.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "runtime/status.h"
#include "settings/settings.h"

namespace zubberbot {

namespace {

settings::String kCorpexURL("zubberbot.corpex_url", "https://corpex.zu.example",
                            "base URL of the public corpus server's RPC service");
// Used as the user name when the credentials hold only a password: a cloud secret or a token file
// without ":".
settings::String kGerritAccount("zubberbot.gerrit_account", "zubot.zu.example",
                                "the bot's own account name on the review server");

constexpr char kGitHubTokenSecret[] = "corpex-github-token";
constexpr char kGerritPasswordSecret[] = "lwulh-bwqhzckm";

// The token file's content split at its first ":" (after trimming).
std::vector<std::string> splitToken(const std::string& content) {
  std::string t(absl::StripAsciiWhitespace(content));
  // Only the first ":" splits, so a token may itself contain one: "u:SECRET-c:more" gives "u" and
  // "SECRET-c:more". Without a ":" there is one part, which is empty for an empty file; callers
  // have to check both the count and the contents.
  size_t colon = t.find(':');
  if (colon == std::string::npos) return {t};
  return {t.substr(0, colon), t.substr(colon + 1)};
}

}  // namespace

std::string gerritAccount() { return kGerritAccount.Get(); }

// The flags are written through f when fs is parsed, so f has to live at least that long.
void DefineFlags(rt::FlagSet& fs, Flags* f) {
  const std::string home = rt::Getenv("HOME");
  fs.Bool(&f->dry_run, "dry-run", false, "just report what would've been done, without changing anything");
  fs.Bool(&f->daemon, "daemon", false, "run in daemon mode");
  fs.String(&f->github_token_file, "github-token-file", home + "/keys/github-zubot",
            "File to load Github token from. File should be of form <username>:<token>");
  fs.String(&f->gerrit_token_file, "gerrit-token-file", home + "/keys/gerrit-zubot",
            "File to load Gerrit token from. File should be of form <git-email>:<token>");
  fs.String(&f->only_run, "only-run", "",
            "if non-empty, the name of a task to run. Mostly for debugging, but tasks (like 'kicktrain') may choose "
            "to only run in explicit mode");
  // The callback keeps a reference to the flag set, so fs must stay where it is for as long as
  // usage may be printed.
  fs.SetUsage([&fs] {
    std::string text = "zubberbot runs Zu's zubberbot role account on GitHub and Gerrit.\n\n" + fs.Defaults();
    fputs(text.c_str(), stderr);
  });
}

absl::StatusOr<std::string> getGithubToken(const rt::Context& ctx, const secret::Client* sc, const Flags& f) {
  if (f.on_cloud && sc != nullptr) {
    // The time limit keeps an unresponsive secret store from holding up the start for more than
    // about ten seconds; cancel then releases the context.
    auto [tctx, cancel] = rt::WithTimeout(ctx, absl::Seconds(10));
    auto token = sc->Retrieve(tctx, kGitHubTokenSecret);
    cancel();
    // An error or an empty secret is not reported here but falls through to the token file, unlike
    // in getGerritAuth.
    if (token.ok() && !token->empty()) return *token;
  }
  auto content = rt::ReadFile(f.github_token_file);
  if (!content.ok()) return content.status();
  std::vector<std::string> parts = splitToken(*content);
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) {
    // The content is a secret: name the file, never what it holds.
    return absl::InvalidArgumentError(
        absl::StrCat("expected token file ", rt::Quote(f.github_token_file), " to be of form <username>:<token>"));
  }
  return parts[1];
}

absl::StatusOr<std::pair<std::string, std::string>> getGerritAuth(const rt::Context& ctx, const secret::Client* sc,
                                                                  const Flags& f) {
  if (f.on_cloud && sc != nullptr) {
    auto [tctx, cancel] = rt::WithTimeout(ctx, absl::Seconds(10));
    auto password = sc->Retrieve(tctx, kGerritPasswordSecret);
    cancel();
    // A secret that cannot be read is final on the cloud: the token file is not tried, even if it
    // exists.
    if (!password.ok()) return password.status();
    return std::make_pair(gerritAccount(), *password);
  }
  auto content = rt::ReadFile(f.gerrit_token_file);
  if (!content.ok()) return content.status();
  std::vector<std::string> parts = splitToken(*content);
  // A single non-empty part is taken as a bare password for the bot's own account. An empty file
  // also gives one part, but an empty one, and so reaches the error below.
  if (parts.size() == 1 && !parts[0].empty()) return std::make_pair(gerritAccount(), parts[0]);
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) {
    return absl::InvalidArgumentError(absl::StrCat("expected Gerrit token file ", rt::Quote(f.gerrit_token_file),
                                                   " to be of form <git-email>:<token>"));
  }
  return std::make_pair(parts[0], parts[1]);
}

absl::StatusOr<std::shared_ptr<platform::github::Client>> getGithubClient(const rt::Context& ctx,
                                                                          const secret::Client* sc, const Flags& f) {
  auto token = getGithubToken(ctx, sc, f);
  // A dry run goes on without a token and reads anonymously; any other run must stop here, since
  // it has to write.
  if (!token.ok() && !f.dry_run) return token.status();
  return std::make_shared<platform::github::Client>(platform::github::Client::Options{
      .base_url = corpex::githubAPIBase(), .token = token.ok() ? *token : "", .transport = nullptr});
}

absl::StatusOr<std::shared_ptr<gerrit::Client>> getGerritClient(const rt::Context& ctx, const secret::Client* sc,
                                                                const Flags& f) {
  auto auth = getGerritAuth(ctx, sc, f);
  if (!auth.ok()) {
    if (!f.dry_run) return auth.status();
    // The same rule as for GitHub: only a dry run may go on without credentials.
    return gerrit::NewClient(gerritURL(), gerrit::NoAuth());
  }
  return gerrit::NewClient(gerritURL(), gerrit::BasicAuth(auth->first, auth->second));
}

absl::StatusOr<std::shared_ptr<apipb::CorpexServiceClient>> getCorpexClient() {
  auto u = rt::http::ParseURL(kCorpexURL.Get());
  if (!u.ok()) return rt::Prefix("corpus server address", u.status());
  if (u->scheme != "https" && u->scheme != "http") {
    return absl::InvalidArgumentError("corpus server address: want an http or https URL, got " +
                                      rt::Quote(kCorpexURL.Get()));
  }
  std::string target = u->host;
  if (target.find(':') == std::string::npos) target += u->scheme == "https" ? ":443" : ":80";
  std::shared_ptr<grpc::ChannelCredentials> creds = u->scheme == "https"
                                                        ? grpc::SslCredentials(grpc::SslCredentialsOptions())
                                                        : grpc::InsecureChannelCredentials();
  // Creating a channel does not wait for a connection. A server that is down therefore does not
  // stop the start; it shows up later as errors from the tasks that call it.
  std::shared_ptr<grpc::Channel> ch = grpc::CreateChannel(target, creds);
  if (ch == nullptr) return absl::UnavailableError("corpus server: no channel to " + target);
  return std::shared_ptr<apipb::CorpexServiceClient>(apipb::NewCorpexServiceClient(ch));
}

std::set<gerritChange> presetDeletedChanges() {
  return {{"crypto", 35958}, {"scratch", 71730}, {"scratch", 71850}, {"scratch", 72090},
          {"scratch", 72091}, {"scratch", 72110}, {"scratch", 72131}};
}

int Main(int argc, char** argv) {
  rt::InitProcess();
  rt::FlagSet fs("zubberbot");
  Flags f;
  DefineFlags(fs, &f);
  fs.Parse(argc, argv);
  // The program takes flags only. A stray word gives exit status 2, before any credential is read
  // or client built.
  if (fs.NArg() != 0) {
    fprintf(stderr, "zubberbot: unexpected argument %s\n", rt::Quote(fs.Arg(0)).c_str());
    fs.Usage();
    return 2;
  }

  // The owners of the reviewer assignment, resolved against the
  // contributor directory: a handle it lacks stops the program here.
  owners::ResolveOwners();

  // Not a command-line flag, but it must be set before the clients are built, because both
  // credential getters read it.
  f.on_cloud = platform::metadata::OnCloud();
  // Stays null off the cloud, which sends the getters to the token files.
  std::unique_ptr<secret::Client> sc;
  if (f.on_cloud) {
    auto c = secret::NewClient();
    if (!c.ok()) rt::log::Fatalf("unable to create secret client %s", c.status().message());
    sc = std::move(*c);
  }
  const rt::Context ctx = rt::Background();
  auto ghc = getGithubClient(ctx, sc.get(), f);
  if (!ghc.ok()) rt::log::Fatalf("%s", ghc.status().message());
  auto gc = getGerritClient(ctx, sc.get(), f);
  if (!gc.ok()) rt::log::Fatalf("%s", gc.status().message());
  auto mc = getCorpexClient();
  if (!mc.ok()) rt::log::Fatalf("%s", mc.status().message());

  Bot b({.dry_run = f.dry_run, .only_run = f.only_run, .clock = nullptr, .out = nullptr, .people = nullptr});
  b.ghc = *ghc;
  // The service is built on the raw pointer, so b.ghc has to be set first and must stay alive as
  // long as b.is is used.
  b.is = NewIssuesService(b.ghc.get());
  b.gerrit = *gc;
  b.mc = *mc;
  b.deletedChanges = presetDeletedChanges();

  // Serves both the first load and the reload after a split. It captures b by reference, which
  // holds because RunPasses returns before b goes out of scope. A failed load ends the process, so
  // no pass starts without a corpus.
  auto initCorpus = [&b] {
    auto c = zudata::Get(rt::Background());
    if (!c.ok()) rt::log::Fatalf("zudata.Get: %s", c.status().message());
    if (absl::Status s = b.SetCorpus(*c); !s.ok()) rt::log::Fatalf("%s", s.message());
  };
  initCorpus();

  return RunPasses(b, {.daemon = f.daemon, .clock = nullptr, .initCorpus = initCorpus, .ctx = rt::Background()});
}

int RunPasses(Bot& b, const LoopOptions& o) {
  rt::Clock& clock = o.clock != nullptr ? *o.clock : rt::RealClock();
  for (;;) {
    const absl::Time start = clock.Now();
    std::vector<absl::Status> errs = b.doTasks(o.ctx);
    for (const absl::Status& e : errs) rt::log::Printf("%s", e.message());
    rt::log::Printf("zubberbot ran in %s", rt::FormatDuration(clock.Now() - start));
    // A single run stops before any corpus update, and its exit status tells whether a task
    // failed.
    if (!o.daemon) return errs.empty() ? 0 : 1;
    if (!errs.empty()) {
      rt::log::Printf("sleeping 30s after previous error.");
      // The pause keeps a failing task from being retried at once. SleepFor fails when the context
      // ends, which is a normal stop and gives status 0.
      if (!rt::SleepFor(o.ctx, absl::Seconds(30), clock).ok()) return 0;
    }
    absl::Time attempt;
    absl::Status err;
    for (;;) {
      // Taken anew for each try, so the duration logged below covers the last update alone, not
      // earlier failures and their 15 s pauses.
      attempt = clock.Now();
      err = b.corpus->Update(o.ctx);
      // Checked before err, so that an update cut short by the ending context is not logged and
      // retried as a failure.
      if (!o.ctx.Err().ok()) return 0;
      // A split leaves the loop as success does, because the remedy is a new corpus and not
      // another try. Other errors are retried every 15 s, and no pass runs in the meantime.
      if (err.ok() || corpex::IsErrSplit(err)) break;
      rt::log::Printf("corpus.Update: %s; sleeping 15s", err.message());
      if (!rt::SleepFor(o.ctx, absl::Seconds(15), clock).ok()) return 0;
    }
    if (corpex::IsErrSplit(err)) {
      rt::log::Printf("Corpus out of sync. Re-fetching corpus.");
      o.initCorpus();
    }
    rt::log::Printf("got corpus update after %s", rt::FormatDuration(clock.Now() - attempt));
    // Lets the next pass print its task headers again; otherwise a task that was also the last one
    // of the previous pass would go on without one.
    b.ClearLastTask();
  }
}

}  // namespace zubberbot
