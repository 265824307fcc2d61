// reposync's program around its repositories: the start-up (push key,
// cache directory, listener, the repository set), the per-repository start,
// the two change triggers (the review server's poll and the corpus log's
// tail) and the debug pages.
#ifndef ZU_CMD_REPOSYNC_SERVER_H_
#define ZU_CMD_REPOSYNC_SERVER_H_

#include <map>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "cmd/reposync/repo.h"
#include "gerrit/client.h"
#include "internal/secret/secret.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/http/syncmux.h"

namespace reposync {

struct Flags {
  std::string http;      // listen address; empty: no server
  std::string cachedir;  // empty: a new temporary directory
  absl::Duration poll = absl::Minutes(1);
  bool mirror = false;
};

// The deployment's addresses (settings "reposync.*"; the corpus log is
// zudata's "/logs" address).
std::string GerritURL();
std::string GitBaseURL();     // a project's fetch URL is this followed by its name
std::string GitHostPrefix();  // the git host's name and "/": review mutations' project prefix
std::string GitHubPushPrefix();

class Server {
 public:
  // ctx ends the triggers and the repositories (tests; the program's never
  // ends); clock (null: the real one) times their waits.
  Server(Flags f, std::shared_ptr<gerrit::Client> gerrit, std::string logsURL, rt::Clock* clock = nullptr,
         rt::Context ctx = rt::Context());
  ~Server();

  // Project name -> commit id of its "master" branch (30-second limit).
  absl::StatusOr<std::map<std::string, std::string>> gerritMetaMap();
  // Runs until a repository's start fails; returns that error, or the
  // start-up's (push key, cache directory, listener, first project list).
  absl::Status runReposync(secret::Client* sc);
  // The change triggers; each runs until the server's context ends.
  void pollGerritAndTickle();
  void subscribeToCorpexAndTickle();

  // The listener's address once runReposync has opened it ("" before).
  std::string Addr();
  rt::http::SyncServeMux& mux() { return mux_; }
  State* state() { return state_.get(); }

  struct Impl;

 private:
  void startRepo(const std::string& project);
  absl::Status ensureKey(secret::Client* sc);

  Flags flags_;
  std::shared_ptr<gerrit::Client> gerrit_;
  std::string logsURL_;
  rt::Clock* clock_;
  rt::Context ctx_;
  rt::http::SyncServeMux mux_;
  std::unique_ptr<State> state_;
  std::unique_ptr<Impl> impl_;
};

// "/debug/env" (loopback callers only) and "/debug/zuroutines".
void handleDebugEnv(rt::http::ResponseWriter& w, rt::http::Request& r);
void handleDebugZuroutines(rt::http::ResponseWriter& w, rt::http::Request& r);

}  // namespace reposync

#endif  // ZU_CMD_REPOSYNC_SERVER_H_
