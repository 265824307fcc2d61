/*
 * Runs the mirroring service: it prepares the push key and cache directory, opens the HTTP
 * endpoint, asks the review server for its projects and gives each one a task that clones it and
 * then loops. runReposync blocks until the context ends or one of those tasks reports a failed
 * start. Two further loops wake repositories early, one by polling the review server and one by
 * following the corpus log. Both find a repository by the last element of its project name, which
 * is also its directory in the cache, so the same shortening has to be used everywhere.
 */
#include "cmd/reposync/server.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "absl/strings/match.h"
#include "absl/strings/strip.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "corpex/netsource.h"
#include "repos/repos.h"
#include "runtime/format.h"
#include "runtime/http/server.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/net/conn.h"
#include "runtime/process.h"
#include "runtime/stacks.h"
#include "runtime/status.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "settings/settings.h"

namespace reposync {

namespace {

settings::Setting kGerritURL("reposync.gerrit_url", "https://zu-review.source.zu.example",
                             "review server whose projects reposync mirrors");
// Must end in a slash, because startRepo appends the project name as it stands.
settings::Setting kGitBaseURL("reposync.git_base_url", "https://zu.source.zu.example/",
                              "git host base URL: a project's fetch URL is this followed by its name");
// With this default, "zu.source.zu.example/net" in a mutation becomes the project "net".
settings::Setting kGitHostPrefix("reposync.git_host_prefix", "zu.source.zu.example/",
                                 "git host name and \"/\", the prefix of project names in the corpus's review mutations");
settings::Setting kGitHubPushPrefix("reposync.github_push_prefix", "git@github.example:",
                                    "push URL prefix of the GitHub copies (owner/name.git follows)");

constexpr char kKeySecret[] = "github-ssh-private-key";

}  // namespace

std::string GerritURL() { return kGerritURL.Get(); }
std::string GitBaseURL() { return kGitBaseURL.Get(); }
std::string GitHostPrefix() { return kGitHostPrefix.Get(); }
std::string GitHubPushPrefix() { return kGitHubPushPrefix.Get(); }

// The mutex covers only addr, which runReposync sets while another thread may be asking for it
// through Addr. http is set before the serving task starts and is used again by the destructor.
struct Server::Impl {
  absl::Mutex mu;
  std::string addr ABSL_GUARDED_BY(mu);
  std::unique_ptr<rt::http::Server> http;
  rt::TaskGroup tasks;
  std::shared_ptr<rt::Chan<absl::Status>> errc = std::make_shared<rt::Chan<absl::Status>>(0);
};

// A null clock means the real one. The state begins with an empty cache directory, which
// runReposync fills in before it starts a repository.
Server::Server(Flags f, std::shared_ptr<gerrit::Client> gerrit, std::string logsURL, rt::Clock* clock, rt::Context ctx)
    : flags_(std::move(f)),
      gerrit_(std::move(gerrit)),
      logsURL_(std::move(logsURL)),
      clock_(clock ? clock : &rt::RealClock()),
      ctx_(ctx),
      state_(std::make_unique<State>("", &mux_, clock_)),
      impl_(std::make_unique<Impl>()) {}

// Closing the HTTP server ends only the serving task. The repository loops end with ctx_, so the
// caller must cancel that context first or the wait here does not finish.
Server::~Server() {
  if (impl_->http) impl_->http->Close();
  impl_->tasks.Wait();
}

// Empty until runReposync has opened its listener, and for good when no HTTP address was given.
std::string Server::Addr() {
  absl::MutexLock l(&impl_->mu);
  return impl_->addr;
}

// Maps each project to the commit its master branch is at. Projects without a master are left out,
// so they are neither mirrored nor polled.
absl::StatusOr<std::map<std::string, std::string>> Server::gerritMetaMap() {
  auto [ctx, cancel] = rt::WithTimeout(ctx_, absl::Seconds(30), *clock_);
  auto projects = gerrit_->GetProjects(ctx, "master");
  cancel();
  if (!projects.ok()) return rt::Errorf("gerritClient.GetProjects: %s", rt::ErrorText(projects.status()));
  std::map<std::string, std::string> out;
  for (const auto& [name, p] : *projects) {
    if (!p) continue;
    auto it = p->Branches.find("master");
    if (it != p->Branches.end()) out[name] = it->second;
  }
  return out;
}

// Makes sure that the push key is on disk. An existing file wins and the secret store is then not
// asked; otherwise the key is fetched once and written where the next start will find it.
absl::Status Server::ensureKey(secret::Client* sc) {
  const std::string home = rt::Getenv("HOME");
  const std::string key = home + "/.ssh/id_ed25519";
  struct stat sb;
  if (stat(key.c_str(), &sb) == 0) {
    rt::log::Printf("Using github ssh key at %s", key);
    return absl::OkStatus();
  }
  // This first value covers the case of a null client, so that one check below handles no store, a
  // failed lookup and an empty secret alike.
  absl::StatusOr<std::string> v = absl::UnavailableError("no secret store");
  if (sc != nullptr) {
    auto [ctx, cancel] = rt::WithTimeout(ctx_, absl::Seconds(10), *clock_);
    v = sc->Retrieve(ctx, kKeySecret);
    cancel();
  }
  if (!v.ok() || v->empty()) {
    return rt::Errorf("Can't mirror to github without %s QCP secret manager or file %s", rt::Quote(kKeySecret), key);
  }
  std::error_code ec;
  std::filesystem::create_directories(home + "/.ssh", ec);
  if (ec) return rt::Errorf("mkdir %s/.ssh: %s", home, ec.message());
  chmod((home + "/.ssh").c_str(), 0700);
  // ssh refuses a private key file that other users can read, hence mode 0600.
  RT_RETURN_IF_ERROR(rt::WriteFile(key, *v + "\n", 0600));
  rt::log::Printf("Wrote %s from QCP secret manager.", key);
  return absl::OkStatus();
}

absl::Status Server::runReposync(secret::Client* sc) {
  if (flags_.mirror) RT_RETURN_IF_ERROR(ensureKey(sc));

  // Stays empty when the caller names a cache directory, which keeps the clean-up below away from
  // that directory.
  std::string tempDir;
  if (!flags_.cachedir.empty()) {
    struct stat sb;
    if (stat(flags_.cachedir.c_str(), &sb) != 0) {
      // A path that does not exist is created below. Other stat errors, such as a parent that may
      // not be searched, end the start.
      if (errno != ENOENT) return rt::Errorf("invalid -cachedir: stat %s: %s", flags_.cachedir, strerror(errno));
      std::error_code ec;
      std::filesystem::create_directories(flags_.cachedir, ec);
      if (ec) return rt::Errorf("failed to create watcher's git cache dir: mkdir %s: %s", flags_.cachedir, ec.message());
    } else if (!S_ISDIR(sb.st_mode)) {
      return rt::Errorf("invalid -cachedir=%s; not a directory", rt::Quote(flags_.cachedir));
    }
    state_->setCacheDir(flags_.cachedir);
  } else {
    absl::StatusOr<std::string> d = rt::MakeTempDir("reposync");
    if (!d.ok()) rt::log::Fatalf("%s", rt::ErrorText(d.status()));
    tempDir = *d;
    state_->setCacheDir(tempDir);
  }
  // Removes the temporary cache directory on each way out of the function from here on.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      if (!dir.empty()) rt::RemoveAll(dir).IgnoreError();
    }
  } cleanup{tempDir};

  if (!flags_.http.empty()) {
    mux_.Handle("/debug/env", handleDebugEnv);
    mux_.Handle("/debug/zuroutines", handleDebugZuroutines);
    // Listening happens here and not in the task, so that an address already in use is returned to
    // the caller as an error. It also comes before the projects are asked for, so the debug pages
    // answer while that is going on.
    absl::StatusOr<std::unique_ptr<rt::net::Listener>> l = rt::net::Listen("tcp", flags_.http);
    if (!l.ok()) return l.status();
    {
      absl::MutexLock lk(&impl_->mu);
      impl_->addr = (*l)->Addr();
    }
    // The runtime's default limits (head time, idle time, connection cap)
    // stay: a waiting connection holds no thread.
    impl_->http = std::make_unique<rt::http::Server>(mux_.AsHandler());
    std::shared_ptr<rt::net::Listener> sl(std::move(*l));
    RT_RETURN_IF_ERROR(impl_->tasks.Spawn([this, sl] { impl_->http->ServeShared(sl).IgnoreError(); }));
  }

  absl::StatusOr<std::map<std::string, std::string>> projects = gerritMetaMap();
  if (!projects.ok()) return rt::Errorf("gerritMetaMap: %s", rt::ErrorText(projects.status()));
  for (const auto& [name, rev] : *projects) {
    // The name is copied into the closure because the task runs on its own and must not depend on
    // the projects map.
    RT_RETURN_IF_ERROR(impl_->tasks.Spawn([this, name = name] { startRepo(name); }));
  }
  mux_.Handle("/", [st = state_.get()](rt::http::ResponseWriter& w, rt::http::Request& r) { st->handleRoot(w, r); });

  absl::Status err;
  // Blocks for the life of the service. The first start-up error from a repository ends it, and so
  // does the end of the context; a closed channel counts as cancelled.
  rt::Select()
      .Recv(*impl_->errc, [&](std::optional<absl::Status> e) { err = e.value_or(absl::CancelledError("closed")); })
      .Done(ctx_, [&] { err = ctx_.Err(); })
      .Wait();
  return err;
}

