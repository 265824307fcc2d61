// tracepull: copies the failure logs of recent commits from the results
// dashboard into a local directory for searching offline.
#include <string>

#include "absl/strings/str_cat.h"
#include "cmd/tracepull/tracepull.h"
#include "runtime/flag.h"
#include "runtime/http/client.h"
#include "runtime/log.h"
#include "settings/settings.h"

namespace {
settings::Setting kDashboardURL("tracepull.dashboard_url", "https://build.zu.example",
                                "the results dashboard's public base URL, tracepull's default -dashboard");
}  // namespace

int main(int argc, char** argv) {
  rt::log::SetPrefix("tracepull: ");
  rt::log::SetFlags(rt::log::kNoFlags);
  tracepull::Options opts;
  const std::string defaultDir = tracepull::xdgCacheDir() + "/tracepull";
  rt::FlagSet flags("tracepull");
  flags.Int(&opts.n, "n", 300, "limit to most recent `N` commits");
  flags.Int(&opts.j, "j", 5, "number of concurrent download `jobs`");
  flags.String(&opts.dir, "dir", defaultDir, "`directory` to save logs to");
  flags.String(&opts.repo, "repo", "zu", "repo to fetch logs for");
  // The setting supplies only the default; a -dashboard flag on the command line wins.
  flags.String(&opts.dashboard, "dashboard", kDashboardURL.Get(), "the dashboard root url");
  flags.Parse(argc, argv);
  // Only flags are accepted: a stray argument, such as a directory given without -dir, prints the
  // usage and exits with status 2.
  if (flags.NArg() != 0) {
    flags.Usage();
    return 2;
  }
  // Compared by value, so naming the default directory with -dir counts as the default too and
  // gets the private mode when Run creates it.
  opts.dir_is_default = opts.dir == defaultDir;
  rt::http::Client client;
  if (auto s = tracepull::Run(opts, &client); !s.ok()) rt::log::Fatal(std::string(s.message()));
  return 0;
}
