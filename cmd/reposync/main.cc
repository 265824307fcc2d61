// reposync mirrors every review-server project that has a "master" branch
// into a bare git mirror, force-pushes the ones the repository registry
// marks to their GitHub copies (-mirror), and serves source archives and
// status pages.
//
//   reposync [-http 127.0.0.1:8585] [-cachedir DIR] [-poll 1m] [-mirror]
#include <cstdio>
#include <functional>

#include "cmd/reposync/server.h"
#include "corpex/zudata/zudata.h"
#include "gerrit/auth.h"
#include "internal/gitauth/gitauth.h"
#include "internal/secret/secret.h"
#include "runtime/flag.h"
#include "runtime/format.h"
#include "runtime/init.h"
#include "runtime/log.h"
#include "runtime/status.h"
#include "runtime/task.h"

namespace {

// A failure ends the process here, so the caller needs no error path.
std::unique_ptr<secret::Client> mustCreateSecretClient() {
  auto c = secret::NewClient();
  if (!c.ok()) rt::log::Fatalf("unable to create secret client %s", rt::ErrorText(c.status()));
  return std::move(*c);
}

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  rt::RaiseOpenFileLimit().IgnoreError();
  rt::FlagSet fs("reposync");
  reposync::Flags f;
  // The interval is read as text and converted after parsing; the default therefore takes the same
  // route through ParseDuration as a given value.
  std::string poll = "1m";
  fs.String(&f.http, "http", "", "If non-empty, the listen address to run an HTTP server on");
  fs.String(&f.cachedir, "cachedir", "", "git cache directory. If empty a temp directory is made.");
  fs.String(&poll, "poll", "1m", "Remote repo poll interval");
  fs.Bool(&f.mirror, "mirror", false,
          "whether to mirror to github; if disabled, it only runs in HTTP archive server mode");
  fs.Parse(argc, argv);
  bool pollOK = rt::ParseDuration(poll, &f.poll);
  // A bad interval and leftover arguments both end in the usage text and exit code 2; just the
  // first has a message of its own.
  if (!pollOK || !fs.Args().empty()) {
    if (!pollOK) fprintf(stderr, "invalid value %s for flag -poll: invalid duration\n", rt::Quote(poll).c_str());
    fs.Usage();
    return 2;
  }

  if (absl::Status s = gitauth::Init(); !s.ok()) rt::log::Fatalf("gitauth: %s", rt::ErrorText(s));
  rt::log::Printf("reposync running.");
  std::unique_ptr<secret::Client> sc = mustCreateSecretClient();

  reposync::Server srv(f, gerrit::NewClient(reposync::GerritURL(), gerrit::NoAuth()), zudata::PublicLogURL());
  // Both triggers run as background tasks and hold srv by reference. That works because main
  // leaves this scope by ending the process, so srv outlives them. They are started before
  // runReposync, which occupies the main task.
  for (std::function<void()> task : {std::function<void()>([&] { srv.pollGerritAndTickle(); }),
                                      std::function<void()>([&] { srv.subscribeToCorpexAndTickle(); })}) {
    if (absl::Status s = rt::Spawn(task); !s.ok()) rt::log::Fatalf("%s", rt::ErrorText(s));
  }
  // sc stays owned by main, which lends out the pointer for the length of the call. A return
  // counts as a failure whatever the status says, since the server is meant to run on.
  absl::Status err = srv.runReposync(sc.get());
  rt::log::Fatalf("reposync exiting after failure: %s", rt::ErrorText(err));
}