// The whole life of one repository, run as its own task: claim the directory name, choose the
// destination, clone or reuse, publish the archive route, then loop until the context ends.
void Server::startRepo(const std::string& project) {
  rt::log::Printf("Starting watch of repo %s", project);
  const std::string src = GitBaseURL() + project;
  // The mirror's directory is the project's last path element.
  std::string name(absl::StripSuffix(project, "/"));
  // "x/net" becomes "net", and a name without a slash is kept. The trailing slash has to go first,
  // or "x/net/" would give an empty name.
  if (size_t i = name.rfind('/'); i != std::string::npos) name = name.substr(i + 1);
  // A name that is unusable or already taken drops this project alone. Nothing is sent on errc, so
  // the others carry on.
  if (absl::Status s = state_->ClaimName(name, project); !s.ok()) {
    rt::log::Printf("Not mirroring repo %s: %s", project, rt::ErrorText(s));
    return;
  }
  std::string dst;
  if (flags_.mirror) {
    const repos::Repo* row = repos::FindByGerritProject(project);
    // Pushing needs the -mirror flag, a row in the table, that row's consent and a GitHub name.
    // Otherwise dst stays empty, and the project is still fetched and served but not pushed.
    if (row != nullptr && row->MirrorToGitHub && !row->GitHubRepo().empty()) {
      dst = GitHubPushPrefix() + row->GitHubRepo() + ".git";
      rt::log::Printf("Starting mirror of subrepo %s", project);
    } else {
      rt::log::Printf("Not mirroring repo %s", project);
    }
  }
  absl::StatusOr<std::shared_ptr<Repo>> r = Repo::NewRepo(state_.get(), src, dst);
  if (!r.ok()) {
    // runReposync receives one error and then returns, so a later failure may find nobody
    // listening. The Done arm lets this task end with the context in that case.
    rt::Select().Send(*impl_->errc, r.status()).Done(ctx_, [] {}).Wait();
    return;
  }
  // Added after the clone has succeeded, so there is no archive route for a repository that is not
  // ready. The route uses the full project name: "x/net" is served at /x/net.tar.gz although its
  // directory is net.
  mux_.Handle("/" + project + ".tar.gz",
              [repo = *r](rt::http::ResponseWriter& w, rt::http::Request& req) { repo->ServeHTTP(w, req); });
  state_->AddRepo(*r);
  (*r)->Loop(ctx_);
}

