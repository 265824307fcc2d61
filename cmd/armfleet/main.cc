// armfleet: keeps the ARM build servers at the bare-metal hosting provider
// alive on the right disk image, once or as a daemon.
#include <cstdio>
#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "cmd/armfleet/armfleet.h"
#include "coordinator_instance.h"
#include "internal/secret/secret.h"
#include "runtime/context.h"
#include "runtime/flag.h"
#include "runtime/init.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "settings/settings.h"

namespace {

settings::String kAPIURL("armfleet.api_url", "https://api.baremetal.example",
                         "base URL of the bare-metal hosting provider's REST API");
// This and the other settings are read while the flags are declared, so a setting supplies the
// default and a flag on the command line overrides it.
settings::String kOrg("armfleet.org", "00000000-0000-0000-0000-000000000000",
                      "the provider account's organisation id, armfleet's default -org");
settings::String kImage("armfleet.image", "image.example",
                        "id of the current disk image of the ARM servers, armfleet's default -image");
settings::String kBootscript("armfleet.bootscript", "bootscript.example",
                             "id of the ARM servers' boot script, armfleet's default -bootscript");
settings::String kTokenHelp("armfleet.token_help",
                            "Project members can get the token from the fleet administrators (admins.example).",
                            "what armfleet says about where to obtain the provider API token");

// Names the secret whose value is taken unchanged as the tag text of staging servers; no key is
// derived from it.
constexpr char kStagingTagsSecret[] = "builders_staging_key";

}  // namespace

// Returns 2 for stray arguments and 0 when Run succeeds; other failures end the process through a
// single fatal log line. The order is flags, secret client, tags, token, run, so an earlier
// problem hides a later one.
int main(int argc, char** argv) {
  rt::InitProcess();
  rt::log::SetPrefix("armfleet: ");
  const std::string home = rt::Getenv("HOME");
  std::string tokenDir, token, tags;
  armfleet::Options opts;
  rt::FlagSet flags("armfleet");
  flags.String(&tokenDir, "token-dir", home + "/keys", "directory to read zu-armfleet.token and zubuilder-master.key from");
  flags.String(&token, "token", "", "API token. If empty, the file is read from $(token-dir)/zu-armfleet.token.");
  flags.String(&opts.org, "org", kOrg.Get(), "organization ID");
  flags.String(&opts.image, "image", kImage.Get(), "disk image ID");
  flags.String(&opts.bootscript, "bootscript", kBootscript.Get(), "boot script ID; empty means the image's default");
  flags.Int(&opts.n, "n", 0, "number of servers; 0 means 5 with -staging, else 50");
  flags.String(&tags, "tags", "", "Comma-separated list of tags. The build key tags should be of the form 'buildkey_linux-arm_HEXHEXHEXHEXHEX'. If empty, it's automatic.");
  flags.Bool(&opts.staging, "staging", false, "If true, deploy staging instances (with staging names and tags) instead of prod.");
  flags.Bool(&opts.list_all, "list-all", false, "If true, list all (prod, staging, other) current servers and stop.");
  flags.Bool(&opts.list, "list", false, "If true, list all prod (or staging, if -staging) servers, including missing ones.");
  flags.Duration(&opts.fix_interval, "fix-interval", absl::Minutes(10), "Interval to wait before running again (only applies to daemon mode)");
  flags.Bool(&opts.daemon, "daemon", false, "Run in daemon mode in a loop");
  flags.Bool(&opts.ipv6, "ipv6", false, "enable IPv6 on new servers");
  flags.Parse(argc, argv);
  // Checked before the secret client exists, so this return has nothing to close.
  if (flags.NArg() != 0) {
    flags.Usage();
    return 2;
  }

  auto sc = secret::NewClient();
  // Logs directly because the helper below needs an open client.
  if (!sc.ok()) rt::log::Fatalf("unable to create secret client %s", sc.status().message());
  std::unique_ptr<secret::Client> secrets = std::move(*sc);
  // A fatal log line ends the process without unwinding main, so the client's destructor would not
  // run; it is closed explicitly first.
  auto fatal = [&](const std::string& line) {
    secrets->Close().IgnoreError();
    rt::log::Fatal(line);
  };

  if (!tags.empty() || opts.list_all) {
    auto key = armfleet::readMasterKey(tokenDir);
    if (!key.ok()) fatal(std::string(key.status().message()));
    opts.tags = armfleet::defaultBuilderTags(*key);
  } else if (opts.staging) {
    // Bounds start-up to five seconds if the secret store does not answer. The context is
    // cancelled straight after the call, ahead of the error check, so it is released on both
    // paths.
    auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::Seconds(5));
    auto t = secrets->Retrieve(ctx, kStagingTagsSecret);
    cancel();
    if (!t.ok()) fatal(absl::StrCat("unable to retrieve master key ", t.status().message()));
    opts.tags = *t;
  }
  // Has to follow flag parsing, since the default depends on -staging: 5 servers with it, 50
  // without. An explicit -n 0 gives the same result.
  if (opts.n == 0) opts.n = opts.staging ? 5 : 50;
  auto tok = armfleet::readToken(token, tokenDir, kTokenHelp.Get());
  if (!tok.ok()) fatal(std::string(tok.status().message()));

  // Log lines and the status URL use the same host, so a machine reported as unknown is named with
  // the coordinator that was really asked.
  opts.coordinator_host = zuinfra::ProdCoordinatorHost();
  opts.status_url = "https://" + opts.coordinator_host;
  opts.out = [](const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    // Flushed after each piece because stdout is usually block-buffered when piped, and a daemon's
    // listing would otherwise appear late.
    std::fflush(stdout);
  };
  armfleet::Client client(kAPIURL.Get(), *tok);
  absl::Status st = armfleet::Run(rt::Background(), opts, client);
  // Closed before the status is examined, so the client is released whether the run failed or not.
  secrets->Close().IgnoreError();
  if (!st.ok()) rt::log::Fatal(std::string(st.message()));
  return 0;
}
