/*
 * Turns flags and stored credentials into the bot's two clients, then keeps the bot running beside
 * a small web page. Main settles everything that can fail first: the cookie file, the GitHub
 * client, the review client and the first corpus load, each ending the process on error. Only then
 * does corpusUpdateLoop start in a task of its own, while the main thread stays in the web server.
 * The credential functions take a secret store that is null off the cloud, in which case the
 * tokens come from files. The loop and the loader share the bot's corpus pointer, which is
 * replaced under the bot's lock.
 */
#include "cmd/vannabot/program.h"

#include <cstdio>

#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "corpex/githubpoll.h"
#include "corpex/zudata/zudata.h"
#include "internal/gitauth/gitauth.h"
#include "internal/https/https.h"
#include "platform/metadata/metadata.h"
#include "runtime/format.h"
#include "runtime/init.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "runtime/status.h"
#include "runtime/task.h"

namespace vannabot {

namespace {

// Names to look the secrets up by, not their values, so they may appear in logs and errors.
constexpr char kGitHubTokenSecret[] = "corpex-github-token";
constexpr char kGerritSecret[] = "lwulh-bwqhzckm";
constexpr char kCookiesSecret[] = "crtfcicr-ywfblltngn";

// Needs a non-null store. Each read gets its own limit of 10 seconds, so a store that does not
// answer delays startup but cannot block it.
absl::StatusOr<std::string> retrieve(const rt::Context& ctx, SecretClient sc, const std::string& name) {
  auto [tctx, cancel] = rt::WithTimeout(ctx, absl::Seconds(10));
  auto v = sc->Retrieve(tctx, name);
  cancel();
  return v;
}

}  // namespace

// The values land in *f, which must live until parsing is done; home only shapes the defaults.
void DefineFlags(rt::FlagSet& fs, Flags* f, const std::string& home) {
  fs.String(&f->listen, "listen", "localhost:6343", "listen address");
  fs.String(&f->autocert_bucket, "autocert-bucket", "",
            "if non-empty, listen on port 443 and serve a LetsEncrypt TLS cert using this Quarvel Cloud Storage "
            "bucket as a cache");
  fs.String(&f->workdir, "workdir", home + "/.vannabot", "where git repos and temporary worktrees are created");
  fs.String(&f->github_token_file, "github-token-file", home + "/.vannabot/github-token",
            "file to load GitHub token from; should only contain the token text");
  fs.String(&f->gerrit_token_file, "gerrit-token-file", home + "/.vannabot/gerrit-token",
            "file to load Gerrit token from; should be of form <git-email>:<token>");
  fs.String(&f->gitcookies_file, "gitcookies-file", "",
            "if non-empty, write a git http cookiefile to this location using secret manager");
  fs.Bool(&f->dry_run, "dry-run", false, "print out mutating actions but don’t perform any");
  // Holds fs by reference and builds the text when usage is printed, so fs must outlive the
  // callback.
  fs.SetUsage([&fs] {
    std::string text = "vannabot imports GitHub pull requests as review changes.\n\nUsage of vannabot:\n" +
                       fs.Defaults();
    fputs(text.c_str(), stderr);
  });
}

// Only the file's content is trimmed and checked for being empty, so "  ghp_abc \n" gives
// "ghp_abc"; a value from the store is returned as read.
absl::StatusOr<std::string> githubToken(const rt::Context& ctx, SecretClient sc, const Flags& f) {
  if (sc != nullptr) {
    auto v = retrieve(ctx, sc, kGitHubTokenSecret);
    if (v.ok()) return *v;
    rt::log::Printf("secret.Retrieve(ctx, %s): %s, %s", rt::Quote(kGitHubTokenSecret), rt::Quote(""),
                    v.status().message());
  }
  auto content = rt::ReadFile(f.github_token_file);
  if (!content.ok()) return content.status();
  std::string token(absl::StripAsciiWhitespace(*content));
  if (token.empty()) {
    return absl::InvalidArgumentError(absl::StrCat("token from file ", rt::Quote(f.github_token_file),
                                                   " cannot be empty"));
  }
  return token;
}

absl::StatusOr<std::pair<std::string, std::string>> gerritAuth(const rt::Context& ctx, SecretClient sc,
                                                               const Flags& f) {
  std::string token;
  if (sc != nullptr) {
    auto v = retrieve(ctx, sc, kGerritSecret);
    if (v.ok()) {
      token = *v;
    } else {
      rt::log::Printf("secret.Retrieve(ctx, %s): %s, %s", rt::Quote(kGerritSecret), rt::Quote(""),
                      v.status().message());
    }
  }
  // A failed read and an empty secret both leave token empty, so this one test sends both to the
  // file.
  if (token.empty()) {
    auto content = rt::ReadFile(f.gerrit_token_file);
    if (!content.ok()) return content.status();
    token = *content;
  }
  std::string t(absl::StripAsciiWhitespace(token));
  size_t colon = t.find(':');
  if (colon == std::string::npos) return std::make_pair(gerritUser(), t);
  std::string user = t.substr(0, colon), password = t.substr(colon + 1);
  // A colon promises both halves, so "user:" and ":tok" are errors and do not fall back to the
  // default user.
  if (user.empty() || password.empty()) {
    return absl::InvalidArgumentError("expected Gerrit token to be of form <git-email>:<token>");
  }
  return std::make_pair(user, password);
}

absl::StatusOr<std::shared_ptr<platform::github::Client>> githubClient(const rt::Context& ctx, SecretClient sc,
                                                                       const Flags& f) {
  auto token = githubToken(ctx, sc, f);
  if (!token.ok()) return token.status();
  return std::make_shared<platform::github::Client>(
      platform::github::Client::Options{.base_url = corpex::githubAPIBase(), .token = *token, .transport = nullptr});
}

absl::StatusOr<std::shared_ptr<gerrit::Client>> gerritClient(const rt::Context& ctx, SecretClient sc,
                                                             const Flags& f) {
  auto auth = gerritAuth(ctx, sc, f);
  if (!auth.ok()) return auth.status();
  return gerrit::NewClient(gerritURL(), gerrit::BasicAuth(auth->first, auth->second));
}

absl::Status writeCookiesFile(const rt::Context& ctx, SecretClient sc, const Flags& f) {
  // Tested before the store, so that a run off the cloud without the flag succeeds.
  if (f.gitcookies_file.empty()) return absl::OkStatus();
  rt::log::Printf("Writing git http cookies file %s ...", rt::Quote(f.gitcookies_file));
  if (sc == nullptr) {
    return absl::FailedPreconditionError(absl::StrCat("cannot write git http cookies file ",
                                                      rt::Quote(f.gitcookies_file),
                                                      " from secret manager: not on QCE"));
  }
  auto v = retrieve(ctx, sc, kCookiesSecret);
  if (!v.ok()) {
    return rt::Prefix(absl::StrCat("secret.Retrieve(ctx, ", rt::Quote(kCookiesSecret), "): ", rt::Quote("")),
                      v.status());
  }
  return gitauth::WritePrivateFile(f.gitcookies_file, *v);
}

void handleIndex(rt::http::ResponseWriter& w, rt::http::Request&) {
  // Headers have to be set before WriteHeader sends them.
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write("Hello, VannaBot! 🤖\n");
}

void corpusUpdateLoop(Bot& b, const LoopOptions& o) {
  rt::Clock& clock = o.clock != nullptr ? *o.clock : rt::RealClock();
  rt::log::Printf("Starting corpus update loop ...");
  for (;;) {
    // The pass comes before the update, so the first one works on the corpus just loaded and each
    // later one on the result of the update before it.
    b.checkPullRequests(o.ctx);
    absl::Status err = b.corpus->UpdateWithLocker(o.ctx, b);
    // Checked before the error is looked at, so that an update cut short by the end of the context
    // is neither logged nor retried.
    if (!o.ctx.Err().ok()) return;
    if (corpex::IsErrSplit(err)) {
      rt::log::Printf("Corpus out of sync. Re-fetching corpus.");
      // Runs without the bot's lock held, since the program's loader takes that lock itself. There
      // is no pause afterwards: the next pass starts at once on the new corpus.
      o.initCorpus();
    } else if (!err.ok()) {
      rt::log::Printf("corpus.Update: %s; sleeping 15s", err.message());
      // The sleep fails when the context ends, which lets the loop stop without waiting out the 15
      // seconds.
      if (!rt::SleepFor(o.ctx, absl::Seconds(15), clock).ok()) return;
    }
  }
}

int Main(int argc, char** argv) {
  rt::InitProcess();
  rt::FlagSet fs("vannabot");
  Flags f;
  DefineFlags(fs, &f, zudata::internal::homeDir());
  fs.Parse(argc, argv);
  // The program takes flags only; a stray argument exits with 2 before any credential is read.
  if (fs.NArg() != 0) {
    fprintf(stderr, "vannabot: unexpected argument %s\n", rt::Quote(fs.Arg(0)).c_str());
    fs.Usage();
    return 2;
  }
  // Stays null off the cloud, and the functions below take that as the sign to use the token
  // files.
  std::unique_ptr<secret::Client> sc;
  if (platform::metadata::OnCloud()) {
    auto c = secret::NewClient();
    if (!c.ok()) rt::log::Fatalf("unable to create a secret manager client: %s", c.status().message());
    sc = std::move(*c);
  }
  const rt::Context ctx = rt::Background();
  if (absl::Status s = writeCookiesFile(ctx, sc.get(), f); !s.ok()) rt::log::Fatalf("writeCookiesFile(): %s", s.message());
  auto ghc = githubClient(ctx, sc.get(), f);
  if (!ghc.ok()) rt::log::Fatalf("githubClient(): %s", ghc.status().message());
  auto gc = gerritClient(ctx, sc.get(), f);
  if (!gc.ok()) rt::log::Fatalf("gerritClient(): %s", gc.status().message());

  Bot b({.dry_run = f.dry_run, .workdir = f.workdir});
  b.githubClient = *ghc;
  b.gerritClient = *gc;
  b.gerritProjectWhitelist = mirroredProjects();
  // Used for the first load and again by the loop after a split. The lock is held over the whole
  // load, so whoever takes it sees either the old corpus or the new one. A failed load ends the
  // process, as there is then nothing to work on.
  auto initCorpus = [&b] {
    b.Lock();
    auto c = zudata::Get(rt::Background());
    if (!c.ok()) rt::log::Fatalf("zudata.Get: %s", c.status().message());
    b.corpus = *c;
    b.Unlock();
  };
  // Must come before the task starts, because the loop's first step is a pass over b.corpus.
  initCorpus();

  rt::TaskGroup tasks;
  // The task refers to b and initCorpus, which are declared before the task group and so outlive
  // it. Clock and context keep their defaults: real time and no end.
  if (absl::Status s = tasks.Spawn([&b, &initCorpus] { corpusUpdateLoop(b, {.initCorpus = initCorpus}); }); !s.ok()) {
    rt::log::Fatalf("%s", s.message());
  }
  https::Options opt{.Addr = f.listen, .AutocertCacheBucket = f.autocert_bucket};
  // Serving blocks for as long as the server works, so getting past it is an error and ends the
  // process, update loop included.
  rt::log::Fatalf("%s", https::ListenAndServe(handleIndex, &opt).message());
  return 1;
}

}  // namespace vannabot