// Wakes a repository when its master differs from the one seen in the last good poll.
void Server::pollGerritAndTickle() {
  std::map<std::string, std::string> last;
  while (!ctx_.Done()) {
    absl::StatusOr<std::map<std::string, std::string>> m = gerritMetaMap();
    if (!m.ok()) {
      rt::log::Printf("pollGerritAndTickle: gerritMetaMap failed, skipping: %s", rt::ErrorText(m.status()));
      // An empty map makes a failed poll do nothing. The heads in last stay, so the next good poll
      // still notices what changed in between.
      m = std::map<std::string, std::string>{};
    }
    for (const auto& [name, rev] : *m) {
      // A project seen for the first time gets an empty entry here, which differs from its commit,
      // so the first poll wakes every project listed.
      std::string& seen = last[name];
      if (seen == rev) continue;
      seen = rev;
      std::string dir(name);
      if (size_t i = dir.rfind('/'); i != std::string::npos) dir = dir.substr(i + 1);
      Tickle(*state_->repoTickler(dir));
    }
    if (!rt::SleepFor(ctx_, flags_.poll, *clock_).ok()) return;
  }
}

// Follows the corpus log and wakes the repository named in each review mutation. The tail blocks
// until it fails and is then started again, with the ticker spacing out the restarts so that a log
// that cannot be reached is not asked in a tight loop.
void Server::subscribeToCorpexAndTickle() {
  rt::Ticker tick(absl::Seconds(10), *clock_);
  const std::string prefix = GitHostPrefix();
  while (!ctx_.Done()) {
    absl::Status err = corpex::TailNetworkMutationSource(
        ctx_, logsURL_,
        [&](const corpex::MutationStreamEvent& ev) -> absl::Status {
          // Events about other things or other hosts wake nobody, but their error is still handed
          // back to the tail, as it is for a matching event.
          if (!ev.Mutation || !ev.Mutation->has_gerrit() || !absl::StartsWith(ev.Mutation->gerrit().project(), prefix)) {
            return ev.Err;
          }
          const std::string& full = ev.Mutation->gerrit().project();
          std::string name = full.substr(prefix.size());
          rt::log::Printf("corpex refs for %s changed", full);
          // "zu.source.zu.example/x/net" has become "x/net" by now and ends up as "net", the name
          // that startRepo claimed.
          if (size_t i = name.rfind('/'); i != std::string::npos) name = name.substr(i + 1);
          Tickle(*state_->repoTickler(name));
          return ev.Err;
        },
        // The follower's copies live in the cache directory (when there is
        // one of the caller's): a killed reposync leaves none behind in the
        // temporary directory.
        corpex::NetSourceOptions{
            .clock = clock_, .cache_dir = flags_.cachedir.empty() ? "" : flags_.cachedir + "/.corpextail"});
    // A tail that stopped because the context ended is a normal shutdown and is not logged as an
    // error.
    if (ctx_.Done()) return;
    rt::log::Printf("corpex tail error: %s; sleeping+restarting", rt::ErrorText(err));
    if (!tick.Wait(ctx_)) return;
  }
}

void handleDebugEnv(rt::http::ResponseWriter& w, rt::http::Request& r) {
  // The environment can hold credentials: only callers on this machine.
  std::string host, port;
  if (!rt::net::SplitHostPort(r.remote_addr, &host, &port).ok() ||
      !(host == "::1" || absl::StartsWith(host, "127."))) {
    return rt::http::Error(w, "forbidden", 403);
  }
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  std::string out;
  for (const std::string& kv : rt::Environ()) absl::StrAppend(&out, kv, "\n");
  w.Write(out).IgnoreError();
}

void handleDebugZuroutines(rt::http::ResponseWriter& w, rt::http::Request&) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Write(rt::AllThreadStacks(1 << 20)).IgnoreError();
}

}  // namespace reposync
